/*
 * Turns INI text into a map from section name to key map and answers lookups from it. LoadFile
 * reads the whole file before LoadText replaces the stored sections, so a failed read leaves the
 * earlier content in place. Names are folded by Lower and Trim both when stored and when looked
 * up; the two sides must stay alike or lookups miss. Nothing locks the map, so loading must be
 * over before other threads read.
 */
#include "ProfileReader.h"

#include <fstream>
#include <sstream>

namespace zukagui {

namespace {

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// '\r' counts as blank so that Trim takes off the CR of a CR-LF line end; '\n' is absent because
// LoadText has already split there.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Cuts to at most max bytes without leaving half a UTF-8 sequence behind.
std::string_view CutValue(std::string_view v, std::size_t max)
{
    if (v.size() <= max)
        return v;
    auto isCont = [&](std::size_t i) { return (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80; };
    // v[max] is the first byte dropped; when it continues a sequence, drop
    // that sequence's lead byte too (a sequence is at most four bytes).
    std::size_t n = max;
    // With max 1023 and a three-byte character starting at 1022, v[1023] is a continuation byte,
    // so n steps back to 1022 and the whole character goes.
    while (n > 0 && max - n < 3 && isCont(n))
        --n;
    if (isCont(n))
        n = max; // not UTF-8 after all: a plain byte cut
    return v.substr(0, n);
}

} // namespace

bool ProfileFile::LoadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    // An empty file does not set bad(), so it loads as one without sections.
    if (in.bad())
        return false;
    LoadText(buf.str());
    return true;
}

void ProfileFile::LoadText(std::string_view text)
{
    m_sections.clear();
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);

    KeyMap* current = nullptr;
    std::size_t pos = 0;
    // pos may equal the size, giving a last empty line; one past it ends the loop before substr
    // could throw.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;

        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            std::size_t close = line.rfind(']');
            if (close == std::string_view::npos) {
                current = nullptr;
                continue;
            }
            // A repeated header returns to the same key map, so its keys are merged. Rehashing
            // does not move map elements, so the pointer stays valid.
            current = &m_sections[Lower(Trim(line.substr(1, close - 1)))];
            continue;
        }
        if (!current)
            continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
            && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // emplace leaves an existing key alone, which makes the first occurrence win.
        current->emplace(Lower(key), std::string(CutValue(value, kMaxValue)));
    }
    m_loaded = true;
}

std::string ProfileFile::Get(std::string_view section, std::string_view key,
                             std::string_view def) const
{
    auto s = m_sections.find(Lower(Trim(section)));
    if (s != m_sections.end()) {
        auto k = s->second.find(Lower(Trim(key)));
        if (k != s->second.end())
            return k->second;
    }
    return std::string(CutValue(def, kMaxValue));
}

bool ProfileFile::Has(std::string_view section, std::string_view key) const
{
    auto s = m_sections.find(Lower(Trim(section)));
    return s != m_sections.end() && s->second.count(Lower(Trim(key))) != 0;
}

} // namespace zukagui
