/*
 * Ties process-wide settings to a text file through one table that gives each key its type,
 * storage and default. Building a NelConfig stores the defaults first, then Load overlays the
 * lines it recognises, so a key absent from the file keeps its default; Save writes the whole
 * table back when Load returns false. Load and Save each hold the configuration lock for their
 * whole run, while SetDefaults runs without it.
 */
#include "NelConfig.h"

#include "NelSecrets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

// These values hold until a NelConfig is built, which stores the defaults of kKeys over them. A
// changed default has to be changed in both places.
std::atomic<uint32_t> NEL_CFG_BEEP_ENABLE{1};
std::atomic<uint32_t> NEL_CFG_HOTPLUG_INTERVAL{100};
std::atomic<uint32_t> NEL_CFG_CHECKDISK_INTERVAL{3600000};
char NEL_CFG_EVENTLOG_FILE[NEL_CFG_TEXT_SIZE] = "event.log";
char NEL_CFG_ACCOUNT_FILE[NEL_CFG_TEXT_SIZE] = "nel_account";
std::atomic<uint32_t> NEL_CFG_CLIENT_LISTEN_PORT{8018};
std::atomic<uint32_t> NEL_CFG_ACK_LISTEN_PORT{8001};
std::atomic<uint32_t> NEL_CFG_BROADCAST_LISTEN_PORT{7001};
std::atomic<uint32_t> NEL_CFG_MAX_CLIENT_COUNT{10};
std::atomic<uint32_t> NEL_CFG_MAX_CLIENT_SOCKETS{30};
std::atomic<uint32_t> NEL_CFG_EVENTLOG_MAXSIZE{10485760};
std::atomic<uint32_t> NEL_CFG_EVENTLOG_BYTES_PER_ITEM{200};
char NEL_CFG_INIT_LOG_FILE[NEL_CFG_TEXT_SIZE] = "nel_init.log";
std::atomic<uint32_t> NEL_CFG_AUTO_SMR{1};

namespace {

using Type = NelConfigType;

// Longer lines end the reading of the file.
constexpr std::size_t kMaxLineChars = 1023;

// The row order is the line order of the saved file, and a row's index also marks it as seen in
// Load. The type decides which pointer is used: kText rows need text and defaultText, the others
// need number. Apply, ValueText and SetDefaults follow that pointer without a null check.
const NelConfigKey kKeys[NEL_CFG_KEY_COUNT] = {
    {"NEL_CFG_BEEP_ENABLE", Type::kBool, &NEL_CFG_BEEP_ENABLE, nullptr, 1, nullptr},
    {"NEL_CFG_HOTPLUG_INTERVAL", Type::kU32, &NEL_CFG_HOTPLUG_INTERVAL, nullptr, 100, nullptr},
    {"NEL_CFG_CHECKDISK_INTERVAL", Type::kU32, &NEL_CFG_CHECKDISK_INTERVAL, nullptr, 3600000,
     nullptr},
    {"NEL_CFG_EVENTLOG_FILE", Type::kText, nullptr, NEL_CFG_EVENTLOG_FILE, 0, "event.log"},
    {"NEL_CFG_ACCOUNT_FILE", Type::kText, nullptr, NEL_CFG_ACCOUNT_FILE, 0, "nel_account"},
    {"NEL_CFG_CLIENT_LISTEN_PORT", Type::kU16, &NEL_CFG_CLIENT_LISTEN_PORT, nullptr, 8018,
     nullptr},
    {"NEL_CFG_ACK_LISTEN_PORT", Type::kU16, &NEL_CFG_ACK_LISTEN_PORT, nullptr, 8001, nullptr},
    {"NEL_CFG_BROADCAST_LISTEN_PORT", Type::kU16, &NEL_CFG_BROADCAST_LISTEN_PORT, nullptr, 7001,
     nullptr},
    {"NEL_CFG_MAX_CLIENT_COUNT", Type::kU16, &NEL_CFG_MAX_CLIENT_COUNT, nullptr, 10, nullptr},
    {"NEL_CFG_MAX_CLIENT_SOCKETS", Type::kU16, &NEL_CFG_MAX_CLIENT_SOCKETS, nullptr, 30, nullptr},
    {"NEL_CFG_EVENTLOG_MAXSIZE", Type::kU32, &NEL_CFG_EVENTLOG_MAXSIZE, nullptr, 10485760,
     nullptr},
    {"NEL_CFG_EVENTLOG_BYTES_PER_ITEM", Type::kU16, &NEL_CFG_EVENTLOG_BYTES_PER_ITEM, nullptr,
     200, nullptr},
    {"NEL_CFG_INIT_LOG_FILE", Type::kText, nullptr, NEL_CFG_INIT_LOG_FILE, 0, "nel_init.log"},
    {"NEL_CFG_AUTO_SMR", Type::kBool, &NEL_CFG_AUTO_SMR, nullptr, 1, nullptr},
};

// Cuts the value to 1023 bytes so that the zero byte always fits; a longer value is shortened
// without an error.
void SetText(char* setting, std::string_view value)
{
    std::size_t n = std::min(value.size(), NEL_CFG_TEXT_SIZE - 1);
    std::memcpy(setting, value.data(), n);
    setting[n] = '\0';
}

// Only these four spellings are true. Everything else, such as "True" or "1", turns the setting
// off instead of being rejected.
bool ParseBool(std::string_view value)
{
    return value == "true" || value == "t" || value == "TRUE" || value == "T";
}

// The leading decimal digits; none give 0. Like the C library's conversion
// the value wraps rather than being checked against a range.
uint32_t ParseNumber(std::string_view value)
{
    // For example "80x1" stops at the x and gives 80, and 4294967297 wraps to 1.
    uint32_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            break;
        number = number * 10 + uint32_t(c - '0');
    }
    return number;
}

