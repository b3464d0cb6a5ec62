// Tests that the entry point and the dispatcher answer every opcode as hosts
// expect: return values, texts written (and nothing past their limits), and the
// null-record, null-pointer and unknown-opcode paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/Quorvel.h"
#include "tests/fakes/FakeAudioPlatform.h"
#include "tests/thread_failure.h"

using namespace vst2;

namespace {

// One call that reached the host callback, with its arguments kept exactly as passed, so that a
// test can check afterwards what was asked, how often and in what order.
struct HostCall {
    AEffect* effect;
    VstInt32 opcode;
    VstInt32 index;
    VstIntPtr value;
    void* ptr;
    float opt;
};

// Shared by the whole binary, because the callback is a plain function pointer with nowhere to
// carry a test's own state. A test that counts calls has to clear this first.
std::vector<HostCall> hostCalls;
// What the host answers to audioMasterVersion. A zero here makes createQuorvel return null, so a
// test that needs an instance must have a non-zero value in place before it creates one.
VstIntPtr versionAnswer = 2400;

// Logs the call before answering, so even a creation that is refused over the version leaves its
// trace. Requests other than the version get 0.
VstIntPtr recordingHost(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                        void* ptr, float opt) {
    hostCalls.push_back({effect, opcode, index, value, ptr, opt});
    return opcode == audioMasterVersion ? versionAnswer : 0;
}

// Fills buffers and records before a call. It is not zero, so a lone terminator written by the
// dispatcher shows up just as a letter would.
constexpr unsigned char kUntouched = 0xA5;

// Gives each test a fresh instance made through the real entry point, and closes it through
// effClose as a host would.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake platform and the host log outlive a test, so both are put back before the
        // instance exists; otherwise its creation would run against what the previous test left.
        fake::platform().reset();
        hostCalls.clear();
        versionAnswer = 2400;
        effect = createQuorvel(&recordingHost);
        ASSERT_NE(effect, nullptr);
    }
    void TearDown() override {
        // googletest runs TearDown even when the ASSERT in SetUp failed, hence the null check. The
        // record must not be used after effClose.
        if (effect != nullptr) effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
    }
    // Goes through the record's own function pointer, as a host does, rather than calling
    // Quorvel::dispatcher directly. The defaults are the zeros a host passes for arguments an
    // opcode does not use.
    VstIntPtr call(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                   float opt = 0.0f) {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    AEffect* effect = nullptr;
};

enum class Ptr { Null, Buffer };

// One row of the table: a call and its whole visible result. An empty `text` differs from a null
// one: empty means a terminator was written at byte 0, null means that not a single byte changed.
struct Case {
    const char* what;
    VstInt32 opcode;
    VstInt32 index;
    Ptr ptr;
    VstIntPtr returns;
    const char* text;  // what the buffer holds afterwards; null: nothing written
};

