// The service's fourteen settings and the text file nel.config that holds
// them, one "KEY = VALUE" line each.
//
// The settings are process-wide values: the parts of the service read them
// directly, without the configuration lock. Numbers are atomics so that a
// local command may change one (beep switch, disk-check interval) while other
// threads read it; texts are set only while the service starts. A number of
// 16 bits uses the low 16 bits of its 32-bit value.
//
// The file is read once at start-up and written back whole when it was
// missing or unreadable and whenever a client changes a setting. A rewrite
// goes to a temporary file that is renamed over the old one (owner-only
// rights), so a crash never leaves half a file.
#pragma once

#include "NelMutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t NEL_CFG_TEXT_SIZE = 1024;  // a text setting and its zero byte
inline constexpr char NEL_CFG_DEFAULT_PATH[] = "nel.config";

// The settings, in file order.
extern std::atomic<uint32_t> NEL_CFG_BEEP_ENABLE;              // boolean, TRUE
extern std::atomic<uint32_t> NEL_CFG_HOTPLUG_INTERVAL;         // ms, 100
extern std::atomic<uint32_t> NEL_CFG_CHECKDISK_INTERVAL;       // ms, 3600000
extern char NEL_CFG_EVENTLOG_FILE[NEL_CFG_TEXT_SIZE];          // "event.log"
extern char NEL_CFG_ACCOUNT_FILE[NEL_CFG_TEXT_SIZE];           // "nel_account"
extern std::atomic<uint32_t> NEL_CFG_CLIENT_LISTEN_PORT;       // 16-bit, 8018
extern std::atomic<uint32_t> NEL_CFG_ACK_LISTEN_PORT;          // 16-bit, 8001
extern std::atomic<uint32_t> NEL_CFG_BROADCAST_LISTEN_PORT;    // 16-bit, 7001
extern std::atomic<uint32_t> NEL_CFG_MAX_CLIENT_COUNT;         // 16-bit, 10 (stored only)
extern std::atomic<uint32_t> NEL_CFG_MAX_CLIENT_SOCKETS;       // 16-bit, 30
extern std::atomic<uint32_t> NEL_CFG_EVENTLOG_MAXSIZE;         // bytes, 10485760
extern std::atomic<uint32_t> NEL_CFG_EVENTLOG_BYTES_PER_ITEM;  // 16-bit, 200
extern char NEL_CFG_INIT_LOG_FILE[NEL_CFG_TEXT_SIZE];          // "nel_init.log"
extern std::atomic<uint32_t> NEL_CFG_AUTO_SMR;                 // boolean, TRUE

// The configuration lock: held while the file is read or written, and by the
// local commands around a change of a setting (released before they Save).
NelMutex& NelConfigLock();

enum class NelConfigType : uint8_t { kBool, kU16, kU32, kText };

// One entry of the settings table.
struct NelConfigKey {
    const char* key;
    NelConfigType type;
    std::atomic<uint32_t>* number;  // kBool, kU16, kU32
    char* text;                     // kText
    uint32_t defaultNumber;
    const char* defaultText;
};

inline constexpr std::size_t NEL_CFG_KEY_COUNT = 14;

class NelConfig {
public:
    // Sets every setting to its default, then reads the file at `path`
    // ("nel.config" when null) and writes it back when that fails.
    explicit NelConfig(const char* path);
    ~NelConfig() = default;
    NelConfig(const NelConfig&) = delete;
    NelConfig& operator=(const NelConfig&) = delete;

    // Reads the file under the configuration lock. False when it cannot be
    // opened or names a key twice (the settings read before the repeat keep
    // their new values).
    bool Load();
    // Writes all fourteen lines in table order under the configuration lock.
    // True when the whole file was written and put in place; on failure the
    // old file is left as it was.
    bool Save();

    const std::string& GetPath() const { return m_path; }

    // The table, in file order.
    static const NelConfigKey* Keys();

    // The 16-bit settings as the listeners use them.
    static uint16_t ClientListenPort() { return uint16_t(NEL_CFG_CLIENT_LISTEN_PORT.load()); }
    static uint16_t AckListenPort() { return uint16_t(NEL_CFG_ACK_LISTEN_PORT.load()); }
    static uint16_t BroadcastListenPort() { return uint16_t(NEL_CFG_BROADCAST_LISTEN_PORT.load()); }
    static uint16_t MaxClientSockets() { return uint16_t(NEL_CFG_MAX_CLIENT_SOCKETS.load()); }
    static uint16_t EventLogBytesPerItem() { return uint16_t(NEL_CFG_EVENTLOG_BYTES_PER_ITEM.load()); }

private:
    static void SetDefaults();

    std::string m_path;
};
