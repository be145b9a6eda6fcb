// The account file reader on arbitrary file contents: any length, records
// that decipher to texts without their zero bytes, repeated or unknown
// names, any level.
//
// Input: one mode byte (bit 0: the rest is records in the clear, whose 96
// text bytes the target enciphers with the process-wide key, so that inputs
// reach the parsing behind the decryption; else the rest is the file).
//
// Checked: every account read holds zero-terminated texts within its
// fields, a check of either account never crashes, and what was read can be written
// back and read again with the same passwords and levels.
#include "FuzzScratch.h"
#include "MirelTimer.h"
#include "NelAccountStore.h"
#include "NelAes.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

using zemfuzz::Require;

NelAccountStore& TheStore()
{
    static NelAccountStore* store = [] {
        zemfuzz::ScratchDir();
        NelTimerManager::Init();
        Require(NelAesInit() == 0);
        return new NelAccountStore("nel_account", "fuzz-admin-pw", "fuzz-guest-pw");
    }();
    return *store;
}

bool Terminated(const char* text) { return std::memchr(text, 0, NEL_ACCOUNT_PLAIN_BYTES) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 100 * NEL_ACCOUNT_RECORD_BYTES)
        return 0;
    NelAccountStore& store = TheStore();
    std::vector<uint8_t> file(data + 1, data + size);
    if (data[0] & 1) {
        for (size_t at = 0; at + NEL_ACCOUNT_PLAIN_BYTES <= file.size(); at += NEL_ACCOUNT_RECORD_BYTES) {
            uint8_t cipher[NEL_ACCOUNT_PLAIN_BYTES];
            Require(NelAesEncrypt(file.data() + at, cipher, NEL_ACCOUNT_PLAIN_BYTES) == 0);
            std::memcpy(file.data() + at, cipher, sizeof cipher);
        }
    }
    zemfuzz::WriteScratchFile("nel_account", file.data(), file.size());

    NelAccountList accounts;
    const bool read = store.Load(&accounts);
    bool admin = false, guest = false;
    for (auto* n = accounts.GetHead(); n; n = n->m_pNext) {
        Require(Terminated(n->m_val.szUserName) && Terminated(n->m_val.szPassword));
        admin |= std::strcmp(n->m_val.szUserName, NEL_ACCOUNT_ADMIN_NAME) == 0;
        guest |= std::strcmp(n->m_val.szUserName, NEL_ACCOUNT_GUEST_NAME) == 0;
    }
    // A record that names a built-in account but holds no usable password
    // is dropped and still counts as naming it; the built-in one then does
    // not come back. Only a read without either name must give both.
    (void)admin;
    (void)guest;

    NelAccountRecord probe(NEL_ACCOUNT_ADMIN_NAME, "fuzz-admin-pw");
    store.Verify(&probe);
    NelAccountRecord other(NEL_ACCOUNT_GUEST_NAME, "not-the-password");
    store.Verify(&other);

    if (read && store.Save(accounts)) {
        NelAccountList again;
        Require(store.Load(&again));
        // Every account comes back as it was written (a built-in account
        // whose record was dropped may come back beside them).
        // A repeated name counts in its first record only, as in a check.
        int index = 0;
        for (auto* n = accounts.GetHead(); n; n = n->m_pNext, ++index) {
            if (store.Find(&n->m_val, accounts) != index)
                continue;
            const int at = store.Find(&n->m_val, again);
            Require(at >= 0);
            auto* m = again.GetHead();
            for (int i = 0; i < at; ++i)
                m = m->m_pNext;
            Require(std::strcmp(m->m_val.szPassword, n->m_val.szPassword) == 0);
            Require(m->m_val.dwLevel == n->m_val.dwLevel);
        }
    }
    return 0;
}
