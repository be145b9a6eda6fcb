/*
 * Reads a text file of "name = value" lines holding an AES key and two initial account passwords,
 * draws each password that is missing and writes the result back. LoadOrCreate drives this: Parse
 * fills the members, DrawPassword fills the gaps, and Store rewrites the file through
 * NelWriteFileAtomically only when something was drawn. The key starts as the built-in default
 * until a key line replaces it. InstallAesKey and DescribeForStartup work from the members, so
 * they belong after a successful LoadOrCreate.
 */
#include "NelSecrets.h"

#include "NelAesDefaultKey.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kKeyName[] = "NEL_SECRET_AES_KEY";
constexpr char kAdminName[] = "NEL_SECRET_ADMIN_PASSWORD";
constexpr char kGuestName[] = "NEL_SECRET_GUEST_PASSWORD";
constexpr std::size_t kAccountPlainBytes = 96;

// "a.txt" gives ".", "/a.txt" gives "/" and "/etc/x/a.txt" gives "/etc/x". The root needs its own
// case because cutting at slash 0 would leave an empty name.
std::string FolderOf(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take fewer bytes than asked for, so the loop continues from where it stopped. A return
// of 0 counts as failure, which keeps the loop from spinning without progress.
bool WriteAll(int fd, const uint8_t* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// The rename is durable only once the folder's entry is on disk too.
void SyncFolder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// The result points into the caller's text and is valid only as long as that text. A trailing '\r'
// goes too, so files with CRLF line ends parse the same.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length is checked first, so both digits of each pair exist. "3f" becomes 3 << 4 | 15 = 63. A
// bad digit further on leaves the bytes before it already stored in key.
bool ParseKey(std::string_view hex, uint8_t key[NEL_AES_KEY_BYTES])
{
    if (hex.size() != 2 * NEL_AES_KEY_BYTES)
        return false;
    for (unsigned i = 0; i < NEL_AES_KEY_BYTES; ++i) {
        int high = HexValue(hex[2 * i]);
        int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        key[i] = uint8_t(high << 4 | low);
    }
    return true;
}

std::string KeyText(const uint8_t key[NEL_AES_KEY_BYTES])
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < NEL_AES_KEY_BYTES; ++i) {
        text += kDigits[key[i] >> 4];
        text += kDigits[key[i] & 15];
    }
    return text;
}

// Letters and digits only: a password must survive being typed into the
// utility's login dialog and the trimming of the file's syntax.
bool DrawPassword(std::string* out)
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    // sizeof also counts the terminating zero, hence the minus one. The limit below is then 4 * 57
    // = 228; without it, bytes 228 to 255 would give the first 28 characters a fifth chance in 256
    // where the others have four.
    constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;  // 57
    // The largest multiple of the alphabet size below 256: bytes at or
    // above it are drawn again, so every character is equally likely.
    constexpr unsigned kLimit = 256 / kAlphabetSize * kAlphabetSize;
    out->clear();
    while (out->size() < NEL_SECRETS_RANDOM_PASSWORD_LENGTH) {
        uint8_t bytes[32];
        ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n && out->size() < NEL_SECRETS_RANDOM_PASSWORD_LENGTH; ++i)
            if (bytes[i] < kLimit)
                *out += kAlphabet[bytes[i] % kAlphabetSize];
        std::memset(bytes, 0, sizeof bytes);
    }
    return true;
}

void Wipe(std::string* text)
{
    std::fill(text->begin(), text->end(), '\0');
    text->clear();
}

}  // namespace

// Readers of path see either the old content or the complete new one, and a failure before the
// rename leaves the old file as it was. The temporary file sits in the same folder because rename
// cannot cross file systems.
bool NelWriteFileAtomically(const std::string& path, const void* data, std::size_t size,
                            unsigned mode)
{
    std::string folder = FolderOf(path);
    std::string temp = folder + "/.tmp-";
    std::string::size_type slash = path.rfind('/');
    temp += (slash == std::string::npos) ? path : path.substr(slash + 1);
    temp += "-XXXXXX";
    // mkstemp replaces the X's in place, so temp holds the real name for the rename and the unlink
    // below.
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // The mode is set before any data goes in, and the data is synced before the rename, so that
    // after a crash the final name does not stand for half-written content.
    bool ok = ::fchmod(fd, mode_t(mode)) == 0 &&
              WriteAll(fd, static_cast<const uint8_t*>(data), size) && ::fsync(fd) == 0;
    // close comes first in the expression so that it runs even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    SyncFolder(folder);
    return true;
}

// A null path or one without a slash gives the bare file name, which is then looked up in the
// working directory.
std::string NelSecrets::PathBeside(const char* configPath)
{
    std::string config = configPath ? configPath : "";
    std::string::size_type slash = config.rfind('/');
    if (slash == std::string::npos)
        return NEL_SECRETS_FILE_NAME;
    return config.substr(0, slash + 1) + NEL_SECRETS_FILE_NAME;
}

NelSecrets::NelSecrets(std::string path) : m_path(std::move(path))
{
    std::memcpy(m_key, NelAesDefaultKey(), NEL_AES_KEY_BYTES);
}

