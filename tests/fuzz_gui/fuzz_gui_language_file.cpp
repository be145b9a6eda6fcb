// The utility's reader of its language file (and of the skin file, which
// has the same form), on arbitrary file contents, and what the program does
// next with a text: turn its escapes and fill numbers and words into it.
//
// Input: the file as it stands.
//
// Checked, for the keys that the file's own lines name and for a few that
// the program always asks for:
// - no value is longer than the 1023 bytes a lookup may return, and a file
//   that is valid UTF-8 gives values that are valid UTF-8 (a cut never
//   leaves half a character);
// - section and key names match whatever their case;
// - the file read from disk through the program's own entry point gives
//   the same texts as the same bytes parsed in memory;
// - turning escapes never makes a text longer, and filling a text that has
//   no '%' leaves it as it stands.
#include "Common.h"
#include "FuzzScratch.h"
#include "ProfileReader.h"
#include "TextFormat.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zemfuzz::Require;
using zukagui::ProfileFile;

constexpr const char* kFileName = "ZUKASTR.ini";
constexpr std::size_t kMaxNames = 32;
constexpr std::size_t kMaxNameLength = 80;

// Keys that every window reads.
constexpr const char* kKnownKeys[] = {"IDS_OK", "IDS_CANCEL", "IDS_FAILED", "IDS_ZEM_LOGO", ""};

bool IsValidUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

std::string Cased(std::string_view s, bool upper)
{
    std::string out(s);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The names that the file's lines hold: what stands before a '=' and what
// stands between '[' and ']'; the reader trims them itself.
struct Names {
    std::vector<std::string> sections;
    std::vector<std::string> keys;
};

Names NamesIn(std::string_view text)
{
    Names names;
    std::size_t pos = 0;
    while (pos < text.size() && names.keys.size() + names.sections.size() < kMaxNames) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (std::size_t open = line.find('['); open != std::string_view::npos) {
            std::size_t close = line.rfind(']');
            if (close != std::string_view::npos && close > open)
                names.sections.emplace_back(line.substr(open + 1, std::min(close - open - 1, kMaxNameLength)));
        }
        if (std::size_t eq = line.find('='); eq != std::string_view::npos)
            names.keys.emplace_back(line.substr(0, std::min(eq, kMaxNameLength)));
    }
    names.sections.emplace_back(zukagui::kStringSection);
    names.sections.emplace_back(zukagui::kBitmapSection);
    for (const char* key : kKnownKeys)
        names.keys.emplace_back(key);
    return names;
}

void CheckText(const std::string& value, bool utf8Input)
{
    Require(value.size() <= ProfileFile::kMaxValue);
    if (utf8Input)
        Require(IsValidUtf8(value));
    const std::string expanded = zukagui::ExpandTextEscapes(value);
    Require(expanded.size() <= value.size());
    const std::string filled = zukagui::FillText(expanded, {-12345, "word", 4000000000u, 'x'});
    if (expanded.find('%') == std::string::npos)
        Require(filled == expanded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256 * 1024)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool utf8Input = IsValidUtf8(text);

    ProfileFile inMemory;
    inMemory.LoadText(text);
    Require(inMemory.IsLoaded());

    zemfuzz::WriteScratchFile(kFileName, data, size);
    const std::string path = zemfuzz::ScratchDir() + "/" + kFileName;
    Require(zukagui::OpenIniFilesAt(path, path));

    const Names names = NamesIn(text);
    for (const std::string& section : names.sections) {
        for (const std::string& key : names.keys) {
            const std::string value = inMemory.Get(section, key);
            CheckText(value, utf8Input);
            Require(inMemory.Get(Cased(section, true), Cased(key, true)) == value);
            Require(inMemory.Get(Cased(section, false), Cased(key, false)) == value);
            Require(inMemory.Has(section, key) || value.empty());
            Require(zukagui::LanguageFile()->Get(section, key) == value);
            Require(zukagui::SkinFile()->Get(section, key) == value);
        }
    }
    for (const std::string& key : names.keys) {
        if (key.find('\0') != std::string::npos)
            continue; // the lookups take a C string
        Require(zukagui::ReadIniStringKey(key.c_str())
                == zukagui::ExpandTextEscapes(inMemory.Get(zukagui::kStringSection, key)));
        Require(zukagui::GetSkinBmpName(key.c_str()) == inMemory.Get(zukagui::kBitmapSection, key));
    }
    return 0;
}
