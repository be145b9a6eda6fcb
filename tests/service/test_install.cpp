// zukaserv install / uninstall against a scratch unit folder, a fake
// systemctl that records its arguments and a scratch registry.
#include "ServiceProcess.h"

#include <zem/platform/Registry.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zem::servicetest;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so dir and the files under it are not
// shared between tests. The program runs as a child process, and its effects are read back from
// files: the unit folder, the registry folder and the call log.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir.file("units"));
        fs::create_directories(dir.file("registry"));
        // "$*" joins the arguments with spaces and >> appends, so calls.txt holds one line per
        // call in call order. Exit status 0 makes each call look successful to the program.
        writeFile(dir.file("systemctl"), "#!/bin/sh\necho \"$*\" >> '" + dir.file("calls.txt") + "'\nexit 0\n");
        chmod(dir.file("systemctl").c_str(), 0755);
    }

    // Runs zukaserv with the argument; its exit status, output in *out.
    int run(const std::string& argument, std::string* out)
    {
        std::string outFile = dir.file("out.txt");
        pid_t pid = fork();
        // The variables are set after the fork, so they reach the program but leave the test
        // process unchanged.
        if (pid == 0) {
            setenv("ZEM_SYSTEMD_UNIT_DIR", dir.file("units").c_str(), 1);
            setenv("ZEM_SYSTEMCTL", dir.file("systemctl").c_str(), 1);
            setenv("ZEM_REGISTRY_DIR", dir.file("registry").c_str(), 1);
            // Mode "w" empties the file, so *out holds the output of this run alone. Stderr is not
            // redirected.
            if (!freopen(outFile.c_str(), "w", stdout))
                _exit(126);
            execl(ZUKASERV_PATH, ZUKASERV_PATH, argument.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        // Waiting for the child to end comes before reading the file; earlier, the output could
        // still be incomplete.
        waitpid(pid, &status, 0);
        *out = readFile(outFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string unitPath() const { return dir.file("units") + "/ZUKASERV.service"; }
    std::string calls() const { return readFile(dir.file("calls.txt")); }

    ScratchDir dir;
};

constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\ZUKASERV";

}  // namespace

TEST_F(InstallTest, InstallWritesEnablesAndStartsTheUnitOnce)
{
    std::string out;
    EXPECT_EQ(run("INSTALL", &out), 0) << out;  // any case
    EXPECT_NE(out.find("Service install success!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Start Service ok!\n"), std::string::npos) << out;
    // The whole log is compared, so an extra call or a changed order fails too. The reload comes
    // first because systemd has to read the new unit file before it can act on it.
    EXPECT_EQ(calls(), "daemon-reload\nenable ZUKASERV.service\nstart ZUKASERV.service\n");

    std::string unit = readFile(unitPath());
    std::string folder = fs::path(ServiceProcess::programPath()).parent_path().string();
    EXPECT_NE(unit.find("WorkingDirectory=" + folder + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"" + ServiceProcess::programPath() + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Description=ZEM Mirel RAID Configuration Server\n"), std::string::npos) << unit;
    struct stat info;
    ASSERT_EQ(stat(unitPath().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    EXPECT_NE(run("install", &out), 0);
    EXPECT_EQ(out, "Error: The specified service already exists.\n");
}

TEST_F(InstallTest, UninstallStopsDisablesAndRemovesUnitAndRegistryKey)
{
    std::string out;
    ASSERT_EQ(run("install", &out), 0) << out;
    // run() sets the registry folder in the child alone, so this process has to be pointed at the
    // same folder before it opens the key.
    zem::plat::setRegistryDir(dir.file("registry"));
    auto key = zem::plat::RegistryKey::open(kServiceKey, true);
    ASSERT_TRUE(key && key->setDword("RemoveFlag", 1));
    // Drops the calls logged by the install, so that the exact comparison below sees those of the
    // uninstall alone.
    fs::remove(dir.file("calls.txt"));

    EXPECT_EQ(run("Uninstall", &out), 0) << out;
    EXPECT_EQ(out, "Service uninstall success!\n");
    EXPECT_EQ(calls(), "stop ZUKASERV.service\ndisable ZUKASERV.service\ndaemon-reload\n");
    EXPECT_FALSE(fs::exists(unitPath()));
    EXPECT_EQ(zem::plat::RegistryKey::open(kServiceKey, false), nullptr);

    EXPECT_NE(run("uninstall", &out), 0);
    EXPECT_EQ(out, "Error: The Service does not exist\n");
}

TEST_F(InstallTest, UnitPassesSystemdAnalyzeVerify)
{
    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    std::string out;
    ASSERT_EQ(run("install", &out), 0) << out;
    std::string report = dir.file("verify.txt");
    // With stderr sent into the report as well, a failure below can print what the tool complained
    // about.
    std::string command = "/usr/bin/systemd-analyze verify '" + unitPath() + "' > '" + report + "' 2>&1";
    int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << readFile(report);
}
