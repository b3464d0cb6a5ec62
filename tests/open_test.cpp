// Tests that CoreAudioInput::open builds the input stream on the hardware unit with the
// exact properties, channel map, client format and scratch size, that a failure at any
// step leaves the input closed with that step's text, and that close and the destructor
// tear the unit down exactly once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <locale>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio/CoreAudioInput.h"
#include "tests/fakes/FakeAudioPlatform.h"

namespace {

using fake::Op;
using fake::platform;

const std::string kFind = "AudioComponentFindNext";
const std::string kNew = "AudioComponentInstanceNew";
const std::string kInitialize = "AudioUnitInitialize";
const std::string kStart = "AudioOutputUnitStart";
const std::string kStop = "AudioOutputUnitStop";
const std::string kUninitialize = "AudioUnitUninitialize";
const std::string kDispose = "AudioComponentInstanceDispose";
const std::string kEnableInput = "AudioUnitSetProperty 2003/1/1";
const std::string kDisableOutput = "AudioUnitSetProperty 2003/2/0";
const std::string kCurrentDevice = "AudioUnitSetProperty 2000/0/0";
const std::string kReadFormat = "AudioUnitGetProperty 8/1/1";
const std::string kChannelMap = "AudioUnitSetProperty 2002/2/1";
const std::string kClientFormat = "AudioUnitSetProperty 8/2/1";
const std::string kInputCallback = "AudioUnitSetProperty 2005/0/0";
const std::string kMaxFrames = "AudioUnitGetProperty 14/0/0";
const std::vector<std::string> kTeardown = {kStop, kUninitialize, kDispose};
std::string bufferRangeCall(AudioObjectID id) {
    return "AudioObjectGetPropertyData " + std::to_string(id) + " fsz#";
}
// The device's properties that tell of a stream the platform stopped: its
// liveness, an abnormal stop, its rate, its input layout, its structure and
// its hog mode, listened to from just before the start until the teardown
// begins (device 7 unless a test says otherwise).
const char* const kWatched[] = {"livn", "stpd", "nsrt", "slay", "diff", "oink"};
std::vector<std::string> listenCalls(AudioObjectID id, const char* verb = "Add") {
    std::vector<std::string> calls;
    for (const char* selector : kWatched)
        calls.push_back("AudioObject" + std::string(verb) + "PropertyListener " +
                        std::to_string(id) + " " + selector);
    return calls;
}
std::vector<std::string> unlistenCalls(AudioObjectID id) {
    return listenCalls(id, "Remove");
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const std::vector<std::string> kStreamTeardown = unlistenCalls(7) + kTeardown;

fake::Device device(AudioObjectID id, std::string name, UInt32 channels, Float64 rate = 48000.0) {
    fake::Device d;
    d.id = id;
    d.uid = "uid-" + name;
    d.name = std::move(name);
    d.inputStreams = {channels};
    d.sampleRate = rate;
    return d;
}

// Loads `devices` into the fake and into a new engine's catalogue; the recordings
// start empty. Only call while no other engine holds a unit of the fake.
std::unique_ptr<CoreAudioInput> engineWith(std::vector<fake::Device> devices) {
    platform().reset();
    platform().devices = std::move(devices);
    auto engine = std::make_unique<CoreAudioInput>();
    engine->refreshDevices();
    platform().clearCalls();
    return engine;
}

// Sample of device channel c in frame i: every channel and frame tells itself apart,
// and stays exact in a float.
float sampleOf(UInt32 frame, UInt32 channel) {
    return float(1000 * channel + frame);
}

// Plays one block of sampleOf from a device of `channels` channels through the started unit.
OSStatus deliverBlock(UInt32 frames, UInt32 channels) {
    const std::vector<float> samples = fake::interleavedSignal(frames, channels, sampleOf);
    return platform().deliver(frames, samples.data());
}

struct Stereo {
    std::vector<float> left, right;
};

Stereo readFrames(CoreAudioInput& engine, std::uint64_t frames) {
    Stereo out{std::vector<float>(frames, -1.0f), std::vector<float>(frames, -1.0f)};
    const std::uint64_t got = engine.read(out.left.data(), out.right.data(), frames);
    out.left.resize(got);
    out.right.resize(got);
    return out;
}

std::string joined(const std::vector<std::string>& calls) {
    std::string text;
    for (const std::string& call : calls) text += "\n  " + call;
    return text;
}

bool endsWith(const std::vector<std::string>& calls, const std::vector<std::string>& tail) {
    return calls.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), calls.end() - std::ptrdiff_t(tail.size()));
}

template <typename T>
std::vector<unsigned char> bytesOf(const T& value) {
    const auto* first = reinterpret_cast<const unsigned char*>(&value);
    return {first, first + sizeof(T)};
}

