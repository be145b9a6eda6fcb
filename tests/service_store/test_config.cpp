// nel.config: defaults written when the file is missing, the line syntax
// (comments, blanks anywhere, booleans, numbers), repeated keys and the
// owner-only rewrite.
#include "NelConfig.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

using store_test::FileMode;
using store_test::ReadText;
using store_test::ScratchDir;
using store_test::WriteText;

namespace {

// The file a service writes when it finds none, line by line.
const char kDefaultFile[] =
    "NEL_CFG_BEEP_ENABLE = TRUE\n"
    "NEL_CFG_HOTPLUG_INTERVAL = 100\n"
    "NEL_CFG_CHECKDISK_INTERVAL = 3600000\n"
    "NEL_CFG_EVENTLOG_FILE = event.log\n"
    "NEL_CFG_ACCOUNT_FILE = nel_account\n"
    "NEL_CFG_CLIENT_LISTEN_PORT = 8018\n"
    "NEL_CFG_ACK_LISTEN_PORT = 8001\n"
    "NEL_CFG_BROADCAST_LISTEN_PORT = 7001\n"
    "NEL_CFG_MAX_CLIENT_COUNT = 10\n"
    "NEL_CFG_MAX_CLIENT_SOCKETS = 30\n"
    "NEL_CFG_EVENTLOG_MAXSIZE = 10485760\n"
    "NEL_CFG_EVENTLOG_BYTES_PER_ITEM = 200\n"
    "NEL_CFG_INIT_LOG_FILE = nel_init.log\n"
    "NEL_CFG_AUTO_SMR = TRUE\n";

// The NEL_CFG_ settings are globals outside the NelConfig object, so a value set by one test is
// still there for the next one in the same process. Tests that expect a default rely on the
// constructor to put it back before it reads the file.
class ConfigTest : public ::testing::Test {
protected:
    std::string path() const { return dir.file("nel.config"); }
    ScratchDir dir;
};

TEST_F(ConfigTest, MissingFileIsWrittenWithTheDefaultsOwnerOnly)
{
    // Constructing the object does all the work: it looks for the file, writes it when it is
    // missing and fills the global settings.
    NelConfig config(path().c_str());
    EXPECT_EQ(ReadText(path()), kDefaultFile);
    EXPECT_EQ(FileMode(path()), 0600);
    EXPECT_EQ(NelConfig::ClientListenPort(), 8018);
    EXPECT_STREQ(NEL_CFG_EVENTLOG_FILE, "event.log");
    // Only the file itself: the temporary file was renamed into place.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"nel.config"});
}

TEST_F(ConfigTest, BlanksInsideAValueAndACommentBehindIt)
{
    // The comment is cut off and every blank in the value dropped, so "80 18" becomes 8018 and "my
    // log.txt" becomes "mylog.txt". The second line also shows that blanks before the key and
    // missing ones around "=" make no difference.
    WriteText(path(), "NEL_CFG_CLIENT_LISTEN_PORT = 80 18 # the command port\n"
                      "  NEL_CFG_EVENTLOG_FILE=my log.txt\n");
    NelConfig config(path().c_str());
    EXPECT_EQ(NEL_CFG_CLIENT_LISTEN_PORT.load(), 8018u);
    EXPECT_STREQ(NEL_CFG_EVENTLOG_FILE, "mylog.txt");
}

// One setting read from a one-line file.
struct ValueCase {
    const char* key;
    const char* value;
    uint32_t expected;
    // A pointer to the global setting rather than its value, because the value is known only after
    // the test has constructed its NelConfig.
    std::atomic<uint32_t>* setting;
};

std::ostream& operator<<(std::ostream& out, const ValueCase& c)
{
    // Shows a failing case in the form of the line that was written to the file.
    return out << c.key << " = " << c.value;
}

class ConfigValueTest : public ConfigTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ConfigValueTest, Conversion)
{
    // The file holds this single line and nothing else, so the setting under test can only come
    // from it or from its default.
    WriteText(path(), std::string(GetParam().key) + " = " + GetParam().value + "\n");
    NelConfig config(path().c_str());
    EXPECT_EQ(GetParam().setting->load(), GetParam().expected);
}

