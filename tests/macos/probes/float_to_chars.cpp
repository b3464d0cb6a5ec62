// Must not compile for macOS 11: the libc++ of macOS before 13.3 has no
// floating-point std::to_chars, so the availability check has to refuse it.
#include <charconv>

int formatGain(char* first, char* last, double decibels) {
    return int(std::to_chars(first, last, decibels, std::chars_format::fixed, 1).ptr - first);
}
