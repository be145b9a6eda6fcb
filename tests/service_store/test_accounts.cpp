// The account store: built-in accounts until the first change, the 100-byte
// record layout (checked against an independent AES), the result codes of
// checks and changes, and a change that either happens whole or not at all.
#include "NelAccountStore.h"
#include "NelAes.h"
#include "NelAesDefaultKey.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using store_test::FileMode;
using store_test::ReadBytes;
using store_test::ScratchDir;
using store_test::WriteBytes;

namespace {

// The store gets these two as its initial passwords. They differ from each other, so a check that
// took one account's password for the other's would show up in the refusal cases.
constexpr char kAdminInitial[] = "AdminInit01";
constexpr char kGuestInitial[] = "GuestInit01";

// AES-256-ECB with the default key through OpenSSL, as a reference that
// shares no code with the service's cipher.
std::vector<uint8_t> ReferenceCipher(const std::vector<uint8_t>& in, bool encrypt)
{
    // The spare 16 bytes are one AES block, because an EVP update may write up to a block more
    // than it was given.
    std::vector<uint8_t> out(in.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, NelAesDefaultKey(), nullptr, encrypt);
    // With padding left on, 96 bytes would encipher to 112 and no longer match the record layout.
    // Without it the input has to be a multiple of 16 bytes, as 96 is.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    int tail = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + tail));
    return out;
}

// One account file record written by hand.
std::vector<uint8_t> Record(const std::string& name, const std::string& password,
                            std::vector<uint8_t> level)
{
    // The zero fill supplies the terminators. For "admin" and "NewAdmin1" the name takes bytes 0
    // to 4, byte 5 stays zero, the password takes 6 to 14 and the rest is zero. Nothing checks the
    // lengths here, so name, separator and password together must fit in 96 bytes.
    std::vector<uint8_t> plain(96, 0);
    std::memcpy(plain.data(), name.data(), name.size());
    std::memcpy(plain.data() + name.size() + 1, password.data(), password.size());
    std::vector<uint8_t> record = ReferenceCipher(plain, true);
    // The level follows the cipher text as plain bytes, highest byte first, which brings the
    // record to 96 + 4 = 100 bytes.
    record.insert(record.end(), level.begin(), level.end());
    return record;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and a
// store that has no account file yet.
class AccountStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service's cipher gets the same key that ReferenceCipher uses. With another key,
        // records built by Record would not decipher to their text, and the byte comparison of a
        // written file would fail.
        NelAesSetKey(NelAesDefaultKey());
        NelAesInit();
    }

    uint32_t Verify(const char* name, const char* password, uint32_t* level = nullptr)
    {
        NelAccountRecord account(name, password);
        uint32_t result = store.Verify(&account);
        // The store hands the level back in the record it was given, so it is read after the
        // check. It is copied whatever the result was and means something only with
        // NEL_ACCOUNT_OK.
        if (level)
            *level = account.dwLevel;
        return result;
    }

    // Turns the loaded list into "name:password:level" texts in list order, so one comparison
    // covers content, order and missing or extra accounts. A failed load is reported, but the test
    // goes on with whatever the list holds.
    std::vector<std::string> LoadedNames()
    {
        NelAccountList accounts;
        EXPECT_TRUE(store.Load(&accounts));
        std::vector<std::string> names;
        for (auto* node = accounts.GetHead(); node; node = node->m_pNext)
            names.push_back(std::string(node->m_val.szUserName) + ":" + node->m_val.szPassword +
                            ":" + std::to_string(node->m_val.dwLevel));
        return names;
    }

    // The order of these members matters: path is made from dir, and store from path. Destruction
    // runs the other way round, so the folder is removed after the store is gone.
    ScratchDir dir;
    std::string path = dir.file("nel_account");
    NelAccountStore store{path.c_str(), kAdminInitial, kGuestInitial};
    // These two act as the requesters of changes. They keep the initial passwords even after a
    // test has changed the stored ones.
    NelAccountRecord admin{"admin", kAdminInitial, NEL_ACCOUNT_ADMIN_LEVEL};
    NelAccountRecord guest{"guest", kGuestInitial, NEL_ACCOUNT_GUEST_LEVEL};
};

