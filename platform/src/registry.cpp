/*
 * Stores registry keys as folders and their values as small text files below one base directory.
 * keyFolder() and valueFile() both pass names through encode(), so that writing, reading and
 * deleting agree on where a value lives. The typed setters format one line and hand it to write();
 * the getters take the text from read() and accept only that form. The base is looked up when a
 * key is opened or deleted, so an open RegistryKey keeps its folder even if setRegistryDir() is
 * called later.
 */
#include "zem/platform/Registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zem::plat {

namespace {

// Allocated once and never freed, so it stays usable while static objects are destroyed at exit.
std::mutex& settingLock()
{
    static auto* m = new std::mutex;
    return *m;
}

// The reference leads to the shared string itself, so hold settingLock() for as long as it is
// used.
std::string& setting()
{
    static auto* s = new std::string;
    return *s;
}

bool safeChar(char c)
{
    // The ranges are written out so that the locale has no say, as it would with isalnum.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
           c == '.' || c == '-';
}

// '%' is encoded too, which keeps different names apart: "a/b" becomes "a%2Fb", and a literal
// "a%2Fb" becomes "a%252Fb". Letter case is kept.
std::string encode(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (safeChar(static_cast<char>(c))) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Value files start with '=', which an encoded key name never holds.
std::string valueFile(const std::string& folder, const std::string& name)
{
    // An empty name gives the file "=", so a key can hold one unnamed value.
    return folder + "/=" + encode(name);
}

// The folder of a key, or empty when the path is not valid.
std::string keyFolder(const std::string& key)
{
    std::string folder = registryDir();
    if (folder.empty())
        return {};
    size_t start = 0;
    int parts = 0;
    // The last part ends at key.size(), which sets start one past it and ends the loop. Empty
    // parts are skipped, so doubled or trailing separators do no harm.
    while (start <= key.size()) {
        size_t end = key.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = key.size();
        std::string part = key.substr(start, end - start);
        if (!part.empty()) {
            // Dots pass encode() unchanged, so "." and ".." would otherwise lead to the key's own
            // folder or out of it.
            if (part == "." || part == ".." || part.find('\0') != std::string::npos)
                return {};
            folder += '/';
            folder += encode(part);
            ++parts;
        }
        start = end + 1;
    }
    // Without any part the folder is the registry itself, and deleteRegistryKey("") would remove
    // every key.
    return parts > 0 ? folder : std::string();
}

bool makeFolders(const std::string& folder)
{
    std::error_code ec;
    // The return value is also false when the folders already exist, so only the error code tells
    // of a failure.
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return false;
    return std::filesystem::is_directory(folder, ec);
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Takes both cases, although the setters write small letters only.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string registryDir()
{
    // The environment wins over setRegistryDir(), and an empty variable counts as unset.
    if (const char* env = std::getenv(kRegistryDirEnv); env && *env)
        return env;
    std::lock_guard<std::mutex> guard(settingLock());
    return setting().empty() ? std::string(kDefaultRegistryDir) : setting();
}

void setRegistryDir(const std::string& dir)
{
    std::lock_guard<std::mutex> guard(settingLock());
    setting() = dir;
}

std::unique_ptr<RegistryKey> RegistryKey::open(const std::string& key, bool create)
{
    std::string folder = keyFolder(key);
    if (folder.empty())
        return nullptr;
    std::error_code ec;
    if (create) {
        if (!makeFolders(folder))
            return nullptr;
    } else if (!std::filesystem::is_directory(folder, ec)) {
        return nullptr;
    }
    return std::unique_ptr<RegistryKey>(new RegistryKey(folder));
}

bool RegistryKey::write(const std::string& name, const std::string& text)
{
    // Made in the key's own folder so that rename stays within one file system. The name does not
    // start with '=', so it is not read as a value.
    std::string tmpl = m_folder + "/.tmp-XXXXXX";
    // Close-on-exec: helpers that a PAM module starts meanwhile must not
    // inherit it.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The data is forced to disk before the rename, so that after a crash the value's name does
    // not stand for a file whose content was never stored.
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    // close comes first in the expression so that it runs after a failure too. The old value stays
    // in place unless the rename succeeds.
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = std::rename(tmpl.c_str(), valueFile(m_folder, name).c_str()) == 0;
    if (!ok)
        ::unlink(tmpl.c_str());
    return ok;
}

std::optional<std::string> RegistryKey::read(const std::string& name) const
{
    FILE* f = std::fopen(valueFile(m_folder, name).c_str(), "rbe");
    if (!f)
        return std::nullopt;
    std::string text;
    char buf[4096];
    size_t n;
    // A binary value of the largest size takes three characters a byte.
    const size_t limit = kRegistryMaxBinary * 3 + 64;
    // setBinary() writes 3n + 4 characters for n bytes, which fits the limit. Testing after each
    // block keeps an oversized file from being loaded whole.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        if (text.size() > limit) {
            std::fclose(f);
            return std::nullopt;
        }
    }
    std::fclose(f);
    return text;
}

bool RegistryKey::setDword(const std::string& name, uint32_t value)
{
    char text[32];
    // This is always 15 characters, which getDword() relies on: 255 is stored as "dword:000000ff"
    // and a line end.
    std::snprintf(text, sizeof text, "dword:%08x\n", value);
    return write(name, text);
}

bool RegistryKey::setBinary(const std::string& name, const void* data, size_t size)
{
    // A null pointer is allowed for size 0, which stores "hex:" alone, an empty value and not a
    // missing one.
    if (size > kRegistryMaxBinary || (size > 0 && !data))
        return false;
    static const char hex[] = "0123456789abcdef";
    std::string text = "hex:";
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        if (i > 0)
            text += ',';
        text += hex[p[i] >> 4];
        text += hex[p[i] & 15];
    }
    text += '\n';
    return write(name, text);
}

