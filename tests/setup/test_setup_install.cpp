// The installer program loads each setup library from a media folder and
// calls its exports, under a scratch root with a fake service manager.
#include "SetupTestSupport.h"

#include "zem/platform/ExitEndpoint.h"
#include "zem/platform/Folders.h"
#include "zem/platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

namespace {

namespace fs = std::filesystem;
using zem::setuptest::readFile;
using zem::setuptest::RunResult;
using zem::setuptest::writeFile;

constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\ZUKASERV";
constexpr char kCaption[] = "ZEM Mirel RAID Utility";

// The path members lie below m_scratch. m_server, m_gui and m_group are where the installer should
// put things, so SetUp leaves them uncreated and a case can take their presence as the installer's
// work.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_scratch = zem::setuptest::makeScratch("zem-setup");
        // makeScratch gives an empty path on failure. Going on with it would make every path below
        // relative to the current folder, so the test must stop here.
        ASSERT_FALSE(m_scratch.empty());
        m_root = m_scratch / "root";
        m_programFiles = m_root / "Program Files";
        m_units = m_scratch / "units";
        m_media = m_scratch / "media";
        m_server = m_programFiles / "ZEM MIREL" / "Server";
        m_gui = m_programFiles / "ZEM MIREL" / "GUI";
        m_group = m_root / "share" / "applications" / "Zem Mirel Utility";
        // Zem/Setup has to be there because log() reads the installer's log from it.
        for (const fs::path& p : {m_programFiles / "Zem" / "Setup", m_units, m_media, m_scratch / "run"})
            fs::create_directories(p);
        // The fake service manager notes each call.
        m_systemctl = m_scratch / "systemctl";
        // Each call appends its arguments as one line, for example "enable ZUKASERV.service". The
        // script ends with echo's status, normally 0, which the caller takes as success.
        writeFile(m_systemctl, "#!/bin/sh\necho \"$*\" >> \"$ZEM_FAKE_SYSTEMCTL_LOG\"\n");
        fs::permissions(m_systemctl, fs::perms::owner_all);
        // Child processes get these values because the spawn helpers pass environ on. The registry
        // folder matters in this process too: setRemoveFlag writes the key here and the installer
        // reads it in its own process.
        setEnv(zem::plat::kRootEnv, m_root);
        setEnv(zem::plat::kRegistryDirEnv, m_scratch / "registry");
        setEnv("ZEM_SYSTEMD_UNIT_DIR", m_units);
        setEnv("ZEM_SYSTEMCTL", m_systemctl);
        setEnv("ZEM_FAKE_SYSTEMCTL_LOG", m_scratch / "systemctl.log");
        setEnv(zem::plat::kUtilityRunDirEnv, m_scratch / "run");
        // LC_ALL and LC_MESSAGES take precedence over LANG, so they are removed below to let LANG
        // alone choose the language.
        setEnv("LANG", "C");
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
    }
    void TearDown() override
    {
        // Runs before the tree is deleted, so that no child still writes into it. waitpid after
        // the kill reaps the process and leaves no zombie.
        for (pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (const std::string& name : m_envNames)
            ::unsetenv(name.c_str());
        fs::remove_all(m_scratch);
    }
    void setEnv(const std::string& name, const fs::path& value)
    {
        ::setenv(name.c_str(), value.c_str(), 1);
        // A name set twice, as LANG is in the language test, is listed twice; unsetting it a
        // second time does nothing.
        m_envNames.push_back(name);
    }

    // copy_file throws when the target exists, so a second call needs an emptied media folder.
    // With withLibrary false the media lacks libzukalib.so, which gives the installer a file it
    // cannot copy.
    void serverMedia(bool withLibrary = true)
    {
        fs::copy_file(MIRELSRV_LIB, m_media / "libmirelsrv.so");
        if (withLibrary)
            fs::copy_file(ZUKALIB_LIB, m_media / "libzukalib.so");
        fs::copy_file(ZUKASERV_BIN, m_media / "zukaserv");
    }
    // The media layout differs from the resource folder: LAN_EN.ini moves into a Language folder.
    // Skin is copied without the recursive option, so subfolders of it would be left out, while
    // help is copied whole.
    void utilityMedia()
    {
        const fs::path res = UTILITY_RES_DIR;
        fs::copy_file(TOLLIN_LIB, m_media / "libtollin.so");
        fs::copy_file(FAKE_ZUKAGUI, m_media / "zukagui");
        fs::copy_file(res / "ZUKABMP.ini", m_media / "ZUKABMP.ini");
        fs::copy(res / "Skin", m_media / "Skin");
        fs::copy(res / "help", m_media / "help", fs::copy_options::recursive);
        fs::create_directories(m_media / "Language");
        fs::copy_file(res / "LAN_EN.ini", m_media / "Language" / "LAN_EN.ini");
    }
    // Blocks until the installer has ended, so a case may check files and logs straight after it.
    // A null caption is left out of the arguments, not passed as an empty one.
    RunResult install(const char* which, const char* action, const char* caption = nullptr)
    {
        std::vector<std::string> args = {ZEMINSTALL_BIN, m_media.string(), which, action};
        if (caption)
            args.push_back(caption);
        return zem::setuptest::runProgram(args, m_scratch);
    }
    // In these cases 0 stands for a logged-in client and 1 for an idle service. A failed ASSERT
    // here is recorded but leaves just this helper, and the calling case runs on.
    void setRemoveFlag(uint32_t value)
    {
        auto key = zem::plat::RegistryKey::open(kServiceKey, true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->setDword("RemoveFlag", value));
    }
    // A running utility under the caption; its report tells what it saw.
    pid_t startUtility(const fs::path& report, bool ignoreExit = false)
    {
        // The last argument is the file the utility looks for when told to exit. As it is the
        // installed program's path, the report shows whether the exit came before or after the
        // copy.
        std::vector<std::string> args = {FAKE_ZUKAGUI, kCaption, report.string(), (m_gui / "zukagui").string()};
        if (ignoreExit)
            args.push_back("--ignore-exit");
        pid_t pid = zem::setuptest::startProgram(args);
        // The utility writes "ready" once it listens. An installer run before that could find
        // nobody to tell.
        if (pid > 0 && zem::setuptest::waitForText(report, "ready", 10000))
            m_children.push_back(pid);
        return pid;
    }
    // Waits for a started utility to end; its exit status, -1 when it had to
    // be killed.
    int utilityExitStatus(pid_t pid)
    {
        // Taken off the list first, because waitProgram reaps the process however it ends and
        // TearDown must not signal a pid that may since belong to another process.
        std::erase(m_children, pid);
        return zem::setuptest::waitProgram(pid, 5000);
    }
    // Every file below the scratch root and the unit folder with its text.
    std::map<std::string, std::string> snapshot() const
    {
        // The registry folder is included, so a changed RemoveFlag shows as a difference. Folders
        // get a marker text, which makes an added or removed empty folder show as well.
        std::map<std::string, std::string> files;
        for (const fs::path& top : {m_root, m_units, m_scratch / "registry"}) {
            // SetUp does not create the registry folder, and the iterator would throw on a missing
            // one.
            if (!fs::exists(top))
                continue;
            for (const auto& e : fs::recursive_directory_iterator(top))
                files[e.path().string()] = e.is_regular_file() ? readFile(e.path()) : "<folder>";
        }
        // The log grows even when the installer refuses, so it would make two otherwise equal
        // snapshots differ.
        files.erase((m_programFiles / "Zem" / "Setup" / "zemsetup.log").string());
        return files;
    }
    std::string log() const { return readFile(m_programFiles / "Zem" / "Setup" / "zemsetup.log"); }
    std::string systemctlLog() const { return readFile(m_scratch / "systemctl.log"); }
    bool unitInstalled() const { return fs::exists(m_units / "ZUKASERV.service"); }

    fs::path m_scratch, m_root, m_programFiles, m_units, m_media, m_server, m_gui, m_group, m_systemctl;
    std::vector<std::string> m_envNames;
    std::vector<pid_t> m_children;
};

