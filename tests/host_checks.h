// What a strict host checks after each call into a VST 2.4 plug-in, shared by
// the torture suite (the built Quorvel.so) and the fuzz target (the core on
// the fake platform): host buffers fenced on both sides, how many bytes each
// opcode may write into them, the answers that depend on nothing but the
// arguments, and the sanity of a block of output.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "plugin/vst2.h"

namespace hostcheck {

using namespace vst2;

constexpr VstInt32 kParameters = 4;
constexpr VstInt32 kLastOpcode = 128;

// Opcodes of the VST 2.4 interface that the plug-in does not name but hosts send.
constexpr VstInt32 effIdentify = 22;
constexpr VstInt32 effString2Parameter = 27;
constexpr VstInt32 effSetSpeakerArrangement = 42;
constexpr VstInt32 effSetBlockSizeAndSampleRate = 43;
constexpr VstInt32 effGetSpeakerArrangement = 69;
constexpr VstInt32 effSetProcessPrecision = 77;

// What the host's output buffers hold before a process call.
constexpr float kSentinel = 12345.0f;

inline bool validUtf8(const char* text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s != 0) {
        const int length = *s < 0x80             ? 1
                           : (*s & 0xE0) == 0xC0 ? 2
                           : (*s & 0xF0) == 0xE0 ? 3
                           : (*s & 0xF8) == 0xF0 ? 4
                                                 : 0;
        if (length == 0) return false;
        for (int k = 1; k < length; ++k)
            if ((s[k] & 0xC0) != 0x80) return false;
        s += length;
    }
    return true;
}

// A host buffer with fences on both sides. The plug-in may change at most the
// first `allowed` bytes of the body; a text written there must end in a NUL
// within them and be valid UTF-8.
class GuardedBuffer {
public:
    static constexpr std::size_t kFence = 64;
    static constexpr std::size_t kBody = 512;

    // Fills fences and body; the caller may then place content in the body
    // and seal it.
    void arm(unsigned char fill) {
        std::memset(bytes.data(), kFenceByte, kFence);
        std::memset(bytes.data() + kFence, fill, kBody);
        std::memset(bytes.data() + kFence + kBody, kFenceByte, kFence);
        seal();
    }
    void seal() { armed = bytes; }
    char* body() { return reinterpret_cast<char*>(bytes.data() + kFence); }
    const char* body() const { return reinterpret_cast<const char*>(bytes.data() + kFence); }

    // Empty when the plug-in kept to the rule, otherwise what it did.
    std::string check(std::size_t allowed, bool text) const {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == armed[i]) continue;
            if (i < kFence)
                return "wrote " + std::to_string(kFence - i) + " bytes before the buffer";
            const std::size_t at = i - kFence;
            if (at >= allowed)
                return "wrote byte " + std::to_string(at) + ", past the " +
                       std::to_string(allowed) + " bytes allowed";
        }
        if (!text || bytes == armed) return {};
        if (std::memchr(body(), '\0', allowed) == nullptr)
            return "the text does not end within " + std::to_string(allowed) + " bytes";
        if (!validUtf8(body())) return "the text is not valid UTF-8: " + std::string(body());
        return {};
    }

private:
    static constexpr unsigned char kFenceByte = 0xA5;
    alignas(16) std::array<unsigned char, 2 * kFence + kBody> bytes{};
    std::array<unsigned char, 2 * kFence + kBody> armed{};
};

// How many bytes of the host's buffer an opcode may write, and whether they hold a text.
struct Writes {
    std::size_t bytes;
    bool text;
};

inline Writes writesOf(VstInt32 opcode) {
    switch (opcode) {
        case effGetProgramName:
            return {8, true};  // "Default"
        case effGetParamLabel:
        case effGetParamName:
            return {16, true};
        case effGetParamDisplay:
            return {64, true};
        case effGetEffectName:
        case effGetVendorString:
        case effGetProductString:
            return {8, true};  // "Quorvel"
        case effGetParameterProperties:
            return {sizeof(VstParameterProperties), false};
        case effEditGetRect:
            return {sizeof(ERect*), false};
        default:
            return {0, false};  // writes nothing
    }
}

// The dispatcher's answer wherever it depends on neither the state nor the
// text at ptr; nothing where it does.
inline std::optional<VstIntPtr> fixedAnswer(VstInt32 opcode, VstInt32 index, const void* ptr) {
    switch (opcode) {
        case effOpen:
        case effSetProgramName:
        case effGetProgramName:
        case effGetParamLabel:
        case effGetParamDisplay:
        case effGetParamName:
        case effSetSampleRate:
        case effSetBlockSize:
        case effMainsChanged:
        case effEditGetRect:
        case effEditClose:
        case effEditIdle:
        case effGetEffectName:
        case effGetVendorString:
        case effGetProductString:
            return 1;
        case effEditOpen:
            return ptr == nullptr ? std::optional<VstIntPtr>(0) : std::nullopt;
        case effCanBeAutomated:
            return index == 3 ? 1 : 0;
        case effGetPlugCategory:
            return kPlugCategGenerator;
        case effGetVendorVersion:
            return 1007;
        case effCanDo:
            return std::nullopt;
        case effGetParameterProperties:
            return index >= 0 && index <= 2 && ptr != nullptr ? 1 : 0;
        case effGetVstVersion:
            return 2400;
        default:
            return 0;
    }
}

inline bool canDoAccepted(const char* text) {
    return std::strcmp(text, "receiveVstEvents") == 0 ||
           std::strcmp(text, "receiveVstMidiEvent") == 0;
}

// What else a host checks after a call that wrote into `buffer`: a filled
// properties record has terminated labels and a sensible range; the editor
// rectangle is 520 by 210.
inline std::string recordFault(VstInt32 opcode, VstIntPtr answer, const GuardedBuffer& buffer) {
    if (opcode == effGetParameterProperties && answer == 1) {
        VstParameterProperties p;
        std::memcpy(&p, buffer.body(), sizeof(p));
        if (std::memchr(p.label, '\0', sizeof(p.label)) == nullptr) return "label not terminated";
        if (std::memchr(p.shortLabel, '\0', sizeof(p.shortLabel)) == nullptr)
            return "shortLabel not terminated";
        if (p.minInteger > p.maxInteger) return "minInteger above maxInteger";
    }
    if (opcode == effEditGetRect) {
        const ERect* rect = nullptr;
        std::memcpy(&rect, buffer.body(), sizeof(rect));
        if (rect == nullptr || rect->top != 0 || rect->left != 0 || rect->bottom != 210 ||
            rect->right != 520)
            return "no 520 by 210 editor rectangle";
    }
    return {};
}

// A block of output: empty when every frame was overwritten with a finite
// sample no louder than `loudest`, otherwise the first fault.
inline std::string outputFault(const float* left, const float* right, int frames, float loudest) {
    for (int i = 0; i < frames; ++i) {
        for (const float sample : {left[i], right[i]}) {
            if (std::isfinite(sample) && sample != kSentinel && std::fabs(sample) <= loudest)
                continue;
            const std::string at = "frame " + std::to_string(i) + " of " + std::to_string(frames);
            if (!std::isfinite(sample)) return at + " is not finite";
            if (sample == kSentinel) return at + " was not written";
            return at + " reads " + std::to_string(sample);
        }
    }
    return {};
}

}  // namespace hostcheck
