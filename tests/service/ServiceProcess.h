// Runs zukaserv for a test: a scratch folder with nel.config on free
// loopback ports, the simulator, the program in the foreground, and a
// command-connection client that speaks the frame protocol.
#pragma once

#include "SimProcess.h"

#include <cstdint>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zem::servicetest {

// A port nobody listens on at the moment (TCP and UDP alike).
uint16_t freePort();

// The scratch folder of one test; removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

struct Ports {
    uint16_t command = 0, notice = 0, discovery = 0;
};

class ServiceProcess {
public:
    // Settings written into nel.config beside the ports (key -> value text).
    explicit ServiceProcess(std::map<std::string, std::string> extraSettings = {});
    ~ServiceProcess();  // stops the program, then the simulator

    // Starts the simulator and zukaserv and waits until it accepts
    // connections (at most 15 s). False with the reason in *error.
    bool start(std::string* error = nullptr);
    // Starts only the program and waits at most `ms` for it to end by
    // itself; its exit status, or -1 when it did not end.
    int startExpectingExit(int ms);
    // SIGTERM; the milliseconds until the program ended and its status.
    bool terminate(int* elapsedMs, int* status);

    // Stops the program (SIGTERM) and starts it again in the same folder on
    // the same simulator; false with the reason in *error.
    bool restartProgram(std::string* error = nullptr);
    // The simulator the program runs on (after start).
    simtest::SimProcess* sim() const { return sim_.get(); }

    const Ports& ports() const { return ports_; }
    const ScratchDir& dir() const { return dir_; }
    std::string output() const;  // what the program printed
    // The initial password of "admin" or "guest" from the secrets file.
    std::string password(const std::string& user) const;
    // RemoveFlag in the service's registry folder; -1 when missing.
    long removeFlag() const;
    std::string registryDir() const { return dir_.file("registry"); }
    // The event log's items (slot texts) as one text.
    std::string eventLogText() const;
    pid_t pid() const { return pid_; }

    static std::string programPath();

private:
    bool spawn(std::string* error);
    bool waitReady(int ms, std::string* error);

    ScratchDir dir_;
    Ports ports_;
    std::unique_ptr<simtest::SimProcess> sim_;
    pid_t pid_ = -1;
};

struct Frame {
    uint8_t code = 0;
    std::vector<uint8_t> payload;
};

// A command connection to the service on loopback.
class Client {
public:
    // sourceAddress: the local IPv4 address to connect from (127.x.y.z).
    explicit Client(uint16_t port, const char* sourceAddress = "127.0.0.1");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(uint8_t code, const std::vector<uint8_t>& payload);
    // One frame within `ms`; false on time-out or when the peer closed.
    bool recv(Frame* frame, int ms = 5000);
    // The raw bytes that arrive within `ms` (until the peer closes).
    std::vector<uint8_t> recvRaw(size_t max, int ms = 5000);
    // True when the service closed the connection within `ms` (nothing
    // more arrived).
    bool closedByPeer(int ms = 3000);
    bool roundTrip(uint8_t code, const std::vector<uint8_t>& payload, Frame* reply, int ms = 5000);

    // Reads the welcome frame; true when it is the welcome.
    bool readWelcome();
    // Login with the AES-encrypted "user\0password\0" record.
    bool login(const std::string& user, const std::string& password, Frame* reply);

private:
    int fd_ = -1;
};

std::vector<uint8_t> loginPayload(const std::string& user, const std::string& password);
uint32_t statusOf(const Frame& frame);
std::string sessionIdOf(const Frame& loginReply);

}  // namespace zem::servicetest