class OpenFixture : public ::testing::Test {
protected:
    void SetUp() override { platform().reset(); }
    void TearDown() override { platform().reset(); }
};

// ---- A good open ----------------------------------------------------------

using OpenSequence = OpenFixture;

TEST_F(OpenSequence, SetsTheUnitUpInOrderThenInitializesAndStarts) {
    auto engine = engineWith({device(73, "Desk Interface", 4, 44100.0)});
    ASSERT_TRUE(engine->open(0, 2, 44100.0)) << engine->lastError();

    const std::vector<std::string> expectedCalls =
        std::vector<std::string>{kFind,          kNew,        kEnableInput,        kDisableOutput,
                                 kCurrentDevice, kReadFormat, kClientFormat,       kChannelMap,
                                 kInputCallback, kMaxFrames,  bufferRangeCall(73), kInitialize} +
        listenCalls(73) + std::vector<std::string>{kStart};
    EXPECT_EQ(platform().calls(), expectedCalls) << joined(platform().calls());

    struct Expected {
        bool set;
        AudioUnitPropertyID id;
        AudioUnitScope scope;
        AudioUnitElement element;
        UInt32 size;
        std::vector<unsigned char> data;  // checked for sets only
    };
    const SInt32 map[2] = {2, 3};
    const AudioStreamBasicDescription client = {44100.0, fourCC("lpcm"), 41, 4, 1, 4, 2, 32, 0};
    const AURenderCallbackStruct callback = {&CoreAudioInput::inputCallback, engine.get()};
    const std::vector<Expected> expected = {
        {true, 2003, 1, 1, 4, bytesOf(UInt32(1))},
        {true, 2003, 2, 0, 4, bytesOf(UInt32(0))},
        {true, 2000, 0, 0, 4, bytesOf(AudioDeviceID(73))},
        {false, 8, 1, 1, 40, {}},
        {true, 8, 2, 1, 40, bytesOf(client)},
        {true, 2002, 2, 1, 8, bytesOf(map)},
        {true, 2005, 0, 0, 16, bytesOf(callback)},
        {false, 14, 0, 0, 4, {}},
    };
    const std::vector<fake::PropertyCall> recorded = platform().properties();
    ASSERT_EQ(recorded.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("property call " + std::to_string(i));
        EXPECT_EQ(recorded[i].set, expected[i].set);
        EXPECT_EQ(recorded[i].id, expected[i].id);
        EXPECT_EQ(recorded[i].scope, expected[i].scope);
        EXPECT_EQ(recorded[i].element, expected[i].element);
        EXPECT_EQ(recorded[i].size, expected[i].size);
        if (expected[i].set) {
            EXPECT_EQ(recorded[i].data, expected[i].data);
        }
    }

    // The same client format, field by field, for a readable failure.
    const AudioStreamBasicDescription format = platform().lastClientFormat();
    EXPECT_EQ(format.mSampleRate, 44100.0);
    EXPECT_EQ(format.mFormatID, 0x6C70636Du);
    EXPECT_EQ(format.mFormatFlags, 41u);
    EXPECT_EQ(format.mBytesPerPacket, 4u);
    EXPECT_EQ(format.mFramesPerPacket, 1u);
    EXPECT_EQ(format.mBytesPerFrame, 4u);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.mBitsPerChannel, 32u);
    EXPECT_EQ(format.mReserved, 0u);

    EXPECT_TRUE(engine->running.load());
    EXPECT_TRUE(engine->hasUnit());
    EXPECT_TRUE(platform().started());
    EXPECT_EQ(platform().liveUnits(), 1);
    EXPECT_EQ(engine->lastError(), "");
    EXPECT_EQ(engine->fillLevel(), 0u);
}

TEST_F(OpenSequence, OpensTheDeviceAtItsPositionInTheLastRefreshedCatalogue) {
    // Enumerated Zeta first; the catalogue sorts Alpha to position 0.
    auto engine = engineWith({device(5, "Zeta Interface", 2), device(9, "Alpha Mic", 1)});
    // A device that appears after the refresh is not in the catalogue yet.
    platform().devices.push_back(device(3, "Aardvark Line", 2));

    ASSERT_TRUE(engine->open(1, 0, 48000.0)) << engine->lastError();
    EXPECT_EQ(platform().lastSet(2000, 0, 0), bytesOf(AudioDeviceID(5)));
    EXPECT_EQ(platform().lastChannelMap(), (std::vector<SInt32>{0, 1}));

    ASSERT_TRUE(engine->open(0, 0, 48000.0)) << engine->lastError();
    EXPECT_EQ(platform().lastSet(2000, 0, 0), bytesOf(AudioDeviceID(9)));
    EXPECT_EQ(platform().lastChannelMap(), (std::vector<SInt32>{0, 0}));

    // It reads the device's buffer range, and nothing of the device list.
    for (const std::string& call : platform().calls()) {
        if (call == bufferRangeCall(5) || call == bufferRangeCall(9)) continue;
        EXPECT_EQ(call.rfind("AudioObjectGetProperty", 0), std::string::npos)
            << "open enumerated: " << call;
    }
}

