// The file-backed registry.
#include <zem/platform/Registry.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using zem::plat::RegistryKey;

namespace {

// Each test gets a fresh folder, reached through the environment variable, so values cannot leak
// from one test to the next or into the machine's real registry folder.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/zem-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::setenv(zem::plat::kRegistryDirEnv, tmpl, 1);
    }
    void TearDown() override
    {
        ::unsetenv(zem::plat::kRegistryDirEnv);
        fs::remove_all(dir);
    }
    fs::path dir;
};

TEST_F(RegistryTest, FolderComesFromTheEnvironmentThenTheSetting)
{
    EXPECT_EQ(zem::plat::registryDir(), dir.string());
    ::unsetenv(zem::plat::kRegistryDirEnv);
    EXPECT_EQ(zem::plat::registryDir(), "/var/lib/zem/registry");
    // The setting is process-wide and is seen here because the variable was removed first. It is
    // reset below so that later tests do not inherit it.
    zem::plat::setRegistryDir("/srv/reg");
    EXPECT_EQ(zem::plat::registryDir(), "/srv/reg");
    zem::plat::setRegistryDir("");
    EXPECT_EQ(zem::plat::registryDir(), "/var/lib/zem/registry");
}

TEST_F(RegistryTest, DwordAndBinaryValuesRoundTrip)
{
    auto key = RegistryKey::open("SOFTWARE\\Zem\\ZUKASERV", true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->setDword("RemoveFlag", 1));
    EXPECT_EQ(key->getDword("RemoveFlag"), 1u);
    // All bits set is an ordinary value and must not be taken for an error mark.
    ASSERT_TRUE(key->setDword("RemoveFlag", 0xFFFFFFFFu));
    EXPECT_EQ(key->getDword("RemoveFlag"), 0xFFFFFFFFu);

    std::vector<uint8_t> reboot(32, 0);
    reboot[0] = 1;
    reboot[31] = 1;
    ASSERT_TRUE(key->setBinary("Need Reboot Status", reboot.data(), reboot.size()));
    EXPECT_EQ(key->getBinary("Need Reboot Status"), reboot);
    ASSERT_TRUE(key->setBinary("empty", nullptr, 0));
    EXPECT_EQ(key->getBinary("empty"), std::vector<uint8_t>{});

    // The types do not mix, and a missing value is missing.
    EXPECT_FALSE(key->getDword("Need Reboot Status"));
    EXPECT_FALSE(key->getBinary("RemoveFlag"));
    EXPECT_FALSE(key->getDword("absent"));
}

TEST_F(RegistryTest, AnotherOpenerSeesTheValues)
{
    ASSERT_TRUE(RegistryKey::open("A/B", true)->setDword("v", 7));
    // Slash and backslash both separate key levels, so A/B and A\B are the same key.
    auto again = RegistryKey::open("A\\B", false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getDword("v"), 7u);
    struct stat st {};
    // A value is stored as a file in the key's folder, named with '=' and then the value's name.
    ASSERT_EQ(::stat((again->folder() + "/=v").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by other processes";
}

TEST_F(RegistryTest, MissingKeyIsNotCreatedUnlessAsked)
{
    EXPECT_FALSE(RegistryKey::open("Nowhere", false));
    EXPECT_FALSE(fs::exists(dir / "Nowhere"));
}

TEST_F(RegistryTest, PathsCannotLeaveTheRegistryFolder)
{
    for (const char* bad : {"..", "a/../../etc", "./x", "", "\\\\"})
        EXPECT_FALSE(RegistryKey::open(bad, true)) << bad;
    auto key = RegistryKey::open("k", true);
    ASSERT_TRUE(key);
    // A value name may hold any text, but it must not act as a path: from dir/k, two steps up
    // would end beside the test folder, which is where the check below looks.
    ASSERT_TRUE(key->setDword("../../escape", 1));
    EXPECT_EQ(key->getDword("../../escape"), 1u);
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape"));
    for (auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().string().rfind(dir.string(), 0), 0u);
}

TEST_F(RegistryTest, DamagedValueReadsAsMissing)
{
    auto key = RegistryKey::open("k", true);
    ASSERT_TRUE(key);
    // Each text breaks the format in one way, such as too few digits, a digit that is not
    // hexadecimal, half a byte, a trailing comma or a wrong separator. Both readers have to refuse
    // it, whatever type it claims.
    for (const char* text : {"dword:1\n", "dword:0000000g\n", "hex:0\n", "hex:00,\n", "hex:00;01\n", "garbage"}) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the reads.
        std::ofstream(key->folder() + "/=v", std::ios::trunc) << text;
        EXPECT_FALSE(key->getDword("v")) << text;
        EXPECT_FALSE(key->getBinary("v")) << text;
    }
}

TEST_F(RegistryTest, RewriteLeavesNoTemporaryFiles)
{
    auto key = RegistryKey::open("k", true);
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_TRUE(key->setDword("n", i));
    EXPECT_EQ(key->getDword("n"), 19u);
    int files = 0;
    for (auto& e : fs::directory_iterator(key->folder())) {
        (void)e;
        ++files;
    }
    // Twenty writes of one value leave just that value's file; a temporary file left by a rewrite
    // would raise the count.
    EXPECT_EQ(files, 1);
}

TEST_F(RegistryTest, DeleteValueAndKey)
{
    auto key = RegistryKey::open("SOFTWARE\\Zem\\ZUKASERV", true);
    ASSERT_TRUE(key->setDword("RemoveFlag", 1));
    EXPECT_TRUE(key->deleteValue("RemoveFlag"));
    EXPECT_FALSE(key->getDword("RemoveFlag"));
    EXPECT_TRUE(key->deleteValue("RemoveFlag")) << "already gone";
    // The value is written again so that the key is deleted while it still holds something.
    ASSERT_TRUE(key->setDword("RemoveFlag", 1));
    EXPECT_TRUE(zem::plat::deleteRegistryKey("SOFTWARE\\Zem\\ZUKASERV"));
    EXPECT_FALSE(RegistryKey::open("SOFTWARE\\Zem\\ZUKASERV", false));
    EXPECT_TRUE(RegistryKey::open("SOFTWARE\\Zem", false)) << "the parent stays";
}

TEST_F(RegistryTest, OversizedBinaryIsRefused)
{
    auto key = RegistryKey::open("k", true);
    // One byte over the limit is the smallest size that has to be refused, and the read afterwards
    // shows that no part of it was stored.
    std::vector<uint8_t> big(zem::plat::kRegistryMaxBinary + 1);
    EXPECT_FALSE(key->setBinary("big", big.data(), big.size()));
    EXPECT_FALSE(key->getBinary("big"));
}

}  // namespace
