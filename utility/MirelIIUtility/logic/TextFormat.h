// Filling numbers and words into texts. A text from the language file is
// never handed to printf: FillText reads the placeholders itself and copies
// everything else as it stands, so a stray or malformed '%' in a translation
// shows up as written and cannot read arguments that are not there.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace zukagui {

// One value to fill in: a signed or unsigned integer, or a text.
class TextArg {
public:
    enum class Kind { Signed, Unsigned, Text };

    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    TextArg(T v) // NOLINT: implicit on purpose
    {
        if constexpr (std::is_signed_v<T>) {
            m_kind = Kind::Signed;
            m_signed = static_cast<std::int64_t>(v);
        } else {
            m_kind = Kind::Unsigned;
            m_unsigned = static_cast<std::uint64_t>(v);
        }
    }
    TextArg(bool v) : m_kind(Kind::Signed), m_signed(v ? 1 : 0) {}
    TextArg(const char* s) : m_kind(Kind::Text), m_text(s ? s : "") {}
    TextArg(std::string_view s) : m_kind(Kind::Text), m_text(s) {}
    TextArg(const std::string& s) : m_kind(Kind::Text), m_text(s) {}

    Kind kind() const { return m_kind; }
    std::int64_t asSigned() const { return m_signed; }
    std::uint64_t asUnsigned() const { return m_unsigned; }
    std::string_view asText() const { return m_text; }

private:
    Kind m_kind;
    std::int64_t m_signed = 0;
    std::uint64_t m_unsigned = 0;
    std::string_view m_text;
};

// Replaces the placeholders of pattern with the arguments, in order.
// A placeholder is '%', optional flags ('-', '0', '+', '#'), an optional
// width and an optional '.' precision (each at most two digits), optional
// length letters (h, l, ll, I64, z, j, t, L) and one of d u x X s; "%%" is
// one '%'. Anything else after a '%' (so "50% off" stays as written), and a
// placeholder for which no argument is left, is copied unchanged. A text
// filled into %d shows as text, a number filled into %s as decimal.
std::string FillText(std::string_view pattern, std::initializer_list<TextArg> args);

} // namespace zukagui
