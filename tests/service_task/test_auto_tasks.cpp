// Automatic background tasks: with nobody logged in the service carries on
// the pending work by itself, replacements first and smaller arrays first;
// a login lets the running task finish and drops the waiting ones; the
// setting turns it all off; a stop of the service in the middle of a task
// resumes from the checkpoint at the next start.
#include "TaskTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

using namespace tasktest;

namespace {

const char kStarted[] = "Server start a new ";

class AutoTaskTest : public ::testing::Test {
protected:
    AutoTaskTest() : service(std::map<std::string, std::string>{{"NEL_CFG_AUTO_SMR", "FALSE"}}) {}

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        hw = std::make_unique<Hardware>(*service.sim());
    }
    void TearDown() override
    {
        stopAndCheck(service);
    }
    // Rewrites the setting and starts the program again (no client).
    void restartWithAutoTasks(bool on)
    {
        const std::string path = service.dir().file("nel.config");
        std::istringstream in(readFile(path));
        std::string out, line;
        while (std::getline(in, line))
            if (line.rfind("NEL_CFG_AUTO_SMR", 0) != 0)
                out += line + "\n";
        out += std::string("NEL_CFG_AUTO_SMR = ") + (on ? "TRUE" : "FALSE") + "\n";
        writeFile(path, out);
        std::string error;
        ASSERT_TRUE(service.restartProgram(&error)) << error;
    }
    size_t count(const std::string& text) const
    {
        const std::string out = service.output();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }

    ServiceProcess service;
    std::unique_ptr<Hardware> hw;
};

TEST_F(AutoTaskTest, PendingWorkRunsInOrderAndALoginDropsTheWaitingTasks)
{
    hw->disksOnHubs({4, 4, 8, 8, 16, 16, 16, 16, 12, 12});
    const std::string midHash = hw->outOfDateMirror("Mid", 2, 3, 4);
    const std::string largeHash = hw->outOfDateMirror("Large", 8, 9, 5);
    const std::string tinyHash = hw->outOfDateMirror("Tiny", 0, 1, 3);
    hw->must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {serial(4), serial(5)}}, {"sizeMiB", 2},
              {"name", "Rep"}});
    ASSERT_EQ(hw->error(), "");
    {
        // A disk replacement is set up by a client and left pending.
        Session admin(service);
        ASSERT_TRUE(admin.ok());
        ASSERT_EQ(admin.call(14, cmdrec::updateHw()).status, 0u);
        const ObjectRef source = diskRef(admin, serial(4)), target = diskRef(admin, serial(6));
        TaskRecord pair;
        pair.code = 5, pair.action = 4, pair.object1 = source.slot, pair.magic1 = source.magic;
        pair.object2 = target.slot, pair.magic2 = target.magic;
        ASSERT_EQ(admin.task(pair).status, 0u) << service.output();
        admin.logout();
    }
    restartWithAutoTasks(true);
    // The start items alone, not the completion items that begin alike.
    const std::string sync = std::string(kStarted) + "synchronization\n";
    ASSERT_TRUE(waitUntil([&] { return count(sync) >= 2; }, 30000, 100)) << service.output();
    const std::string out = service.output();
    EXPECT_LT(out.find(std::string(kStarted) + "replace"), out.find(sync)) << "replacements first";
    EXPECT_TRUE(hw->mirrorEqual("Tiny")) << "the smaller array first";
    EXPECT_FALSE(hw->mirrorEqual("Large"));

    // A login while the second synchronisation runs: it goes on to its end,
    // the waiting one is dropped.
    Session admin(service);
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(waitUntil([&] { return hw->mirrorEqual("Mid"); }, 30000, 200))
        << hw->must({{"cmd", "check-mirror"}, {"arrayName", "Mid"}}).dump() << "\n"
        << service.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    EXPECT_EQ(count(sync), 2u);
    EXPECT_FALSE(hw->mirrorEqual("Large"));

    // The last logout makes the service look again.
    admin.logout();
    ASSERT_TRUE(waitUntil([&] { return hw->mirrorEqual("Large"); }, 90000, 200)) << service.output();
    EXPECT_EQ(count(sync), 3u);
    EXPECT_EQ(hw->hash("Tiny"), tinyHash);
    EXPECT_EQ(hw->hash("Mid"), midHash);
    EXPECT_EQ(hw->hash("Large"), largeHash);
}

