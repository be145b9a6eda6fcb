// The daemon's sockets: one per controller, the host's system socket and the
// control socket, all served by one poll loop.
#pragma once

#include "Control.h"
#include "Driver.h"
#include "State.h"

#include <memory>
#include <string>
#include <vector>

namespace zem::sim {

struct ServerOptions {
    std::string stateDir;
    std::string runDir;
    bool verbose = false;
};

class Server {
public:
    Server(ServerOptions opt, State state);

    // Undoes what a transaction cut short by a crash left on the disks.
    size_t recoverDisks() { return sim_.disks.recover(); }
    ~Server();

    // Creates the sockets; false (with a message on stderr) when it cannot.
    bool listen();
    // Serves until told to stop by the tool or by SIGTERM/SIGINT.
    int run();

    // Writes topology.json (temporary file, then rename).
    bool save();

private:
    enum class Role { Controller, System, Control };
    struct Listener {
        int fd = -1;
        Role role = Role::Controller;
        int ctrl = 0;
        std::string path;
    };
    struct Conn {
        int fd = -1;
        Role role = Role::Controller;
        int ctrl = 0;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        size_t outPos = 0;
        bool closing = false;     // close once the output is sent
        bool subscriber = false;  // carries event records from now on
        int64_t holdUntil = 0;    // a delayed reply goes out then (steady ms)
    };

    void accept(const Listener& l);
    void readFrom(Conn& c);
    void writeTo(Conn& c);
    void process(Conn& c);
    void reply(Conn& c, uint32_t status, const uint8_t* body, size_t len);
    void dispatch(Conn& c, uint16_t kind, uint32_t code, const uint8_t* body, size_t len);
    void logLast();
    void deliverEvents();
    bool held(const Conn& c, int64_t now) const { return c.holdUntil > now; }

    ServerOptions opt_;
    Sim sim_;
    Driver driver_;
    ControlHandler control_;
    std::vector<Listener> listeners_;
    std::vector<std::unique_ptr<Conn>> conns_;
    int signalFd_ = -1;
    bool stop_ = false;
    uint64_t logged_ = 0;
};

}  // namespace zem::sim