TEST_F(AccountStoreTest, WithoutAFileTheInitialPasswordsApplyAndNothingIsWritten)
{
    uint32_t level = 0;
    EXPECT_EQ(Verify("admin", kAdminInitial, &level), NEL_ACCOUNT_OK);
    EXPECT_EQ(level, 14u);
    EXPECT_EQ(Verify("guest", kGuestInitial, &level), NEL_ACCOUNT_OK);
    EXPECT_EQ(level, 7u);
    // FileMode gives -1 when there is no file, so this proves that checking passwords did not
    // create one.
    EXPECT_EQ(FileMode(path), -1);
}

struct VerifyCase {
    const char* name;
    const char* password;
    uint32_t expected;
};

// GoogleTest prints a parameter through this operator when a case fails; otherwise it would show
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const VerifyCase& c)
{
    return out << '"' << c.name << "\" / \"" << c.password << '"';
}

class AccountVerifyTest : public AccountStoreTest,
                          public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(AccountVerifyTest, Refusals)
{
    EXPECT_EQ(Verify(GetParam().name, GetParam().password), GetParam().expected);
}

// The name is compared with its case and decides first: an unknown one is reported as such
// whatever the password. "AdminInit0" is the right password less its last character, so a matching
// beginning is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountVerifyTest,
    ::testing::Values(VerifyCase{"Admin", kAdminInitial, NEL_ACCOUNT_UNKNOWN_USER},
                      VerifyCase{"nobody", "x", NEL_ACCOUNT_UNKNOWN_USER},
                      VerifyCase{"", "", NEL_ACCOUNT_UNKNOWN_USER},
                      VerifyCase{"admin", "adminInit01", NEL_ACCOUNT_VERIFY_FAILED},
                      VerifyCase{"admin", "AdminInit0", NEL_ACCOUNT_VERIFY_FAILED},
                      VerifyCase{"guest", kAdminInitial, NEL_ACCOUNT_VERIFY_FAILED}));

TEST_F(AccountStoreTest, VerifyWithoutAnAccountIsAMissingArgument)
{
    EXPECT_EQ(store.Verify(nullptr), NEL_ACCOUNT_INVALID_PARA);
}

TEST_F(AccountStoreTest, FirstChangeWritesBothAccountsAdminFirst)
{
    // The target carries the account's name and its present password; the new password travels as
    // a separate argument.
    NelAccountRecord target("admin", kAdminInitial);
    ASSERT_EQ(store.Update(&admin, &target, "NewAdmin1"), NEL_ACCOUNT_OK);

    // Only the admin password changes, yet the guest record is expected too, with its initial
    // password and level 7. The first change turns both built-in accounts into file records.
    std::vector<uint8_t> expected = Join(Record("admin", "NewAdmin1", {0, 0, 0, 14}),
                                         Record("guest", kGuestInitial, {0, 0, 0, 7}));
    EXPECT_EQ(ReadBytes(path), expected);
    EXPECT_EQ(FileMode(path), 0600);
    EXPECT_EQ(dir.entries().size(), 1u);

    EXPECT_EQ(Verify("admin", "NewAdmin1"), NEL_ACCOUNT_OK);
    EXPECT_EQ(Verify("admin", kAdminInitial), NEL_ACCOUNT_VERIFY_FAILED);
    EXPECT_EQ(Verify("guest", kGuestInitial), NEL_ACCOUNT_OK);
}

TEST_F(AccountStoreTest, AdminChangesTheGuestPassword)
{
    // The present password in the target is the guest's own, not that of the admin who asks for
    // the change.
    NelAccountRecord target("guest", kGuestInitial);
    ASSERT_EQ(store.Update(&admin, &target, "NewGuest1"), NEL_ACCOUNT_OK);
    EXPECT_EQ(Verify("guest", "NewGuest1"), NEL_ACCOUNT_OK);
    EXPECT_EQ(Verify("admin", kAdminInitial), NEL_ACCOUNT_OK);
}