// ---- the service ----

TEST_F(InstallTest, FreshServerInstallCopiesBothFilesAndRegistersTheService)
{
    serverMedia();
    RunResult r = install("server", "install");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(m_server / "libzukalib.so"), readFile(m_media / "libzukalib.so"));
    EXPECT_EQ(readFile(m_server / "zukaserv"), readFile(m_media / "zukaserv"));
    EXPECT_EQ(::access((m_server / "zukaserv").c_str(), X_OK), 0);
    EXPECT_TRUE(unitInstalled());
    EXPECT_NE(systemctlLog().find("ZUKASERV"), std::string::npos) << systemctlLog();
    EXPECT_EQ(r.out.find("Error: The Service does not exist"), std::string::npos)
        << "without a service nothing is uninstalled first:\n" << r.out;
    // On a first install the status is logged as ffffffff, the 32-bit pattern of -1; later cases
    // find the number they stored in RemoveFlag.
    EXPECT_NE(log().find("*** Install Zem Mirel Server ***\nServer Status = ffffffff\n"), std::string::npos)
        << log();
}

TEST_F(InstallTest, ServerReinstallWhileIdleRemovesTheOldServiceFirst)
{
    serverMedia();
    ASSERT_EQ(install("server", "install").status, 0);
    setRemoveFlag(1);
    RunResult r = install("server", "install");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The service program prints this text when its unit file is still there. Its absence shows
    // that the old service was uninstalled before the new install began.
    EXPECT_EQ(r.out.find("Error: The specified service already exists."), std::string::npos) << r.out;
    EXPECT_TRUE(unitInstalled());
    EXPECT_NE(log().find("Server Status = 1\n"), std::string::npos) << log();
}

