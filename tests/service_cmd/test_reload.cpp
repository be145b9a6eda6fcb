// The driver reload command through the account check in the library: flag
// 0 gives 809, a refused account 810, a good one restarts the simulator's
// controller exactly once; one request is one account check, and the
// password is left neither in the command nor in a log.
#include "CmdDirect.h"
#include "PamTestStack.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace cmdtest;
namespace fs = std::filesystem;

constexpr char kSecret[] = "Reload-Secret-77";

class Reload : public CmdDirect {
protected:
    // The reload needs no arrays, so the simulator is built without them.
    std::vector<cmdsim::FixtureArray> arrays() override { return {}; }
    void SetUp() override
    {
#ifndef ZEM_PAM_TEST_MODULE
        // The skip leaves before the simulator is started, and TearDown still runs afterwards.
        // That is why TearDown asks sim.running() before it calls the base class.
        GTEST_SKIP() << "the PAM test module is not built";
#else
        CmdDirect::SetUp();
        pamDir = fs::path(sim.baseDir()) / "pam";
        // The stack gets this path and the tests look for the file: its existence shows that a
        // check got as far as PAM.
        mark = pamDir / "called";
        cmdsim::InstallPamStack(pamDir, kSecret, mark.string());
#endif
    }
    void TearDown() override
    {
        cmdsim::RemovePamStack();
        if (sim.running())
            CmdDirect::TearDown();
    }
    unsigned restarts() { return sim.status()["state"].value("restarts", 0u); }
    // Runs the reload and keeps the whole payload buffer afterwards.
    Outcome reload(const Bytes& request, std::string* buffer)
    {
        auto cmd = commandOf(15, request, 0);
        std::string item = kPrefix;
        const bool done = NelRaidCmd(&ctx, cmd.get(), item);
        // Takes the full buffer, not just the 5 bytes of the reply, because a leftover password
        // could lie behind them.
        buffer->assign(reinterpret_cast<const char*>(cmd->m_Payload), sizeof cmd->m_Payload);
        return finish(*cmd, done, item);
    }
    std::string traceText()
    {
        std::string all;
        // The iterator does not descend, so the pam folder, whose stack was given the secret,
        // stays out of the search.
        for (const auto& e : fs::directory_iterator(sim.baseDir()))
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                std::stringstream s;
                s << in.rdbuf();
                all += s.str();
            }
        return all;
    }

    fs::path pamDir, mark;
};

TEST_F(Reload, FlagZeroThenRefusedAccountsThenOneRestart)
{
    std::string buffer;
    Outcome r = reload(cmdrec::reload(0, "root", kSecret), &buffer);
    EXPECT_EQ(r.reply.status, 809u);
    EXPECT_EQ(r.reply.size(), 5u);
    EXPECT_EQ(r.state, NEL_CMD_STATE_FAILED);
    EXPECT_FALSE(fs::exists(mark)) << "flag 0 checks no account";

    r = reload(cmdrec::reload(1, "nobody", kSecret), &buffer);
    EXPECT_EQ(r.reply.status, 810u);
    EXPECT_EQ(r.state, NEL_CMD_STATE_FAILED) << "a refused account is not tried again";
    EXPECT_FALSE(fs::exists(mark)) << "an account without rights never reaches PAM";

    r = reload(cmdrec::reload(1, "root", "wrong-password"), &buffer);
    EXPECT_EQ(r.reply.status, 810u);
    EXPECT_EQ(r.state, NEL_CMD_STATE_FAILED);
    // The mark is not removed between steps, so its absence proves something only up to here. The
    // flag 0 and refused-name cases therefore have to come first.
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_EQ(restarts(), 0u);

    r = reload(cmdrec::reload(1, "root", kSecret), &buffer);
    EXPECT_EQ(r.reply.status, 0u);
    EXPECT_EQ(r.reply.size(), 5u);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.item, "") << "nothing of a reload reaches the event log";
    std::printf("restarts counted by the simulator: %u\n", restarts());
    EXPECT_EQ(restarts(), 1u);
    EXPECT_EQ(buffer.find(kSecret), std::string::npos) << "the password is wiped from the command";
    qx_exit();  // closes the library's trace
    EXPECT_EQ(traceText().find(kSecret), std::string::npos);
}

TEST_F(Reload, ConfigurationFolderOthersMayWriteIsNotUsed)
{
    // The name and password used below are the good ones, so the 810 and the missing mark can be
    // traced to the folder's permissions alone.
    fs::permissions(pamDir, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    std::string buffer;
    Outcome r = reload(cmdrec::reload(1, "root", kSecret), &buffer);
    EXPECT_EQ(r.reply.status, 810u);
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(restarts(), 0u);
}

TEST_F(Reload, TextsWithoutTheirZeroByteReachNoAccountCheck)
{
    Bytes b = cmdrec::reload(1, "root", kSecret);
    // Fills bytes 4 to 23, a 20-byte text, to the last byte so that no terminator is left. The
    // status is 1002, a malformed request, and not the 810 of a refused account.
    std::fill(b.begin() + 4, b.begin() + 24, 'r');
    std::string buffer;
    Outcome r = reload(b, &buffer);
    EXPECT_EQ(r.reply.status, 1002u);
    EXPECT_EQ(r.state, NEL_CMD_STATE_FAILED);
    EXPECT_FALSE(fs::exists(mark));
    // A request turned away before the account check must have its password wiped as well.
    EXPECT_EQ(buffer.find(kSecret), std::string::npos);
}

}  // namespace
