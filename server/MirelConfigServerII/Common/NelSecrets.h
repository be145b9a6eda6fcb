// The service's secrets: the AES key of the account file and the login
// exchange, and the initial passwords of the two built-in accounts. They live
// in a file of their own beside nel.config ("nel_secrets", owner-only), never
// in nel.config, and are never printed or logged.
//
// File syntax: one "KEY = VALUE" line each, "#" starts a comment line;
// blanks around key and value are dropped.
//   NEL_SECRET_AES_KEY = 64 hexadecimal digits (32 bytes)
//   NEL_SECRET_ADMIN_PASSWORD = text
//   NEL_SECRET_GUEST_PASSWORD = text
// (a password must leave room for its user name in the account record:
// at most 89 bytes for admin and guest).
// A missing key line means the documented default key (NelAesDefaultKey.h),
// so that a utility and a service work together out of the box. A missing
// password is drawn at random at the first start and written to the file;
// the start-up output then names the file, never the passwords.
#pragma once

#include "NelAes.h"

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr char NEL_SECRETS_FILE_NAME[] = "nel_secrets";
inline constexpr std::size_t NEL_SECRETS_RANDOM_PASSWORD_LENGTH = 16;

// Writes `data` to `path` through a temporary file in the same folder that is
// flushed to disk and renamed over `path`, with the given mode. On failure
// `path` is left as it was. Shared by every file the service rewrites whole.
bool NelWriteFileAtomically(const std::string& path, const void* data, std::size_t size,
                            unsigned mode);

class NelSecrets {
public:
    // The secrets file that belongs beside a configuration file.
    static std::string PathBeside(const char* configPath);

    explicit NelSecrets(std::string path);
    ~NelSecrets();
    NelSecrets(const NelSecrets&) = delete;
    NelSecrets& operator=(const NelSecrets&) = delete;

    // Reads the file; draws each missing password and writes the file back
    // (mode 0600) when it drew one. False, with the reason in Error(), when
    // the file exists but cannot be read, holds a malformed key, or new
    // passwords cannot be stored: the service must then not start, since
    // it could not tell anyone the passwords in force.
    bool LoadOrCreate();

    // Installs the key as the process-wide AES key (NelAesSetKey); the
    // schedule follows at the next NelAesInit.
    void InstallAesKey() const;

    const uint8_t* AesKey() const { return m_key; }
    const std::string& AdminPassword() const { return m_adminPassword; }
    const std::string& GuestPassword() const { return m_guestPassword; }
    // True when this LoadOrCreate drew the initial passwords.
    bool CreatedPasswords() const { return m_bCreated; }
    const std::string& GetPath() const { return m_path; }
    const std::string& Error() const { return m_error; }
    // The start-up line that says where the initial passwords are.
    std::string DescribeForStartup() const;

private:
    bool Parse(const std::string& text);
    bool Store();

    std::string m_path;
    uint8_t m_key[NEL_AES_KEY_BYTES];
    bool m_bKeyGiven = false;
    std::string m_adminPassword;
    std::string m_guestPassword;
    bool m_bCreated = false;
    std::string m_error;
};
