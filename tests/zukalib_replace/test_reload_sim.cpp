// The driver reload: the account check in front of it and the restart of
// the controller, against the simulator with a fake account check.
#include "LibSimTest.h"
#include "NelRaidApi.h"
#include "NelUiLog.h"

#include <zem/platform/Account.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zem::plat::FakeAccountCheck;

// Calls the driver reload with good and bad accounts and counts the restarts the simulator
// reports. The fixture puts in a fake account check and moves the working directory to the
// simulator's folder, where the trace is written and read back. In a reload the account is checked
// before the controller is touched. Both fake accounts share this password, so only the
// administrator right tells them apart.
constexpr char kSecret[] = "Tr0ub4dor&3-reload";

// The account check, the working directory and the trace belong to the whole process, so TearDown
// has to undo each of them for the tests that follow.
class ReloadSim : public LibSimTest {
protected:
    void SetUp() override
    {
        LibSimTest::SetUp();
        // The fixture keeps its own share of the check, so the tests can ask it for calls and the
        // last user afterwards.
        accounts = std::make_shared<FakeAccountCheck>();
        accounts->addAccount("admin", kSecret, true);
        accounts->addAccount("guest", kSecret, false);
        zem::plat::setAccountCheck(accounts);
        // The trace goes to a folder of this test.
        previous = fs::current_path();
        fs::current_path(sim.baseDir());
        NelUiLogReset();
    }
    void TearDown() override
    {
        // The trace is reset before the directory changes back, and the base class goes last
        // because the folder is the simulator's.
        NelUiLogReset();
        fs::current_path(previous);
        zem::plat::setAccountCheck(nullptr);
        LibSimTest::TearDown();
    }
    // Counts as 0 when the state has no such field.
    unsigned restarts() { return sim.status()["state"].value("restarts", 0u); }
    std::string trace()
    {
        // The log is reset before its file is opened for reading.
        NelUiLogReset();
        std::ifstream in(fs::path(sim.baseDir()) / kNelUiLogFileName);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::shared_ptr<FakeAccountCheck> accounts;
    fs::path previous;
};

TEST_F(ReloadSim, RefusedBeforeInitialisationAndForFlagZero)
{
    // Right flag, right account: only the missing qx_init stands in the way.
    EXPECT_EQ(qx_reload_driver(1, "admin", kSecret), 100);
    ASSERT_EQ(qx_init(), 0);
    EXPECT_EQ(qx_reload_driver(0, "admin", kSecret), 809);
    EXPECT_EQ(accounts->calls(), 0) << "flag 0 checks no account";
    EXPECT_EQ(restarts(), 0u);
}

TEST_F(ReloadSim, OnlyAnAdministratorsAccountRestartsTheController)
{
    ASSERT_EQ(qx_init(), 0);
    struct Case {
        const char* what;
        const char* user;
        const char* password;
        int expected;
    };
    // Null, wrong, unknown and unprivileged all give the same 810, so the caller does not learn
    // which part was wrong.
    const Case refused[] = {
        {"null user", nullptr, kSecret, 810},
        {"null password", "admin", nullptr, 810},
        {"wrong password", "admin", "wrong", 810},
        {"not an administrator", "guest", kSecret, 810},
        {"unknown account", "nobody", kSecret, 810},
        {"empty name", "", kSecret, 810},
    };
    // EXPECT lets the remaining cases run after a failure, and the text names the one that failed.
    for (const Case& c : refused)
        EXPECT_EQ(qx_reload_driver(1, c.user, c.password), c.expected) << c.what;
    EXPECT_EQ(restarts(), 0u) << "no refused call restarts anything";

    // The refusals before it do not block a good account.
    EXPECT_EQ(qx_reload_driver(1, "admin", kSecret), 0);
    std::printf("restarts counted by the simulator: %u\n", restarts());
    EXPECT_EQ(restarts(), 1u);
    EXPECT_EQ(accounts->lastUser(), "admin");
}

TEST_F(ReloadSim, RestartThatFailsThreeTimesGives809)
{
    ASSERT_EQ(qx_init(), 0);
    // Stopped after qx_init, so the call passes the initialisation and account checks and fails
    // only at the restart.
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(qx_reload_driver(1, "admin", kSecret), 809);
    // The account is checked once, not again for each of the three attempts.
    EXPECT_EQ(accounts->calls(), 1);
    const std::string log = trace();
    EXPECT_NE(log.find("attempt 3 failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("attempt 4"), std::string::npos) << log;
}

TEST_F(ReloadSim, PasswordReachesNoTraceNorTheDriver)
{
    ASSERT_EQ(qx_init(), 0);
    // Cleared after qx_init, so the packets searched below are those of the reloads.
    sim.clearLog();
    // Three ways through the call: right password without the right, wrong password, and success.
    // Each has its chance to leave the password in the trace.
    EXPECT_EQ(qx_reload_driver(1, "guest", kSecret), 810);
    EXPECT_EQ(qx_reload_driver(1, "admin", "also-secret-wrong"), 810);
    EXPECT_EQ(qx_reload_driver(1, "admin", kSecret), 0);
    const std::string log = trace();
    std::printf("trace of the reloads: %zu bytes\n", log.size());
    // Also shows that a trace was written; on an empty text the searches below would prove
    // nothing.
    EXPECT_NE(log.find("refused"), std::string::npos) << "the refusals are traced";
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    EXPECT_EQ(log.find("also-secret-wrong"), std::string::npos);
    const std::string packets = sim.log().dump();
    EXPECT_EQ(packets.find(kSecret), std::string::npos);
}

#ifdef ZEM_PAM_TEST_MODULE
// The reload through the PAM check itself, on a service whose stack is the
// tests' PAM module: root passes the administrator rule on any machine, a
// system account without rights never reaches PAM.
TEST_F(ReloadSim, ThroughPamOnlyRootsRightPasswordRestarts)
{
    const fs::path pamDir = fs::path(sim.baseDir()) / "pam";
    fs::create_directories(pamDir);
    // The test module leaves this file when it is called, which shows whether PAM was reached.
    const fs::path mark = pamDir / "called";
    {
        std::ofstream out(pamDir / "zemreload");
        out << "auth required " << ZEM_PAM_TEST_MODULE << " password=" << kSecret << " mark=" << mark.string() << "\n"
            << "account required " << ZEM_PAM_TEST_MODULE << " acct=ok\n";
    }
    // Takes the place of the fake from SetUp. The group does not exist, so nobody can be an
    // administrator through membership.
    zem::plat::setAccountCheck(std::make_shared<zem::plat::PamAccountCheck>(zem::plat::PamAccountCheck::Options{
        .service = "zemreload", .adminGroup = "zemnosuchgroup", .configDir = pamDir.string(), .directory = nullptr}));
    ASSERT_EQ(qx_init(), 0);

    // The password is right, so the refusal comes from the missing rights. This must run first,
    // because the mark stays once it is made.
    EXPECT_EQ(qx_reload_driver(1, "nobody", kSecret), 810);
    EXPECT_FALSE(fs::exists(mark)) << "an account without rights never reaches PAM";
    EXPECT_EQ(qx_reload_driver(1, "root", "wrong"), 810);
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_EQ(restarts(), 0u);
    EXPECT_EQ(qx_reload_driver(1, "root", kSecret), 0);
    std::printf("through PAM: restarts counted %u\n", restarts());
    EXPECT_EQ(restarts(), 1u);
    EXPECT_EQ(trace().find(kSecret), std::string::npos);
}
#endif

}  // namespace