// The rows run in this order on one instance, so a row must not end it or leave state that a later
// row trips over; effClose is therefore not here. Indices 4 and -1 show a difference to keep: an
// unknown index gets an empty label, but its name and display leave the buffer alone, and all
// three still return 1.
const Case cases[] = {
    {"open", effOpen, 0, Ptr::Null, 1, nullptr},
    {"set program name", effSetProgramName, 0, Ptr::Buffer, 1, nullptr},
    {"program name", effGetProgramName, 0, Ptr::Buffer, 1, "Default"},
    {"program name, null", effGetProgramName, 0, Ptr::Null, 1, nullptr},
    {"label of Gain", effGetParamLabel, kParamGain, Ptr::Buffer, 1, "dB"},
    {"label of Device", effGetParamLabel, kParamDevice, Ptr::Buffer, 1, ""},
    {"label of index 4", effGetParamLabel, 4, Ptr::Buffer, 1, ""},
    {"label of index -1", effGetParamLabel, -1, Ptr::Buffer, 1, ""},
    {"label, null", effGetParamLabel, kParamGain, Ptr::Null, 1, nullptr},
    {"display of Device", effGetParamDisplay, kParamDevice, Ptr::Buffer, 1, "No device"},
    {"display of Refresh", effGetParamDisplay, kParamRefresh, Ptr::Buffer, 1, "0 devices"},
    {"display of Input Pair", effGetParamDisplay, kParamInputPair, Ptr::Buffer, 1, "1-2"},
    {"display of Gain", effGetParamDisplay, kParamGain, Ptr::Buffer, 1, "0.0"},
    {"display of index 4", effGetParamDisplay, 4, Ptr::Buffer, 1, nullptr},
    {"display, null", effGetParamDisplay, kParamDevice, Ptr::Null, 1, nullptr},
    {"name of Device", effGetParamName, kParamDevice, Ptr::Buffer, 1, "Device"},
    {"name of Refresh", effGetParamName, kParamRefresh, Ptr::Buffer, 1, "Refresh"},
    {"name of Input Pair", effGetParamName, kParamInputPair, Ptr::Buffer, 1, "Input Pair"},
    {"name of Gain", effGetParamName, kParamGain, Ptr::Buffer, 1, "Gain"},
    {"name of index 4", effGetParamName, 4, Ptr::Buffer, 1, nullptr},
    {"name of index -1", effGetParamName, -1, Ptr::Buffer, 1, nullptr},
    {"name, null", effGetParamName, 0, Ptr::Null, 1, nullptr},
    {"block size", effSetBlockSize, 0, Ptr::Null, 1, nullptr},
    {"editor rectangle, null", effEditGetRect, 0, Ptr::Null, 1, nullptr},
    {"editor open, null parent", effEditOpen, 0, Ptr::Null, 0, nullptr},
    {"editor close, not open", effEditClose, 0, Ptr::Null, 1, nullptr},
    {"editor idle, not open", effEditIdle, 0, Ptr::Null, 1, nullptr},
    {"automate Gain", effCanBeAutomated, kParamGain, Ptr::Null, 1, nullptr},
    {"automate Device", effCanBeAutomated, kParamDevice, Ptr::Null, 0, nullptr},
    {"automate Refresh", effCanBeAutomated, kParamRefresh, Ptr::Null, 0, nullptr},
    {"automate Input Pair", effCanBeAutomated, kParamInputPair, Ptr::Null, 0, nullptr},
    {"automate index 4", effCanBeAutomated, 4, Ptr::Null, 0, nullptr},
    {"automate index -1", effCanBeAutomated, -1, Ptr::Null, 0, nullptr},
    {"category", effGetPlugCategory, 0, Ptr::Null, kPlugCategGenerator, nullptr},
    {"effect name", effGetEffectName, 0, Ptr::Buffer, 1, "Quorvel"},
    {"vendor", effGetVendorString, 0, Ptr::Buffer, 1, "Quorvel"},
    {"product", effGetProductString, 0, Ptr::Buffer, 1, "Quorvel"},
    {"effect name, null", effGetEffectName, 0, Ptr::Null, 1, nullptr},
    {"vendor, null", effGetVendorString, 0, Ptr::Null, 1, nullptr},
    {"product, null", effGetProductString, 0, Ptr::Null, 1, nullptr},
    {"vendor version", effGetVendorVersion, 0, Ptr::Null, 1007, nullptr},
    {"can do, null", effCanDo, 0, Ptr::Null, 0, nullptr},
    {"properties, null", effGetParameterProperties, 0, Ptr::Null, 0, nullptr},
    {"properties of index 4", effGetParameterProperties, 4, Ptr::Buffer, 0, nullptr},
    {"properties of index -1", effGetParameterProperties, -1, Ptr::Buffer, 0, nullptr},
    {"VST version", effGetVstVersion, 0, Ptr::Null, 2400, nullptr},
    {"set program", effSetProgram, 0, Ptr::Null, 0, nullptr},
    {"get program", effGetProgram, 0, Ptr::Null, 0, nullptr},
    {"get chunk", effGetChunk, 0, Ptr::Buffer, 0, nullptr},
    {"set chunk", effSetChunk, 0, Ptr::Buffer, 0, nullptr},
    {"process events", effProcessEvents, 0, Ptr::Buffer, 0, nullptr},
    {"tail size", effGetTailSize, 0, Ptr::Null, 0, nullptr},
    {"opcode 9", 9, 0, Ptr::Buffer, 0, nullptr},
    {"opcode 22", 22, 0, Ptr::Buffer, 0, nullptr},
    {"opcode 43", 43, 0, Ptr::Buffer, 0, nullptr},
    {"opcode 59", 59, 0, Ptr::Buffer, 0, nullptr},
    {"opcode 77", 77, 0, Ptr::Buffer, 0, nullptr},
    {"opcode 128", 128, 0, Ptr::Buffer, 0, nullptr},
    {"opcode -1", -1, 0, Ptr::Buffer, 0, nullptr},
    {"opcode 100000", 100000, 0, Ptr::Buffer, 0, nullptr},
};

