// The setup helpers and the two libraries' own rules, called in-process.
#include "MirelSrv.h"
#include "SetupLib.h"
#include "SetupTestSupport.h"
#include "Tollin.h"

#include "zem/platform/Folders.h"
#include "zem/platform/Registry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

namespace {

namespace fs = std::filesystem;
using namespace zem::setup;
using zem::setuptest::readFile;
using zem::setuptest::writeFile;

// Points the platform layer at a scratch folder through two environment variables, so folder and
// registry lookups stay off the real system. The variables belong to the whole process, so two
// tests of this fixture must not run at once in one process.
class SetupLibTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_scratch = zem::setuptest::makeScratch("zem-setuplib");
        // An empty path would turn every join below into a path relative to the current directory.
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_FALSE(m_scratch.empty());
        m_root = m_scratch / "root";
        m_programFiles = m_root / "Program Files";
        // Only the root is made, not "Program Files". Several tests depend on the library creating
        // that folder itself or on its log folder being absent.
        fs::create_directories(m_root);
        ::setenv(zem::plat::kRootEnv, m_root.c_str(), 1);
        ::setenv(zem::plat::kRegistryDirEnv, (m_scratch / "registry").c_str(), 1);
        m_source = m_scratch / "media";
        fs::create_directories(m_source);
    }
    void TearDown() override
    {
        ::unsetenv(zem::plat::kRootEnv);
        ::unsetenv(zem::plat::kRegistryDirEnv);
        // remove_all deletes symbolic links without following them, so the links that tests plant
        // need no special care.
        fs::remove_all(m_scratch);
    }
    // The library does not make its log folder, so a test that reads log() has to call this first.
    void enableLog() { fs::create_directories(m_programFiles / "Zem" / "Setup"); }
    std::string log() const { return readFile(m_programFiles / "Zem" / "Setup" / "zemsetup.log"); }

    // m_root plays the drive that the special folders hang from, and m_source plays the
    // installation media that files are copied from.
    fs::path m_scratch, m_root, m_programFiles, m_source;
};

// The function cuts the path in place and uses its length argument both ways: buffer size going
// in, folder length coming out.
TEST(SplitModulePath, CutsAtTheLastSlash)
{
    // size is passed in; folder, length and code are what must come back.
    struct Case {
        const char* path;
        uint32_t size;
        const char* folder;
        uint32_t length;
        uint32_t code;
    };
    // "/media/setup" has 12 bytes, so a size of 12 is enough and the terminator is not counted.
    // With 11 the text stays uncut, yet length still reports the 12 that are needed. A file
    // directly under the root keeps "/" as its folder, while a bare name gives an empty folder and
    // still counts as success. Lengths are bytes: the accented letter takes two, which makes 7 for
    // the last case.
    const Case cases[] = {
        {"/media/setup/libtollin.so", 64, "/media/setup", 12, 0},
        {"/media/setup/libtollin.so", 12, "/media/setup", 12, 0},
        {"/media/setup/libtollin.so", 11, "/media/setup/libtollin.so", 12, kSplitBufferTooSmall},
        {"/libtollin.so", 64, "/", 1, 0},
        {"libtollin.so", 64, "", 0, 0},
        // UTF-8 folder names hold no '/' byte inside a character.
        {"/m\xc3\xa9" "dia/lib.so", 64, "/m\xc3\xa9" "dia", 7, 0},
    };
    for (const Case& c : cases) {
        char buffer[128];
        // The call changes its buffer, so each case starts from a fresh copy. The array is larger
        // than any size passed in, which lets the too-small case run without a real overflow.
        std::strcpy(buffer, c.path);
        uint32_t length = c.size;
        EXPECT_EQ(SetupLib_SplitModulePath(buffer, &length), c.code) << c.path << " / " << c.size;
        EXPECT_STREQ(buffer, c.folder) << c.path << " / " << c.size;
        EXPECT_EQ(length, c.length) << c.path << " / " << c.size;
    }
}

