// Text into host buffers: one helper that always terminates and takes a limit.
#pragma once

#include <cstddef>
#include <cstring>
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
