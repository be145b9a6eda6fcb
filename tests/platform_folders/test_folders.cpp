/*
 * Checks the folder root lookup, the text and the writing of desktop entries, and the process
 * list, each against literal expected values. The RootTest cases share process-wide state, the
 * environment variable named by kRootEnv and the setting made by setZemRoot, so the fixture clears
 * it around them. The desktop entry cases compare generated text in memory, apart from one that
 * writes into a temporary folder. The process case looks for the test program itself in the live
 * list.
 */
#include "zem/platform/Folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using zem::plat::DesktopEntry;

class RootTest : public ::testing::Test {
protected:
    // A variable inherited from the caller's shell would win over the setting and the default, so
    // it goes before the test body runs.
    void SetUp() override { ::unsetenv(zem::plat::kRootEnv); }
    void TearDown() override
    {
        ::unsetenv(zem::plat::kRootEnv);
        // The setting outlives a test too; without this reset "/srv/setting" would still be the
        // root when a later test expects the default.
        zem::plat::setZemRoot("");
    }
};

TEST_F(RootTest, EnvironmentBeatsSettingBeatsDefault)
{
    EXPECT_EQ(zem::plat::zemRoot(), "/opt/zem");
    zem::plat::setZemRoot("/srv/setting/");
    // The slash at the end of the setting is dropped, so callers can append "/name" to the root.
    EXPECT_EQ(zem::plat::zemRoot(), "/srv/setting");
    ::setenv(zem::plat::kRootEnv, "/tmp/env-root", 1);
    // The setting is still in place here, which shows that the variable wins by rank and not
    // because the setting is missing.
    EXPECT_EQ(zem::plat::zemRoot(), "/tmp/env-root");
}

TEST_F(RootTest, SpecialFoldersSitBelowTheRoot)
{
    ::setenv(zem::plat::kRootEnv, "/tmp/r", 1);
    // The drive ends in a slash, unlike zemRoot, which would give "/tmp/r" here.
    EXPECT_EQ(zem::plat::windowsDrive(), "/tmp/r/");
    EXPECT_EQ(zem::plat::specialFolderPath(zem::plat::kCsidlProgramFiles), "/tmp/r/Program Files");
    EXPECT_EQ(zem::plat::specialFolderPath(zem::plat::kCsidlWindows), "/tmp/r/Windows");
    EXPECT_EQ(zem::plat::specialFolderPath(zem::plat::kCsidlSystem), "/tmp/r/Windows/System32");
    EXPECT_EQ(zem::plat::specialFolderPath(zem::plat::kCsidlCommonPrograms), "/tmp/r/share/applications");
    EXPECT_EQ(zem::plat::specialFolderPath(0x05), "") << "a folder the setup never uses has no path";
}

TEST_F(RootTest, FileSystemRootAsRoot)
{
    ::setenv(zem::plat::kRootEnv, "/", 1);
    // Root and drive are both "/" here: simply appending a slash would give "//", and the folder
    // below would become "//Program Files".
    EXPECT_EQ(zem::plat::windowsDrive(), "/");
    EXPECT_EQ(zem::plat::specialFolderPath(zem::plat::kCsidlProgramFiles), "/Program Files");
}

TEST_F(RootTest, RelativeRootGivesNoFolders)
{
    ::setenv(zem::plat::kRootEnv, "relative/root", 1);
    // A relative variable yields an empty root; it does not fall back to the setting or the
    // default, and the folders derived from it are empty as well.
    EXPECT_EQ(zem::plat::zemRoot(), "");
    EXPECT_EQ(zem::plat::windowsDrive(), "");
    EXPECT_EQ(zem::plat::specialFolderPath(zem::plat::kCsidlProgramFiles), "");
}

TEST(DesktopEntry, ApplicationQuotesItsProgram)
{
    DesktopEntry entry;
    entry.name = "Zem ZUKAGUI Utility";
    entry.target = "/opt/zem/Program Files/ZEM MIREL/GUI/zukagui";
    entry.workingDir = "/opt/zem/Program Files/ZEM MIREL/GUI";
    std::string error;
    // The whole text is compared, so the order of the keys counts too. Exec is quoted because its
    // path holds blanks, while Path takes the rest of its line unquoted.
    EXPECT_EQ(zem::plat::desktopEntryText(entry, &error),
              "[Desktop Entry]\n"
              "Version=1.0\n"
              "Type=Application\n"
              "Name=Zem ZUKAGUI Utility\n"
              "Exec=\"/opt/zem/Program Files/ZEM MIREL/GUI/zukagui\"\n"
              "Path=/opt/zem/Program Files/ZEM MIREL/GUI\n"
              "Terminal=false\n")
        << error;
}