TEST_F(SetupLibTest, FallbackFoldersComeFromTheWindowsDrive)
{
    // The string is input as well as output. For the System folder its old text is appended as a
    // subfolder, giving Windows/System/drivers below the root.
    std::string buffer = "drivers";
    ASSERT_TRUE(SetupLib_GetFolderFallback(zem::plat::kCsidlSystem, buffer));
    EXPECT_EQ(buffer, (m_root / "Windows" / "System" / "drivers").string());
    // Here the path left by the previous call is replaced, not extended, so the same string can be
    // reused.
    ASSERT_TRUE(SetupLib_GetFolderFallback(zem::plat::kCsidlWindows, buffer));
    EXPECT_EQ(buffer, (m_root / "Windows").string());
    ASSERT_TRUE(SetupLib_GetFolderFallback(zem::plat::kCsidlProgramFiles, buffer));
    EXPECT_EQ(buffer, m_programFiles.string());
    // This folder has no fallback, and the caller learns it from the false return.
    EXPECT_FALSE(SetupLib_GetFolderFallback(zem::plat::kCsidlCommonPrograms, buffer));
}

TEST_F(SetupLibTest, MakePathCreatesEveryFolderBelowProgramFiles)
{
    // The leading slash must not make the path absolute: joining "/x" to an fs::path would discard
    // the Program Files part. Both spellings lead to the same folder, and finding it already there
    // counts as success.
    EXPECT_EQ(SetupLib_MakePath(zem::plat::kCsidlProgramFiles, "/ZEM MIREL/Server"), 0u);
    EXPECT_TRUE(fs::is_directory(m_programFiles / "ZEM MIREL" / "Server"));
    EXPECT_EQ(SetupLib_MakePath(zem::plat::kCsidlProgramFiles, "ZEM MIREL/Server"), 0u) << "existing folders";

    // Folder id 0 means that no special folder is put in front and the path is used as given. The
    // missing parent "a" is created on the way.
    EXPECT_EQ(SetupLib_MakePath(0, (m_scratch / "a" / "b").string()), 0u);
    EXPECT_TRUE(fs::is_directory(m_scratch / "a" / "b"));

    // A regular file cannot hold a subfolder, so creation fails partway down the path.
    writeFile(m_scratch / "file", "x");
    EXPECT_EQ(SetupLib_MakePath(0, (m_scratch / "file" / "sub").string()), kMakeFolderFailed);

    ::setenv(zem::plat::kRootEnv, "not/absolute", 1);
    // A root that is not an absolute path gives no special folder at all. This has its own code,
    // distinct from a folder that could not be created.
    EXPECT_EQ(SetupLib_MakePath(zem::plat::kCsidlProgramFiles, "ZEM MIREL"), kSpecialFolderMissing);
}

TEST_F(SetupLibTest, CopyListCopiesThePresentFileWhicheverComesFirst)
{
    writeFile(m_source / "present.ini", "present");
    const char* missingFirst[] = {"missing.ini", "present.ini", nullptr};
    const char* missingLast[] = {"present.ini", "missing.ini", nullptr};
    // Both orders are tried because a missing entry must neither stop the files after it nor undo
    // those before it.
    for (const char* const* list : {missingFirst, missingLast}) {
        // Clears the result of the previous round, which would otherwise satisfy the content check
        // even if nothing were copied.
        fs::remove_all(m_programFiles);
        // The result is an error although one file was copied, so a caller cannot read this code
        // as "nothing was done".
        EXPECT_EQ(SetupLib_CopyFiles(zem::plat::kCsidlProgramFiles, "ZEM MIREL/GUI", m_source, list, kCopyList),
                  kCopySourceMissing)
            << list[0];
        EXPECT_EQ(readFile(m_programFiles / "ZEM MIREL" / "GUI" / "present.ini"), "present") << list[0];
    }
}

