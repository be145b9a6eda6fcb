/*
 * Checks the shared helpers that need no window: the named locks, the dotted address parser, the
 * data and program folders, message boxes and the text lookup. The tests act on process-wide state
 * such as locks, environment variables, the message-box sink and the open INI files. Each
 * therefore has to put back what it changed, by an explicit release or close or by a guard object
 * whose destructor does it. Failure cases preset the output with a marker value where the old
 * content has to survive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "Common.h"
#include "TestSupport.h"

using namespace zukagui;

namespace {

// Walks one lock through free, held and free again, then checks that the other two do not affect
// it.
TEST(GuiLocks, TakeReleaseAndBusyProbe)
{
    ASSERT_TRUE(CreateAppLock());
    ASSERT_TRUE(CreateUpdateLock());
    ASSERT_TRUE(CreateWndListLock());
    EXPECT_TRUE(CreateAppLock()); // again: the same lock

    // A free lock stays free after the probe.
    EXPECT_FALSE(IsAppLockBusy());
    // Asked twice because a probe that kept the lock it had tested would make the second answer
    // busy.
    EXPECT_FALSE(IsAppLockBusy());
    EXPECT_TRUE(WaitAppLockFree(0));

    ASSERT_TRUE(WaitAppLock(0));
    // Held: the probe answers at once, the wait times out.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(IsAppLockBusy());
    EXPECT_FALSE(WaitAppLockFree(0));
    // A loose bound on the probe and the zero wait together; it only catches a call that really
    // blocks.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // The lock is not recursive: the thread that holds it times out as well.
    EXPECT_FALSE(WaitAppLock(20));
    ReleaseAppLock();
    EXPECT_FALSE(IsAppLockBusy());

    // The locks are independent of one another.
    ASSERT_TRUE(WaitUpdateLock(0));
    EXPECT_FALSE(IsAppLockBusy());
    EXPECT_TRUE(IsUpdateLockBusy());
    EXPECT_TRUE(WaitWndListLock(0));
    EXPECT_FALSE(WaitWndListLock(0));
    ReleaseWndListLock();
    ReleaseUpdateLock();
    EXPECT_FALSE(IsUpdateLockBusy());

    // Releasing a free lock leaves it free (and taken only once).
    ReleaseAppLock();
    // If the extra release had raised a count, both of these takes would succeed; the second must
    // fail.
    ASSERT_TRUE(WaitAppLock(0));
    EXPECT_FALSE(WaitAppLock(0));
    ReleaseAppLock();
}

// Ownership is not tied to a thread, which rules out a plain mutex as the implementation.
TEST(GuiLocks, AnotherThreadMayRelease)
{
    ASSERT_TRUE(CreateAppLock());
    ASSERT_TRUE(WaitAppLock(0));
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ReleaseAppLock();
    });
    // Taken here, released there; the wait below is generous, not a timing claim.
    EXPECT_TRUE(WaitAppLock(10000));
    releaser.join();
    ReleaseAppLock();
    EXPECT_TRUE(WaitAppLock(kInfinite));
    ReleaseAppLock();
}

TEST(ParseDottedIp, AcceptsExactlyFourPartsOf0To255)
{
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    const Case good[] = {
        {"192.168.0.10", 0x0A00A8C0u},
        {"127.0.0.1", 0x0100007Fu},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"010.001.000.009", 0x0900010Au},
    };
    for (const Case& c : good) {
        std::uint32_t v = 0x12345678u;
        EXPECT_TRUE(ParseDottedIp(c.text, &v)) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(ParseDottedIp, RefusesEverythingElseAndKeepsTheOldValue)
{
    // Among these, 0001 is refused for its fourth digit although its value fits, and 4294967296 is
    // 2^32, which would wrap to 0 in 32-bit arithmetic.
    const char* bad[] = {
        "", ".", "...", "1.2.3", "1.2.3.4.5", "1.2.3.4.", ".1.2.3.4", "1..3.4",
        "256.1.1.1", "1.1.1.256", "999.1.1.1", "1000.1.1.1", "0001.1.1.1",
        "-1.2.3.4", "+1.2.3.4", " 1.2.3.4", "1.2.3.4 ", "1. 2.3.4", "1.2.3.4\r",
        "1.2.3.4\n", "1.2.3.4x", "a.b.c.d", "0x7f.0.0.1", "1,2,3,4",
        "4294967296.0.0.0",
    };
    for (const char* text : bad) {
        std::uint32_t v = 0xDEADBEEFu;
        EXPECT_FALSE(ParseDottedIp(text, &v)) << '"' << text << '"';
        EXPECT_EQ(v, 0xDEADBEEFu) << text;
    }
    // A zero byte inside the text is not the end of the address.
    std::uint32_t v = 0;
    // The view has 9 characters: seven of address, the zero byte and the 5. The literal is split
    // so that the 5 is not read as part of the octal escape.
    EXPECT_FALSE(ParseDottedIp(std::string_view("1.2.3.4\0" "5", 9), &v));
}

// Puts one environment variable back when the scope ends. The name is kept as a pointer, so it
// must outlive the guard; literals do.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name)
    {
        // The value is copied because a later setenv may invalidate the pointer from getenv. had_
        // tells an unset variable from an empty one.
        if (const char* v = std::getenv(name))
            old_ = v, had_ = true;
    }
    ~EnvGuard()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(DataFolder, IsCreatedUnderTheUsersDataHome)
{
    test::TempDir dir;
    EnvGuard xdg("XDG_DATA_HOME"), home("HOME");

    // Neither data nor home exists yet, so the parent folders have to be created too.
    setenv("XDG_DATA_HOME", (dir.path() + "/data/home").c_str(), 1);
    std::string out;
    ASSERT_TRUE(GetPublicDataDir(out));
    EXPECT_EQ(out, dir.path() + "/data/home/ZEM MIREL/");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u) << "created for the user alone";
    // Existing already: still fine.
    EXPECT_TRUE(GetPublicDataDir(out));

    // A relative data home is ignored in favour of ~/.local/share.
    setenv("XDG_DATA_HOME", "relative/path", 1);
    setenv("HOME", dir.path().c_str(), 1);
    ASSERT_TRUE(GetPublicDataDir(out));
    EXPECT_EQ(out, dir.path() + "/.local/share/ZEM MIREL/");

    // A file in the way is not a folder.
    unsetenv("XDG_DATA_HOME");
    std::string blocked = dir.path() + "/blocked";
    ::mkdir(blocked.c_str(), 0700);
    // With .local a regular file, .local/share cannot be created below it.
    dir.write("blocked/.local", "not a folder");
    setenv("HOME", blocked.c_str(), 1);
    std::string kept = "unchanged";
    EXPECT_FALSE(GetPublicDataDir(kept));
    EXPECT_EQ(kept, "unchanged");
}

TEST(ModuleDir, IsTheFolderOfThisProgram)
{
    std::string dir, name;
    ASSERT_TRUE(GetModuleDir(dir));
    ASSERT_TRUE(GetModuleFileNameOnly(name));
    // The folder carries its own slash, which is why dir + name below is a complete path.
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(name, "test_gui_logic");
    struct stat st;
    EXPECT_EQ(stat((dir + name).c_str(), &st), 0);
}

TEST(Boxes, ShowMsgWithShowZeroShowsNothing)
{
    test::BoxRecorder boxes(IDYES);
    int owner = 0;
    // The result is 0 and not the recorder's IDYES, so a suppressed box cannot pass for an answer.
    EXPECT_EQ(ShowMsg(0, &owner, "text", "caption", MB_YESNO), 0);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(ShowMsg(1, &owner, "text", "caption", MB_YESNO), IDYES);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].owner, &owner);
    EXPECT_EQ(boxes.boxes[0].type, MB_YESNO);
}

TEST(Boxes, SystemErrorBoxJoinsItsParts)
{
    test::BoxRecorder boxes;
    ShowSystemErrorBox(ENOENT, "!!! open ", "\n");
    // Error 0 shows no box, which leaves the one from ENOENT as the only entry.
    ShowSystemErrorBox(0, "", "");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "!!! open " + SystemErrorText(ENOENT) + "\n");
    EXPECT_FALSE(SystemErrorText(ENOENT).empty());
    EXPECT_EQ(boxes.boxes[0].owner, nullptr);
    EXPECT_EQ(boxes.boxes[0].type, MB_SYSTEMMODAL | MB_ICONERROR);
}

TEST(TextLookupThreads, ReadersKeepWorkingWhileTheFilesAreReplaced)
{
    test::TempDir dir;
    std::string a = dir.write("a.ini", "[MIRELII_STRING]\nIDS_OK=OK\n");
    std::string b = dir.write("b.ini", "[MIRELII_STRING]\nIDS_OK=Fine\n");
    // Opened before the reader starts, so that its first lookup already finds a value.
    OpenIniFilesAt(a, dir.file("none.ini"));
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!stop) {
            std::string t = ReadIniStringKey("IDS_OK");
            // Both files define the key, so another value, such as an empty text, means the reader
            // saw a half-finished swap.
            if (t != "OK" && t != "Fine")
                ++odd;
        }
    });
    for (int i = 0; i < 200; ++i)
        OpenIniFilesAt(i % 2 ? a : b, dir.file("none.ini"));
    stop = true;
    // The reader must have ended before CloseIniFiles, after which the key reads as empty and
    // would be counted as odd.
    reader.join();
    EXPECT_EQ(odd.load(), 0);
    CloseIniFiles();
    EXPECT_EQ(ReadIniStringKey("IDS_OK"), "");
}

} // namespace