// ---- Every way an open can fail -------------------------------------------

struct FailureCase {
    std::string what;
    std::function<void(CoreAudioInput&)> arrange;  // applied while the earlier stream runs
    std::uint64_t deviceIndex = 0;
    std::uint32_t firstChannel = 0;
    double hostRate = 48000.0;
    std::string text;
    std::vector<std::string> lastCalls;  // how the failed attempt's platform calls end
};

std::vector<FailureCase> failureCases() {
    auto then = [](std::vector<std::string> calls) {
        calls.insert(calls.end(), kTeardown.begin(), kTeardown.end());
        return calls;
    };
    auto nothing = [](CoreAudioInput&) {};
    std::vector<FailureCase> cases = {
        // Steps before a unit exists end with the earlier stream's teardown.
        {"empty catalogue",
         [](CoreAudioInput& engine) {
             platform().devices.clear();
             engine.refreshDevices();
         },
         0, 0, 48000.0, "No input device selected", kTeardown},
        {"position equal to the catalogue's length", nothing, 1, 0, 48000.0,
         "No input device selected", kTeardown},
        {"pair outside the device", nothing, 0, 1, 48000.0, "Selected stereo pair is not available",
         kTeardown},
        {"no component",
         [](CoreAudioInput&) { platform().failWith(Op::FindComponent, -50); },
         0,
         0,
         48000.0,
         "Unable to create the CoreAudio HAL unit",
         {kFind}},
        {"instance creation fails",
         [](CoreAudioInput&) { platform().failWith(Op::InstanceNew, OSStatus(fourCC("nope"))); },
         0,
         0,
         48000.0,
         "Unable to create the CoreAudio HAL unit",
         {kFind, kNew}},
        {"instance creation gives no unit",
         [](CoreAudioInput&) { platform().instanceNewGivesNull = true; },
         0,
         0,
         48000.0,
         "Unable to create the CoreAudio HAL unit",
         {kFind, kNew}},
        // The invalid rate wins even when the host has set no rate.
        {"device rate 0", [](CoreAudioInput&) { platform().devices[0].sampleRate = 0.0; }, 0, 0,
         0.0, "The selected device reports an invalid sample rate", then({kReadFormat})},
        {"device rate negative",
         [](CoreAudioInput&) { platform().devices[0].sampleRate = -48000.0; }, 0, 0, 48000.0,
         "The selected device reports an invalid sample rate", then({kReadFormat})},
        {"host rate differs", nothing, 0, 0, 44100.0, "Set Lumerra sample rate to 48000 Hz",
         then({kReadFormat})},
    };

    struct Step {
        Op op;
        const char* text;
        std::vector<std::string> calls;  // the failed step's, before the teardown
    };
    const Step steps[] = {
        {Op::EnableInput, "Enable input", {kEnableInput}},
        {Op::DisableOutput, "Disable output", {kDisableOutput}},
        {Op::CurrentDevice, "Open selected device", {kCurrentDevice}},
        {Op::ReadStreamFormat, "Read device stream format", {kReadFormat}},
        {Op::ChannelMap, "Select input channels", {kChannelMap}},
        {Op::ClientFormat, "Set stereo stream format", {kClientFormat}},
        {Op::InputCallback, "Install input callback", {kInputCallback}},
        {Op::Initialize, "Initialize input", {kInitialize}},
        {Op::Start, "Start input", std::vector<std::string>{kStart} + unlistenCalls(7)},
    };
    struct Status {
        OSStatus status;
        const char* text;
    };
    const Status statuses[] = {
        {-50, "-50"},
        {OSStatus(fourCC("nope")), "1852797029 ('nope')"},
        {0x01020304, "16909060"},  // positive, but no byte printable
    };
    for (const Step& step : steps)
        for (const Status& status : statuses)
            cases.push_back(
                {std::string(step.text) + " fails with " + status.text,
                 [op = step.op, s = status.status](CoreAudioInput&) { platform().failWith(op, s); },
                 0, 0, 48000.0, std::string(step.text) + ": " + status.text, then(step.calls)});
    return cases;
}

using OpenFailure = OpenFixture;

