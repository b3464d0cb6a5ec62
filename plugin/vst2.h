// The VST 2.4 records that cross the host boundary, declared by us for 64-bit
// targets: field order and widths as hosts lay them out, checked below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vst2 {

using VstInt16 = std::int16_t;
using VstInt32 = std::int32_t;
using VstIntPtr = std::intptr_t;

// Declared ahead because the callback types below take an AEffect pointer while the record itself
// holds fields of those types. Calls run both ways over it: the host calls in through the record's
// function pointers, and the plug-in calls out through an audioMasterCallback.
struct AEffect;

using audioMasterCallback = VstIntPtr (*)(AEffect* effect, VstInt32 opcode, VstInt32 index,
                                          VstIntPtr value, void* ptr, float opt);
using AEffectDispatcherProc = VstIntPtr (*)(AEffect* effect, VstInt32 opcode, VstInt32 index,
                                            VstIntPtr value, void* ptr, float opt);
using AEffectProcessProc = void (*)(AEffect* effect, float** inputs, float** outputs,
                                    VstInt32 sampleFrames);
using AEffectProcessDoubleProc = void (*)(AEffect* effect, double** inputs, double** outputs,
                                          VstInt32 sampleFrames);
using AEffectSetParameterProc = void (*)(AEffect* effect, VstInt32 index, float value);
using AEffectGetParameterProc = float (*)(AEffect* effect, VstInt32 index);

// Natural alignment supplies the gaps: four bytes after magic put dispatcher at 8, and four after
// flags, which ends at 60, put resvd1 at 64. Packing the struct would move both.
struct AEffect {
    VstInt32 magic;
    AEffectDispatcherProc dispatcher;
    AEffectProcessProc process;
    AEffectSetParameterProc setParameter;
    AEffectGetParameterProc getParameter;
    VstInt32 numPrograms;
    VstInt32 numParams;
    VstInt32 numInputs;
    VstInt32 numOutputs;
    VstInt32 flags;
    VstIntPtr resvd1;
    VstIntPtr resvd2;
    VstInt32 initialDelay;
    VstInt32 realQualities;
    VstInt32 offQualities;
    float ioRatio;
    void* object;
    void* user;
    VstInt32 uniqueID;
    VstInt32 version;
    AEffectProcessProc processReplacing;
    AEffectProcessDoubleProc processDoubleReplacing;
    // Reserved tail that brings the record to its full size: 136 + 56 = 192 bytes.
    char future[56];
};

// The order is top, left, bottom, right, so a brace initialiser takes the vertical edge first.
// Each edge is a signed 16-bit value, at most 32767.
struct ERect {
    VstInt16 top;
    VstInt16 left;
    VstInt16 bottom;
    VstInt16 right;
};

// The texts are fixed arrays inside the record, so a writer must fit the terminating NUL too: at
// most 63 characters in label, 7 in shortLabel and 23 in categoryLabel.
struct VstParameterProperties {
    float stepFloat;
    float smallStepFloat;
    float largeStepFloat;
    char label[64];
    VstInt32 flags;
    VstInt32 minInteger;
    VstInt32 maxInteger;
    VstInt32 stepInteger;
    VstInt32 largeStepInteger;
    char shortLabel[8];
    VstInt16 displayIndex;
    VstInt16 category;
    VstInt16 numParametersInCategory;
    VstInt16 reserved;
    char categoryLabel[24];
    char future[16];
};

static_assert(sizeof(void*) == 8, "the records are laid out for 64-bit hosts");
static_assert(sizeof(AEffect) == 192);
// The size alone would not notice two fields of equal width changing places; the offsets pin each
// field by name.
static_assert(offsetof(AEffect, magic) == 0);
static_assert(offsetof(AEffect, dispatcher) == 8);
static_assert(offsetof(AEffect, process) == 16);
static_assert(offsetof(AEffect, setParameter) == 24);
static_assert(offsetof(AEffect, getParameter) == 32);
static_assert(offsetof(AEffect, numPrograms) == 40);
static_assert(offsetof(AEffect, numParams) == 44);
static_assert(offsetof(AEffect, numInputs) == 48);
static_assert(offsetof(AEffect, numOutputs) == 52);
static_assert(offsetof(AEffect, flags) == 56);
static_assert(offsetof(AEffect, resvd1) == 64);
static_assert(offsetof(AEffect, resvd2) == 72);
static_assert(offsetof(AEffect, initialDelay) == 80);
static_assert(offsetof(AEffect, realQualities) == 84);
static_assert(offsetof(AEffect, offQualities) == 88);
static_assert(offsetof(AEffect, ioRatio) == 92);
static_assert(offsetof(AEffect, object) == 96);
static_assert(offsetof(AEffect, user) == 104);
static_assert(offsetof(AEffect, uniqueID) == 112);
static_assert(offsetof(AEffect, version) == 116);
static_assert(offsetof(AEffect, processReplacing) == 120);
static_assert(offsetof(AEffect, processDoubleReplacing) == 128);
static_assert(offsetof(AEffect, future) == 136);