TEST_F(Dispatcher, AnswersEveryOpcodeAsTabled) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char buffer[256];
        // Refilled for each row, so text left by an earlier row cannot pass for this row's answer.
        std::memset(buffer, kUntouched, sizeof(buffer));
        void* ptr = c.ptr == Ptr::Buffer ? buffer : nullptr;
        EXPECT_EQ(call(c.opcode, c.index, 0, ptr), c.returns);
        if (c.text == nullptr) {
            // ASSERT rather than EXPECT: one wrong byte ends the test instead of reporting up to
            // 256 failures. It also means the rows after it are not run.
            for (unsigned char byte : buffer) ASSERT_EQ(byte, kUntouched);
            continue;
        }
        const std::size_t length = std::strlen(c.text);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), c.text);
        // The terminator at index `length` belongs to the text, so the check starts one further.
        // For "dB" the length is 2, bytes 0 to 2 may change, and bytes 3 to 255 must still hold
        // the fill.
        for (std::size_t i = length + 1; i < sizeof(buffer); ++i) ASSERT_EQ(buffer[i], kUntouched);
    }
}

// The match has to be exact: a longer text that starts with an accepted one ("receiveVstEventsX")
// and one that differs only in case ("ReceiveVstEvents") are both answered 0.
TEST_F(Dispatcher, CanDoAcceptsOnlyTheTwoEventTexts) {
    struct Text {
        const char* text;
        VstIntPtr returns;
    };
    const Text texts[] = {{"receiveVstEvents", 1},     {"receiveVstMidiEvent", 1},
                          {"sendVstEvents", 0},        {"receiveVstTimeInfo", 0},
                          {"receiveVstEventsX", 0},    {"", 0},
                          {"bypass", 0},               {"ReceiveVstEvents", 0}};
    for (const Text& t : texts) {
        // The opcode takes a non-const pointer, so the literal is copied into a string whose bytes
        // may be written.
        std::string text = t.text;
        EXPECT_EQ(call(effCanDo, 0, 0, text.data()), t.returns) << t.text;
    }
}

TEST_F(Dispatcher, EditorRectangleIsAMemberThatStaysValid) {
    ERect* rect = nullptr;
    // The argument is the address of a pointer: the dispatcher stores where its rectangle is and
    // does not fill in one of the caller's.
    EXPECT_EQ(call(effEditGetRect, 0, 0, &rect), 1);
    ASSERT_NE(rect, nullptr);
    EXPECT_EQ(rect->top, 0);
    EXPECT_EQ(rect->left, 0);
    EXPECT_EQ(rect->bottom, 210);
    EXPECT_EQ(rect->right, 520);
    ERect* again = nullptr;
    call(effEditGetRect, 0, 0, &again);
    // The same address on a second request: a host may keep the first pointer and read through it
    // later, as the checks below do.
    EXPECT_EQ(again, rect);
    // Other traffic does not move or change it.
    call(effMainsChanged, 0, 1);
    call(effMainsChanged, 0, 0);
    EXPECT_EQ(rect->right, 520);
    EXPECT_EQ(rect->bottom, 210);
}

// Compares whole records, not just the named fields, so stale bytes handed back to the host fail
// too.
TEST_F(Dispatcher, ParameterPropertiesRecords) {
    struct Expected {
        VstInt32 index;
        VstIntPtr returns;
        VstInt32 flags, minInteger, maxInteger, stepInteger, largeStepInteger;
        const char* label;
    };
    // The Gain row returns 0, yet its record is still expected to be cleared: with all its fields
    // zero and an empty label, the comparison below demands zero in every byte.
    const Expected rows[] = {
        {kParamDevice, 1, 0x0A, 0, 0, 1, 1, ""},
        {kParamRefresh, 1, 0x0B, 0, 1, 1, 1, "Refresh"},
        {kParamInputPair, 1, 0x0A, 0, 0, 1, 1, ""},
        {kParamGain, 0, 0, 0, 0, 0, 0, ""},
    };
    for (const Expected& e : rows) {
        SCOPED_TRACE(e.index);
        VstParameterProperties record;
        // With this fill, a field the dispatcher forgets to set reads as garbage instead of a
        // plausible zero.
        std::memset(&record, kUntouched, sizeof(record));
        EXPECT_EQ(call(effGetParameterProperties, e.index, 0, &record), e.returns);
        // The field checks come before the byte comparison because they name the field that is
        // wrong; memcmp can only say that something differs.
        EXPECT_EQ(record.flags, e.flags);
        EXPECT_EQ(record.minInteger, e.minInteger);
        EXPECT_EQ(record.maxInteger, e.maxInteger);
        EXPECT_EQ(record.stepInteger, e.stepInteger);
        EXPECT_EQ(record.largeStepInteger, e.largeStepInteger);
        EXPECT_STREQ(record.label, e.label);
        // The length is capped at 8, so a short label that fills its field without a terminator is
        // not read past its end.
        EXPECT_EQ(std::string(record.shortLabel, strnlen(record.shortLabel, 8)), e.label);
        // Every other byte of the record was zeroed.
        VstParameterProperties expected;
        // memset rather than an initialiser, because memcmp also looks at any padding, which an
        // initialiser need not clear.
        std::memset(&expected, 0, sizeof(expected));
        expected.flags = e.flags;
        expected.minInteger = e.minInteger;
        expected.maxInteger = e.maxInteger;
        expected.stepInteger = e.stepInteger;
        expected.largeStepInteger = e.largeStepInteger;
        // Only the letters are copied; the zeroed record supplies the terminator. "Refresh" copies
        // 7 bytes and the eighth stays zero.
        std::memcpy(expected.label, e.label, std::strlen(e.label));
        std::memcpy(expected.shortLabel, e.label, std::strlen(e.label));
        EXPECT_EQ(std::memcmp(&record, &expected, sizeof(record)), 0);
    }
}