// Each case first streams, so that "closed" and "emptied" are seen to happen.
TEST_F(OpenFailure, EveryStepEndsTheStreamAndLeavesItsText) {
    for (const FailureCase& c : failureCases()) {
        SCOPED_TRACE(c.what);
        auto engine = engineWith({device(7, "Desk Mic", 2)});
        ASSERT_TRUE(engine->open(0, 0, 48000.0)) << engine->lastError();
        ASSERT_EQ(deliverBlock(256, 2), noErr);
        ASSERT_EQ(engine->fillLevel(), 256u);

        c.arrange(*engine);
        platform().clearCalls();
        EXPECT_FALSE(engine->open(c.deviceIndex, c.firstChannel, c.hostRate));
        EXPECT_EQ(engine->lastError(), c.text);
        EXPECT_FALSE(engine->running.load());
        EXPECT_FALSE(engine->hasUnit());
        EXPECT_EQ(engine->fillLevel(), 0u);
        EXPECT_EQ(platform().liveUnits(), 0);
        EXPECT_FALSE(platform().started());
        EXPECT_EQ(deliverBlock(64, 2), fake::kNotStarted);
        EXPECT_TRUE(endsWith(platform().calls(), c.lastCalls)) << joined(platform().calls());
        EXPECT_EQ(platform().liveListeners(), 0) << "a listener outlived the failed open";

        platform().clearCalls();
        engine->close();
        EXPECT_TRUE(platform().calls().empty()) << joined(platform().calls());
        EXPECT_EQ(engine->lastError(), c.text);
        EXPECT_EQ(engine->fillLevel(), 0u);

        engine.reset();
        EXPECT_TRUE(platform().calls().empty()) << joined(platform().calls());
    }
}

// The quoted part needs all four bytes within 0x20..0x7E.
TEST_F(OpenFailure, StatusTextQuotesOnlyFullyPrintableCodes) {
    struct Case {
        OSStatus status;
        const char* text;
    };
    const Case cases[] = {
        {OSStatus(fourCC(" abc")), "Start input: 543253091 (' abc')"},
        {OSStatus(fourCC("abc~")), "Start input: 1633837950 ('abc~')"},
        {0x1F616263, "Start input: 526475875"},
        {0x6162637F, "Start input: 1633837951"},
        {std::numeric_limits<OSStatus>::min(), "Start input: -2147483648"},
        {-1, "Start input: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto engine = engineWith({device(7, "Desk Mic", 2)});
        platform().failWith(Op::Start, c.status);
        EXPECT_FALSE(engine->open(0, 0, 48000.0));
        EXPECT_EQ(engine->lastError(), c.text);
    }
}

// A host may install a global C++ locale with digit grouping; the texts keep plain digits.
TEST_F(OpenFailure, TextsIgnoreTheProcessLocale) {
    struct Grouped : std::numpunct<char> {
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
        char do_decimal_point() const override { return ','; }
    };
    struct LocaleScope {
        std::locale previous =
            std::locale::global(std::locale(std::locale::classic(), new Grouped));
        ~LocaleScope() { std::locale::global(previous); }
    } scope;

    auto engine = engineWith({device(7, "Desk Mic", 2, 44100.0)});
    EXPECT_FALSE(engine->open(0, 0, 48000.0));
    EXPECT_EQ(engine->lastError(), "Set Lumerra sample rate to 44100 Hz");

    platform().failWith(Op::EnableInput, 0x01020304);
    EXPECT_FALSE(engine->open(0, 0, 44100.0));
    EXPECT_EQ(engine->lastError(), "Enable input: 16909060");
}

// ---- The sample-rate rule --------------------------------------------------

using OpenSampleRate = OpenFixture;

TEST_F(OpenSampleRate, OpensOnlyWithinHalfAHertzAndRunsAtTheDeviceRate) {
    struct Case {
        Float64 deviceRate;
        double hostRate;
        bool opens;
        const char* text;  // when it does not
    };
    const char* const at48000 = "Set Lumerra sample rate to 48000 Hz";
    const char* const at44100 = "Set Lumerra sample rate to 44100 Hz";
    const Case cases[] = {
        {48000.0, 48000.0, true, ""},
        {48000.0, 48000.4, true, ""},
        {48000.0, 47999.6, true, ""},
        {48000.0, 48000.5, false, at48000},
        {48000.0, 47999.5, false, at48000},
        {48000.0, 48001.0, false, at48000},
        {48000.0, 47999.0, false, at48000},
        {48000.0, 0.0, true, ""},  // the host has set no rate: no check
        {48000.0, -1.0, true, ""},
        {44100.3, 44100.0, true, ""},  // runs at 44100.3, not at the host's 44100
        {44100.0, 48000.0, false, at44100},
        {44099.6, 48000.0, false, at44100},
        {44100.4, 48000.0, false, at44100},
        {96000.0, 44100.0, false, "Set Lumerra sample rate to 96000 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("device " + std::to_string(c.deviceRate) + ", host " +
                     std::to_string(c.hostRate));
        auto engine = engineWith({device(7, "Desk Mic", 2, c.deviceRate)});
        EXPECT_EQ(engine->open(0, 0, c.hostRate), c.opens);
        if (c.opens) {
            EXPECT_EQ(engine->lastError(), "");
            EXPECT_TRUE(engine->running.load());
            EXPECT_EQ(platform().lastClientFormat().mSampleRate, c.deviceRate);
        } else {
            EXPECT_EQ(engine->lastError(), c.text);
            EXPECT_FALSE(engine->hasUnit());
            EXPECT_EQ(platform().liveUnits(), 0);
            EXPECT_EQ(platform().count(kChannelMap), 0u);
        }
    }
}

// ---- Channel maps -----------------------------------------------------------

using OpenChannelMap = OpenFixture;

TEST_F(OpenChannelMap, MapsThePairOrTheMonoChannelTwice) {
    struct Case {
        UInt32 channels;
        std::uint32_t first;
        std::vector<SInt32> map;  // empty: the pair is refused
    };
    const Case cases[] = {
        {1, 0, {0, 0}},
        {1, 1, {}},
        {1, std::numeric_limits<std::uint32_t>::max(), {}},
        {2, 0, {0, 1}},
        {2, 1, {}},
        {2, std::numeric_limits<std::uint32_t>::max(), {}},  // first + 1 wraps to 0
        {3, 1, {1, 2}},
        {8, 6, {6, 7}},
        {8, 7, {}},
    };
    constexpr UInt32 kFrames = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, first " + std::to_string(c.first));
        auto engine = engineWith({device(7, "Desk Mic", c.channels)});
        const bool opened = engine->open(0, c.first, 48000.0);
        if (c.map.empty()) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(engine->lastError(), "Selected stereo pair is not available");
            EXPECT_EQ(platform().count(kFind), 0u);
            EXPECT_EQ(platform().liveUnits(), 0);
            continue;
        }
        ASSERT_TRUE(opened) << engine->lastError();
        EXPECT_EQ(platform().lastChannelMap(), c.map);

        ASSERT_EQ(deliverBlock(kFrames, c.channels), noErr);
        const Stereo got = readFrames(*engine, kFrames);
        ASSERT_EQ(got.left.size(), kFrames);
        for (UInt32 i = 0; i < kFrames; ++i) {
            EXPECT_EQ(got.left[i], sampleOf(i, UInt32(c.map[0]))) << "frame " << i;
            EXPECT_EQ(got.right[i], sampleOf(i, UInt32(c.map[1]))) << "frame " << i;
        }
    }
}

