/*
 * Keeps user accounts in an enciphered file of fixed-size records and checks or changes them by
 * reading the whole file. Verify and Update each load a list of their own under the read lock,
 * look up the name through Find and RecordAt, and compare passwords on that private copy. Update
 * then edits the copy in place and hands the entire list to Save under the write lock. Load and
 * Save take no lock themselves, so a direct caller has to arrange that.
 */
#include "NelAccountStore.h"

#include "NelAes.h"
#include "NelSecrets.h"

#include <cstdio>
#include <cstring>

namespace {

// At most 95 bytes are taken, so a zero byte always remains. Zeroing the entire rest also clears
// what a longer earlier text left there, as when a 5-byte password replaces one of 12 bytes.
void CopyText(char* out, const char* text)
{
    std::size_t n = text ? strnlen(text, NEL_ACCOUNT_PLAIN_BYTES - 1) : 0;
    if (n > 0)
        std::memcpy(out, text, n);
    std::memset(out + n, 0, NEL_ACCOUNT_PLAIN_BYTES - n);
}

// Copies the text that starts at `from` up to its zero byte, never reading
// past `end`: a record without a zero byte cannot run on into other memory.
std::size_t TakeText(const uint8_t* from, const uint8_t* end, char* out)
{
    std::size_t n = 0;
    while (from + n < end && from[n] != 0 && n < NEL_ACCOUNT_PLAIN_BYTES - 1)
        ++n;
    std::memcpy(out, from, n);
    out[n] = '\0';
    return n;
}

uint32_t ReadBigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void WriteBigEndian32(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}

// Deciphered or plain account bytes are wiped before their memory is left.
void Wipe(void* p, std::size_t n)
{
    // Writes through a volatile pointer have to be carried out although nobody reads the memory
    // afterwards; a plain memset could be dropped by the optimiser.
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(p);
    while (n--)
        *bytes++ = 0;
}

bool SameName(const NelAccountRecord& a, const char* name)
{
    return std::strcmp(a.szUserName, name) == 0;
}

}  // namespace

NelAccountRecord::NelAccountRecord(const char* userName, const char* password, uint32_t level)
    : dwLevel(level)
{
    CopyText(szUserName, userName);
    CopyText(szPassword, password);
}

NelAccountRecord::~NelAccountRecord()
{
    Wipe(szPassword, sizeof szPassword);
}

// The bit of value 4 is tested first and wins. The admin level 14 (8+4+2) and the guest level 7
// (4+2+1) both give 21, level 2 gives 20, level 8 alone gives 22.
uint8_t NelAccountPrivilegeByte(uint32_t level)
{
    if (level & NEL_ACCOUNT_LEVEL_PRIV_21)
        return 21;
    if (level & NEL_ACCOUNT_LEVEL_PRIV_20)
        return 20;
    return 22;
}

NelAccountStore::NelAccountStore(const char* accountFile, const char* adminInitialPassword,
                                 const char* guestInitialPassword)
    : m_path(accountFile ? accountFile : ""),
      m_admin(NEL_ACCOUNT_ADMIN_NAME, adminInitialPassword, NEL_ACCOUNT_ADMIN_LEVEL),
      m_guest(NEL_ACCOUNT_GUEST_NAME, guestInitialPassword, NEL_ACCOUNT_GUEST_LEVEL)
{
}

NelAccountStore::~NelAccountStore() = default;

bool NelAccountStore::Load(NelAccountList* out)
{
    out->Clear();
    bool adminSeen = false;
    bool guestSeen = false;
    if (std::FILE* file = std::fopen(m_path.c_str(), "rb")) {
        uint8_t record[NEL_ACCOUNT_RECORD_BYTES];
        bool ok = true;
        while (std::fread(record, 1, sizeof record, file) == sizeof record) {
            if (NelAesDecrypt(record, record, NEL_ACCOUNT_PLAIN_BYTES) != 0) {
                ok = false;
                break;
            }
            const uint8_t* end = record + NEL_ACCOUNT_PLAIN_BYTES;
            NelAccountRecord account;
            std::size_t nameLength = TakeText(record, end, account.szUserName);
            if (nameLength == 0)
                continue;
            // The name is noted before the password is looked at. A built-in account whose record
            // has an empty password is skipped below but still counts as seen, so its initial
            // password does not come back into force.
            if (SameName(account, m_admin.szUserName))
                adminSeen = true;
            else if (SameName(account, m_guest.szUserName))
                guestSeen = true;
            // The password starts behind the name's zero byte, at offset 6 for "admin". A name of
            // 95 bytes puts the start at end, and TakeText then returns 0.
            if (TakeText(record + nameLength + 1, end, account.szPassword) == 0)
                continue;
            account.dwLevel = ReadBigEndian32(record + NEL_ACCOUNT_PLAIN_BYTES);
            if (!out->Insert(account)) {
                ok = false;
                break;
            }
        }
        Wipe(record, sizeof record);
        std::fclose(file);
        if (!ok) {
            out->Clear();
            return false;
        }
    }
    if (!adminSeen && !out->Insert(m_admin))
        return false;
    if (!guestSeen && !out->Insert(m_guest))
        return false;
    return true;
}