NelSecrets::~NelSecrets()
{
    std::memset(m_key, 0, sizeof m_key);
    Wipe(&m_adminPassword);
    Wipe(&m_guestPassword);
}

// A file that does not exist is treated as empty text, so both passwords are drawn and the file is
// created. On false, m_error says why.
bool NelSecrets::LoadOrCreate()
{
    m_bCreated = false;
    m_error.clear();
    std::string text;
    if (std::FILE* file = std::fopen(m_path.c_str(), "rb")) {
        // A file made by hand may have been left readable by others.
        struct stat status {};
        // 077 covers the group and other bits: mode 0644 leaves 044 and is narrowed to 0600.
        if (::fstat(::fileno(file), &status) == 0 && (status.st_mode & 077) != 0)
            ::fchmod(::fileno(file), 0600);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        // fread returns 0 both at the end and on an error; only ferror tells them apart, and it
        // must be asked before fclose.
        bool failed = std::ferror(file) != 0;
        std::fclose(file);
        std::memset(buffer, 0, sizeof buffer);
        if (failed) {
            m_error = "cannot read " + m_path;
            return false;
        }
    } else if (errno != ENOENT) {
        // Going on here would treat an existing but unopenable file as empty and replace its
        // passwords with new ones.
        m_error = "cannot open " + m_path + ": " + std::strerror(errno);
        return false;
    }
    bool parsed = Parse(text);
    Wipe(&text);
    if (!parsed)
        return false;

    // The account file's record holds the name, the password and two zero
    // bytes in 96 bytes; a longer password could never be used to log in.
    for (auto [name, password] : {std::pair{"admin", &m_adminPassword}, std::pair{"guest", &m_guestPassword}}) {
        // Both names have 5 letters, so a password may have at most 96 - 2 - 5 = 89 bytes.
        if (password->size() + std::strlen(name) + 2 > kAccountPlainBytes) {
            m_error = m_path + ": the initial password of " + std::string(name) + " is too long";
            return false;
        }
    }

    bool drew = false;
    for (std::string* password : {&m_adminPassword, &m_guestPassword}) {
        if (!password->empty())
            continue;
        if (!DrawPassword(password)) {
            m_error = "cannot draw a random password";
            return false;
        }
        drew = true;
    }
    if (drew) {
        if (!Store()) {
            m_error = "cannot write " + m_path;
            return false;
        }
        m_bCreated = true;
    }
    return true;
}

// Lines without '=' and unknown names are skipped, and a repeated name takes its last value. '#'
// starts a comment only at the beginning of a line; later in a line it belongs to the value.
bool NelSecrets::Parse(const std::string& text)
{
    std::string_view rest = text;
    unsigned lineNumber = 0;
    while (!rest.empty()) {
        std::string_view::size_type end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack a newline; npos + 1 would wrap to 0 and the loop would never end.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        ++lineNumber;
        line = Trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        // The split is at the first '=', so a password may itself contain that character.
        std::string_view::size_type equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view name = Trim(line.substr(0, equals));
        std::string_view value = Trim(line.substr(equals + 1));
        if (name == kKeyName) {
            if (!ParseKey(value, m_key)) {
                m_error = m_path + ", line " + std::to_string(lineNumber) + ": " + kKeyName +
                          " must be 64 hexadecimal digits";
                return false;
            }
            m_bKeyGiven = true;
        } else if (name == kAdminName) {
            m_adminPassword.assign(value);
        } else if (name == kGuestName) {
            m_guestPassword.assign(value);
        }
    }
    return true;
}

// The whole file is rebuilt from the members: comments and unknown lines of the former file are
// not carried over, and the key in use is written even if it came from the default.
bool NelSecrets::Store()
{
    std::string text =
        "# Secrets of the ZUKASERV service: keep this file readable by the service's user only.\n"
        "# The AES key must equal the one the utility uses; the account file can only be read\n"
        "# with the key it was written with. The passwords apply until the first password change.\n";
    text += kKeyName;
    text += " = ";
    text += KeyText(m_key);
    text += '\n';
    text += kAdminName;
    text += " = ";
    text += m_adminPassword;
    text += '\n';
    text += kGuestName;
    text += " = ";
    text += m_guestPassword;
    text += '\n';
    bool ok = NelWriteFileAtomically(m_path, text.data(), text.size(), 0600);
    Wipe(&text);
    return ok;
}

void NelSecrets::InstallAesKey() const
{
    NelAesSetKey(m_key);
}

std::string NelSecrets::DescribeForStartup() const
{
    std::string where = m_path;
    // A relative path is completed with the working directory so that the message names a findable
    // place; if getcwd fails, it stays relative.
    if (where.empty() || where.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd))
            where = std::string(cwd) + "/" + where;
    }
    if (m_bCreated)
        return "Initial passwords of the accounts admin and guest were created in " + where +
               " (readable by the service's user only)";
    return "Initial passwords of the accounts admin and guest are kept in " + where;
}
