// The utility's command line and its password file, without a display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "StartOptions.h"

namespace zukagui {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(StartOptions, NoArgumentsLeaveTheLoginToTheUser)
{
    StartOptions options;
    std::string error;
    ASSERT_TRUE(ParseStartOptions({}, &options, &error)) << error;
    EXPECT_TRUE(options.server.empty());
    EXPECT_TRUE(options.user.empty());
    // Without a password file the utility does not log in by itself; the next test gives one and
    // gets true.
    EXPECT_FALSE(options.LogsInByItself());
    // Zero means that no port was given. It cannot be confused with a chosen port, because --port
    // 0 is refused.
    EXPECT_EQ(options.commandPort, 0);
}

TEST(StartOptions, TakesTheServiceTheAccountThePasswordFileAndThePorts)
{
    StartOptions options;
    std::string error;
    ASSERT_TRUE(ParseStartOptions({"--server", "10.1.2.3", "--user", "guest", "--password-file", "/run/pw", "--port",
                                   "18018", "--notice-port", "18001", "--discovery-port", "65535"},
                                  &options, &error))
        << error;
    EXPECT_EQ(options.server, "10.1.2.3");
    EXPECT_EQ(options.user, "guest");
    EXPECT_EQ(options.passwordFile, "/run/pw");
    EXPECT_TRUE(options.LogsInByItself());
    EXPECT_EQ(options.commandPort, 18018);
    EXPECT_EQ(options.noticePort, 18001);
    // 65535 is the highest port accepted; 65536 is among the refused cases below.
    EXPECT_EQ(options.discoveryPort, 65535);
}

TEST(StartOptions, RefusesWhatItCannotUse)
{
    struct Case {
        Args args;
        // A fragment of the expected message, so the rest of its wording may change without
        // breaking the test.
        const char* inError;
    };
    // Arguments are read in pairs, and a missing value is noticed before the name is checked: the
    // stray \"extra\" is reported as needing a value, not as an unknown option.
    const Case cases[] = {
        // A password has no option of its own: /proc shows every argument.
        {{"--password", "Secret-1"}, "unknown option --password"},
        {{"--server"}, "needs a value"},
        {{"--server", "localhost"}, "dotted IPv4"},
        {{"--server", "10.1.2"}, "dotted IPv4"},
        {{"--user", ""}, "1 to 20"},
        {{"--user", std::string(21, 'a')}, "1 to 20"},
        {{"--password-file", ""}, "needs a file name"},
        {{"--port", "0"}, "1 to 65535"},
        {{"--port", "65536"}, "1 to 65535"},
        {{"--notice-port", "80x"}, "1 to 65535"},
        {{"--discovery-port", "-7"}, "1 to 65535"},
        {{"--server", "10.1.2.3", "extra"}, "needs a value"},
    };
    for (const Case& c : cases) {
        StartOptions options;
        options.server = "kept";
        std::string error;
        EXPECT_FALSE(ParseStartOptions(c.args, &options, &error)) << c.args[0];
        EXPECT_NE(error.find(c.inError), std::string::npos) << c.args[0] << ": " << error;
        EXPECT_EQ(options.server, "kept") << "a refused command line changes nothing";
    }
}

class PasswordFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/zukagui-start-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        // The overload with an error code does not throw, so a failed removal cannot end the test
        // run from TearDown.
        fs::remove_all(dir, ec);
    }
    std::string Write(const std::string& text, mode_t mode, const std::string& name = "pw")
    {
        const std::string path = dir + "/" + name;
        // The stream is a temporary and closes at the end of this statement, so the text is in the
        // file before its mode is changed. A file of the same name is overwritten.
        std::ofstream(path, std::ios::binary) << text;
        // chmod sets exactly the mode asked for, whatever the umask made of the new file.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    // The password read, or "error: " and the message.
    static std::string Read(const std::string& path)
    {
        // The starting value reveals a failed read that still wrote to the password.
        std::string password = "untouched", error;
        if (!ReadPasswordFile(path, &password, &error)) {
            EXPECT_EQ(password, "untouched");
            return "error: " + error;
        }
        return password;
    }
    std::string dir;
};