bool NelAccountStore::Save(const NelAccountList& accounts)
{
    // Sizes are checked before anything is built, because the copies below have no bounds check of
    // their own. The 2 counts both zero bytes: next to the name "admin" a password may have up to
    // 89 bytes, as 5 + 89 + 2 = 96.
    for (auto* node = accounts.GetHead(); node; node = node->m_pNext) {
        const NelAccountRecord& account = node->m_val;
        if (std::strlen(account.szUserName) + std::strlen(account.szPassword) + 2 >
            NEL_ACCOUNT_PLAIN_BYTES)
            return false;
    }
    std::string image;
    bool ok = true;
    for (auto* node = accounts.GetHead(); node && ok; node = node->m_pNext) {
        const NelAccountRecord& account = node->m_val;
        uint8_t record[NEL_ACCOUNT_RECORD_BYTES] = {};
        std::size_t nameLength = std::strlen(account.szUserName);
        std::memcpy(record, account.szUserName, nameLength);
        std::memcpy(record + nameLength + 1, account.szPassword, std::strlen(account.szPassword));
        ok = NelAesEncrypt(record, record, NEL_ACCOUNT_PLAIN_BYTES) == 0;
        WriteBigEndian32(record + NEL_ACCOUNT_PLAIN_BYTES, account.dwLevel);
        if (ok)
            image.append(reinterpret_cast<const char*>(record), sizeof record);
        Wipe(record, sizeof record);
    }
    // A new file replaces the old one whole: a crash in the middle of a
    // password change leaves the accounts as they were before it.
    ok = ok && NelWriteFileAtomically(m_path, image.data(), image.size(), 0600);
    return ok;
}

// Only the name decides; the key's password and level are ignored. The index counts from the list
// head and holds only while the list is unchanged.
int NelAccountStore::Find(const NelAccountRecord* key, const NelAccountList& accounts)
{
    if (!key)
        return -1;
    int index = 0;
    for (auto* node = accounts.GetHead(); node; node = node->m_pNext, ++index)
        if (SameName(node->m_val, key->szUserName))
            return index;
    return -1;
}

namespace {

// Turns an index from Find into the record itself; -1 or an index past the end gives null. The
// pointer leads into the list, which is how Update edits a password in place.
NelAccountRecord* RecordAt(const NelAccountList& accounts, int index)
{
    if (index < 0)
        return nullptr;
    auto* node = accounts.GetHead();
    while (node && index-- > 0)
        node = node->m_pNext;
    return node ? &node->m_val : nullptr;
}

}  // namespace

uint32_t NelAccountStore::Verify(NelAccountRecord* account)
{
    if (!account)
        return NEL_ACCOUNT_INVALID_PARA;
    NelAccountList accounts;
    {
        NelReadGuard read(m_storeLock);
        if (!read.held() || !Load(&accounts))
            return NEL_ACCOUNT_READ_FAILED;
    }
    NelAccountRecord* stored = RecordAt(accounts, Find(account, accounts));
    if (!stored)
        return NEL_ACCOUNT_UNKNOWN_USER;
    if (std::strcmp(stored->szPassword, account->szPassword) != 0)
        return NEL_ACCOUNT_VERIFY_FAILED;
    // The caller's level is overwritten only after name and password have matched; on an error
    // account stays as it came.
    account->dwLevel = stored->dwLevel;
    return NEL_ACCOUNT_OK;
}

uint32_t NelAccountStore::Update(const NelAccountRecord* requester,
                                 const NelAccountRecord* target, const char* newPassword)
{
    if (!requester || !target)
        return NEL_ACCOUNT_INVALID_PARA;
    // The right comes from the level that requester carries; the file is not asked for it. Admin's
    // 14 contains the 8, guest's 7 does not.
    if (!(requester->dwLevel & NEL_ACCOUNT_LEVEL_CHANGE_PWD))
        return NEL_ACCOUNT_NO_RIGHT;
    if (!newPassword || !*newPassword)
        return NEL_ACCOUNT_INVALID_PARA;
    NelAccountList accounts;
    {
        NelReadGuard read(m_storeLock);
        if (!read.held() || !Load(&accounts))
            return NEL_ACCOUNT_READ_FAILED;
    }
    NelAccountRecord* stored = RecordAt(accounts, Find(target, accounts));
    if (!stored)
        return NEL_ACCOUNT_UNKNOWN_USER;
    if (std::strcmp(stored->szPassword, target->szPassword) != 0)
        return NEL_ACCOUNT_VERIFY_FAILED;
    // A new password that does not fit the record is refused by Save
    // before the file is touched, so it must not be cut here.
    if (std::strlen(newPassword) >= NEL_ACCOUNT_PLAIN_BYTES)
        return NEL_ACCOUNT_WRITE_FAILED;
    // Only the list in memory changes here. Save still refuses a name and password that together
    // exceed the record.
    CopyText(stored->szPassword, newPassword);
    NelWriteGuard write(m_storeLock);
    if (!write.held() || !Save(accounts))
        return NEL_ACCOUNT_WRITE_FAILED;
    return NEL_ACCOUNT_OK;
}
