// Must compile for macOS 11: integer std::to_chars has been in Apple's libc++
// all along, so a failure here is the check's own, not the API's.
#include <charconv>

int formatCount(char* first, char* last, int count) {
    return int(std::to_chars(first, last, count).ptr - first);
}
