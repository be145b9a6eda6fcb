/*
 * Fills arguments into a text pattern without calling printf. FillText walks the pattern once and
 * copies ordinary characters; at a '%' it makes a fresh Spec, has ParseSpec read the placeholder
 * into it and Render turn the next argument into text. When ParseSpec refuses or the arguments are
 * used up, only the '%' is copied and the walk goes on right behind it, so the rest comes out as
 * plain text and no argument is consumed.
 */
#include "TextFormat.h"


namespace zukagui {

namespace {

// A width or precision of -1 means "not given". Precision 0 is a real setting, which "%.d" yields
// as well as "%.0d".
struct Spec {
    bool left = false, zero = false, plus = false, alt = false;
    int width = -1;
    int precision = -1;
    char conv = 0;
};

// Digits come out lowest first, hence the insert at the front: 26 in base 16 gives "a", then "1a".
// Zero is answered apart because the loop would leave the text empty.
std::string Digits(std::uint64_t v, unsigned base, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    if (v == 0)
        return "0";
    std::string out;
    while (v) {
        out.insert(out.begin(), digits[v % base]);
        v /= base;
    }
    return out;
}

// The value as an unsigned number for %u %x %X: a negative number keeps
// the width it would have in a 32-bit int when it fits there.
std::uint64_t AsUnsigned(const TextArg& a)
{
    if (a.kind() == TextArg::Kind::Unsigned)
        return a.asUnsigned();
    std::int64_t v = a.asSigned();
    // -1 filled into %x thus shows as ffffffff, not as sixteen f's; only values below INT32_MIN
    // take the full 64 bits.
    if (v < 0 && v >= INT32_MIN)
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    return static_cast<std::uint64_t>(v);
}

std::string Render(const Spec& s, const TextArg& a)
{
    std::string body;   // digits or text
    std::string sign;   // sign or base prefix, before zero padding
    bool numeric = false;

    if (a.kind() == TextArg::Kind::Text) {
        body = std::string(a.asText());
        if (s.conv == 's' && s.precision >= 0 && body.size() > static_cast<std::size_t>(s.precision))
            body.resize(static_cast<std::size_t>(s.precision));
    } else if (s.conv == 'd' || s.conv == 's') {
        numeric = s.conv == 'd';
        if (a.kind() == TextArg::Kind::Signed && a.asSigned() < 0) {
            sign = "-";
            // Negating in unsigned arithmetic gives the magnitude even for the lowest 64-bit
            // value, where negating the signed number would overflow.
            body = Digits(0 - static_cast<std::uint64_t>(a.asSigned()), 10, false);
        } else {
            body = Digits(a.kind() == TextArg::Kind::Signed ? static_cast<std::uint64_t>(a.asSigned())
                                                            : a.asUnsigned(),
                          10, false);
            if (numeric && s.plus)
                sign = "+";
        }
    } else {
        numeric = true;
        std::uint64_t v = AsUnsigned(a);
        unsigned base = s.conv == 'u' ? 10 : 16;
        body = Digits(v, base, s.conv == 'X');
        if (s.alt && v != 0 && base == 16)
            sign = s.conv == 'X' ? "0X" : "0x";
    }

    if (numeric && s.precision >= 0) {
        // As in printf, precision 0 shows the value zero as no digits at all. A larger precision
        // is a minimum digit count: 7 under "%.3d" becomes 007.
        if (s.precision == 0 && body == "0")
            body.clear();
        while (body.size() < static_cast<std::size_t>(s.precision))
            body.insert(body.begin(), '0');
    }

    std::size_t len = sign.size() + body.size();
    std::size_t width = s.width > 0 ? static_cast<std::size_t>(s.width) : 0;
    if (len >= width)
        return sign + body;
    std::size_t pad = width - len;
    if (s.left)
        return sign + body + std::string(pad, ' ');
    // Zeros go between sign and digits: -42 under "%05d" becomes -0042. A '-' flag or a precision
    // overrides the zero flag, and texts are padded with blanks only.
    if (s.zero && numeric && s.precision < 0)
        return sign + std::string(pad, '0') + body;
    return std::string(pad, ' ') + sign + body;
}

// Reads a placeholder starting at p[i] == '%'; on success sets *next to the
// index after it. At most two digits each for width and precision, so a
// translation cannot ask for a field of a billion blanks.
bool ParseSpec(std::string_view p, std::size_t i, Spec* spec, std::size_t* next)
{
    std::size_t j = i + 1;
    // j moves only past characters this test has admitted, so it never exceeds p.size(), and the
    // substr call further down, which throws beyond the end, stays in range.
    auto more = [&] { return j < p.size(); };
    for (; more(); ++j) {
        char c = p[j];
        if (c == '-') spec->left = true;
        else if (c == '0') spec->zero = true;
        else if (c == '+') spec->plus = true;
        else if (c == '#') spec->alt = true;
        else break;
    }
    auto number = [&](int* out) {
        int n = 0, count = 0;
        while (more() && p[j] >= '0' && p[j] <= '9') {
            if (++count > 2)
                return false;
            n = n * 10 + (p[j] - '0');
            ++j;
        }
        // Without digits the old value stays: -1 for the width, 0 for a precision after a bare
        // '.'.
        if (count)
            *out = n;
        return true;
    };
    if (!number(&spec->width))
        return false;
    if (more() && p[j] == '.') {
        ++j;
        spec->precision = 0;
        if (!number(&spec->precision))
            return false;
    }
    // Length letters change nothing here: every argument carries its own width.
    if (p.substr(j, 3) == "I64")
        j += 3;
    else
        while (more() && (p[j] == 'h' || p[j] == 'l' || p[j] == 'z' || p[j] == 'j' || p[j] == 't' || p[j] == 'L'))
            ++j;
    if (!more())
        return false;
    switch (p[j]) {
    case 'd': case 'u': case 'x': case 'X': case 's':
        spec->conv = p[j];
        *next = j + 1;
        return true;
    default:
        return false;
    }
}

} // namespace

std::string FillText(std::string_view pattern, std::initializer_list<TextArg> args)
{
    std::string out;
    out.reserve(pattern.size() + 16);
    auto arg = args.begin();
    std::size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        Spec spec;
        std::size_t next = 0;
        // The argument is taken only after a successful parse. Arguments left over at the end are
        // ignored.
        if (arg != args.end() && ParseSpec(pattern, i, &spec, &next)) {
            out += Render(spec, *arg++);
            i = next;
            continue;
        }
        out.push_back('%');
        ++i;
    }
    return out;
}

} // namespace zukagui