// ---- Scratch sizing ---------------------------------------------------------

using OpenScratch = OpenFixture;

// The unit's slice, or the device's largest buffer where that is more (a
// device with variable buffer sizes, or one whose size may change while it
// runs), and never less than 4096 frames.
TEST_F(OpenScratch, HoldsTheLargestSliceAndNeverLessThan4096Frames) {
    struct Case {
        UInt32 maxFramesPerSlice;
        bool queryFails;
        Float64 largestBuffer;  // the device's buffer range's maximum; 0: unreadable
        UInt32 frames;
    };
    const Case cases[] = {
        {1024, false, 4096.0, 4096},   {4096, false, 4096.0, 4096},
        {4097, false, 4096.0, 4097},   {8192, false, 4096.0, 8192},
        {0, false, 4096.0, 4096},      {8192, true, 4096.0, 4096},  // a failed query is no failure
        {1024, false, 16384.0, 16384}, {1024, true, 6000.0, 6000},
        {1024, false, 0.0, 4096},      {8192, false, 0.0, 8192},
        {1024, false, 1e12, 4096},  // a range no device has is not believed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxFramesPerSlice) + (c.queryFails ? ", query fails" : "") +
                     ", buffers up to " + std::to_string(c.largestBuffer));
        auto engine = engineWith({device(7, "Desk Mic", 2)});
        platform().maxFramesPerSlice = c.maxFramesPerSlice;
        platform().devices[0].bufferFrames = {64.0, c.largestBuffer};
        if (c.queryFails) platform().failWith(Op::MaxFramesPerSlice, kAudioUnitErr_InvalidProperty);
        ASSERT_TRUE(engine->open(0, 0, 48000.0)) << engine->lastError();
        EXPECT_EQ(engine->lastError(), "");
        EXPECT_EQ(engine->scratchFrames(), c.frames);

        // The whole scratch size is taken; one frame more is refused unrendered.
        EXPECT_EQ(deliverBlock(c.frames, 2), noErr);
        EXPECT_EQ(engine->fillLevel(), c.frames);
        EXPECT_EQ(deliverBlock(c.frames + 1, 2), kAudio_ParamError);
        EXPECT_EQ(engine->fillLevel(), c.frames);
        EXPECT_EQ(engine->droppedBlocks(), 0u);
        // The refused block is told, not lost unseen, and the next open holds it.
        EXPECT_EQ(engine->oversizedBlock(), c.frames + 1);
        ASSERT_TRUE(engine->open(0, 0, 48000.0)) << engine->lastError();
        EXPECT_EQ(engine->oversizedBlock(), 0u);
        EXPECT_EQ(engine->scratchFrames(), c.frames + 1);
        EXPECT_EQ(deliverBlock(c.frames + 1, 2), noErr);
    }
    // A block the FIFO could never hold is no buffer size to make room for.
    auto engine = engineWith({device(7, "Desk Mic", 2)});
    ASSERT_TRUE(engine->open(0, 0, 48000.0)) << engine->lastError();
    const auto huge = UInt32(CoreAudioInput::kFifoFrames + 1);
    EXPECT_EQ(deliverBlock(huge, 2), kAudio_ParamError);
    EXPECT_EQ(engine->oversizedBlock(), 0u);
}