// One refused change: asGuest picks the requester, while name and current form the target record.
struct UpdateCase {
    const char* label;
    bool asGuest;
    const char* name;
    const char* current;
    const char* newPassword;
    uint32_t expected;
};

std::ostream& operator<<(std::ostream& out, const UpdateCase& c)
{
    // Only the label is printed, because newPassword is null in one case and a null pointer must
    // not be streamed as text.
    return out << c.label;
}

class AccountUpdateTest : public AccountStoreTest,
                          public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(AccountUpdateTest, RefusedChangesLeaveNoFile)
{
    const UpdateCase& c = GetParam();
    NelAccountRecord target(c.name, c.current);
    EXPECT_EQ(store.Update(c.asGuest ? &guest : &admin, &target, c.newPassword), c.expected)
        << c.label;
    // No file exists before the change, so a refusal at any stage must leave it that way.
    EXPECT_EQ(FileMode(path), -1) << c.label;
}

// The case keeps only a pointer to the text, so the string lives at namespace scope; a temporary
// would be gone before the test runs.
const std::string kNinetyBytes(90, 'p');

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountUpdateTest,
    ::testing::Values(
        UpdateCase{"guest may not change", true, "guest", kGuestInitial, "x", NEL_ACCOUNT_NO_RIGHT},
        UpdateCase{"empty new password", false, "admin", kAdminInitial, "",
                   NEL_ACCOUNT_INVALID_PARA},
        UpdateCase{"null new password", false, "admin", kAdminInitial, nullptr,
                   NEL_ACCOUNT_INVALID_PARA},
        UpdateCase{"unknown user", false, "root", "x", "y", NEL_ACCOUNT_UNKNOWN_USER},
        UpdateCase{"wrong present password", false, "admin", "nope", "y",
                   NEL_ACCOUNT_VERIFY_FAILED},
        // 5 + 90 + 2 > 96
        UpdateCase{"too long for the record", false, "admin", kAdminInitial,
                   kNinetyBytes.c_str(), NEL_ACCOUNT_WRITE_FAILED}));

TEST_F(AccountStoreTest, UpdateWithoutRequesterOrTargetIsAMissingArgument)
{
    // Each call leaves out one argument and passes a valid record for the other, so the result can
    // be traced to the missing one.
    EXPECT_EQ(store.Update(nullptr, &admin, "x"), NEL_ACCOUNT_INVALID_PARA);
    EXPECT_EQ(store.Update(&admin, nullptr, "x"), NEL_ACCOUNT_INVALID_PARA);
}

TEST_F(AccountStoreTest, ALongestFittingPasswordIsKeptAndOneMoreIsRefused)
{
    // The 2 stands for the zero bytes behind the name and behind the password.
    const std::string fits(89, 'f');  // 5 + 89 + 2 = 96
    NelAccountRecord target("admin", kAdminInitial);
    ASSERT_EQ(store.Update(&admin, &target, fits.c_str()), NEL_ACCOUNT_OK);
    EXPECT_EQ(Verify("admin", fits.c_str()), NEL_ACCOUNT_OK);

    std::vector<uint8_t> before = ReadBytes(path);
    // The target has to name the password stored by the first change. With the initial one the
    // update would end in NEL_ACCOUNT_VERIFY_FAILED and never reach the length limit.
    NelAccountRecord again("admin", fits.c_str());
    const std::string tooLong(90, 'g');
    EXPECT_EQ(store.Update(&admin, &again, tooLong.c_str()), NEL_ACCOUNT_WRITE_FAILED);
    EXPECT_EQ(ReadBytes(path), before);
}

TEST_F(AccountStoreTest, AFileWithOnlyTheAdminRecordAddsTheBuiltInGuest)
{
    WriteBytes(path, Record("admin", "fromfile", {0x00, 0x00, 0x00, 0x0E}));
    // The built-in guest is placed behind the records that came from the file.
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"admin:fromfile:14",
                                                       std::string("guest:") + kGuestInitial +
                                                           ":7"}));
    EXPECT_EQ(Verify("admin", kAdminInitial), NEL_ACCOUNT_VERIFY_FAILED);
}