TEST_F(SetupLibTest, CopyRefusesWhatItCannotDo)
{
    // Lists end at a null pointer, so this one is valid but has no entries.
    const char* empty[] = {nullptr};
    const char* list[] = {"x", nullptr};
    const fs::path target = m_scratch / "target";
    EXPECT_EQ(SetupLib_CopyFiles(0, target, m_source, nullptr, kCopyList), kCopyNothingToCopy);
    EXPECT_EQ(SetupLib_CopyFiles(0, target, m_source, empty, kCopyList), kCopyNothingToCopy);
    // The same empty list has a code of its own when it is read as patterns.
    EXPECT_EQ(SetupLib_CopyFiles(0, target, m_source, empty, kCopyPatterns), kCopyNoPatterns);
    // The list is not empty but names a file that does not exist yet, so the bad mode has to be
    // reported ahead of the missing source.
    EXPECT_EQ(SetupLib_CopyFiles(0, target, m_source, list, 3), kCopyBadMode);
    // Has to run before "x" is written to m_source below, as it needs the source folder to be
    // empty.
    EXPECT_EQ(SetupLib_CopyFiles(0, target, m_source, nullptr, kCopyAllFiles), kCopyNothingToCopy)
        << "an empty folder";
    // A source folder that does not exist gives the same code as an empty one.
    EXPECT_EQ(SetupLib_CopyFiles(0, target, m_scratch / "none", nullptr, kCopyTree), kCopyNothingToCopy);
    // The target would lie below a regular file. The source file exists this time, so the target
    // folder is the only thing that can fail.
    writeFile(m_scratch / "blocker", "x");
    writeFile(m_source / "x", "x");
    EXPECT_EQ(SetupLib_CopyFiles(0, m_scratch / "blocker" / "t", m_source, list, kCopyList),
              kCopyTargetFolderFailed);
}

TEST_F(SetupLibTest, CopyPatternsCopiesEveryMatch)
{
    writeFile(m_source / "LAN_EN.ini", "en");
    writeFile(m_source / "LAN_DE.ini", "de");
    writeFile(m_source / "readme.txt", "r");
    const char* patterns[] = {"LAN_*.ini", nullptr};
    EXPECT_EQ(SetupLib_CopyFiles(0, m_scratch / "t", m_source, patterns, kCopyPatterns), 0u);
    EXPECT_TRUE(fs::exists(m_scratch / "t" / "LAN_EN.ini"));
    EXPECT_TRUE(fs::exists(m_scratch / "t" / "LAN_DE.ini"));
    EXPECT_FALSE(fs::exists(m_scratch / "t" / "readme.txt"));
    // One pattern without a match is enough for the error, even though the entry after it does
    // match a file.
    const char* noMatch[] = {"*.bmp", "LAN_EN.ini", nullptr};
    EXPECT_EQ(SetupLib_CopyFiles(0, m_scratch / "t", m_source, noMatch, kCopyPatterns), kCopySourceMissing);
}

TEST_F(SetupLibTest, FolderCopiesSkipLinks)
{
    // Lies beside the source folder, so its files can reach a target only through the two links
    // made below.
    const fs::path outside = m_scratch / "outside";
    fs::create_directories(outside / "deep");
    writeFile(outside / "secret", "secret");
    writeFile(outside / "deep" / "more", "more");
    writeFile(m_source / "a.bmp", "a");
    // A folder without files shows that the tree copy makes folders for their own sake and not
    // just as parents of copied files.
    fs::create_directories(m_source / "sub" / "empty");
    writeFile(m_source / "sub" / "b.html", "b");
    fs::create_symlink(outside / "secret", m_source / "linked-file");
    fs::create_symlink(outside, m_source / "linked-folder");

    // Leaving out links and subfolders is no error: the call still returns 0.
    EXPECT_EQ(SetupLib_CopyFiles(0, m_scratch / "flat", m_source, nullptr, kCopyAllFiles), 0u);
    EXPECT_TRUE(fs::exists(m_scratch / "flat" / "a.bmp"));
    EXPECT_FALSE(fs::exists(m_scratch / "flat" / "sub")) << "no subfolders in this mode";
    EXPECT_FALSE(fs::exists(m_scratch / "flat" / "linked-file"));

    EXPECT_EQ(SetupLib_CopyFiles(0, m_scratch / "tree", m_source, nullptr, kCopyTree), 0u);
    EXPECT_EQ(readFile(m_scratch / "tree" / "sub" / "b.html"), "b");
    EXPECT_TRUE(fs::is_directory(m_scratch / "tree" / "sub" / "empty"));
    // symlink_status looks at the entry itself. Plain exists() follows links and would overlook
    // one that was copied but points nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_scratch / "tree" / "linked-file")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_scratch / "tree" / "linked-folder")));
    EXPECT_FALSE(fs::exists(m_scratch / "tree" / "secret"));
}

