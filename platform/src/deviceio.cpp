// Device layer as a client of the controller simulator.
#include "zem/platform/DeviceIo.h"

#include "zem/platform/SimClient.h"
#include "zem/platform/SimWire.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>

namespace zem::plat {
namespace {

std::string joinPath(const std::string& dir, const char* name)
{
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// "controller<N>.sock" -> N; -1 for any other name.
long controllerNumber(const char* name)
{
    size_t plen = std::strlen(wire::kControllerPrefix), slen = std::strlen(wire::kSocketSuffix);
    size_t n = std::strlen(name);
    if (n <= plen + slen || std::strncmp(name, wire::kControllerPrefix, plen) != 0 ||
        std::strcmp(name + n - slen, wire::kSocketSuffix) != 0)
        return -1;
    long v = 0;
    for (size_t i = plen; i < n - slen; ++i) {
        if (name[i] < '0' || name[i] > '9' || v > 9999) return -1;
        v = v * 10 + (name[i] - '0');
    }
    return v;
}

// Connections kept between opens, by socket path: opening a device then
// costs what opening a device node costs, not a connect and a credential
// check. A kept connection is taken again only while its peer has neither
// closed it nor sent anything unasked, so a restart or a crash of the
// simulator since its last exchange makes the next open connect afresh; a
// request is never sent twice.
class ConnectionPool {
public:
    static constexpr size_t kKeptPerPath = 4;

    std::unique_ptr<SimConnection> take(const std::string& path, std::string* error)
    {
        std::unique_ptr<SimConnection> conn;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = idle_.find(path);
            while (it != idle_.end() && !it->second.empty()) {
                std::unique_ptr<SimConnection> c = std::move(it->second.back());
                it->second.pop_back();
                if (stillQuiet(*c)) {
                    conn = std::move(c);
                    break;
                }
            }
        }
        return conn ? std::move(conn) : SimConnection::open(path, error);
    }

    void give(const std::string& path, std::unique_ptr<SimConnection> conn)
    {
        if (!conn || !stillQuiet(*conn)) return;
        std::lock_guard<std::mutex> guard(lock_);
        auto& kept = idle_[path];
        if (kept.size() < kKeptPerPath) kept.push_back(std::move(conn));
    }

    size_t kept(const std::string& path)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = idle_.find(path);
        return it == idle_.end() ? 0 : it->second.size();
    }

private:
    // Open, not closed by the peer and nothing waiting to be read.
    static bool stillQuiet(const SimConnection& c)
    {
        if (!c.isOpen()) return false;
        pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    std::mutex lock_;
    std::map<std::string, std::vector<std::unique_ptr<SimConnection>>> idle_;
};

ConnectionPool& pool()
{
    static ConnectionPool* p = new ConnectionPool;  // never destroyed: handles may outlive statics
    return *p;
}

class SocketDevice final : public DeviceHandle {
public:
    SocketDevice(std::string path, std::unique_ptr<SimConnection> conn, uint16_t kind, std::string volume)
        : path_(std::move(path)), conn_(std::move(conn)), kind_(kind), volume_(std::move(volume)) {}
    ~SocketDevice() override { pool().give(path_, std::move(conn_)); }