// Booleans: only four spellings are true (the default is TRUE, so every
// false was read from the file). Numbers: the leading digits, no range check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigValueTest,
    ::testing::Values(ValueCase{"NEL_CFG_BEEP_ENABLE", "true", 1, &NEL_CFG_BEEP_ENABLE},
                      ValueCase{"NEL_CFG_BEEP_ENABLE", "t", 1, &NEL_CFG_BEEP_ENABLE},
                      ValueCase{"NEL_CFG_BEEP_ENABLE", "TRUE", 1, &NEL_CFG_BEEP_ENABLE},
                      ValueCase{"NEL_CFG_BEEP_ENABLE", "T", 1, &NEL_CFG_BEEP_ENABLE},
                      ValueCase{"NEL_CFG_BEEP_ENABLE", "True", 0, &NEL_CFG_BEEP_ENABLE},
                      ValueCase{"NEL_CFG_BEEP_ENABLE", "1", 0, &NEL_CFG_BEEP_ENABLE},
                      ValueCase{"NEL_CFG_AUTO_SMR", "yes", 0, &NEL_CFG_AUTO_SMR},
                      ValueCase{"NEL_CFG_AUTO_SMR", "FALSE", 0, &NEL_CFG_AUTO_SMR},
                      ValueCase{"NEL_CFG_HOTPLUG_INTERVAL", "250", 250, &NEL_CFG_HOTPLUG_INTERVAL},
                      ValueCase{"NEL_CFG_HOTPLUG_INTERVAL", "12ms", 12, &NEL_CFG_HOTPLUG_INTERVAL},
                      ValueCase{"NEL_CFG_HOTPLUG_INTERVAL", "abc", 0, &NEL_CFG_HOTPLUG_INTERVAL},
                      ValueCase{"NEL_CFG_HOTPLUG_INTERVAL", "-5", 0, &NEL_CFG_HOTPLUG_INTERVAL},
                      ValueCase{"NEL_CFG_EVENTLOG_MAXSIZE", "4294967295", 4294967295u,
                                &NEL_CFG_EVENTLOG_MAXSIZE},
                      ValueCase{"NEL_CFG_MAX_CLIENT_SOCKETS", "0", 0, &NEL_CFG_MAX_CLIENT_SOCKETS}));

TEST_F(ConfigTest, SkipsMalformedAndUnknownLines)
{
    // The one valid line comes last, so its value of 5 proves that the reading goes on past all
    // the lines before it.
    WriteText(path(), "# a comment line\n"
                      "\n"
                      "NEL_CFG_HOTPLUG_INTERVAL 500\n"      // no "="
                      "= 7\n"                               // no key
                      "NEL_CFG_ACK_LISTEN_PORT =\n"         // no value
                      "nel_cfg_beep_enable = FALSE\n"       // keys are case-sensitive
                      "NEL_CFG_UNKNOWN = 1\n"
                      "NEL_CFG_MAX_CLIENT_SOCKETS = 5\n");
    NelConfig config(path().c_str());
    // 100 and 8001 are the defaults: a line without "=" or without a value leaves its setting
    // alone instead of making it 0.
    EXPECT_EQ(NEL_CFG_HOTPLUG_INTERVAL.load(), 100u);
    EXPECT_EQ(NEL_CFG_ACK_LISTEN_PORT.load(), 8001u);
    EXPECT_EQ(NEL_CFG_BEEP_ENABLE.load(), 1u);
    EXPECT_EQ(NEL_CFG_MAX_CLIENT_SOCKETS.load(), 5u);
}

TEST_F(ConfigTest, AFileWithoutOneKeyKeepsItsDefaultAndIsNotRewritten)
{
    std::string text = kDefaultFile;
    // Erases to the end of the text, which removes just this setting because it is the last line
    // of the defaults. A line added behind it in kDefaultFile would be lost here as well.
    text.erase(text.find("NEL_CFG_AUTO_SMR"));
    text.replace(text.find("= 100\n"), 6, "= 250\n");
    text += "# written by hand\n";
    WriteText(path(), text);
    NelConfig config(path().c_str());
    EXPECT_EQ(NEL_CFG_AUTO_SMR.load(), 1u);
    EXPECT_EQ(NEL_CFG_HOTPLUG_INTERVAL.load(), 250u);
    // The handwritten comment and the missing key make a rewrite visible: it would write the full
    // set of settings and drop the comment.
    EXPECT_EQ(ReadText(path()), text);
}

