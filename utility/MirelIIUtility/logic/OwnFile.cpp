/*
 * Opens files so that the checks apply to the descriptor and not to the name: CheckedOpen adds the
 * guarding flags, then IsOwnPlainFile inspects what was really opened. The public openers differ
 * in their flags and in the steps around that call. A failed open leaves its reason in errno, so
 * closing a descriptor must not disturb it.
 */
#include "OwnFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zukagui {

namespace {

constexpr mode_t kWritable = S_IRUSR | S_IWUSR;
constexpr mode_t kReadOnly = S_IRUSR;
// O_NONBLOCK: a FIFO put in place of the file must not hang the open.
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

bool IsOwnPlainFile(int fd, struct stat* st)
{
    if (fstat(fd, st) != 0)
        return false;
    if (!S_ISREG(st->st_mode) || st->st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    return true;
}

OwnFd CheckedOpen(const std::string& path, int flags, mode_t mode = 0)
{
    OwnFd fd(::open(path.c_str(), flags | kOpenFlags, mode));
    struct stat st;
    if (!fd.Valid() || !IsOwnPlainFile(fd.Get(), &st))
        return OwnFd();
    return fd;
}

} // namespace

void OwnFd::Reset()
{
    if (m_fd >= 0) {
        // close may overwrite errno, and this also runs from the destructor while a failure is on
        // its way to the caller, as in CheckedOpen when the file check fails.
        const int saved = errno;
        ::close(m_fd);
        errno = saved;
    }
    m_fd = -1;
}

OwnFd OpenOwnFileForWrite(const std::string& path)
{
    // A read-only file cannot be opened for writing: open it for reading,
    // clear the mark, then open it again and make sure it is the same file.
    OwnFd first = CheckedOpen(path, O_RDONLY | O_CREAT, kWritable);
    if (!first.Valid())
        return OwnFd();
    if (fchmod(first.Get(), kWritable) != 0)
        return OwnFd();
    // The first descriptor stays open meanwhile, so its inode number cannot be reused. Equal
    // device and inode numbers below therefore mean the same file; a name swapped in between gives
    // EBUSY.
    OwnFd second = CheckedOpen(path, O_RDWR);
    if (!second.Valid())
        return OwnFd();
    struct stat a, b;
    if (fstat(first.Get(), &a) != 0 || fstat(second.Get(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
        errno = EBUSY;
        return OwnFd();
    }
    return second;
}

OwnFd OpenOwnFileForRead(const std::string& path) { return CheckedOpen(path, O_RDONLY); }

OwnFd CreateOwnFile(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return OwnFd();
    // O_EXCL makes this fail if the name has come back since the unlink.
    return CheckedOpen(path, O_RDWR | O_CREAT | O_EXCL, kWritable);
}

void MarkReadOnly(int fd)
{
    if (fd >= 0) {
        const int saved = errno;
        fchmod(fd, kReadOnly);
        errno = saved;
    }
}

bool WriteAllAt(int fd, const void* data, std::size_t size, long long offset)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool ReadAllAt(int fd, void* data, std::size_t size, long long offset)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // At end of file pread returns 0 without setting errno, so a reason is supplied here.
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

} // namespace zukagui