// The order of the rows matters: 0 follows 96000 and must give 48000, which shows that an unusable
// rate falls back to the default and does not keep the previous one. NaN has its own row because
// every ordered comparison with it is false, so a test for "not above zero" written as `rate <= 0`
// would let it through.
TEST_F(Dispatcher, SampleRateRuleStoresTheRateOrFallsBack) {
    struct Rate {
        float opt;
        double stored;
    };
    const Rate rates[] = {{44100.0f, 44100.0},  {96000.0f, 96000.0}, {0.0f, 48000.0},
                          {-1.0f, 48000.0},     {NAN, 48000.0},      {22050.5f, 22050.5},
                          {-INFINITY, 48000.0}, {192000.0f, 192000.0}};
    // `object` leads back from the host's record to the instance, whose state the dispatcher does
    // not report.
    auto* plugin = static_cast<Quorvel*>(effect->object);
    for (const Rate& r : rates) {
        EXPECT_EQ(call(effSetSampleRate, 0, 0, nullptr, r.opt), 1);
        // Exact equality holds because each rate in the table, 22050.5 included, is represented
        // exactly as a float and so widens to double unchanged.
        EXPECT_EQ(plugin->hostSampleRate(), r.stored) << r.opt;
    }
}

TEST_F(Dispatcher, ProcessingSwitchFollowsTheValue) {
    auto* plugin = static_cast<Quorvel*>(effect->object);
    EXPECT_FALSE(plugin->processingOn());
    // Repeated values check that switching on twice or off twice changes nothing, and -7 that any
    // non-zero value, not just 1, means on.
    const std::pair<VstIntPtr, bool> steps[] = {{1, true}, {1, true}, {0, false}, {0, false},
                                                {-7, true}, {0, false}};
    for (const auto& [value, on] : steps) {
        EXPECT_EQ(call(effMainsChanged, 0, value), 1);
        EXPECT_EQ(plugin->processingOn(), on) << value;
    }
}

// Two ways of having no instance are covered: no record at all, and a record whose `object` is
// null.
TEST(NullRecord, EveryCallbackIsASafeNoOp) {
    AEffect orphan;
    std::memset(&orphan, 0, sizeof(orphan));  // `object` null
    char buffer[64] = "untouched";
    // The sweep runs past both ends of the known opcodes and includes effClose. As `orphan` is on
    // the stack, closing it must not try to free it.
    for (VstInt32 opcode = -1; opcode <= 130; ++opcode) {
        EXPECT_EQ(Quorvel::dispatcher(nullptr, opcode, 0, 1, buffer, 44100.0f), 0) << opcode;
        EXPECT_EQ(Quorvel::dispatcher(&orphan, opcode, 0, 1, buffer, 44100.0f), 0) << opcode;
    }
    EXPECT_STREQ(buffer, "untouched");

    Quorvel::setParameterCallback(nullptr, kParamGain, 0.5f);
    Quorvel::setParameterCallback(&orphan, kParamGain, 0.5f);
    // With no instance to ask, a parameter reads as 0.
    EXPECT_EQ(Quorvel::getParameterCallback(nullptr, kParamGain), 0.0f);
    EXPECT_EQ(Quorvel::getParameterCallback(&orphan, kParamGain), 0.0f);

    // Non-zero samples, so that a callback which silenced the outputs would be noticed as well as
    // one that wrote sound.
    float left[4] = {1, 2, 3, 4};
    float right[4] = {5, 6, 7, 8};
    float* outputs[2] = {left, right};
    Quorvel::processCallback(nullptr, nullptr, outputs, 4);
    Quorvel::processCallback(&orphan, nullptr, outputs, 4);
    EXPECT_EQ(left[3], 4.0f);
    EXPECT_EQ(right[0], 5.0f);
}