TEST_F(AccountStoreTest, ATrailingPartialRecordIsIgnored)
{
    // One whole record of 100 bytes is followed by half of another. The level bytes 0, 0, 1, 2
    // read as 1 * 256 + 2 = 258, which shows the byte order and that the file's level is taken as
    // it stands.
    std::vector<uint8_t> bytes = Join(Record("guest", "g2", {0, 0, 1, 2}),
                                      std::vector<uint8_t>(50, 0xAB));
    ASSERT_EQ(bytes.size(), 150u);
    WriteBytes(path, bytes);
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"guest:g2:258",
                                                       std::string("admin:") + kAdminInitial +
                                                           ":14"}));
}

TEST_F(AccountStoreTest, RecordsWithAnEmptyNameOrPasswordAreSkipped)
{
    // An admin record without a password still counts as the admin's: the
    // built-in admin is not added back.
    WriteBytes(path, Join(Join(Record("", "orphan", {0, 0, 0, 14}), Record("admin", "", {0, 0, 0, 14})),
                          Record("guest", "g3", {0, 0, 0, 7})));
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"guest:g3:7"}));
    // The skipped admin is in no list, so the answer is an unknown user rather than a wrong
    // password.
    EXPECT_EQ(Verify("admin", kAdminInitial), NEL_ACCOUNT_UNKNOWN_USER);
}

TEST_F(AccountStoreTest, ARecordWithoutAZeroByteStaysWithinItsOwnBytes)
{
    // 96 name bytes and no terminator: deciphered text must not run on.
    std::vector<uint8_t> plain(96, 'n');
    // Enciphered directly, since Record places a password behind the name and has no room for one
    // after 96 name bytes.
    std::vector<uint8_t> record = ReferenceCipher(plain, true);
    record.insert(record.end(), {0, 0, 0, 7});
    WriteBytes(path, record);
    std::vector<std::string> names = LoadedNames();
    ASSERT_EQ(names.size(), 2u);  // the unnamed-password record is skipped
    EXPECT_EQ(names[0], std::string("admin:") + kAdminInitial + ":14");
}

TEST_F(AccountStoreTest, FindComparesWholeNames)
{
    NelAccountList accounts;
    accounts.Insert(NelAccountRecord("guest", "a", 7));
    accounts.Insert(NelAccountRecord("admin", "b", 14));
    NelAccountRecord key("admin", "");
    NelAccountRecord prefix("adm", "");
    NelAccountRecord longer("admins", "");
    // Find returns the position counted from 0, and the admin was inserted second. The key's
    // password is empty while the stored one is "b", so only the name is compared.
    EXPECT_EQ(store.Find(&key, accounts), 1);
    EXPECT_EQ(store.Find(&prefix, accounts), -1);
    EXPECT_EQ(store.Find(&longer, accounts), -1);
    EXPECT_EQ(store.Find(nullptr, accounts), -1);
}

TEST(AccountRecord, TextsAreCutToTheRecordAndNullIsEmpty)
{
    const std::string longName(200, 'n');
    NelAccountRecord record(longName.c_str(), nullptr, 14);
    // Of 200 characters 95 are kept, followed by the terminator.
    EXPECT_EQ(std::string(record.szUserName), longName.substr(0, 95));
    EXPECT_STREQ(record.szPassword, "");
    EXPECT_EQ(record.dwLevel, 14u);
    NelAccountRecord empty(nullptr, nullptr);
    EXPECT_STREQ(empty.szUserName, "");
}

TEST(AccountPrivilege, ByteFromTheLevelBits)
{
    // The bit of value 4 decides first: 14, 7 and 4 contain it and give 21. Without it the bit of
    // value 2 gives 20, as for 2 and 3. Levels 8, 1 and 0 have neither and give 22.
    struct {
        uint32_t level;
        uint8_t expected;
    } const cases[] = {{14, 21}, {7, 21}, {4, 21}, {2, 20}, {3, 20}, {8, 22}, {1, 22}, {0, 22}};
    for (const auto& c : cases)
        EXPECT_EQ(NelAccountPrivilegeByte(c.level), c.expected) << c.level;
}

}  // namespace