TEST_F(ConfigTest, ARepeatedKeyStopsTheReadingAndTheFileIsRewritten)
{
    // The second HOTPLUG line ends the reading: 9001 and the first value 300 are already taken,
    // while 400 and the port 9018 are not.
    WriteText(path(), "NEL_CFG_ACK_LISTEN_PORT = 9001\n"
                      "NEL_CFG_HOTPLUG_INTERVAL = 300\n"
                      "NEL_CFG_HOTPLUG_INTERVAL = 400\n"
                      "NEL_CFG_CLIENT_LISTEN_PORT = 9018\n");
    NelConfig config(path().c_str());
    EXPECT_EQ(NEL_CFG_ACK_LISTEN_PORT.load(), 9001u);
    EXPECT_EQ(NEL_CFG_HOTPLUG_INTERVAL.load(), 300u);
    EXPECT_EQ(NEL_CFG_CLIENT_LISTEN_PORT.load(), 8018u);  // after the repeat: default
    // The rewrite stores the settings as they are in memory, so the expected file is the default
    // one with the two values read before the repeat. The line with 9018 is gone from the file and
    // 8018 stands in its place.
    std::string expected = kDefaultFile;
    expected.replace(expected.find("= 8001\n"), 7, "= 9001\n");
    expected.replace(expected.find("= 100\n"), 6, "= 300\n");
    EXPECT_EQ(ReadText(path()), expected);
}

TEST_F(ConfigTest, AnOverlongLineEndsTheReading)
{
    // The 1024 characters are one more than the longest line that is read. The setting before that
    // line counts, and the one after it keeps its default.
    WriteText(path(), "NEL_CFG_HOTPLUG_INTERVAL = 300\n" + std::string(1024, 'x') +
                          "\nNEL_CFG_ACK_LISTEN_PORT = 9001\n");
    NelConfig config(path().c_str());
    EXPECT_EQ(NEL_CFG_HOTPLUG_INTERVAL.load(), 300u);
    EXPECT_EQ(NEL_CFG_ACK_LISTEN_PORT.load(), 8001u);
}

TEST_F(ConfigTest, ALineOfExactly1023CharactersIsRead)
{
    std::string line = "NEL_CFG_EVENTLOG_FILE=";
    // The key and "=" take 22 characters, so 1001 are added to reach 1023. There are no blanks
    // around "=", since they would count towards the line but not the value.
    line += std::string(1023 - line.size(), 'e');
    WriteText(path(), line + "\nNEL_CFG_ACK_LISTEN_PORT = 9001\n");
    NelConfig config(path().c_str());
    // All 1001 characters must arrive uncut, and the port below shows that the next line is still
    // read as a line of its own.
    EXPECT_EQ(std::strlen(NEL_CFG_EVENTLOG_FILE), 1023 - std::strlen("NEL_CFG_EVENTLOG_FILE="));
    EXPECT_EQ(NEL_CFG_ACK_LISTEN_PORT.load(), 9001u);
}

TEST_F(ConfigTest, SaveWritesAChangedSettingAndKeepsNoTemporaryFile)
{
    NelConfig config(path().c_str());
    // Assigning changes only the setting in memory; the file written by the constructor keeps TRUE
    // and 3600000 until Save.
    NEL_CFG_BEEP_ENABLE = 0;
    NEL_CFG_CHECKDISK_INTERVAL = 60000;
    ASSERT_TRUE(config.Save());
    std::string expected = kDefaultFile;
    // The search text includes "ENABLE" so that the replacement names the beep setting and not the
    // other TRUE, that of NEL_CFG_AUTO_SMR. A boolean 0 is written as FALSE, not as a number.
    expected.replace(expected.find("ENABLE = TRUE"), 13, "ENABLE = FALSE");
    expected.replace(expected.find("= 3600000"), 9, "= 60000");
    EXPECT_EQ(ReadText(path()), expected);
    EXPECT_EQ(dir.entries().size(), 1u);
}

TEST_F(ConfigTest, AFileThatCannotBeWrittenKeepsTheValuesInMemory)
{
    // The folder does not exist: neither the file nor its temporary can be made.
    std::string missing = dir.file("no-such-folder/nel.config");
    // The constructor does not report the failed write; the settings simply hold their defaults.
    // Only the result of Save tells the caller, and a failed Save leaves the changed 55 in place.
    NelConfig config(missing.c_str());
    EXPECT_EQ(NelConfig::ClientListenPort(), 8018);
    NEL_CFG_HOTPLUG_INTERVAL = 55;
    EXPECT_FALSE(config.Save());
    EXPECT_EQ(NEL_CFG_HOTPLUG_INTERVAL.load(), 55u);
}

}  // namespace