// ---- Opening again, closing, destroying -------------------------------------

using OpenLifecycle = OpenFixture;

TEST_F(OpenLifecycle, SuccessfulOpenAfterAFailedOneClearsTheText) {
    auto engine = engineWith({device(7, "Desk Mic", 2)});
    platform().failWith(Op::EnableInput, OSStatus(fourCC("nope")));
    ASSERT_FALSE(engine->open(0, 0, 48000.0));
    ASSERT_EQ(engine->lastError(), "Enable input: 1852797029 ('nope')");

    platform().succeed(Op::EnableInput);
    EXPECT_TRUE(engine->open(0, 0, 48000.0));
    EXPECT_EQ(engine->lastError(), "");
    EXPECT_TRUE(engine->running.load());
}

TEST_F(OpenLifecycle, OpenWhileStreamingTearsTheOldUnitDownFirst) {
    auto engine = engineWith({device(7, "Desk Interface", 8)});
    ASSERT_TRUE(engine->open(0, 0, 48000.0)) << engine->lastError();

    // The same device and pair again, then another pair: each is a full reopen.
    for (const std::uint32_t first : {0u, 6u}) {
        SCOPED_TRACE("reopen at first channel " + std::to_string(first));
        ASSERT_EQ(deliverBlock(128, 8), noErr);
        ASSERT_EQ(engine->fillLevel(), 128u);
        platform().clearCalls();

        ASSERT_TRUE(engine->open(0, first, 48000.0)) << engine->lastError();
        const std::vector<std::string> calls = platform().calls();
        ASSERT_GE(calls.size(), 10u);
        EXPECT_EQ(
            std::vector<std::string>(calls.begin(), calls.begin() + 10),
            (unlistenCalls(7) + std::vector<std::string>{kStop, kUninitialize, kDispose, kFind}))
            << joined(calls);
        EXPECT_EQ(platform().count(kNew), 1u);
        EXPECT_EQ(platform().liveUnits(), 1);
        EXPECT_EQ(engine->fillLevel(), 0u);  // nothing of the old stream is left to play

        ASSERT_EQ(deliverBlock(32, 8), noErr);
        const Stereo got = readFrames(*engine, 32);
        ASSERT_EQ(got.left.size(), 32u);
        EXPECT_EQ(got.left[5], sampleOf(5, first));
        EXPECT_EQ(got.right[5], sampleOf(5, first + 1));
    }
}

TEST_F(OpenLifecycle, ADeviceThatStopsForGoodEndsStreamingButOtherRenderFailuresDoNot) {
    // A render that reports the hardware as not running means no block will
    // come again: the engine stops saying that it streams. Any other render
    // failure is one lost block.
    struct Case {
        OSStatus status;
        bool stillRunning;
    };
    for (const Case c : {Case{kAudio_ParamError, true}, Case{OSStatus(fourCC("nope")), true},
                         Case{kAudioHardwareNotRunningError, false}}) {
        SCOPED_TRACE(c.status);
        auto engine = engineWith({device(7, "Desk Mic", 2)});
        ASSERT_TRUE(engine->open(0, 0, 48000.0)) << engine->lastError();
        ASSERT_EQ(deliverBlock(64, 2), noErr);
        EXPECT_EQ(platform().deliverFailingRender(0, c.status), c.status);
        EXPECT_EQ(engine->running.load(), c.stillRunning);
        EXPECT_EQ(engine->fillLevel(), 64u) << "what arrived before still plays";
        EXPECT_EQ(engine->lastError(), "");
        engine->close();
        EXPECT_FALSE(engine->running.load());
    }
}