TEST_F(SetupLibTest, TreeCopyDoesNotWriteThroughALinkedTargetFolder)
{
    const fs::path outside = m_scratch / "outside";
    fs::create_directories(outside);
    fs::create_directories(m_source / "help");
    writeFile(m_source / "help" / "welcome.html", "new");
    fs::create_directories(m_scratch / "tree");
    // The target already holds a link where the copy needs the folder "help". Accepting it as an
    // existing folder would send the files to wherever the link points.
    fs::create_symlink(outside, m_scratch / "tree" / "help");

    // The copy reports failure instead of replacing the link or skipping the folder quietly.
    EXPECT_EQ(SetupLib_CopyFiles(0, m_scratch / "tree", m_source, nullptr, kCopyTree), kCopyTargetFolderFailed);
    EXPECT_FALSE(fs::exists(outside / "welcome.html"));
}

TEST_F(SetupLibTest, CopyReplacesALinkAtTheTargetAndKeepsOnlyTheOwnersWrite)
{
    const fs::path victim = m_scratch / "victim";
    writeFile(victim, "keep");
    fs::create_directories(m_scratch / "t");
    // Opening this name for writing would follow the link and overwrite the victim, so the copy
    // has to replace the entry itself.
    fs::create_symlink(victim, m_scratch / "t" / "zukaserv");
    writeFile(m_source / "zukaserv", "program");
    // Starts from 0777, which makes the two write bits that must disappear visible.
    fs::permissions(m_source / "zukaserv", fs::perms::all);
    const char* list[] = {"zukaserv", nullptr};

    EXPECT_EQ(SetupLib_CopyFiles(0, m_scratch / "t", m_source, list, kCopyList), 0u);
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(m_scratch / "t" / "zukaserv"));
    EXPECT_EQ(readFile(m_scratch / "t" / "zukaserv"), "program");
    // 0777 becomes 0755: group and others lose write but keep read and execute, so an installed
    // program can still be started by everyone.
    EXPECT_EQ(fs::status(m_scratch / "t" / "zukaserv").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    // The new content arrives under another name and is then renamed, so the folder must end up
    // with the final name alone.
    for (const auto& e : fs::directory_iterator(m_scratch / "t"))
        EXPECT_EQ(e.path().filename(), "zukaserv") << "no temporary file is left";
}

TEST_F(SetupLibTest, CopyOverARunningProgramLeavesItRunning)
{
    // A running program cannot be opened for writing (ETXTBSY); the copy
    // renames a new file over it, and the process keeps the old one.
    fs::create_directories(m_scratch / "bin");
    const fs::path program = m_scratch / "bin" / "zukagui";
    fs::copy_file(FAKE_ZUKAGUI, program);
    const fs::path report = m_scratch / "report";
    pid_t pid = zem::setuptest::startProgram({program.string(), "never asked", report.string()});
    ASSERT_GT(pid, 0);
    // Once "ready" is in the report the program is certainly executing. Copying earlier could
    // happen before the file is in use, and the test would then prove nothing.
    ASSERT_TRUE(zem::setuptest::waitForText(report, "ready", 10000));

    writeFile(m_source / "zukagui", "new version");
    const char* list[] = {"zukagui", nullptr};
    EXPECT_EQ(SetupLib_CopyFiles(0, m_scratch / "bin", m_source, list, kCopyList), 0u);
    EXPECT_EQ(readFile(program), "new version");
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the old program runs on";
    ::kill(pid, SIGTERM);
    // Waits for the program to end before TearDown removes the folder it was started from.
    zem::setuptest::waitProgram(pid, 5000);
}