static_assert(sizeof(ERect) == 8);
static_assert(offsetof(ERect, top) == 0 && offsetof(ERect, left) == 2);
static_assert(offsetof(ERect, bottom) == 4 && offsetof(ERect, right) == 6);

static_assert(sizeof(VstParameterProperties) == 152);
static_assert(offsetof(VstParameterProperties, label) == 12);
static_assert(offsetof(VstParameterProperties, flags) == 76);
static_assert(offsetof(VstParameterProperties, minInteger) == 80);
static_assert(offsetof(VstParameterProperties, maxInteger) == 84);
static_assert(offsetof(VstParameterProperties, stepInteger) == 88);
static_assert(offsetof(VstParameterProperties, largeStepInteger) == 92);
static_assert(offsetof(VstParameterProperties, shortLabel) == 96);
static_assert(offsetof(VstParameterProperties, displayIndex) == 104);
static_assert(offsetof(VstParameterProperties, categoryLabel) == 112);
static_assert(offsetof(VstParameterProperties, future) == 136);

// The parameter is a reference to an array of five, four characters and the NUL, so a literal of
// any other length does not compile. The first character lands in the top byte. Going through
// uint8_t keeps a character above 0x7F from sign-extending over the bytes above it, and shifting
// as unsigned avoids signed overflow.
constexpr VstInt32 fourChars(const char (&code)[5]) {
    return VstInt32((std::uint32_t(std::uint8_t(code[0])) << 24) |
                    (std::uint32_t(std::uint8_t(code[1])) << 16) |
                    (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3])));
}

constexpr VstInt32 kEffectMagic = fourChars("VstP");
// V, s, t, P are 0x56, 0x73, 0x74, 0x50, read from the top byte down.
static_assert(kEffectMagic == 0x56737450);

// Effect flags.
constexpr VstInt32 effFlagsHasEditor = 1;
// Each flag is a bit of its own, to be joined with OR: 1 | 16 | 256 gives 273.
constexpr VstInt32 effFlagsCanReplacing = 16;
constexpr VstInt32 effFlagsIsSynth = 256;

// Plug-in categories.
constexpr VstIntPtr kPlugCategGenerator = 11;

// Parameter-properties flags.
constexpr VstInt32 kVstParameterIsSwitch = 1;
// Tells the host that minInteger and maxInteger hold values.
constexpr VstInt32 kVstParameterUsesIntegerMinMax = 2;
// Tells the host that stepInteger and largeStepInteger hold values.
constexpr VstInt32 kVstParameterUsesIntStep = 8;

// Dispatcher opcodes (host to plug-in).
enum : VstInt32 {
    // These numbers are the protocol itself, gaps included, so each is written out and must not be
    // renumbered.
    effOpen = 0,
    effClose = 1,
    effSetProgram = 2,
    effGetProgram = 3,
    effSetProgramName = 4,
    effGetProgramName = 5,
    effGetParamLabel = 6,
    effGetParamDisplay = 7,
    effGetParamName = 8,
    // The rate arrives in the dispatcher's float argument, opt.
    effSetSampleRate = 10,
    effSetBlockSize = 11,
    effMainsChanged = 12,
    // The host passes the address of an ERect pointer in ptr, so the rectangle stored there must
    // outlive the call.
    effEditGetRect = 13,
    effEditOpen = 14,
    effEditClose = 15,
    effEditIdle = 19,
    effGetChunk = 23,
    effSetChunk = 24,
    effProcessEvents = 25,
    effCanBeAutomated = 26,
    effGetPlugCategory = 35,
    effGetEffectName = 45,
    effGetVendorString = 47,
    effGetProductString = 48,
    effGetVendorVersion = 49,
    effVendorSpecific = 50,
    effCanDo = 51,
    effGetTailSize = 52,
    effGetParameterProperties = 56,
    effGetVstVersion = 58,
};

// Host callback opcodes (plug-in to host).
enum : VstInt32 {
    // A numbering separate from the dispatcher's: 1 here asks the host its version, while 1 sent
    // to the plug-in is effClose.
    audioMasterVersion = 1,
    audioMasterUpdateDisplay = 42,
};

}  // namespace vst2