// Two RAID 0+1 arrays whose first pair alone is out of date: each task
// synchronises the pair that needs it, the second one too (the pair mask
// comes from the array, not from a guess made once for the first task).
TEST_F(AutoTaskTest, Raid01TasksSynchroniseThePairThatNeedsIt)
{
    hw->disksOnHubs({8, 8, 8, 8, 8, 8, 8, 8});
    std::vector<std::string> hashes;
    for (int a = 0; a < 2; ++a) {
        const std::string name = "Q" + std::to_string(a);
        json made = hw->must({{"cmd", "write-array"}, {"type", "raid01"},
                              {"disks", {serial(4 * a), serial(4 * a + 1), serial(4 * a + 2), serial(4 * a + 3)}},
                              {"sizeMiB", 4}, {"blockKiB", 16}, {"name", name}});
        ASSERT_TRUE(made.contains("members")) << made.dump();
        const json& first = made["members"][0];
        hw->must({{"cmd", "write-pattern"}, {"serial", first["serial"]}, {"slot", first["slot"]}, {"seed", 30 + a}});
        // The source mark (entry field 44) on member 0 only: its partner,
        // member 2, is the one out of date.
        const size_t offset = 0x700 - 0x100 * first["slot"].get<size_t>() + 44;
        hw->must({{"cmd", "write-image"}, {"serial", first["serial"]},
                  {"patch", json::array({{{"offset", offset}, {"hex", "01000000"}}})}, {"seal", 1}});
        hashes.push_back(hw->hash(name));
    }
    ASSERT_EQ(hw->error(), "");
    auto pairEqual = [&](const std::string& name, int pair) {
        return hw->must({{"cmd", "check-mirror"}, {"arrayName", name}})["pairs"][pair].value("equal", false);
    };
    ASSERT_FALSE(pairEqual("Q0", 0));
    restartWithAutoTasks(true);
    ASSERT_TRUE(waitUntil([&] { return pairEqual("Q0", 0) && pairEqual("Q1", 0); }, 60000, 200)) << service.output();
    EXPECT_EQ(count("but it breaks"), 0u) << service.output();
    EXPECT_EQ(hw->hash("Q0"), hashes[0]);
    EXPECT_EQ(hw->hash("Q1"), hashes[1]);
}

TEST_F(AutoTaskTest, NothingStartsWhenTheSettingIsOff)
{
    hw->disksOnHubs({4, 4});
    hw->outOfDateMirror("M", 0, 1, 3);
    ASSERT_EQ(hw->error(), "");
    restartWithAutoTasks(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    EXPECT_EQ(count(kStarted), 0u) << service.output();
    EXPECT_FALSE(hw->mirrorEqual("M"));
}

TEST_F(AutoTaskTest, StopOfTheServiceMidTaskResumesAtTheNextStart)
{
    hw->disksOnHubs({256, 256});
    const std::string before = hw->outOfDateMirror("Large", 0, 1, 5);
    ASSERT_EQ(hw->error(), "");
    restartWithAutoTasks(true);
    ASSERT_TRUE(waitUntil([&] { return count(std::string(kStarted) + "synchronization\n") == 1; }, 10000, 20))
        << service.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // SIGTERM; the program has ended once it is a zombie (the restart below
    // collects its status).
    const auto since = Clock::now();
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    auto ended = [&] {
        std::ifstream stat("/proc/" + std::to_string(service.pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        return text.empty() || text.substr(text.rfind(')') + 2, 1) == "Z";
    };
    ASSERT_TRUE(waitUntil(ended, 10000, 5));
    const int elapsed = msSince(since);
    std::printf("stopped in %d ms\n", elapsed);
    EXPECT_LT(elapsed, 5000);
    EXPECT_NE(service.output().find("service stopped"), std::string::npos) << service.output();
    ASSERT_FALSE(hw->mirrorEqual("Large")) << "the task was stopped midway";

    std::string error;
    ASSERT_TRUE(service.restartProgram(&error)) << error;
    ASSERT_TRUE(waitUntil([&] { return count("synchronization, and now it's completed") == 1; }, 90000, 200))
        << service.output();
    EXPECT_TRUE(hw->mirrorEqual("Large"));
    EXPECT_EQ(hw->hash("Large"), before);
}

}  // namespace
