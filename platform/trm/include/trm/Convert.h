#pragma once
// The value text conversion every component uses. Values of variables travel
// as text; a number is read from the text the way a formatted stream
// extraction does, and "true"/"false" (any case) stand for 1 and 0:
//
//  1. Leading white space is skipped, an optional sign and decimal digits are
//     read, reading stops at the first other character. An empty text (or
//     white space only) gives the default. A text that does not start with a
//     number gives 0. A number beyond the range of T gives the nearest limit
//     of T (a negative number read as an unsigned type gives 0).
//  2. If the decimal text of the number equals the text, the number stands.
//  3. Otherwise the text in lower case is compared with "true" (1) and
//     "false" (0); anything else keeps the number of step 1.
//
// Numbers are written as plain decimal text.

#include <cctype>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace TRM {

namespace Detail {

// Step 1: the stream-style read. Returns false when the text is empty or
// white space only (the default applies).
template <typename T>
bool ReadLeadingNumber(const std::string& text, T& out)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == text.size())
        return false;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
        out = T(0);
        return true;
    }
    // Accumulate the magnitude with saturation.
    const unsigned long long limit = std::numeric_limits<unsigned long long>::max();
    unsigned long long magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const unsigned d = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (limit - d) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + d;
    }
    if (std::is_signed<T>::value) {
        const unsigned long long maxPos = static_cast<unsigned long long>(std::numeric_limits<T>::max());
        if (negative) {
            const unsigned long long maxNeg = maxPos + 1ULL;
            out = (overflow || magnitude >= maxNeg) ? std::numeric_limits<T>::min()
                                                    : static_cast<T>(-static_cast<long long>(magnitude));
        } else {
            out = (overflow || magnitude > maxPos) ? std::numeric_limits<T>::max() : static_cast<T>(magnitude);
        }
    } else {
        if (negative)
            out = T(0);
        else {
            const unsigned long long maxPos = static_cast<unsigned long long>(std::numeric_limits<T>::max());
            out = (overflow || magnitude > maxPos) ? std::numeric_limits<T>::max() : static_cast<T>(magnitude);
        }
    }
    return true;
}

template <typename T>
std::string IntegerToText(T value)
{
    return std::to_string(value);
}

inline std::string LowerCase(const std::string& text)
{
    std::string lower = text;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

} // namespace Detail

// Converts a value text to an integer or enumeration type T.
template <typename T>
T TextToNumber(const std::string& text, T def = T())
{
    if constexpr (std::is_enum<T>::value) {
        using U = std::underlying_type_t<T>;
        return static_cast<T>(TextToNumber<U>(text, static_cast<U>(def)));
    } else if constexpr (std::is_same<T, bool>::value) {
        return TextToNumber<int>(text, def ? 1 : 0) != 0;
    } else {
        static_assert(std::is_integral<T>::value, "TextToNumber needs an integer or enumeration type");
        T number{};
        if (!Detail::ReadLeadingNumber(text, number))
            return def;
        if (Detail::IntegerToText(number) == text)
            return number;
        const std::string lower = Detail::LowerCase(text);
        if (lower == "true")
            return T(1);
        if (lower == "false")
            return T(0);
        return number;
    }
}

// Decimal text of an integer or enumeration value.
template <typename T>
std::string NumberToText(T value)
{
    if constexpr (std::is_enum<T>::value)
        return Detail::IntegerToText(static_cast<std::underlying_type_t<T>>(value));
    else if constexpr (std::is_same<T, bool>::value)
        return value ? "1" : "0";
    else if constexpr (std::is_floating_point<T>::value) {
        // Fixed notation with six digits, as a string stream set to fixed would.
        std::string s(64, '\0');
        int n = std::snprintf(&s[0], s.size(), "%.6f", static_cast<double>(value));
        s.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return s;
    } else
        return Detail::IntegerToText(value);
}

} // namespace TRM