std::optional<uint32_t> RegistryKey::getDword(const std::string& name) const
{
    auto text = read(name);
    if (!text || text->size() != 15 || text->compare(0, 6, "dword:") != 0 || (*text)[14] != '\n')
        return std::nullopt;
    uint32_t value = 0;
    // Eight digits fill the 32 bits exactly, so the shifts lose nothing.
    for (size_t i = 6; i < 14; ++i) {
        int d = hexDigit((*text)[i]);
        if (d < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return value;
}

std::optional<std::vector<uint8_t>> RegistryKey::getBinary(const std::string& name) const
{
    auto text = read(name);
    if (!text || text->size() < 5 || text->compare(0, 4, "hex:") != 0 || text->back() != '\n')
        return std::nullopt;
    std::vector<uint8_t> out;
    // Drops the four characters of "hex:" and the line end. An empty body gives an empty vector,
    // while nullopt stands for a missing or malformed value.
    const std::string body = text->substr(4, text->size() - 5);
    // For "0a,ff" the first round stores 10 and steps over the comma to index 3, the second stores
    // 255 and ends at 5. A comma with nothing behind it, as in "0a,", is refused.
    for (size_t i = 0; i < body.size();) {
        if (i + 2 > body.size())
            return std::nullopt;
        int hi = hexDigit(body[i]), lo = hexDigit(body[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
        if (i < body.size()) {
            if (body[i] != ',' || i + 1 == body.size())
                return std::nullopt;
            ++i;
        }
    }
    return out;
}

bool RegistryKey::deleteValue(const std::string& name)
{
    // A value that does not exist counts as deleted.
    return ::unlink(valueFile(m_folder, name).c_str()) == 0 || errno == ENOENT;
}

bool deleteRegistryKey(const std::string& key)
{
    std::string folder = keyFolder(key);
    if (folder.empty())
        return false;
    std::error_code ec;
    // Takes the subkeys along, since they are folders inside this one. A key that does not exist
    // is no error, so deleting it succeeds.
    std::filesystem::remove_all(folder, ec);
    return !ec && !std::filesystem::exists(folder, ec);
}

}  // namespace zem::plat