const NelConfigKey* FindKey(std::string_view name)
{
    for (const NelConfigKey& key : kKeys)
        if (name == key.key)
            return &key;
    return nullptr;
}

// A comment runs from the first "#" on and counts as one blank; blanks are
// then removed wherever they are, so "80 18 # port" reads as "8018".
std::string Normalise(std::string line)
{
    if (std::string::size_type hash = line.find('#'); hash != std::string::npos)
        line.replace(hash, std::string::npos, " ");
    // Only the space character goes. A tab stays, so one next to the key becomes part of the name
    // and FindKey does not match it.
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    return line;
}

// A 16-bit setting is stored with all its 32 bits; the cut to 16 bits happens where it is read.
void Apply(const NelConfigKey& key, std::string_view value)
{
    switch (key.type) {
    case Type::kBool:
        key.number->store(ParseBool(value) ? 1 : 0);
        break;
    case Type::kU16:
    case Type::kU32:
        key.number->store(ParseNumber(value));
        break;
    case Type::kText:
        SetText(key.text, value);
        break;
    }
}

std::string ValueText(const NelConfigKey& key)
{
    switch (key.type) {
    case Type::kBool:
        return key.number->load() ? "TRUE" : "FALSE";
    case Type::kU16:
        // Masked as in the 16-bit accessors of NelConfig, so the file shows the value in use: a
        // stored 70000 is written as 4464.
        return std::to_string(key.number->load() & 0xFFFFu);
    case Type::kU32:
        return std::to_string(key.number->load());
    case Type::kText:
        return key.text;
    }
    return {};
}

// Releases the lock on every way out, including Load's early returns. Copying is forbidden because
// a copy would unlock a second time.
class ConfigLockHolder {
public:
    ConfigLockHolder() { NelConfigLock().lock(); }
    ~ConfigLockHolder() { NelConfigLock().unlock(); }
    ConfigLockHolder(const ConfigLockHolder&) = delete;
    ConfigLockHolder& operator=(const ConfigLockHolder&) = delete;
};

}  // namespace

NelMutex& NelConfigLock()
{
    // Built on first use and never destroyed: threads may still take it
    // while the process exits.
    static NelMutex* lock = new NelMutex;
    return *lock;
}

const NelConfigKey* NelConfig::Keys()
{
    return kKeys;
}

NelConfig::NelConfig(const char* path) : m_path(path ? path : NEL_CFG_DEFAULT_PATH)
{
    SetDefaults();
    if (!Load())
        Save();
}

void NelConfig::SetDefaults()
{
    for (const NelConfigKey& key : kKeys) {
        if (key.type == Type::kText)
            SetText(key.text, key.defaultText);
        else
            key.number->store(key.defaultNumber);
    }
}

bool NelConfig::Load()
{
    ConfigLockHolder hold;
    std::ifstream file(m_path, std::ios::binary);
    if (!file)
        return false;
    bool seen[NEL_CFG_KEY_COUNT] = {};
    std::string line;
    while (std::getline(file, line)) {
        // With CR LF line ends the CR would otherwise join the value: a file name would end in it,
        // and "TRUE" would read as false.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Measured before comments and blanks are removed, so they count too. Load still returns
        // true here, so the constructor does not rewrite the file.
        if (line.size() > kMaxLineChars)
            break;
        line = Normalise(std::move(line));
        std::string::size_type equals = line.find('=');
        // The first "=" splits the line, so a value may contain more of them. A line with no name
        // or no value is skipped, and "KEY =" leaves the setting as it was.
        if (equals == std::string::npos || equals == 0 || equals + 1 == line.size())
            continue;
        const NelConfigKey* key = FindKey(std::string_view(line).substr(0, equals));
        if (!key)
            continue;
        std::size_t index = std::size_t(key - kKeys);
        // Only known keys with a value are counted, so unknown names may repeat. After this return
        // the constructor saves the values read so far, with defaults for the rest.
        if (seen[index])
            return false;
        seen[index] = true;
        Apply(*key, std::string_view(line).substr(equals + 1));
    }
    return true;
}

bool NelConfig::Save()
{
    ConfigLockHolder hold;
    // The text is built in full under the lock, so another Load or Save cannot run between the
    // reading of the settings and the write.
    std::string text;
    for (const NelConfigKey& key : kKeys) {
        text += key.key;
        text += " = ";
        text += ValueText(key);
        text += '\n';
    }
    return NelWriteFileAtomically(m_path, text.data(), text.size(), 0600);
}
