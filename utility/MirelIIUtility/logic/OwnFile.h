// Files the utility keeps in the user's own data folder (the SMART log, the
// pop-up setting). They are opened without following a link at their name,
// only when they are plain files of this user, and carry "read-only"
// (owner read only) between writes, as the program's files did on Windows.
#pragma once

#include <string>

namespace zukagui {

// An open file descriptor, closed when it goes.
class OwnFd {
public:
    OwnFd() = default;
    explicit OwnFd(int fd) : m_fd(fd) {}
    ~OwnFd() { Reset(); }
    OwnFd(OwnFd&& o) noexcept : m_fd(o.Release()) {}
    OwnFd& operator=(OwnFd&& o) noexcept
    {
        if (this != &o) {
            Reset();
            m_fd = o.Release();
        }
        return *this;
    }
    OwnFd(const OwnFd&) = delete;
    OwnFd& operator=(const OwnFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset();

private:
    int m_fd = -1;
};

// Opens the file for reading and writing, created (owner only) when missing;
// its read-only mark is taken off first. Invalid (errno set) when the name
// is a link or anything but a plain file of this user.
OwnFd OpenOwnFileForWrite(const std::string& path);
// Opens an existing file for reading, under the same conditions.
OwnFd OpenOwnFileForRead(const std::string& path);
// Creates the file anew (an old one, or a link of that name, is removed
// first); invalid when it cannot.
OwnFd CreateOwnFile(const std::string& path);
// Gives the file its read-only mark again.
void MarkReadOnly(int fd);

// Writes or reads exactly `size` bytes at `offset`; false on an error or a
// short transfer.
bool WriteAllAt(int fd, const void* data, std::size_t size, long long offset);
bool ReadAllAt(int fd, void* data, std::size_t size, long long offset);

} // namespace zukagui
