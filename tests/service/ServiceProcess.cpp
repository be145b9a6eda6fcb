#include "ServiceProcess.h"

#include "NelAes.h"
#include "NelFrame.h"

#include <zem/platform/Registry.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zem::servicetest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int elapsedMs(Clock::time_point since)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A port that both a TCP and a UDP socket could bind just now.
bool portFreeForBoth(uint16_t port)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = socket(AF_INET, type, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

uint16_t freePort()
{
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        close(fd);
        uint16_t port = ntohs(addr.sin_port);
        if (port > 1024 && portFreeForBoth(port))
            return port;
    }
}

ScratchDir::ScratchDir()
{
    char pattern[] = "/tmp/zukaserv-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    if (!path_.empty())
        fs::remove_all(path_, ec);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// ---- ServiceProcess ----

ServiceProcess::ServiceProcess(std::map<std::string, std::string> extraSettings)
{
    ports_.command = freePort();
    do
        ports_.notice = freePort();
    while (ports_.notice == ports_.command);
    do
        ports_.discovery = freePort();
    while (ports_.discovery == ports_.command || ports_.discovery == ports_.notice);
    std::string port = std::to_string(ports_.command);
    // The command port is given with a blank inside and a comment behind:
    // blanks go before the number is read.
    std::string config = "NEL_CFG_CLIENT_LISTEN_PORT = " + port.substr(0, 2) + " " + port.substr(2) +
                         "  # command port\n" + "NEL_CFG_ACK_LISTEN_PORT = " + std::to_string(ports_.notice) +
                         "\n" + "NEL_CFG_BROADCAST_LISTEN_PORT = " + std::to_string(ports_.discovery) + "\n";
    for (const auto& [key, value] : extraSettings)
        config += key + " = " + value + "\n";
    writeFile(dir_.file("nel.config"), config);
    fs::create_directories(registryDir());
}

ServiceProcess::~ServiceProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string ServiceProcess::programPath() { return ZUKASERV_PATH; }

bool ServiceProcess::spawn(std::string* error)
{
    std::string out = dir_.file("stdout.txt");
    std::string registry = registryDir();
    pid_t pid = fork();
    if (pid < 0) {
        if (error)
            *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        if (chdir(dir_.path().c_str()) != 0)
            _exit(126);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("ZEM_REGISTRY_DIR", registry.c_str(), 1);
        execl(ZUKASERV_PATH, ZUKASERV_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    return true;
}

bool ServiceProcess::waitReady(int ms, std::string* error)
{
    auto since = Clock::now();
    while (elapsedMs(since) < ms) {
        if (readFile(dir_.file("nel_init.log")) == "success\n")
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (error)
                *error = "zukaserv ended: " + output();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (error)
        *error = "zukaserv did not get ready: " + output();
    return false;
}

bool ServiceProcess::start(std::string* error)
{
    sim_ = std::make_unique<simtest::SimProcess>();
    if (!sim_->start(error))
        return false;
    return spawn(error) && waitReady(15000, error);
}

bool ServiceProcess::restartProgram(std::string* error)
{
    int elapsed = 0, status = 0;
    if (!terminate(&elapsed, &status)) {
        if (error)
            *error = "zukaserv did not stop";
        return false;
    }
    // The start-up log of the run before must not pass for this one's.
    fs::remove(dir_.file("nel_init.log"));
    return spawn(error) && waitReady(15000, error);
}

int ServiceProcess::startExpectingExit(int ms)
{
    if (!spawn(nullptr))
        return -1;
    auto since = Clock::now();
    while (elapsedMs(since) < ms) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool ServiceProcess::terminate(int* elapsed, int* status)
{
    if (pid_ <= 0)
        return false;
    auto since = Clock::now();
    kill(pid_, SIGTERM);
    while (elapsedMs(since) < 10000) {
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            pid_ = -1;
            *elapsed = elapsedMs(since);
            *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string ServiceProcess::output() const { return readFile(dir_.file("stdout.txt")); }

std::string ServiceProcess::password(const std::string& user) const
{
    std::string key = user == "admin" ? "NEL_SECRET_ADMIN_PASSWORD" : "NEL_SECRET_GUEST_PASSWORD";
    std::istringstream lines(readFile(dir_.file("nel_secrets")));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(line.find('=') + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(" \r") + 1);
        return value;
    }
    return "";
}

long ServiceProcess::removeFlag() const
{
    plat::setRegistryDir(registryDir());
    auto key = plat::RegistryKey::open("SYSTEM\\CurrentControlSet\\Services\\ZUKASERV", false);
    auto value = key ? key->getDword("RemoveFlag") : std::nullopt;
    return value ? long(*value) : -1;
}

std::string ServiceProcess::eventLogText() const
{
    std::string raw = readFile(dir_.file("event.log"));
    std::string text;
    for (char c : raw)
        if (c != 0)
            text += c;
    return text;
}

// ---- Client ----

Client::Client(uint16_t port, const char* sourceAddress)
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, sourceAddress, &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

Client::~Client()
{
    if (fd_ >= 0)
        close(fd_);
}

bool Client::send(uint8_t code, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> frame(payload.size() + NEL_FRAME_OVERHEAD);
    if (NelBuildFrame(code, payload.data(), uint16_t(payload.size()), frame.data()) != 0)
        return false;
    return NelSendAll(fd_, frame.data(), int(frame.size())) == 0;
}

bool Client::recv(Frame* frame, int ms)
{
    uint8_t payload[NEL_FRAME_BUFFER_SIZE];
    uint16_t length = 0;
    int rc = NelRecvFrame(fd_, &frame->code, payload, &length, ms / 1000, (ms % 1000) * 1000, true);
    if (rc != NEL_FRAME_RECEIVED)
        return false;
    frame->payload.assign(payload, payload + length);
    return true;
}

std::vector<uint8_t> Client::recvRaw(size_t max, int ms)
{
    std::vector<uint8_t> bytes;
    auto since = Clock::now();
    while (bytes.size() < max && elapsedMs(since) < ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, std::max(1, ms - elapsedMs(since))) <= 0)
            break;
        uint8_t buffer[4096];
        ssize_t n = ::recv(fd_, buffer, std::min(sizeof(buffer), max - bytes.size()), 0);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

bool Client::closedByPeer(int ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
}

bool Client::roundTrip(uint8_t code, const std::vector<uint8_t>& payload, Frame* reply, int ms)
{
    return send(code, payload) && recv(reply, ms);
}

bool Client::readWelcome()
{
    Frame frame;
    return recv(&frame) && frame.code == 253;
}

bool Client::login(const std::string& user, const std::string& password, Frame* reply)
{
    return roundTrip(250, loginPayload(user, password), reply);
}

std::vector<uint8_t> loginPayload(const std::string& user, const std::string& password)
{
    static bool keyReady = (NelAesInit(), true);
    (void)keyReady;
    std::vector<uint8_t> plain(user.begin(), user.end());
    plain.push_back(0);
    plain.insert(plain.end(), password.begin(), password.end());
    plain.push_back(0);
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    std::vector<uint8_t> cipher(plain.size());
    NelAesEncrypt(plain.data(), cipher.data(), uint32_t(plain.size()));
    return cipher;
}

uint32_t statusOf(const Frame& frame)
{
    if (frame.payload.size() < 5)
        return 0xFFFFFFFFu;
    return uint32_t(frame.payload[1]) << 24 | uint32_t(frame.payload[2]) << 16 | uint32_t(frame.payload[3]) << 8 |
           frame.payload[4];
}

std::string sessionIdOf(const Frame& loginReply)
{
    if (loginReply.payload.size() < 25)
        return "";
    return std::string(reinterpret_cast<const char*>(loginReply.payload.data() + 5),
                       strnlen(reinterpret_cast<const char*>(loginReply.payload.data() + 5), 20));
}

}  // namespace zem::servicetest