TEST_F(InstallTest, LoggedInClientStopsBothServerExportsAndNothingChanges)
{
    serverMedia();
    ASSERT_EQ(install("server", "install").status, 0);
    setRemoveFlag(0);
    // Taken after the flag is set, so a difference found later can come only from the two refused
    // calls.
    const auto before = snapshot();
    const std::string calls = systemctlLog();

    RunResult in = install("server", "install");
    EXPECT_EQ(in.status, 1);
    EXPECT_NE(in.err.find("Zem Mirel Server Install: Can't Re-Install!! Some Client Service Connected"),
              std::string::npos)
        << in.err;
    RunResult un = install("server", "uninstall");
    EXPECT_EQ(un.status, 1);
    EXPECT_NE(un.err.find("Zem Mirel Server UnInstall: Can't Remove!! Some Client Service Connected"),
              std::string::npos)
        << un.err;
    // The log must name the flag value behind the refusal, 0, with a count of 250. The case with
    // the flag at 7 ends with a count of 300 instead.
    EXPECT_NE(log().find("Server Status = 0, Check Count = 250\n"), std::string::npos) << log();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(systemctlLog(), calls);
}

TEST_F(InstallTest, ServerUninstallAfterLogoutRemovesServiceAndEmptyFolders)
{
    struct Case {
        const char* what;
        bool otherProduct;
    };
    for (Case c : {Case{"alone", false}, Case{"beside another product", true}}) {
        SCOPED_TRACE(c.what);
        // Both rounds share one fixture, so the first round's product folder and media are
        // cleared; otherwise copy_file in serverMedia would throw on the files already there.
        fs::remove_all(m_programFiles / "ZEM MIREL");
        fs::remove_all(m_media);
        fs::create_directories(m_media);
        serverMedia();
        ASSERT_EQ(install("server", "install").status, 0);
        if (c.otherProduct) {
            fs::create_directories(m_programFiles / "ZEM MIREL" / "Other");
            writeFile(m_programFiles / "ZEM MIREL" / "Other" / "file", "theirs");
        }
        setRemoveFlag(0);
        setRemoveFlag(1);  // the client logged out
        // The search below starts at this offset, so lines that the install or the first round
        // wrote about ZUKASERV cannot satisfy it.
        const size_t callsBefore = systemctlLog().size();
        RunResult r = install("server", "uninstall");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(unitInstalled());
        EXPECT_FALSE(zem::plat::RegistryKey::open(kServiceKey, false)) << "the service's key is gone";
        EXPECT_FALSE(fs::exists(m_server));
        // Alone, the product folder must go with the server folder; with Other/file beside it, it
        // must stay.
        EXPECT_EQ(fs::exists(m_programFiles / "ZEM MIREL"), c.otherProduct);
        if (c.otherProduct) {
            EXPECT_EQ(readFile(m_programFiles / "ZEM MIREL" / "Other" / "file"), "theirs");
        }
        EXPECT_TRUE(fs::exists(m_programFiles)) << "only our own folders go";
        // The service manager was told to stop and drop the service.
        EXPECT_NE(systemctlLog().find("ZUKASERV", callsBefore), std::string::npos) << systemctlLog();
    }
}

TEST_F(InstallTest, ServerUninstallWithoutServiceRefuses)
{
    serverMedia();
    RunResult r = install("server", "uninstall");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Zem Mirel Server UnInstall: No Service exist!!"), std::string::npos) << r.err;
    // readFile gives an empty text for a missing file too, so this holds when the fake manager was
    // not called at all.
    EXPECT_EQ(systemctlLog(), "");
}

TEST_F(InstallTest, ServerUninstallThatGaveUpOnTheFlagSaysSo)
{
    serverMedia();
    ASSERT_EQ(install("server", "install").status, 0);
    // 7 is neither the logged-in value 0 nor the idle value 1, so the uninstall ends by giving up:
    // status 1, with program and unit still in place.
    setRemoveFlag(7);
    RunResult r = install("server", "uninstall");
    EXPECT_EQ(r.status, 1) << "nothing was removed: " << r.out;
    EXPECT_TRUE(fs::exists(m_server / "zukaserv"));
    EXPECT_TRUE(unitInstalled());
    EXPECT_NE(log().find("Server Status = 7, Check Count = 300\n"), std::string::npos) << log();
}

