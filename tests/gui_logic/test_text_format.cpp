/*
 * Checks how FillText puts a list of typed arguments into a printf-like format, by building each
 * result in a table row and comparing it with the text wanted. The first table holds formats whose
 * placeholders are filled, the second those where some or all of the text has to stay as written.
 * Both loops use EXPECT_EQ and print the row's name, so one wrong row does not hide the ones after
 * it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "TextFormat.h"

using zukagui::FillText;

namespace {

TEST(FillText, FillsPlaceholdersInOrder)
{
    struct Case {
        const char* name;
        std::string got;
        const char* want;
    };
    // Without a length prefix %x and %u show the low 32 bits: -1 becomes ffffffff and -2 becomes
    // 2^32 - 2 = 4294967294. %d keeps 64 bits, as INT64_MIN shows, and an argument's own type wins
    // over the conversion, so text given to %d is shown as text.
    const Case cases[] = {
        {"label", FillText("%s %d-%d", {"Array", 3, 1}), "Array 3-1"},
        {"percent", FillText("%d%% finished", {45}), "45% finished"},
        {"hex", FillText("0x%X 0x%x", {0xBEEFu, 255}), "0xBEEF 0xff"},
        {"negative hex is 32-bit", FillText("%x", {-1}), "ffffffff"},
        {"zero padded group", FillText(",%03d", {7}), ",007"},
        {"width", FillText("[%3d][%-3d]", {5, 5}), "[  5][5  ]"},
        {"precision hex", FillText("0x%.2x%.2x", {1, 0xAB}), "0x01ab"},
        {"64-bit", FillText("%I64u %llu %lu", {UINT64_MAX, uint64_t{1} << 40, 9u}),
         "18446744073709551615 1099511627776 9"},
        {"most negative", FillText("%d", {INT64_MIN}), "-9223372036854775808"},
        {"unsigned of negative", FillText("%u", {-2}), "4294967294"},
        {"sign", FillText("%+d", {3}), "+3"},
        {"string precision", FillText("%.3s", {"abcdef"}), "abc"},
        {"text into %d", FillText("%d", {"word"}), "word"},
        {"number into %s", FillText("%s", {-12}), "-12"},
        {"std::string arg", FillText("<%s>", {std::string("x y")}), "<x y>"},
        {"null text", FillText("<%s>", {static_cast<const char*>(nullptr)}), "<>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

// Language texts are written by translators: whatever they hold, the
// program shows it and reads no argument that it did not pass.
TEST(FillText, LeavesWhatIsNoPlaceholderAsItStands)
{
    struct Case {
        const char* name;
        std::string got;
        const char* want;
    };
    // A placeholder left as text uses up no argument. In "50% off, code %d" the "% o" stays as it
    // is and the 7 is still there for %d; likewise the 1 after "%.999d|".
    const Case cases[] = {
        {"no arguments left", FillText("%d of %d", {1}), "1 of %d"},
        {"no arguments at all", FillText("100% sure %s %n %p", {}), "100% sure %s %n %p"},
        {"stray percent", FillText("50% off, code %d", {7}), "50% off, code 7"},
        {"unknown conversion", FillText("%q %d", {1}), "%q 1"},
        {"pointer and count", FillText("%p %n %d", {2}), "%p %n 2"},
        {"star width", FillText("%*d", {5}), "%*d"},
        {"huge width", FillText("%999999999d", {1}), "%999999999d"},
        {"huge precision", FillText("%.999d|%d", {1}), "%.999d|1"},
        {"percent at end", FillText("abc%", {1}), "abc%"},
        {"float", FillText("%f %d", {1}), "%f 1"},
        {"space, octal, char", FillText("% d %o %c %i|%d", {1}), "% d %o %c %i|1"},
        {"empty", FillText("", {1}), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

} // namespace