TEST_F(PasswordFile, ThePasswordIsTheFirstLineAsTyped)
{
    struct Case {
        std::string text;
        std::string password;
    };
    // The line ending goes, with or without a carriage return, but blanks stay: \" blanks kept \"
    // keeps both of its own. Twenty characters are still accepted.
    const Case cases[] = {
        {"Secret-1\n", "Secret-1"},
        {"Secret-1", "Secret-1"},
        {"Secret-1\r\n", "Secret-1"},
        {"first\nsecond\n", "first"},
        {" blanks kept \n", " blanks kept "},
        {std::string(20, 'p') + "\n", std::string(20, 'p')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Read(Write(c.text, 0600)), c.password) << c.text;
    // Read permission for the owner is enough. This comes last because an ordinary user could not
    // open the 0400 file for writing again.
    EXPECT_EQ(Read(Write("Secret-1\n", 0400)), "Secret-1");
}

TEST_F(PasswordFile, RefusesAFileOthersMayReadOrWrite)
{
    // Each mode adds to 0600 at least one bit for the group or for others. Even 0610, which gives
    // the group nothing but execute, is refused.
    for (const mode_t mode : {0644, 0640, 0604, 0620, 0602, 0610}) {
        const std::string result = Read(Write("Secret-1\n", mode));
        EXPECT_NE(result.find("error: "), std::string::npos) << std::oct << mode;
        EXPECT_NE(result.find("owner-only"), std::string::npos) << result;
        char shown[8];
        // The message has to name the mode as four octal digits, for example 0640, so that the
        // user sees what to change.
        std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
        EXPECT_NE(result.find(shown), std::string::npos) << result;
        EXPECT_EQ(result.find("Secret-1"), std::string::npos) << "the message never shows the password";
    }
}

TEST_F(PasswordFile, RefusesAFileWithoutAPassword)
{
    // Only the first line counts: \"\\nSecret-1\\n\" is refused as empty although a password
    // follows. Twenty-one characters are one too many.
    const struct {
        std::string text;
        const char* inError;
    } cases[] = {
        {"", "holds no password"},
        {"\n", "holds no password"},
        {"\r\n", "holds no password"},
        {"\nSecret-1\n", "holds no password"},
        {std::string(21, 'p') + "\n", "longer than 20"},
    };
    for (const auto& c : cases) {
        const std::string result = Read(Write(c.text, 0600));
        EXPECT_NE(result.find(c.inError), std::string::npos) << result;
        // Looks for a run of five, so that even a shortened copy of the long password would be
        // noticed.
        EXPECT_EQ(result.find("ppppp"), std::string::npos) << "the message never shows the password";
    }
}

TEST_F(PasswordFile, RefusesWhatIsNotAPlainFileOfItsOwn)
{
    EXPECT_NE(Read(dir + "/missing").find("No such file"), std::string::npos);

    // The target would be accepted if it were named directly, so the link itself is the only
    // reason for the refusal.
    const std::string target = Write("Secret-1\n", 0600, "target");
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_NE(Read(link).find("symbolic link"), std::string::npos);

    EXPECT_NE(Read(dir).find("not a plain file"), std::string::npos);

    // A FIFO must be refused, not waited on for a writer.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_NE(Read(fifo).find("not a plain file"), std::string::npos);

    // Another user's file, where this test may give one away.
    if (geteuid() == 0) {
        // The mode is 0600 and only the owner differs, so the refusal can come from nothing but
        // the ownership. Giving a file away needs root, hence the condition.
        const std::string foreign = Write("Secret-1\n", 0600, "foreign");
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_NE(Read(foreign).find("not a plain file of this user"), std::string::npos);
    }
}

} // namespace
} // namespace zukagui
