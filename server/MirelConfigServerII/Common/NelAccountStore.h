// The two user accounts of the service ("admin" and "guest") and the account
// file that holds them.
//
// The file is a plain sequence of 100-byte records, no header:
//   0   96  AES-256 ECB (six blocks, the process-wide key) of: user name,
//           zero byte, password, zero byte, zero bytes up to 96
//   96   4  level, u32 big-endian, in the clear
// The store keeps no account list between calls: every check and every change
// reads the whole file again. Until the first password change the file may be
// missing; both built-in accounts with their initial passwords (settings of
// the service, from its secrets file) are then in force. A change writes a
// temporary file that is renamed over the old one, so a crash during a
// change leaves either the old or the new accounts, never an empty file.
//
// No password is written to any trace, log or reply.
#pragma once

#include "MirelDataStructure.h"
#include "NelMutex.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Service result codes of the store.
inline constexpr uint32_t NEL_ACCOUNT_OK = 0;
inline constexpr uint32_t NEL_ACCOUNT_INVALID_PARA = 1030;
inline constexpr uint32_t NEL_ACCOUNT_READ_FAILED = 1031;
inline constexpr uint32_t NEL_ACCOUNT_WRITE_FAILED = 1032;
inline constexpr uint32_t NEL_ACCOUNT_VERIFY_FAILED = 1033;
inline constexpr uint32_t NEL_ACCOUNT_UNKNOWN_USER = 1034;
inline constexpr uint32_t NEL_ACCOUNT_NO_RIGHT = 1037;

// Bits of an account's level.
inline constexpr uint32_t NEL_ACCOUNT_LEVEL_MULTI_LOGIN = 1;   // may be logged in more than once
inline constexpr uint32_t NEL_ACCOUNT_LEVEL_PRIV_20 = 2;       // privilege byte 20 (without bit 4)
inline constexpr uint32_t NEL_ACCOUNT_LEVEL_PRIV_21 = 4;       // privilege byte 21
inline constexpr uint32_t NEL_ACCOUNT_LEVEL_CHANGE_PWD = 8;    // may change passwords, runs every command

inline constexpr uint32_t NEL_ACCOUNT_ADMIN_LEVEL = 14;
inline constexpr uint32_t NEL_ACCOUNT_GUEST_LEVEL = 7;
inline constexpr char NEL_ACCOUNT_ADMIN_NAME[] = "admin";
inline constexpr char NEL_ACCOUNT_GUEST_NAME[] = "guest";

inline constexpr std::size_t NEL_ACCOUNT_RECORD_BYTES = 100;
inline constexpr std::size_t NEL_ACCOUNT_PLAIN_BYTES = 96;  // name + 0 + password + 0 fit here

// One account in memory. Name and password are zero-terminated texts of at
// most 95 bytes; the store never writes beyond that.
struct NelAccountRecord {
    char szUserName[NEL_ACCOUNT_PLAIN_BYTES] = {};
    char szPassword[NEL_ACCOUNT_PLAIN_BYTES] = {};
    uint32_t dwLevel = 0;

    NelAccountRecord() = default;
    // Texts longer than 95 bytes are cut; a null text is empty.
    NelAccountRecord(const char* userName, const char* password, uint32_t level = 0);
    // Wipes the password before the memory is released.
    ~NelAccountRecord();
    NelAccountRecord(const NelAccountRecord&) = default;
    NelAccountRecord& operator=(const NelAccountRecord&) = default;
};

using NelAccountList = NelList<NelAccountRecord>;

// The privilege byte of the login and attach replies for a level: 21 with
// the bit of value 4, else 20 with the bit of value 2, else 22.
uint8_t NelAccountPrivilegeByte(uint32_t level);

class NelAccountStore {
public:
    // Keeps the path and the built-in accounts with their initial passwords;
    // neither reads nor writes the file. The process-wide AES key must be in
    // place (NelAesInit) before the first Verify or Update.
    NelAccountStore(const char* accountFile, const char* adminInitialPassword,
                    const char* guestInitialPassword);
    virtual ~NelAccountStore();
    NelAccountStore(const NelAccountStore&) = delete;
    NelAccountStore& operator=(const NelAccountStore&) = delete;

    // Checks the user name and password that `account` carries; on success
    // writes the stored level into it. 0, 1030, 1031, 1033, 1034.
    virtual uint32_t Verify(NelAccountRecord* account);
    // Changes the password of `target` (which carries the user name and its
    // present password) to `newPassword`, on behalf of the logged-in
    // `requester`, whose level must allow it. 0, 1030, 1031, 1032, 1033,
    // 1034, 1037.
    virtual uint32_t Update(const NelAccountRecord* requester, const NelAccountRecord* target,
                            const char* newPassword);
    virtual uint32_t Reserved1() { return 0; }
    virtual uint32_t Reserved2() { return 0; }
    // Reads the file into `out` (emptied first), then adds each built-in
    // account the file did not name. False when a record cannot be
    // deciphered. No lock is taken.
    virtual bool Load(NelAccountList* out);
    // Writes the accounts in list order. False, with the file untouched,
    // when a record does not fit or the file cannot be written. No lock.
    virtual bool Save(const NelAccountList& accounts);
    // Index of the first record whose user name equals the key's, -1 when none.
    virtual int Find(const NelAccountRecord* key, const NelAccountList& accounts);

    const std::string& GetPath() const { return m_path; }

private:
    std::string m_path;
    NelRWMutex m_storeLock;
    NelAccountRecord m_admin;
    NelAccountRecord m_guest;
};