TEST_F(SetupLibTest, CopyOverALoadedLibraryLeavesItsMappingWhole)
{
    fs::create_directories(m_scratch / "lib");
    const fs::path library = m_scratch / "lib" / "libtollin.so";
    fs::copy_file(TOLLIN_LIB, library);
    // RTLD_NOW resolves the symbols while the file is still intact, and RTLD_LOCAL keeps them out
    // of the lookups of other modules.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();

    writeFile(m_source / "libtollin.so", "not a library");
    const char* list[] = {"libtollin.so", nullptr};
    EXPECT_EQ(SetupLib_CopyFiles(0, m_scratch / "lib", m_source, list, kCopyList), 0u);
    EXPECT_EQ(readFile(library), "not a library");
    // Written in place, the mapped pages would now hold the new text.
    EXPECT_NE(::dlsym(handle, "InstallMirel_Utility"), nullptr);
    // Linux marks a mapping this way once the file behind it has lost its name. It shows that the
    // rename put a new file in place and left the mapped one alone.
    EXPECT_NE(readFile("/proc/self/maps").find(library.string() + " (deleted)"), std::string::npos);
    ::dlclose(handle);
}

TEST_F(SetupLibTest, DeleteTreeRemovesReadOnlyEntriesButNeverFollowsLinks)
{
    const fs::path outside = m_scratch / "outside";
    fs::create_directories(outside);
    writeFile(outside / "keep", "keep");
    const fs::path tree = m_scratch / "tree";
    fs::create_directories(tree / "sub" / "locked");
    writeFile(tree / "read-only", "r");
    // On POSIX systems removing a file needs write permission on its folder, not on the file, so
    // this entry is the easy case.
    fs::permissions(tree / "read-only", fs::perms::owner_read);
    writeFile(tree / "sub" / "locked" / "file", "f");
    // Without write permission on the folder an ordinary user cannot remove the file inside, so
    // the deletion has to restore that permission first.
    fs::permissions(tree / "sub" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // Descending through this link would delete "keep", so the link itself must be removed as a
    // plain entry.
    fs::create_symlink(outside, tree / "sub" / "link-to-outside");
    fs::create_symlink(outside / "keep", tree / "link-to-file");

    EXPECT_EQ(SetupLib_DeleteTree(tree), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(readFile(outside / "keep"), "keep");

    // Deleting a tree that is already gone has its own code, so a caller can tell it from a
    // successful removal.
    EXPECT_EQ(SetupLib_DeleteTree(tree), kDeleteTreeMissing);
    fs::create_symlink(outside, m_scratch / "linked-tree");
    EXPECT_EQ(SetupLib_DeleteTree(m_scratch / "linked-tree"), kDeleteTreeMissing) << "a link is no folder";
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(SetupLibTest, RemoveEmptyFolderRemovesOnlyEmptyFolders)
{
    const fs::path folder = m_scratch / "folder";
    // Missing and not empty are separate codes, since a caller may well accept the first after an
    // earlier removal.
    EXPECT_EQ(SetupLib_RemoveEmptyFolder(folder), kRemoveFolderMissing);
    fs::create_directories(folder / "empty-sub");
    EXPECT_EQ(SetupLib_RemoveEmptyFolder(folder), kRemoveFolderNotEmpty);
    fs::remove(folder / "empty-sub");
    // Names with a leading dot count as content too, although a plain listing would hide them.
    writeFile(folder / ".hidden", "x");
    EXPECT_EQ(SetupLib_RemoveEmptyFolder(folder), kRemoveFolderNotEmpty);
    fs::remove(folder / ".hidden");
    EXPECT_EQ(SetupLib_RemoveEmptyFolder(folder), 0u);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SetupLibTest, ShortcutsAreDesktopEntriesTheValidatorAccepts)
{
    const std::string gui = (m_programFiles / "ZEM MIREL" / "GUI").string();
    // The leading slash of the group name is ignored: this entry and those made without it land in
    // the same group folder.
    EXPECT_EQ(SetupLib_CreateShortcut(zem::plat::kCsidlCommonPrograms, "/Zem Mirel Utility", gui, "zukagui",
                                      "Zem ZUKAGUI Utility", ShortcutKind::Program),
              0u);
    // Characters that Exec quoting and file URLs must escape.
    const std::string odd = (m_scratch / "odd \"$`\\ 100%").string();
    EXPECT_EQ(SetupLib_CreateShortcut(zem::plat::kCsidlCommonPrograms, "Zem Mirel Utility", odd, "prog",
                                      "Odd program", ShortcutKind::Program),
              0u);
    EXPECT_EQ(SetupLib_CreateShortcut(zem::plat::kCsidlCommonPrograms, "Zem Mirel Utility", odd, "page.html",
                                      "Odd page", ShortcutKind::Document),
              0u);
    const fs::path group = m_root / "share" / "applications" / "Zem Mirel Utility";
    const std::string text = readFile(group / "Zem ZUKAGUI Utility.desktop");
    // The command is quoted because the path contains spaces, which would otherwise split it into
    // several arguments. Path holds the same folder without quotes.
    EXPECT_NE(text.find("Exec=\"" + gui + "/zukagui\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Path=" + gui + "\n"), std::string::npos) << text;
    for (const char* name : {"Zem ZUKAGUI Utility.desktop", "Odd program.desktop", "Odd page.desktop"}) {
        bool checked = false;
        // The returned text is empty both when the file is accepted and when the validator is
        // absent. Only the flag tells these apart, so a skipped check is printed and does not fail
        // the test.
        EXPECT_EQ(zem::setuptest::validateDesktopFile(group / name, m_scratch, &checked), "") << name;
        if (!checked)
            std::printf("desktop-file-validate is not installed; %s not validated\n", name);
    }

    // The title becomes the file name, so a path inside it would place the entry outside its group
    // folder.
    EXPECT_EQ(SetupLib_CreateShortcut(zem::plat::kCsidlCommonPrograms, "Zem Mirel Utility", gui, "zukagui",
                                      "../escape", ShortcutKind::Program),
              kShortcutBadField);
    // Entries are line based: a line break in the folder would add a second Exec line to the file.
    EXPECT_EQ(SetupLib_CreateShortcut(zem::plat::kCsidlCommonPrograms, "Zem Mirel Utility", gui + "\nExec=x",
                                      "zukagui", "Broken", ShortcutKind::Program),
              kShortcutBadField);
    EXPECT_FALSE(fs::exists(group / "Broken.desktop"));
}

TEST_F(SetupLibTest, CreateProcessPassesArgumentsWithoutAShell)
{
    enableLog();
    // A shell would run the substitutions and split the name at the semicolon, the ampersand and
    // the spaces. Passed as one argument, it is simply an odd file name.
    const std::string name = "$(touch pwned); `touch pwned2` & a b";
    const fs::path file = m_scratch / name;
    // A value that no call below should produce, so a status left unwritten is noticed.
    int status = -5;
    EXPECT_EQ(SetupLib_CreateProcess({"/usr/bin/touch", file.string()}, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(file));
    // Relative on purpose: a shell started by the call would leave these files in the current
    // directory.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));

    // The return value says whether the program could be started and the status how it ended, so a
    // failing program gives 0 and 1.
    EXPECT_EQ(SetupLib_CreateProcess({"/usr/bin/false"}, &status), 0) << "it ran";
    EXPECT_EQ(status, 1);
    // When nothing can be started, both the return value and the status are -1.
    EXPECT_EQ(SetupLib_CreateProcess({(m_scratch / "no-such-program").string()}, &status), -1);
    EXPECT_EQ(status, -1);
    const std::string text = log();
    // The texts are matched exactly, including the leading and trailing spaces.
    EXPECT_NE(text.find(" SetupLib_CreateProcess ok and close handle\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Failed to create process! \n"), std::string::npos) << text;
}

TEST_F(SetupLibTest, LogIsWrittenOnlyWhenItsFolderExists)
{
    // Has to come before enableLog(), as it covers the missing folder.
    EXPECT_EQ(SetupLib_WriteLog("lost"), -1);
    EXPECT_FALSE(fs::exists(m_programFiles / "Zem")) << "the log folder is not made";
    enableLog();
    EXPECT_EQ(SetupLib_WriteLog("first"), 0);
    EXPECT_EQ(SetupLib_WriteLogF("Server Status = %x", 0xffffffffu), 0);
    // Each call appends its text and a line break. The lost message does not turn up later, so
    // nothing is held back for a folder that appears afterwards.
    EXPECT_EQ(log(), "first\nServer Status = ffffffff\n");
}

TEST(LanguageFile, ChosenByTheLocalesLanguageIdentifier)
{
    struct Case {
        const char* locale;
        uint16_t id;
        const char* file;
    };
    // The low ten bits of an identifier are the language: 0x0C07 and 0x0407 both give 7, so
    // Austria and Germany share a file. Chinese needs the whole value, as 0x0804 and 0x0404 have
    // files of their own while 0x1004 and 0x0C04 fall back to English. Spanish keeps its
    // identifier but gets the English file; an unknown locale becomes 0x0409. Encoding and
    // modifier suffixes play no part.
    const Case cases[] = {
        {"de_AT.UTF-8", 0x0C07, "LAN_DE.ini"}, {"de_DE.UTF-8", 0x0407, "LAN_DE.ini"},
        {"zh_SG.UTF-8", 0x1004, "LAN_EN.ini"}, {"zh_CN.GB18030", 0x0804, "LAN_CN.ini"},
        {"zh_TW.UTF-8", 0x0404, "LAN_TW.ini"}, {"zh_HK.UTF-8", 0x0C04, "LAN_EN.ini"},
        {"en_GB.UTF-8", 0x0809, "LAN_EN.ini"}, {"fr_CA.UTF-8", 0x0C0C, "LAN_FR.ini"},
        {"ja_JP.UTF-8", 0x0411, "LAN_JA.ini"}, {"ko_KR.EUC-KR", 0x0412, "LAN_KO.ini"},
        {"nl_BE.UTF-8@euro", 0x0813, "LAN_NL.ini"}, {"es_ES.UTF-8", 0x040A, "LAN_EN.ini"},
        {"C", 0x0409, "LAN_EN.ini"},           {"POSIX", 0x0409, "LAN_EN.ini"},
        {"xx_YY", 0x0409, "LAN_EN.ini"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tollin::languageIdFromLocale(c.locale), c.id) << c.locale;
        EXPECT_STREQ(tollin::languageFileFor(tollin::languageIdFromLocale(c.locale)), c.file) << c.locale;
    }
}

TEST(LanguageFile, LocaleVariablesInTheirOrder)
{
    ::setenv("LANG", "fr_FR.UTF-8", 1);
    ::setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
    ::setenv("LC_ALL", "de_AT.UTF-8", 1);
    // All three variables name different languages, so the result tells which one was used. They
    // are then removed from the strongest to the weakest, each time exposing the next.
    EXPECT_EQ(tollin::systemLanguageId(), 0x0C07);
    ::unsetenv("LC_ALL");
    EXPECT_EQ(tollin::systemLanguageId(), 0x0411);
    ::unsetenv("LC_MESSAGES");
    EXPECT_EQ(tollin::systemLanguageId(), 0x040C);
    ::unsetenv("LANG");
    // With none of them set, the result is the same US English identifier as for the "C" locale.
    EXPECT_EQ(tollin::systemLanguageId(), 0x0409);
}

TEST_F(SetupLibTest, ServiceFlagIsTheLowByteOfRemoveFlag)
{
    // Comes before the key is opened for writing, because that step creates it.
    EXPECT_EQ(mirelsrv::readServiceFlag(), -1) << "no key";
    auto key = zem::plat::RegistryKey::open(mirelsrv::kServiceKey, true);
    ASSERT_TRUE(key);
    EXPECT_EQ(mirelsrv::readServiceFlag(), -1) << "no value";
    struct Case {
        uint32_t stored;
        int flag;
    };
    // Only the low byte counts: 0x100 reads as 0 and 0x201 as 1. A byte cannot be negative, so -1
    // stays free to mean that the key or value is missing.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{0x100, 0}, Case{0x201, 1}, Case{7, 7}}) {
        ASSERT_TRUE(key->setDword(mirelsrv::kRemoveFlag, c.stored));
        EXPECT_EQ(mirelsrv::readServiceFlag(), c.flag) << c.stored;
    }
}

}  // namespace
