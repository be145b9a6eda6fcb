/*
 * Checks the reader of ini files and the text lookup built on it. ProfileFile parses sections and
 * keys, trims values and cuts them to 1023 bytes; the lookup functions then turn escapes into
 * control characters. The lookup works on files opened globally, so tests must open them before
 * reading and close them afterwards, which the TextLookup fixture does around each of its tests.
 * The last tests read the English language file itself.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "Common.h"
#include "ProfileReader.h"
#include "TestSupport.h"

using namespace zukagui;

namespace {

ProfileFile Parse(const std::string& text)
{
    ProfileFile f;
    f.LoadText(text);
    return f;
}

TEST(ProfileReader, MatchesSectionAndKeyWithoutCaseAndTrimsValues)
{
    // The lines mix both kinds of line ending. Blanks around the value go first and then one
    // matching pair of quotes, so blanks inside the quotes survive. An unpaired quote stays part
    // of the value.
    ProfileFile f = Parse("[Mirelii_String]\r\n"
                          "  ids_Disk   =   Disk name  \r\n"
                          "IDS_QUOTED = \"  two blanks  \"\n"
                          "IDS_SINGLE='x'\n"
                          "IDS_HALF=\"open\n"
                          "IDS_SEMI=a;b\n"
                          "; IDS_COMMENT=no\n"
                          "IDS_EMPTY=\n"
                          "IDS_TWICE=first\n"
                          "IDS_TWICE=second\n"
                          "no equals sign here\n");
    EXPECT_EQ(f.Get("MIRELII_STRING", "IDS_DISK"), "Disk name");
    EXPECT_EQ(f.Get(" mirelii_string ", " IDS_DISK "), "Disk name");
    EXPECT_EQ(f.Get("MIRELII_STRING", "IDS_QUOTED"), "  two blanks  ");
    EXPECT_EQ(f.Get("MIRELII_STRING", "IDS_SINGLE"), "x");
    EXPECT_EQ(f.Get("MIRELII_STRING", "IDS_HALF"), "\"open");
    EXPECT_EQ(f.Get("MIRELII_STRING", "IDS_SEMI"), "a;b");
    // The key is asked for with its semicolon, to show that the comment line was not stored under
    // that name either.
    EXPECT_FALSE(f.Has("MIRELII_STRING", "; IDS_COMMENT"));
    EXPECT_TRUE(f.Has("MIRELII_STRING", "IDS_EMPTY"));
    // A key with an empty value counts as present, so the default is not used. Only a missing key
    // gives the default.
    EXPECT_EQ(f.Get("MIRELII_STRING", "IDS_EMPTY", "def"), "");
    EXPECT_EQ(f.Get("MIRELII_STRING", "IDS_TWICE"), "first");
    EXPECT_EQ(f.Get("MIRELII_STRING", "IDS_MISSING", "def"), "def");
    EXPECT_EQ(f.Get("OTHER", "IDS_DISK"), "");
}

TEST(ProfileReader, KeysBelongToTheirOwnSection)
{
    // The byte order mark comes first and must not disturb the parsing. A key after the broken
    // header "[B" must not land in section B. The later "[a]" continues section A: it adds K3, but
    // the first K keeps its value.
    ProfileFile f = Parse("\xEF\xBB\xBF"
                          "IDS_OUTSIDE=before any section\n"
                          "[A]\nK=a\n"
                          "[B\nK2=after a broken header\n"
                          "[B]\nK=b\n"
                          "[a]\nK=later a\nK3=three\n");
    EXPECT_FALSE(f.Has("", "IDS_OUTSIDE"));
    EXPECT_EQ(f.Get("A", "K"), "a");
    EXPECT_EQ(f.Get("A", "K3"), "three");
    EXPECT_EQ(f.Get("B", "K"), "b");
    EXPECT_FALSE(f.Has("B", "K2"));
}

TEST(ProfileReader, ValuesAreCutTo1023Bytes)
{
    const std::string exact(1023, 'a');
    const std::string longer = std::string(1030, 'b');
    // 1022 ASCII bytes and a two-byte character: the character would be split.
    const std::string split = std::string(1022, 'c') + "\xC3\xA9" + "dd";
    ProfileFile f = Parse("[S]\nEXACT=" + exact + "\nLONG=" + longer + "\nSPLIT=" + split + "\n");
    EXPECT_EQ(f.Get("S", "EXACT"), exact);
    EXPECT_EQ(f.Get("S", "LONG"), std::string(1023, 'b'));
    EXPECT_EQ(f.Get("S", "SPLIT"), std::string(1022, 'c'));
}

TEST(ProfileReader, MissingFileLoadsNothing)
{
    ProfileFile f;
    EXPECT_FALSE(f.LoadFile("/nonexistent/ZUKASTR.ini"));
    // A failed load leaves an object that can still be asked and answers with the default.
    EXPECT_FALSE(f.IsLoaded());
    EXPECT_EQ(f.Get("MIRELII_STRING", "IDS_OK"), "");
}

class TextLookup : public ::testing::Test {
protected:
    // Can be called again within a test: it rewrites both files and opens them anew. A failed open
    // ends only this helper, but still fails the test.
    void Load(const std::string& languageText, const std::string& skinText = "")
    {
        std::string lang = dir.write("ZUKASTR.ini", languageText);
        std::string skin = dir.write("ZUKABMP.ini", skinText);
        ASSERT_TRUE(OpenIniFilesAt(lang, skin));
    }
    // The open files are global state and would otherwise be visible to the next test. gtest calls
    // this before the fixture and its directory are destroyed.
    void TearDown() override { CloseIniFiles(); }
    test::TempDir dir;
};

TEST_F(TextLookup, TurnsTheThreeEscapesAndKeepsOtherBackslashes)
{
    // A doubled backslash in these literals is a single one in the file. Only t, n and r form an
    // escape after it; \x and a backslash at the end of the value stay as written.
    Load("[MIRELII_STRING]\n"
         "IDS_TAB=Disk\\tName\\nLine\n"
         "IDS_X=C:\\xdir\\nnext\n"
         "IDS_CR=a\\r\\nb\n"
         "IDS_END=trailing\\\n"
         "IDS_DOUBLE=a\\\\nb\n");
    EXPECT_EQ(ReadIniStringKey("IDS_TAB"), "Disk\tName\nLine");
    EXPECT_EQ(ReadIniStringKey("IDS_X"), "C:\\xdir\nnext");
    EXPECT_EQ(ReadIniStringKey("IDS_CR"), "a\r\nb");
    EXPECT_EQ(ReadIniStringKey("IDS_END"), "trailing\\");
    // Left to right: the first backslash stays, the second pairs with n.
    EXPECT_EQ(ReadIniStringKey("IDS_DOUBLE"), "a\\\nb");
    EXPECT_EQ(LoadIniString("IDS_TAB", 12345), "Disk\tName\nLine");
}

// The limit counts the bytes in the file, not the finished text. If escapes were turned first, the
// first case would still have room for the t of "tail", and the second would end in a line break
// instead of a backslash.
TEST_F(TextLookup, LengthLimitAppliesBeforeEscapes)
{
    // 1021 letters and "\n" fill the 1023 bytes exactly: the pair survives.
    Load("[MIRELII_STRING]\nIDS_LONG=" + std::string(1021, 'z') + "\\ntail\n");
    EXPECT_EQ(ReadIniStringKey("IDS_LONG"), std::string(1021, 'z') + "\n");
    // One letter more and the cut falls inside the pair: a lone backslash.
    Load("[MIRELII_STRING]\nIDS_LONG=" + std::string(1022, 'z') + "\\ntail\n");
    EXPECT_EQ(ReadIniStringKey("IDS_LONG"), std::string(1022, 'z') + "\\");
}

TEST_F(TextLookup, MissingKeyNullKeyAndMissingFileGiveEmptyText)
{
    Load("[MIRELII_STRING]\nIDS_OK=OK\n", "[MIRELII_BMP]\nIDB_MAIN_DLG_BOTTOM = bottom.bmp \n");
    EXPECT_EQ(ReadIniStringKey("IDS_OK"), "OK");
    EXPECT_EQ(ReadIniStringKey("IDS_NOT_THERE"), "");
    EXPECT_EQ(ReadIniStringKey(nullptr), "");
    EXPECT_EQ(GetSkinBmpName("idb_main_dlg_bottom"), "bottom.bmp");
    EXPECT_EQ(GetSkinBmpName("IDB_NOT_THERE"), "");
    EXPECT_EQ(SkinDirPath(), dir.path() + "/Skin/");

    // The two files are opened independently. The call fails for want of the language file and the
    // old texts are gone, yet the skin file is loaded and answers.
    EXPECT_FALSE(OpenIniFilesAt(dir.file("none.ini"), dir.file("ZUKABMP.ini")));
    EXPECT_EQ(ReadIniStringKey("IDS_OK"), "");
    EXPECT_EQ(GetSkinBmpName("IDB_MAIN_DLG_BOTTOM"), "bottom.bmp");
}

TEST_F(TextLookup, KeyWithTrailingBlankFindsItsText)
{
    // The blank before the equals sign is trimmed from the stored key and the one at the end of
    // the requested key is trimmed too, so both spellings meet.
    Load("[MIRELII_STRING]\nIDS_MAY_BE_DATA_LOSS_IN_HOT_SPARE =Data may be lost.\n");
    EXPECT_EQ(ReadIniStringKey("IDS_MAY_BE_DATA_LOSS_IN_HOT_SPARE "), "Data may be lost.");
}

TEST_F(TextLookup, OpenIniFilesInUsesTheInstalledNames)
{
    dir.write("ZUKASTR.ini", "[MIRELII_STRING]\nIDS_OK=OK\n");
    dir.write("ZUKABMP.ini", "[MIRELII_BMP]\n");
    EXPECT_TRUE(OpenIniFilesIn(dir.path()));
    // The file names are fixed and only the directory is passed in.
    EXPECT_EQ(LanguageFilePath(), dir.path() + "/ZUKASTR.ini");
    EXPECT_EQ(SkinFilePath(), dir.path() + "/ZUKABMP.ini");
    EXPECT_EQ(ReadIniStringKey("IDS_OK"), "OK");
}

TEST(EnglishLanguageFile, IsReadableAndHoldsTheAccountNames)
{
    test::EnglishTexts texts;
    ASSERT_TRUE(texts.loaded);
    EXPECT_EQ(ReadIniStringKey("IDS_USER_ADMIN"), "admin");
    EXPECT_EQ(ReadIniStringKey("IDS_USER_GUEST"), "guest");
    // The leading blank has to be inside quotes in the language file, since the reader trims it
    // anywhere else.
    EXPECT_EQ(ReadIniStringKey("IDS_LEFT_BRACKET"), " (");
    EXPECT_FALSE(ReadIniStringKey("IDS_MAY_BE_DATA_LOSS_IN_HOT_SPARE ").empty());
}

} // namespace

namespace {

// A key written twice would silently lose its second text.
TEST(EnglishLanguageFile, HasEveryKeyOnce)
{
    std::ifstream in(ZUKAGUI_LAN_EN);
    ASSERT_TRUE(in);
    std::map<std::string, int> seen;
    std::string line;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only there, which makes this a test for
        // the prefix. Section headers, comments and empty lines are skipped.
        if (line.rfind("IDS_", 0) != 0)
            continue;
        std::string key = line.substr(0, line.find('='));
        // The reader ignores blanks before the equals sign, so "KEY =" and "KEY=" must count as
        // the same key.
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        ++seen[key];
    }
    // Guards the loop below, which would pass without checking anything if no key had been read.
    EXPECT_GT(seen.size(), 400u);
    for (const auto& [key, count] : seen)
        EXPECT_EQ(count, 1) << key;
}

} // namespace