TEST_F(InstallTest, ServerInstallWithAFailedCopyReportsIt)
{
    // The missing library makes one copy fail, which must show both in the exit status and as a
    // code in the output.
    serverMedia(false);
    RunResult r = install("server", "install");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("(0xe6060002)"), std::string::npos) << r.out;
}

// ---- the utility ----

TEST_F(InstallTest, UtilityInstallClosesTheRunningUtilityFirst)
{
    utilityMedia();
    const fs::path report = m_scratch / "utility.report";
    pid_t utility = startUtility(report);
    ASSERT_GT(utility, 0);

    RunResult r = install("utility", "install", kCaption);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Status 0 means the utility ended by itself on the exit command, since waitProgram returns -1
    // for a process it had to kill.
    EXPECT_EQ(utilityExitStatus(utility), 0);
    EXPECT_NE(readFile(report).find("exit: WATCH absent"), std::string::npos)
        << "it was closed before the files came: " << readFile(report);

    const fs::path res = UTILITY_RES_DIR;
    EXPECT_EQ(readFile(m_gui / "zukagui"), readFile(FAKE_ZUKAGUI));
    EXPECT_EQ(::access((m_gui / "zukagui").c_str(), X_OK), 0);
    EXPECT_EQ(readFile(m_gui / "ZUKABMP.ini"), readFile(res / "ZUKABMP.ini"));
    // LAN_EN.ini is installed under the new name ZUKASTR.ini; it is the one language file on this
    // media, and LANG is C.
    EXPECT_EQ(readFile(m_gui / "ZUKASTR.ini"), readFile(res / "LAN_EN.ini"));
    EXPECT_EQ(readFile(m_gui / "help" / "welcome.html"), readFile(res / "help" / "welcome.html"));
    // Counted so that an empty resource folder fails the test instead of skipping the comparisons.
    int skins = 0;
    for (const auto& e : fs::directory_iterator(res / "Skin")) {
        EXPECT_EQ(readFile(m_gui / "Skin" / e.path().filename()), readFile(e.path())) << e.path();
        ++skins;
    }
    EXPECT_GT(skins, 0);

    for (const char* name : {"Zem ZUKAGUI Utility.desktop", "Zem Mirel Utility Help.desktop"}) {
        ASSERT_TRUE(fs::exists(m_group / name)) << name;
        bool checked = false;
        // The verdict is also empty when the validator is missing, so checked is needed to tell a
        // pass from a skipped check.
        EXPECT_EQ(zem::setuptest::validateDesktopFile(m_group / name, m_scratch, &checked), "") << name;
        if (!checked)
            std::printf("desktop-file-validate is not installed; %s not validated\n", name);
    }
    // The opening quote is part of the expected text because the path contains spaces, as in
    // "Program Files".
    EXPECT_NE(readFile(m_group / "Zem ZUKAGUI Utility.desktop").find("Exec=\"" + (m_gui / "zukagui").string()),
              std::string::npos);
    EXPECT_NE(readFile(m_group / "Zem Mirel Utility Help.desktop").find("/GUI/help/welcome.html"),
              std::string::npos);
    const std::string text = log();
    EXPECT_NE(text.find("*** Remove Raid Tools start ***\n  Close Utility Windows \n"
                        "  Close Utility Windows Success!\n"),
              std::string::npos)
        << text;
}

TEST_F(InstallTest, UtilityLanguageFileFollowsTheSystemLanguage)
{
    struct Case {
        const char* locale;
        bool germanOnMedia;
        const char* expected;  // the file whose text becomes ZUKASTR.ini
        const char* logLine;
    };
    // With the German file on the media, de_AT installs LAN_DE.ini. The other two rounds lack a
    // file for their language, so the installer must log the miss and fall back to LAN_EN.ini.
    const Case cases[] = {
        {"de_AT.UTF-8", true, "LAN_DE.ini", ", LanguageID = c07\n"},
        {"ja_JP.UTF-8", false, "LAN_EN.ini", "IFile Handle or File not exist. GetLastError reports 2\n"},
        {"de_AT.UTF-8", false, "LAN_EN.ini", "IFile Handle or File not exist. GetLastError reports 2\n"},
    };
    utilityMedia();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // Removing an absent file is no error, so this works in the first round too, and
        // LAN_DE.ini is then present just where the case asks for it.
        fs::remove(m_media / "Language" / "LAN_DE.ini");
        if (c.germanOnMedia)
            fs::copy_file(fs::path(SETUP_FIXTURES) / "LAN_DE.ini", m_media / "Language" / "LAN_DE.ini");
        // The last two rounds expect the same log line, so a log left from the second could
        // satisfy the third.
        fs::remove(m_programFiles / "Zem" / "Setup" / "zemsetup.log");
        setEnv("LANG", c.locale);
        RunResult r = install("utility", "install");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(readFile(m_gui / "ZUKASTR.ini"), readFile(m_media / "Language" / c.expected));
        EXPECT_NE(log().find(c.logLine), std::string::npos) << log();
        EXPECT_NE(log().find("Copy File from " + (m_media / "Language" / c.expected).string() + " to " +
                             (m_gui / "ZUKASTR.ini").string()),
                  std::string::npos)
            << log();
    }
}

