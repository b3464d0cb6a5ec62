// Text into host buffers: one helper that always terminates and takes a limit.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// The longest beginning of `text` of at most `most` bytes that does not end in
// the middle of a UTF-8 character, so that a cut name is still valid UTF-8.
inline std::string_view utf8Prefix(std::string_view text, std::size_t most) {
    if (text.size() <= most) return text;
    std::size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Writes at most limit - 1 bytes of `text` and a NUL into `destination`.
// A null destination or a zero limit writes nothing.
inline void writeHostText(char* destination, std::string_view text, std::size_t limit) {
    if (destination == nullptr || limit == 0) return;
    const std::string_view cut = utf8Prefix(text, limit - 1);
    std::memcpy(destination, cut.data(), cut.size());
    destination[cut.size()] = '\0';
}

// `value` in fixed notation with one decimal, as "%.1f" writes it in the "C"
// locale, whatever locale the host has set: rounded to nearest from the exact
// value, ties to even, "-0.0" for a small negative, "nan", "inf" and "-inf".
// Only integer formatting is used (floating-point std::to_chars is missing
// from the C++ library of older macOS releases). The values this is for are
// far inside the range it writes exactly, |value| < 10^15; beyond it the text
// is of the nearest value in that range.
inline std::string fixedOneDecimal(float value) {
    if (std::isnan(value)) return "nan";
    const bool negative = std::signbit(value);
    if (std::isinf(value)) return negative ? "-inf" : "inf";
    // A float's value times ten is exact in a double (24 + 4 bits of
    // mantissa), so the rounding below is from the exact value as printf's.
    // (A float parameter for that reason: a double's tenths are not exact.)
    const double exact = std::fmin(std::fabs(double(value)) * 10.0, 1e15);
    const double floor = std::floor(exact);
    const double rest = exact - floor;  // exact, as both are below 2^53
    auto n = std::uint64_t(floor);
    if (rest > 0.5 || (rest == 0.5 && n % 2 == 1)) ++n;
    char whole[24];  // 10^14 has 15 digits
    const char* end = std::to_chars(whole, whole + sizeof(whole), n / 10).ptr;
    std::string text(negative ? "-" : "");
    text.append(whole, std::size_t(end - whole));
    text += '.';
    text += char('0' + n % 10);
    return text;
}
