// Trace log and list helpers.
#include "NelMutex.h"
#include "NelRaidApi.h"
#include "NelUiLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs each case in a fresh current folder.
class UiLogTest : public ::testing::Test {
protected:
    // The order matters: the folder is changed first and the log reset after it, so the next
    // message opens a trace in the new folder and not one kept open from before.
    void SetUp() override
    {
        old = fs::current_path();
        char tmpl[] = "/tmp/zukalib-log-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::current_path(dir);
        NelUiLogReset();
    }
    void TearDown() override
    {
        // Lets go of the trace, then leaves the folder, and only then deletes it, so the process
        // is not left in a folder that no longer exists.
        NelUiLogReset();
        fs::current_path(old);
        fs::remove_all(dir);
    }
    // Reads through a stream of its own while the log is still open, so a message must have
    // reached the file when NelUiLog returns. A missing file gives an empty text.
    std::string contents()
    {
        std::ifstream in(dir / kNelUiLogFileName);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path old, dir;
};

TEST_F(UiLogTest, WritesExactlyTheFormattedTextUpToLevelFour)
{
    // No line end is added: the message without one runs straight into "[low]". Levels -1, 2 and 4
    // are written; 5 and 100 are dropped.
    NelUiLog(2, "Channel %d is invalid\n", 1);
    NelUiLog(4, "ScanDHHardWare failed");
    NelUiLog(-1, "[%s]\n", "low");
    NelUiLog(5, "dropped\n");
    NelUiLog(100, "dropped\n");
    EXPECT_EQ(contents(), "Channel 1 is invalid\nScanDHHardWare failed[low]\n");
}

// The open trace is not inherited by programs the process starts.
TEST_F(UiLogTest, TraceIsClosedOnExec)
{
    NelUiLog(2, "line\n");
    // The links in /proc/self/fd hold resolved paths, so the name is resolved too in case the
    // temporary folder is reached through a symbolic link.
    const fs::path log = fs::canonical(dir / kNelUiLogFileName);
    int found = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A link that cannot be read yields an empty path through the error code, so it is skipped
        // and no exception ends the case.
        if (fs::read_symlink(e.path(), ec) != log)
            continue;
        const int fd = std::stoi(e.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
        ++found;
    }
    // Without this count the case would pass if the loop met no descriptor of the trace at all.
    EXPECT_EQ(found, 1);
}

TEST_F(UiLogTest, NothingAboveLevelFourCreatesTheFile)
{
    NelUiLog(5, "dropped\n");
    EXPECT_FALSE(fs::exists(dir / kNelUiLogFileName));
}

TEST_F(UiLogTest, AppendsToAnExistingFile)
{
    { std::ofstream(dir / kNelUiLogFileName) << "earlier run\n"; }
    NelUiLog(2, "next\n");
    EXPECT_EQ(contents(), "earlier run\nnext\n");
}

TEST_F(UiLogTest, LargeFileIsMovedAsideAndStartedAnew)
{
    // The text is as long as the bound and its line end makes it one byte longer. That message is
    // still written whole; the next one finds the file too large, moves it to ".1" and begins a
    // new one.
    std::string big(kNelUiLogSizeBound, 'x');
    NelUiLog(2, "%s\n", big.c_str());
    NelUiLog(2, "fresh\n");
    EXPECT_EQ(contents(), "fresh\n");
    EXPECT_GT(fs::file_size(dir / (std::string(kNelUiLogFileName) + ".1")), static_cast<uintmax_t>(kNelUiLogSizeBound));
}

TEST_F(UiLogTest, UnwritableFolderIsSilent)
{
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    NelUiLog(2, "lost\n");
    fs::permissions(dir, fs::perms::owner_all);
    // Root may write in spite of the permission bits, so the file's absence can be checked only
    // for other users.
    if (::geteuid() != 0) {
        EXPECT_FALSE(fs::exists(dir / kNelUiLogFileName));
    }
    NelUiLog(2, "kept\n");  // tries to open again
    // Searches instead of comparing the whole text, because under root the "lost" message is in
    // the file as well.
    EXPECT_NE(contents().find("kept\n"), std::string::npos);
}


TEST_F(UiLogTest, ReaderTimeOutOfTheModelLockIsTraced)
{
    (void)&qx_init;  // the library's load-time set-up comes with its exports
    NelRWMutex lock;
    ASSERT_TRUE(lock.writeLock());
    // Starts as true, so the final check passes only if readLock itself returned false.
    bool got = true;
    std::thread reader([&] { got = lock.readLock(); });
    // The join has to come before writeUnlock: the reader must wait out its full time while the
    // lock is held, or it would get the lock. The case therefore takes as long as the time-out.
    reader.join();
    lock.writeUnlock();
    EXPECT_FALSE(got);
    EXPECT_EQ(contents(), "Can not get lock after 5 seconds!!!\n");
}

TEST(PtrListTest, AppendForEachFree)
{
    // A null list is an empty one: nothing is visited and the count is 0.
    EXPECT_EQ(NelListForEach(nullptr, [](void*) { FAIL(); }), 0u);
    int a = 1, b = 2, c = 3, d = 4;
    // Appending to null makes the first node. Later calls return that same head, so a caller can
    // assign the result each time.
    NelPtrNode* head = NelListAppend(nullptr, &a);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->pData, &a);
    EXPECT_EQ(NelListAppend(head, &b), head);
    EXPECT_EQ(NelListAppend(head, &c), head);
    EXPECT_EQ(NelListAppend(head, &d), head);
    // The lambda captures nothing, so it can reach sum only if that is static. It is set to 0
    // separately because a static keeps its value when the case is repeated.
    static int sum;
    sum = 0;
    // Each visit shifts the digits left, so the order is visible: 1, 12, 123, 1234.
    EXPECT_EQ(NelListForEach(head, [](void* p) { sum = sum * 10 + *static_cast<int*>(p); }), 4u);
    EXPECT_EQ(sum, 1234) << "first to last";
    EXPECT_EQ(head->pNext->pNext->pNext->pData, &d);
    // The data are local variables, so freeing the list must release the nodes only.
    NelListFree(head);
}

TEST(ToLowerTest, OnlyAsciiCapitalsChange)
{
    // '@' and '[' are the direct neighbours of 'A' and 'Z' in ASCII and catch a range that is one
    // too wide; the two bytes above 0x7F must stay as they are. A null pointer is accepted.
    char text[] = "AbZ_09az[@\xC4\xE9";
    NelToLower(text);
    EXPECT_STREQ(text, "abz_09az[@\xC4\xE9");
    NelToLower(nullptr);
}

TEST(MagicTest, StaysInFifteenBits)
{
    NelSeedRandom();
    // Fifteen bits allow 0 to 32767. The values are random, so many draws are checked for the
    // limit and none for a fixed value.
    for (int i = 0; i < 1000; ++i)
        ASSERT_LT(NelRandomMagic(), 32768);
}

}  // namespace