TEST_F(InstallTest, UtilityReinstallReplacesTheShortcutGroup)
{
    utilityMedia();
    ASSERT_EQ(install("utility", "install").status, 0);
    const std::string program = readFile(m_group / "Zem ZUKAGUI Utility.desktop");
    // One shortcut is spoiled and a foreign one added. The second install must bring back the text
    // saved above and drop the extra file, which shows that the group is replaced and not merged.
    writeFile(m_group / "Zem ZUKAGUI Utility.desktop", "[Desktop Entry]\nbroken\n");
    writeFile(m_group / "users-own.desktop", "[Desktop Entry]\n");

    ASSERT_EQ(install("utility", "install").status, 0);
    EXPECT_EQ(readFile(m_group / "Zem ZUKAGUI Utility.desktop"), program);
    EXPECT_TRUE(fs::exists(m_group / "Zem Mirel Utility Help.desktop"));
    EXPECT_FALSE(fs::exists(m_group / "users-own.desktop")) << "the group is made anew";
}

TEST_F(InstallTest, UtilityUninstallRemovesItsFilesAndShortcuts)
{
    utilityMedia();
    ASSERT_EQ(install("utility", "install").status, 0);
    const fs::path report = m_scratch / "utility.report";
    // Started after the install, so this utility runs while its installed files exist, and the
    // uninstall has to close it as well as delete them.
    pid_t utility = startUtility(report);
    ASSERT_GT(utility, 0);

    RunResult r = install("utility", "uninstall", kCaption);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(utilityExitStatus(utility), 0);
    EXPECT_FALSE(fs::exists(m_group));
    EXPECT_FALSE(fs::exists(m_gui));
    EXPECT_FALSE(fs::exists(m_programFiles / "ZEM MIREL"));
    // The applications folder above the group is shared, so it must outlive the group.
    EXPECT_TRUE(fs::exists(m_root / "share" / "applications"));
    // The two headings must follow each other directly: uninstalling goes through the same closing
    // step that begins an install.
    EXPECT_NE(log().find("*** Uninstall MIREL Utility ****\n*** Remove Raid Tools start ***\n"), std::string::npos)
        << log();
}

TEST_F(InstallTest, UtilityThatDoesNotCloseStopsTheInstall)
{
    utilityMedia();
    const fs::path report = m_scratch / "utility.report";
    // With the exit ignored, this process runs on after the installer gives up. It stays in
    // m_children, and TearDown kills it.
    ASSERT_GT(startUtility(report, true), 0);
    RunResult r = install("utility", "install", kCaption);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("= -1 "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(m_gui)) << "nothing was copied";
    EXPECT_NE(log().find("  #### Out of time to close!! ####\n  #### Close Utility Windows FAIL!! ####\n"),
              std::string::npos)
        << log();
}

TEST_F(InstallTest, ServerAndUtilityShareTheProductFolderUntilBothAreGone)
{
    serverMedia();
    utilityMedia();
    ASSERT_EQ(install("server", "install").status, 0);
    ASSERT_EQ(install("utility", "install").status, 0);
    // The server's uninstall goes ahead with the flag at 1; the utility's uninstall below needs no
    // flag.
    setRemoveFlag(1);
    ASSERT_EQ(install("server", "uninstall").status, 0);
    EXPECT_FALSE(fs::exists(m_server));
    EXPECT_TRUE(fs::exists(m_gui / "zukagui")) << "the utility's files stay";
    ASSERT_EQ(install("utility", "uninstall").status, 0);
    // The first uninstall left the shared folder because GUI was still in it. The second empties
    // it, so now it must be gone.
    EXPECT_FALSE(fs::exists(m_programFiles / "ZEM MIREL"));
}

}  // namespace
