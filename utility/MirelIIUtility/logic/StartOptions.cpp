/*
 * Turns the argument list into a StartOptions and fetches the password from the file named there.
 * Both steps report through Refuse, which puts the user's message in *error and gives false, while
 * the result parameter is written only on success. ParseStartOptions checks the password file's
 * name for emptiness only; the file is first opened in ReadPasswordFile, which tests its mode
 * before reading a byte. The read buffer holds the secret, so the exits after the first read wipe
 * it.
 */
#include "StartOptions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Common.h"
#include "OwnFile.h"

namespace zukagui {

namespace {

// More than any first line of a password the dialog can take.
constexpr std::size_t kReadMax = 4096;

// Digits only, so a sign, a space or a hex prefix is refused before std::stoul could accept it. At
// most five digits also keep std::stoul from throwing on overflow: "99999" converts and then fails
// the range test, while "00080" gives 80. *port is untouched on failure.
bool ParsePort(const std::string& text, std::uint16_t* port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535)
        return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

// Returns false so that a caller can set the message and leave in one return statement.
bool Refuse(std::string* error, const std::string& text)
{
    *error = text;
    return false;
}

// The error number is passed in because errno may change before the text is built. ELOOP and EPERM
// get words of their own, since the system's text would not tell the user what is wrong with the
// file.
std::string OpenFailure(const std::string& path, int error)
{
    switch (error) {
    case ELOOP: return path + " is a symbolic link; give the file itself";
    case EPERM: return path + " is not a plain file of this user";
    default: return path + ": " + std::strerror(error);
    }
}

} // namespace

std::string StartUsage(const std::string& program)
{
    return "usage: " + program +
           " [--server ADDRESS] [--user NAME] [--password-file FILE]\n"
           "       [--port N] [--notice-port N] [--discovery-port N]\n"
           "  --server ADDRESS      the service's IPv4 address in the login dialog (default 127.0.0.1)\n"
           "  --user NAME           the account in the login dialog (default admin)\n"
           "  --password-file FILE  log in without typing: the password is the first line of FILE,\n"
           "                        which must be readable and writable by its owner only\n"
           "  --port, --notice-port, --discovery-port N\n"
           "                        the service's command, notice and discovery ports\n"
           "                        (default 8018, 8001, 7001)\n";
}

bool ParseStartOptions(const std::vector<std::string>& args, StartOptions* out, std::string* error)
{
    // Filled locally and moved to *out at the end, so a refused command line leaves the caller's
    // options as they were. An option given twice keeps its last value.
    StartOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h")
            continue; // answered before the toolkit starts: it needs no display
        if (i + 1 >= args.size())
            return Refuse(error, name + " needs a value");
        // Takes the next argument whatever it looks like and steps over it: "--user --port" makes
        // "--port" the account name.
        const std::string& value = args[++i];
        // Needed only for the check; the address is kept as the text typed.
        std::uint32_t ip = 0;
        if (name == "--server") {
            if (!ParseDottedIp(value, &ip))
                return Refuse(error, "--server takes a dotted IPv4 address, not \"" + value + "\"");
            options.server = value;
        } else if (name == "--user") {
            if (value.empty() || value.size() > kLoginTextMax)
                return Refuse(error, "--user takes an account name of 1 to 20 characters");
            options.user = value;
        } else if (name == "--password-file") {
            if (value.empty())
                return Refuse(error, "--password-file needs a file name");
            options.passwordFile = value;
        } else if (name == "--port" || name == "--notice-port" || name == "--discovery-port") {
            // The three port options share one check; the pointer selects the field in the local
            // options that the number goes to.
            std::uint16_t* port = name == "--port"          ? &options.commandPort
                                  : name == "--notice-port" ? &options.noticePort
                                                            : &options.discoveryPort;
            if (!ParsePort(value, port))
                return Refuse(error, name + " takes a port number from 1 to 65535, not \"" + value + "\"");
        } else {
            return Refuse(error, "unknown option " + name);
        }
    }
    *out = std::move(options);
    return true;
}

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error)
{
    const std::string what = "password file ";
    OwnFd fd = OpenOwnFileForRead(path);
    if (!fd.Valid())
        return Refuse(error, what + OpenFailure(path, errno));
    // The status comes from the open descriptor, not from the path, so the mode tested belongs to
    // the very file that is read below, even if the name is pointed elsewhere meanwhile.
    struct stat st{};
    if (fstat(fd.Get(), &st) != 0)
        return Refuse(error, what + OpenFailure(path, errno));
    // Any group or other bit refuses the file: 0640 fails on the group's read bit, 0600 passes.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Refuse(error, what + path + " may be read or written by others than its owner (mode " + mode +
                                 "); make it owner-only with chmod 600");
    }

    std::string text(kReadMax, '\0');
    std::size_t have = 0;
    // A read may return less than asked, so the loop goes on until a line end has arrived, the
    // file ends or the buffer is full. A first line that fills the buffer is refused by the length
    // test below.
    while (have < text.size()) {
        const ssize_t n = ::read(fd.Get(), text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because wiping and building the message may change errno.
            const int cause = errno;
            WipeSecret(text);
            return Refuse(error, what + OpenFailure(path, cause));
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
        if (text.find('\n') < have)
            break;
    }
    // Without a line end find gives npos, and the minimum falls back to the bytes read. For
    // "abc\r\n" the line end is at 4 and the carriage return at 3, so end becomes 3.
    std::size_t end = std::min(text.find('\n'), have);
    if (end > 0 && text[end - 1] == '\r')
        --end;
    if (end == 0) {
        WipeSecret(text);
        return Refuse(error, what + path + " holds no password on its first line");
    }
    if (end > kLoginTextMax) {
        WipeSecret(text);
        return Refuse(error, what + path + ": the password on its first line is longer than 20 characters");
    }
    // The text still has its full 4096 bytes here, so the wipe that follows also covers whatever
    // was read beyond the first line.
    password->assign(text, 0, end);
    WipeSecret(text);
    return true;
}

void WipeSecret(std::string& secret)
{
    // Through a volatile pointer, so that the stores are not dropped as dead.
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i)
        p[i] = '\0';
    // Emptied last, since the loop needs the length.
    secret.clear();
}

} // namespace zukagui