    bool control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                 uint32_t* returned) override
    {
        if (returned) *returned = 0;
        clearError();
        if (!conn_ || !conn_->isOpen()) {
            // The simulator may have been restarted since the last exchange.
            std::string why;
            conn_ = SimConnection::open(path_, &why);
            if (!conn_) return setError("no connection to the simulator: " + why);
        }
        const void* body = in;
        size_t bodyLen = inLen;
        if (kind_ == wire::kKindVolumeControl) {
            // A volume request names its volume before the packet.
            if (volume_.size() > 0xFFFF) return setError("the volume name is too long");
            framed_.assign(2 + volume_.size() + inLen, 0);
            wire::put16(framed_.data(), uint16_t(volume_.size()));
            std::memcpy(framed_.data() + 2, volume_.data(), volume_.size());
            if (inLen) std::memcpy(framed_.data() + 2 + volume_.size(), in, inLen);
            body = framed_.data();
            bodyLen = framed_.size();
        }
        // The reply lands in a buffer of our own first, so that a failed
        // exchange leaves the caller's output untouched.
        reply_.resize(outLen);
        uint32_t status = 0, len = 0;
        if (!conn_->exchange(kind_, code, body, bodyLen, reply_.data(), outLen, &status, &len))
            return setError(conn_->lastError());
        if (status != wire::kOk) return setError("refused with status " + std::to_string(status));
        if (len) std::memcpy(out, reply_.data(), len);
        if (returned) *returned = len;
        return true;
    }

private:
    std::string path_;
    std::unique_ptr<SimConnection> conn_;
    uint16_t kind_;
    std::string volume_;
    std::vector<uint8_t> framed_, reply_;
};

std::string systemSocket() { return joinPath(controllerRunDir(), wire::kSystemSocket); }

// One platform query on the system socket; false when nothing answered kOk.
bool query(uint32_t what, const std::string& arg, std::vector<uint8_t>* reply)
{
    auto conn = SimConnection::open(systemSocket());
    if (!conn) return false;
    uint32_t status = 0;
    return conn->exchange(wire::kKindPlatformQuery, what, arg.data(), arg.size(), reply, &status, 1u << 20) &&
           status == wire::kOk;
}

// A reply of zero-terminated texts.
std::vector<std::string> splitTexts(const std::vector<uint8_t>& body)
{
    std::vector<std::string> out;
    std::string cur;
    for (uint8_t c : body) {
        if (c == 0) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(char(c));
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

std::string controllerRunDir()
{
    const char* d = std::getenv("ZEM_RUN_DIR");
    return d && *d ? std::string(d) : std::string("/run/zemsim");
}

std::vector<std::string> enumerateControllers()
{
    std::string dir = controllerRunDir();
    std::vector<std::pair<long, std::string>> found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            long n = controllerNumber(e->d_name);
            if (n < 0) continue;
            std::string path = joinPath(dir, e->d_name);
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) found.emplace_back(n, path);
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

std::unique_ptr<DeviceHandle> openDevice(const std::string& path, std::string* error)
{
    auto conn = pool().take(path, error);
    if (!conn) return nullptr;
    return std::make_unique<SocketDevice>(path, std::move(conn), wire::kKindDeviceControl, std::string());
}

size_t keptConnectionsForTesting(const std::string& path) { return pool().kept(path); }

std::unique_ptr<DeviceHandle> openVolume(const std::string& name)
{
    if (name.empty() || name.size() > 1024) return nullptr;
    auto conn = pool().take(systemSocket(), nullptr);
    if (!conn) return nullptr;
    return std::make_unique<SocketDevice>(systemSocket(), std::move(conn), wire::kKindVolumeControl, name);
}

std::string systemDrive()
{
    std::vector<uint8_t> r;
    if (!query(wire::kQuerySystemDrive, {}, &r)) return {};
    auto t = splitTexts(r);
    return t.empty() ? std::string() : t.front();
}

std::vector<std::string> logicalDrives()
{
    std::vector<uint8_t> r;
    if (!query(wire::kQueryLogicalDrives, {}, &r)) return {};
    return splitTexts(r);
}

std::vector<std::string> diskDeviceNames()
{
    std::vector<uint8_t> r;
    if (!query(wire::kQueryDiskNames, {}, &r)) return {};
    return splitTexts(r);
}

std::string diskSerialOfDrive(const std::string& drive)
{
    std::vector<uint8_t> r;
    if (drive.empty() || drive.size() > 1024 || !query(wire::kQueryVolumeSerial, drive, &r)) return {};
    auto t = splitTexts(r);
    return t.empty() ? std::string() : t.front();
}

bool requestRestart()
{
    std::vector<uint8_t> r;
    return query(wire::kQueryRestart, {}, &r);
}

}  // namespace zem::plat