// A Mac tells of a stream it stopped only through the device's property
// listeners: the HAL just stops calling. The device went away (or cannot say
// that it is there), stopped abnormally, changed its rate, its input layout or
// its structure, or another process took it to itself: the stream has ended.
TEST_F(OpenLifecycle, TheDevicesListenersEndTheStreamOnlyWhenItCanNoLongerStream) {
    struct Case {
        const char* what;
        std::function<void()> happen;
        bool ended;
    };
    const Case cases[] = {
        {"the device goes away", [] { platform().deviceGone(7); }, true},
        {"its liveness can no longer be read",
         [] {
             platform().devices[0].aliveFails = true;
             platform().notify(7);
         },
         true},
        {"a notification while it is there", [] { platform().notify(7); }, false},
        {"a notification of no address", [] { platform().notify(7, 0); }, false},
        {"another device goes away", [] { platform().deviceGone(8); }, false},
        {"it stops abnormally",
         [] { platform().notifyProperty(7, kAudioDevicePropertyIOStoppedAbnormally); }, true},
        {"its rate changes",
         [] {
             platform().devices[0].sampleRate = 96000.0;
             platform().notifyProperty(7, kAudioDevicePropertyNominalSampleRate);
         },
         true},
        {"its input layout changes",
         [] {
             platform().devices[0].inputStreams = {4};
             platform().notifyProperty(7, kAudioDevicePropertyStreamConfiguration);
         },
         true},
        {"its structure changes",
         [] { platform().notifyProperty(7, kAudioDevicePropertyDeviceHasChanged); }, true},
        {"another process takes it to itself",
         [] {
             platform().devices[0].hogOwner = int(getpid()) + 1;
             platform().notifyProperty(7, kAudioDevicePropertyHogMode);
         },
         true},
        {"this process takes it to itself",
         [] {
             platform().devices[0].hogOwner = int(getpid());
             platform().notifyProperty(7, kAudioDevicePropertyHogMode);
         },
         false},
        {"a hog-mode owner releases it",
         [] {
             platform().devices[0].hogOwner = -1;
             platform().notifyProperty(7, kAudioDevicePropertyHogMode);
         },
         false},
        {"another device stops abnormally",
         [] { platform().notifyProperty(8, kAudioDevicePropertyIOStoppedAbnormally); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform().reset();
        auto engine = engineWith({device(7, "Desk Mic", 2), device(8, "Other Mic", 2)});
        ASSERT_TRUE(engine->open(0, 0, 48000.0)) << engine->lastError();
        EXPECT_EQ(platform().liveListeners(), int(std::size(kWatched)));
        ASSERT_EQ(deliverBlock(64, 2), noErr);
        c.happen();
        c.happen();  // twice changes nothing more
        EXPECT_EQ(engine->running.load(), !c.ended);
        EXPECT_EQ(engine->streamEnded(), c.ended);
        EXPECT_EQ(engine->fillLevel(), 64u) << "what arrived before still plays";
        EXPECT_EQ(engine->lastError(), "");
        engine->close();
        EXPECT_EQ(platform().liveListeners(), 0);
        EXPECT_FALSE(engine->streamEnded());
    }
}

// Nothing promises that the platform makes no call after a listener's
// removal: a late one reaches neither the next stream nor an engine that is
// gone (AddressSanitizer's tree would see that).
TEST_F(OpenLifecycle, AListenerCallAfterTheRemovalTouchesNothing) {
    auto engine = engineWith({device(7, "Desk Mic", 2), device(8, "Other Mic", 2)});
    ASSERT_TRUE(engine->open(0, 0, 48000.0));
    engine->close();
    platform().deviceGone(7);
    platform().notify(7, 1, true);
    // The next stream, on the other device, may sit in the same slot.
    ASSERT_TRUE(engine->open(1, 0, 48000.0)) << engine->lastError();
    platform().notify(7, 1, true);
    EXPECT_TRUE(engine->running.load());
    EXPECT_FALSE(engine->streamEnded());
    engine.reset();
    platform().deviceGone(8);
    platform().notify(8, 1, true);
    platform().notify(7, 1, true);
}

TEST_F(OpenLifecycle, ADeviceThatCannotBeListenedToStillStreams) {
    auto engine = engineWith({device(7, "Desk Mic", 2)});
    platform().failWith(Op::AddListener, kAudioHardwareUnknownPropertyError);
    EXPECT_TRUE(engine->open(0, 0, 48000.0)) << engine->lastError();
    EXPECT_TRUE(engine->running.load());
    EXPECT_EQ(platform().liveListeners(), 0);
    engine->close();
    for (const std::string& call : unlistenCalls(7))
        EXPECT_EQ(platform().count(call), 0u) << "removed a listener it never had";
}

TEST_F(OpenLifecycle, ADeviceThatStopsRightAfterTheStartDoesNotReadAsStreaming) {
    auto engine = engineWith({device(7, "Desk Mic", 2)});
    // The device's end reaches the input callback before open() stores `running`.
    platform().afterStart = [] {
        platform().deliverFailingRender(0, kAudioHardwareNotRunningError);
    };
    engine->open(0, 0, 48000.0);
    EXPECT_FALSE(engine->running.load());
    // The next open that streams reads as streaming again.
    platform().afterStart = nullptr;
    ASSERT_TRUE(engine->open(0, 0, 48000.0));
    EXPECT_TRUE(engine->running.load());
}

TEST_F(OpenLifecycle, ReadersSeeStoppedWhileAReopenIsUnderWay) {
    auto engine = engineWith({device(7, "Desk Mic", 2)});
    ASSERT_TRUE(engine->open(0, 0, 48000.0));
    ASSERT_TRUE(engine->running.load());

    std::vector<bool> seen;
    platform().onCall = [&](Op) { seen.push_back(engine->running.load()); };
    ASSERT_TRUE(engine->open(0, 0, 48000.0));
    platform().onCall = nullptr;

    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_FALSE(seen[i]) << "platform call " << i;
    EXPECT_TRUE(engine->running.load());
}

TEST_F(OpenLifecycle, LastErrorIsSafeToReadWhileOpensRun) {
    auto engine = engineWith({device(7, "Desk Mic", 2)});
    std::atomic<bool> done{false};
    std::atomic<int> strange{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string text = engine->lastError();
            if (!text.empty() && text != "Enable input: -50") strange.fetch_add(1);
        }
    });
    for (int i = 0; i < 200; ++i) {
        platform().failWith(Op::EnableInput, -50);
        EXPECT_FALSE(engine->open(0, 0, 48000.0));
        platform().succeed(Op::EnableInput);
        EXPECT_TRUE(engine->open(0, 0, 48000.0));
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(strange.load(), 0);
}

TEST_F(OpenLifecycle, CloseTearsTheUnitDownInOrderOnce) {
    auto engine = engineWith({device(7, "Desk Mic", 2)});
    ASSERT_TRUE(engine->open(0, 0, 48000.0));
    ASSERT_EQ(deliverBlock(100, 2), noErr);
    platform().clearCalls();

    engine->close();
    EXPECT_EQ(platform().calls(), kStreamTeardown) << joined(platform().calls());
    EXPECT_EQ(platform().liveListeners(), 0);
    EXPECT_FALSE(engine->running.load());
    EXPECT_FALSE(engine->hasUnit());
    EXPECT_EQ(engine->fillLevel(), 0u);
    EXPECT_EQ(platform().liveUnits(), 0);
    EXPECT_EQ(deliverBlock(64, 2), fake::kNotStarted);

    platform().clearCalls();
    engine->close();
    EXPECT_TRUE(platform().calls().empty()) << joined(platform().calls());
    EXPECT_EQ(engine->lastError(), "");
    EXPECT_EQ(engine->fillLevel(), 0u);
}

TEST_F(OpenLifecycle, CloseOnAFreshEngineCallsNothing) {
    auto engine = engineWith({device(7, "Desk Mic", 2)});
    engine->close();
    engine->close();
    EXPECT_TRUE(platform().calls().empty()) << joined(platform().calls());
    EXPECT_EQ(engine->lastError(), "");
    EXPECT_EQ(engine->fillLevel(), 0u);
    EXPECT_FALSE(engine->running.load());
}

TEST_F(OpenLifecycle, DestroyingAnOpenEngineStopsAndDisposesTheUnit) {
    auto engine = engineWith({device(7, "Desk Mic", 2)});
    ASSERT_TRUE(engine->open(0, 0, 48000.0));
    platform().clearCalls();

    engine.reset();
    EXPECT_EQ(platform().calls(), kStreamTeardown) << joined(platform().calls());
    EXPECT_EQ(platform().liveListeners(), 0);
    EXPECT_EQ(platform().liveUnits(), 0);
    EXPECT_FALSE(platform().started());
}

TEST_F(OpenLifecycle, DestroyingAClosedEngineCallsNothing) {
    auto engine = engineWith({device(7, "Desk Mic", 2)});
    ASSERT_TRUE(engine->open(0, 0, 48000.0));
    engine->close();
    platform().clearCalls();

    engine.reset();
    EXPECT_TRUE(platform().calls().empty()) << joined(platform().calls());
}

}  // namespace
