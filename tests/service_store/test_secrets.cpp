// The secrets file: default key, initial passwords drawn once and kept,
// owner-only rights, and a start-up text that names the file but never a
// password.
#include "NelAesDefaultKey.h"
#include "NelSecrets.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include <sys/stat.h>

using store_test::FileMode;
using store_test::ReadText;
using store_test::ScratchDir;
using store_test::WriteText;

namespace {

// Each test has a scratch folder of its own, so the secrets file is missing until the test or
// LoadOrCreate() writes it.
class SecretsTest : public ::testing::Test {
protected:
    std::string path() const { return dir.file(NEL_SECRETS_FILE_NAME); }
    ScratchDir dir;
};

bool IsAlphanumeric(const std::string& text)
{
    // Read as unsigned char because isalnum() is undefined for negative values. Empty text counts
    // as a failure below, so a password that was never drawn cannot pass.
    for (unsigned char c : text)
        if (!std::isalnum(c))
            return false;
    return !text.empty();
}

TEST(SecretsPath, LivesBesideTheConfigurationFile)
{
    // A bare file name gives a bare result without "./", and a null path gives the same.
    EXPECT_EQ(NelSecrets::PathBeside("nel.config"), "nel_secrets");
    EXPECT_EQ(NelSecrets::PathBeside("/srv/zem/nel.config"), "/srv/zem/nel_secrets");
    EXPECT_EQ(NelSecrets::PathBeside(nullptr), "nel_secrets");
}

TEST_F(SecretsTest, FirstStartDrawsBothPasswordsAndWritesThemOwnerOnly)
{
    NelSecrets secrets(path());
    ASSERT_TRUE(secrets.LoadOrCreate()) << secrets.Error();
    EXPECT_TRUE(secrets.CreatedPasswords());
    EXPECT_EQ(FileMode(path()), 0600);
    EXPECT_EQ(secrets.AdminPassword().size(), NEL_SECRETS_RANDOM_PASSWORD_LENGTH);
    EXPECT_TRUE(IsAlphanumeric(secrets.AdminPassword()));
    EXPECT_TRUE(IsAlphanumeric(secrets.GuestPassword()));
    EXPECT_NE(secrets.AdminPassword(), secrets.GuestPassword());
    // With no key in the file, the built-in default applies.
    EXPECT_EQ(0, std::memcmp(secrets.AesKey(), NelAesDefaultKey(), NEL_AES_KEY_BYTES));

    std::string text = ReadText(path());
    EXPECT_NE(text.find("NEL_SECRET_ADMIN_PASSWORD = " + secrets.AdminPassword() + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("NEL_SECRET_GUEST_PASSWORD = " + secrets.GuestPassword() + "\n"),
              std::string::npos);
    // The default key, written out so that it can be changed in one place.
    EXPECT_NE(text.find("NEL_SECRET_AES_KEY = "
                        "5a454d2d4d6972656c2d524149442d636f6e6669672d6b65792d76312e303000\n"),
              std::string::npos);
    // Only the secrets file may remain; a temporary left by the write would make it two entries.
    EXPECT_EQ(dir.entries().size(), 1u);
}

TEST_F(SecretsTest, StartUpTextNamesTheFileButNoPassword)
{
    NelSecrets secrets(path());
    ASSERT_TRUE(secrets.LoadOrCreate());
    std::string said = secrets.DescribeForStartup();
    EXPECT_NE(said.find(path()), std::string::npos) << said;
    EXPECT_EQ(said.find(secrets.AdminPassword()), std::string::npos);
    EXPECT_EQ(said.find(secrets.GuestPassword()), std::string::npos);
}

TEST_F(SecretsTest, LaterStartsKeepThePasswords)
{
    NelSecrets first(path());
    ASSERT_TRUE(first.LoadOrCreate());
    std::string before = ReadText(path());
    NelSecrets second(path());
    ASSERT_TRUE(second.LoadOrCreate());
    // The flag speaks of this load only, not of whether the passwords were once drawn.
    EXPECT_FALSE(second.CreatedPasswords());
    EXPECT_EQ(second.AdminPassword(), first.AdminPassword());
    EXPECT_EQ(second.GuestPassword(), first.GuestPassword());
    // Byte for byte the same: loading a complete file must not change it.
    EXPECT_EQ(ReadText(path()), before);
}

TEST_F(SecretsTest, PasswordsDifferFromOneInstallationToTheNext)
{
    std::set<std::string> seen;
    // Removing the file makes each round a first start; in the first round there is nothing to
    // remove, and the result is ignored. A repeated password would leave fewer than four in the
    // set.
    for (int i = 0; i < 4; ++i) {
        ::unlink(path().c_str());
        NelSecrets secrets(path());
        ASSERT_TRUE(secrets.LoadOrCreate());
        seen.insert(secrets.AdminPassword());
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(SecretsTest, GivenValuesAreReadAndOnlyTheMissingPasswordIsDrawn)
{
    // Packs several liberties of a hand-written file into one: a comment line, blanks around a
    // setting, hex digits in both cases and a CR LF ending. The guest password is left out on
    // purpose.
    WriteText(path(), "# site secrets\n"
                      "  NEL_SECRET_AES_KEY = "
                      "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F  \n"
                      "NEL_SECRET_ADMIN_PASSWORD = s3cret\r\n");
    chmod(path().c_str(), 0644);
    NelSecrets secrets(path());
    ASSERT_TRUE(secrets.LoadOrCreate()) << secrets.Error();
    // Drawing one of the two is enough to set the flag.
    EXPECT_TRUE(secrets.CreatedPasswords());
    EXPECT_EQ(secrets.AdminPassword(), "s3cret");
    EXPECT_EQ(secrets.GuestPassword().size(), NEL_SECRETS_RANDOM_PASSWORD_LENGTH);
    // The key in the file counts up from 00 to 1f, so byte i must equal i; swapped or shifted
    // bytes would show.
    for (unsigned i = 0; i < NEL_AES_KEY_BYTES; ++i)
        EXPECT_EQ(secrets.AesKey()[i], i);
    EXPECT_EQ(FileMode(path()), 0600);

    // A second load shows that the drawn password was written to the file, and that the given
    // password and key outlived that write.
    NelSecrets again(path());
    ASSERT_TRUE(again.LoadOrCreate());
    EXPECT_EQ(again.AdminPassword(), "s3cret");
    EXPECT_EQ(again.GuestPassword(), secrets.GuestPassword());
    EXPECT_EQ(0, std::memcmp(again.AesKey(), secrets.AesKey(), NEL_AES_KEY_BYTES));
}

TEST_F(SecretsTest, AHandMadeFileLeftReadableByOthersIsMadeOwnerOnly)
{
    WriteText(path(), "NEL_SECRET_ADMIN_PASSWORD = a1\nNEL_SECRET_GUEST_PASSWORD = g1\n");
    chmod(path().c_str(), 0644);
    NelSecrets secrets(path());
    ASSERT_TRUE(secrets.LoadOrCreate());
    // Both passwords are given, so nothing is drawn, even though the key is missing. The rights
    // must be tightened all the same.
    EXPECT_FALSE(secrets.CreatedPasswords());
    EXPECT_EQ(FileMode(path()), 0600);
}

TEST_F(SecretsTest, AMalformedKeyStopsTheStartAndLeavesTheFileAlone)
{
    // Too short for a key and not all hex digits. Both passwords are missing as well, yet none may
    // be drawn or written once the key is refused.
    const std::string text = "NEL_SECRET_AES_KEY = 0011zz\n";
    WriteText(path(), text);
    NelSecrets secrets(path());
    EXPECT_FALSE(secrets.LoadOrCreate());
    EXPECT_NE(secrets.Error().find("NEL_SECRET_AES_KEY"), std::string::npos);
    EXPECT_EQ(ReadText(path()), text);
}

TEST_F(SecretsTest, AnInitialPasswordTooLongForTheAccountRecordIsRefused)
{
    // "admin", 89 bytes and two zero bytes fill the 96-byte record; one more does not fit.
    WriteText(path(), "NEL_SECRET_ADMIN_PASSWORD = " + std::string(89, 'a') +
                          "\nNEL_SECRET_GUEST_PASSWORD = g\n");
    // 5 + 89 + 2 = 96 bytes just fit. The guest password is given and short, so only the admin
    // entry decides the outcome.
    NelSecrets fits(path());
    EXPECT_TRUE(fits.LoadOrCreate()) << fits.Error();
    WriteText(path(), "NEL_SECRET_ADMIN_PASSWORD = " + std::string(90, 'a') +
                          "\nNEL_SECRET_GUEST_PASSWORD = g\n");
    NelSecrets tooLong(path());
    EXPECT_FALSE(tooLong.LoadOrCreate());
    // The message has to name the account, so that the operator knows which line to shorten.
    EXPECT_NE(tooLong.Error().find("admin"), std::string::npos);
}

TEST_F(SecretsTest, AnUnreadableFileIsNeverReplacedByNewPasswords)
{
    // A folder where the file should be: it exists but cannot be read as one.
    ASSERT_EQ(mkdir(path().c_str(), 0700), 0);
    NelSecrets secrets(path());
    // "Exists but cannot be read" must not be handled like "missing": new passwords would then
    // take the place of those already in use.
    EXPECT_FALSE(secrets.LoadOrCreate());
    EXPECT_FALSE(secrets.Error().empty());
}

TEST_F(SecretsTest, AtomicWriteLeavesTheOldFileWhenTheRenameFails)
{
    // The target is a folder: the rename fails, and the temporary goes.
    std::string target = dir.file("target");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    EXPECT_FALSE(NelWriteFileAtomically(target, "abc", 3, 0600));
    // The folder is the only entry, so the temporary was removed after the failed rename.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});

    std::string file = dir.file("plain");
    WriteText(file, "old");
    ASSERT_TRUE(NelWriteFileAtomically(file, "new", 3, 0640));
    EXPECT_EQ(ReadText(file), "new");
    // The rights are those passed in the call, whatever the replaced file had.
    EXPECT_EQ(FileMode(file), 0640);
}

}  // namespace
