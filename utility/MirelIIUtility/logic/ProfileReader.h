// Reader of the language and skin files (INI form). The file is parsed once;
// afterwards the object is never changed, so any thread may read it.
//
// Reading rules, as the program's texts and skin names rely on them:
// - section and key names are matched without regard to (ASCII) case;
// - keys and values are trimmed of blanks and tabs at both ends; a value
//   enclosed in a pair of matching quotes (" or ') loses them, which keeps
//   blanks inside the quotes;
// - a line whose first non-blank character is ';' is a comment; a ';' later
//   in a line belongs to the value;
// - the first occurrence of a key wins; lines outside a section, lines
//   without '=' and unterminated section headers are ignored;
// - a value is cut to kMaxValue bytes (never inside a UTF-8 sequence);
// - a UTF-8 byte-order mark at the start and CR-LF line ends are accepted.
// No escape is interpreted here: the text lookup does that for texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zukagui {

class ProfileFile {
public:
    // The longest value a lookup returns (a 1024-byte buffer with its zero).
    static constexpr std::size_t kMaxValue = 1023;

    ProfileFile() = default;

    // Parses the file; false (and nothing loaded) when it cannot be read.
    bool LoadFile(const std::string& path);
    // Parses text held in memory.
    void LoadText(std::string_view text);

    bool IsLoaded() const { return m_loaded; }

    // The value of key in section; def when either is missing.
    std::string Get(std::string_view section, std::string_view key,
                    std::string_view def = {}) const;
    bool Has(std::string_view section, std::string_view key) const;

private:
    using KeyMap = std::unordered_map<std::string, std::string>;
    std::unordered_map<std::string, KeyMap> m_sections;
    bool m_loaded = false;
};

} // namespace zukagui