TEST(DesktopEntry, ReservedCharactersInTheProgramPathAreEscaped)
{
    DesktopEntry entry;
    entry.name = "n";
    // The C++ literal holds one backslash before the e. Quoting makes it two and the string escape
    // four; a double quote becomes \" and then \\" in the file, and 50% becomes 50%%.
    entry.target = "/a \"b\" $c `d` \\e 50%";
    std::string text = zem::plat::desktopEntryText(entry, nullptr);
    // Quoting escapes " ` $ \ with a backslash and doubles %; then every
    // backslash is escaped once more as a string value.
    EXPECT_NE(text.find("Exec=\"/a \\\\\"b\\\\\" \\\\$c \\\\`d\\\\` \\\\\\\\e 50%%\"\n"), std::string::npos) << text;
}

TEST(DesktopEntry, LinkPointsAtAFileUrl)
{
    DesktopEntry entry;
    entry.kind = DesktopEntry::Kind::Link;
    entry.name = "Zem Mirel Utility Help";
    entry.target = "/opt/zem/Program Files/ZEM MIREL/GUI/help/welcome.html";
    std::string text = zem::plat::desktopEntryText(entry, nullptr);
    EXPECT_NE(text.find("Type=Link\n"), std::string::npos);
    EXPECT_NE(text.find("URL=file:///opt/zem/Program%20Files/ZEM%20MIREL/GUI/help/welcome.html\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Exec="), std::string::npos);
}

TEST(DesktopEntry, RefusesFieldsThatWouldAddKeys)
{
    struct Case {
        const char* what;
        DesktopEntry entry;
    };
    // Each case copies this entry and spoils one field, so a refusal can be traced to that field.
    DesktopEntry base;
    base.name = "n";
    base.target = "/bin/true";
    std::vector<Case> cases;
    cases.push_back({"line end in the name", base});
    // Written out as it is, the second half of this name would start a line of its own and be read
    // as an Exec key.
    cases.back().entry.name = "n\nExec=/bin/evil";
    cases.push_back({"line end in the target", base});
    cases.back().entry.target = "/bin/true\nExec=/bin/evil";
    cases.push_back({"line end in the working folder", base});
    // A lone carriage return has to be refused as well, not just a line feed.
    cases.back().entry.workingDir = "/tmp\r";
    cases.push_back({"relative target", base});
    cases.back().entry.target = "bin/true";
    cases.push_back({"no name", base});
    cases.back().entry.name = "";
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(zem::plat::desktopEntryText(c.entry, &error), "") << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(DesktopEntry, WriteReplacesALinkInsteadOfWritingThroughIt)
{
    char tmpl[] = "/tmp/zem-folders-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    fs::path victim = dir / "victim";
    { std::ofstream(victim) << "keep"; }
    fs::create_symlink(victim, dir / "a.desktop");

    DesktopEntry entry;
    entry.name = "a";
    entry.target = "/bin/true";
    std::string error;
    // Opening the path for writing would follow the link and overwrite "keep" in the victim; the
    // entry has to take the link's place instead.
    ASSERT_TRUE(zem::plat::writeDesktopEntry((dir / "a.desktop").string(), entry, &error)) << error;
    EXPECT_FALSE(fs::is_symlink(dir / "a.desktop"));
    std::ifstream in(victim);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), "keep");
    // The mask leaves the nine rwx bits, which must be exactly 0644: a private temporary file's
    // 0600 would fail here.
    EXPECT_EQ(fs::status(dir / "a.desktop").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // The folder "missing" does not exist, and writing must report failure rather than create it.
    EXPECT_FALSE(zem::plat::writeDesktopEntry((dir / "missing" / "b.desktop").string(), entry, &error));
    fs::remove_all(dir);
}

TEST(Processes, ListHoldsThisProcessWithItsProgram)
{
    auto processes = zem::plat::listProcesses();
    auto self = std::find_if(processes.begin(), processes.end(),
                             [](const zem::plat::ProcessInfo& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, processes.end());
    EXPECT_EQ(self->exe, fs::read_symlink("/proc/self/exe").string());
    // Linux keeps at most 15 characters of a process name, so "test_platform_f" is expected. The
    // test program must be built under the full name for this to hold.
    EXPECT_EQ(self->name, std::string("test_platform_folders").substr(0, 15));

    // Other processes may run the same program, so the result is searched for this pid and not
    // compared as a whole.
    auto running = zem::plat::processesRunning(self->exe);
    EXPECT_NE(std::find(running.begin(), running.end(), ::getpid()), running.end());
    EXPECT_TRUE(zem::plat::processesRunning("/no/such/program").empty());
}

}  // namespace