TEST(EntryPoint, AsksTheVersionOnceAndCreatesTheRecord) {
    fake::platform().reset();
    hostCalls.clear();
    versionAnswer = 1;  // the number itself is not examined
    AEffect* effect = createQuorvel(&recordingHost);
    ASSERT_NE(effect, nullptr);
    ASSERT_EQ(hostCalls.size(), 1u);
    // The version is asked before there is a record to show the host, so the effect argument is
    // null.
    EXPECT_EQ(hostCalls[0].effect, nullptr);
    EXPECT_EQ(hostCalls[0].opcode, audioMasterVersion);
    EXPECT_EQ(hostCalls[0].index, 0);
    EXPECT_EQ(hostCalls[0].value, 0);
    EXPECT_EQ(hostCalls[0].ptr, nullptr);
    EXPECT_EQ(hostCalls[0].opt, 0.0f);
    EXPECT_NE(effect->object, nullptr);
    EXPECT_EQ(static_cast<void*>(effect), effect->object) << "the record is the object's first member";
    // Construction enumerates nothing and opens nothing.
    EXPECT_TRUE(fake::platform().calls().empty());
    EXPECT_EQ(effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f), 1);
    // Closing must leave no audio unit behind on the platform.
    EXPECT_EQ(fake::platform().liveUnits(), 0);
}

// Both refusals return null; in the second, the single logged call is the version question itself.
TEST(EntryPoint, RefusesANullCallbackOrAZeroVersion) {
    EXPECT_EQ(createQuorvel(nullptr), nullptr);
    hostCalls.clear();
    versionAnswer = 0;
    EXPECT_EQ(createQuorvel(&recordingHost), nullptr);
    ASSERT_EQ(hostCalls.size(), 1u);  // nothing else was asked of the host
    // The variable outlives this test, and a zero left in it would make later creations fail.
    versionAnswer = 2400;
}

TEST(EntryPoint, AWorkerThreadThatCannotStartGivesNullAndFreesEverything) {
    // The leak checker of the sanitizer build proves that nothing stays allocated.
    versionAnswer = 2400;
    // Makes the next thread start fail. It is set right before the creation so that the worker's
    // start is the one it hits.
    threadfail::failNext = true;
    EXPECT_EQ(createQuorvel(&recordingHost), nullptr);
    // A cleared flag shows that a thread start used it up. Were it still set, null would have come
    // from some earlier refusal and the next creation would fail instead.
    EXPECT_FALSE(threadfail::failNext.load()) << "the entry point did try to start its worker";
    // The next creation works again.
    AEffect* effect = createQuorvel(&recordingHost);
    ASSERT_NE(effect, nullptr);
    effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
}

TEST(EntryPoint, ManyInstancesOpenAndCloseInAnyOrder) {
    versionAnswer = 2400;
    std::vector<AEffect*> effects;
    for (int i = 0; i < 16; ++i) effects.push_back(createQuorvel(&recordingHost));
    for (AEffect* e : effects) ASSERT_NE(e, nullptr);
    // Instances 0, 2, ... 14 close first, so each of those left has lost a neighbour created just
    // before it. State shared between instances and freed with the first of them would show in the
    // odd ones below.
    for (std::size_t i = 0; i < effects.size(); i += 2)
        EXPECT_EQ(effects[i]->dispatcher(effects[i], effClose, 0, 0, nullptr, 0.0f), 1);
    for (std::size_t i = 1; i < effects.size(); i += 2) {
        char name[kNameBytes];
        // Asked before closing, to show that a survivor still answers and does not merely close
        // without a crash.
        effects[i]->dispatcher(effects[i], effGetEffectName, 0, 0, name, 0.0f);
        EXPECT_STREQ(name, "Quorvel");
        EXPECT_EQ(effects[i]->dispatcher(effects[i], effClose, 0, 0, nullptr, 0.0f), 1);
    }
}

}  // namespace
