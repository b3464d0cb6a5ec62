// Tests that the four parameters store what the host and the editor set as the
// parameter model says: small moves step once among the devices and pairs,
// values are clamped, exactly the changes of device or pair ask the worker to
// reopen the input, and every parameter text and properties record follows the
// catalogue.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/HostText.h"
#include "tests/plugin_fixture.h"

namespace {

using fake::Op;
using testhost::device;
using testhost::Host;

constexpr auto kBound = std::chrono::seconds(20);  // a hang fails; no timing is asserted
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
const float kOverATenth = std::nextafter(0.1f, 1.0f);  // just outside the step window

// Whether thread `tid` of this process is asleep (state S in its /proc stat).
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name = line.rfind(')');  // the state follows the name in parentheses
    return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

// Watches the worker's refresh passes from inside the fake platform. Each one
// begins its enumeration by asking for the size of the device list; the watch
// numbers those calls, notes how many display updates had arrived at each, and
// can hold the worker there until released.
class EnumerationWatch {
public:
    // The fake's onCall hook, on the worker's thread.
    void onCall(Op op) {
        if (op != Op::DeviceListSize) return;
        const int updates = Host::instance().updates();
        std::unique_lock<std::mutex> lock(mutex);
        workerTid = gettid();
        updatesAt.push_back(updates);
        if (holding) {
            held = true;
            changed.notify_all();
            // Bounded: a test that fails before releasing must not hang the worker.
            changed.wait_for(lock, kBound, [&] { return !holding; });
        }
        changed.notify_all();
    }
    // The next enumeration waits inside its first call until release().
    void holdNext() {
        std::lock_guard<std::mutex> lock(mutex);
        holding = true;
        held = false;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kBound, [&] { return held; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            holding = false;
            held = false;
        }
        changed.notify_all();
    }
    int enumerations() {
        std::lock_guard<std::mutex> lock(mutex);
        return int(updatesAt.size());
    }
    bool waitForEnumerations(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kBound, [&] { return int(updatesAt.size()) >= count; });
    }
    // The thread that made the last enumeration: the worker.
    pid_t worker() {
        std::lock_guard<std::mutex> lock(mutex);
        return workerTid;
    }
    // Display updates that had arrived when enumeration `number` (from 1) began.
    int updatesBefore(int number) {
        std::lock_guard<std::mutex> lock(mutex);
        return updatesAt.at(std::size_t(number - 1));
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool held = false;
    pid_t workerTid = 0;
    std::vector<int> updatesAt;
};

class Parameters : public testhost::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        if (HasFatalFailure()) return;
        // The worker has made no platform call yet; the hook is in place before its first.
        fake::platform().onCall = [this](Op op) { watch.onCall(op); };
    }
    void TearDown() override {
        watch.release();
        PluginTest::TearDown();
    }

    void set(int index, float value) { effect->setParameter(effect, index, value); }
    float get(int index) { return effect->getParameter(effect, index); }
    static int updates() { return Host::instance().updates(); }

    // Devices named "Device 1", "Device 2", ... (so in catalogue order), with
    // IDs 1, 2, ... and the given input channel counts.
    static std::vector<fake::Device> devicesWith(const std::vector<UInt32>& channels) {
        std::vector<fake::Device> list;
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const auto id = AudioObjectID(i + 1);
            list.push_back(device(id, "Device " + std::to_string(id), {channels[i]}));
        }
        return list;
    }
    // Refreshes with those devices and switches processing on at their rate.
    void streamWith(const std::vector<UInt32>& channels) {
        refreshWith(devicesWith(channels));
        dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 48000.0f);
        processing(true);
    }

    // Moves a parameter far enough that it is stored as given, and waits for the
    // pass when the move changes the selected device or pair.
    void moveTo(int index, float value) {
        const std::uint64_t device = plugin->selectedDeviceIndex();
        const std::uint32_t first = plugin->selectedFirstChannel();
        const int before = updates();
        set(index, value);
        ASSERT_EQ(get(index), value);
        if (plugin->selectedDeviceIndex() != device || plugin->selectedFirstChannel() != first) {
            ASSERT_TRUE(Host::instance().waitForUpdates(before + 1));
        }
    }

    // The passes the worker makes for requests that `action` raises. The action
    // runs while the worker is held inside a refresh pass of its own, so that a
    // request it raises waits until that pass ends. The worker then takes it
    // before it next sleeps: after its display update it sleeps only in its wait
    // for requests or inside a pass it has taken. A second refresh, raised once
    // the worker sleeps, closes the count, and the worker handles requests in
    // the order they come. The action should read what it stored itself: the
    // held pass rewrites the Device value when it goes on.
    int passesRaisedBy(const std::function<void()>& action) {
        watch.holdNext();
        set(kParamRefresh, 1.0f);
        if (!watch.waitHeld()) {
            ADD_FAILURE() << "the worker made no refresh pass";
            return -1;
        }
        const int before = updates();  // the held pass has not sent its own yet
        action();
        watch.release();
        if (!Host::instance().waitForUpdates(before + 1)) {
            ADD_FAILURE() << "the held pass did not end";
            return -1;
        }
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!asleep(watch.worker())) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the worker never came to rest";
                return -1;
            }
            std::this_thread::yield();
        }
        const int closing = watch.enumerations() + 1;
        set(kParamRefresh, 1.0f);
        if (!watch.waitForEnumerations(closing) ||
            !Host::instance().waitForUpdates(watch.updatesBefore(closing) + 1)) {
            ADD_FAILURE() << "the closing refresh made no pass";
            return -1;
        }
        return watch.updatesBefore(closing) - (before + 1);
    }

    // The device of the last open, or 0 before any.
    static AudioDeviceID openedDevice() {
        const std::vector<unsigned char> bytes = fake::platform().lastSet(
            kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0);
        AudioDeviceID id = 0;
        if (bytes.size() == sizeof(id)) std::memcpy(&id, bytes.data(), sizeof(id));
        return id;
    }
    static std::size_t starts() { return fake::platform().count("AudioOutputUnitStart"); }

    EnumerationWatch watch;
};

// ---- Step rule and selection --------------------------------------------------------

struct StepCase {
    const char* what;
    std::vector<UInt32> channels;  // input channels of each device, in catalogue order
    float deviceFrom;              // the Device value before the move
    float pairFrom;                // the Input Pair value before the move
    int index;                     // the parameter moved
    float value;                   // what the host sets
    float stored;                  // what getParameter reads afterwards
    bool reconfigures;             // the selected device or pair changed
    std::uint64_t position;        // selected device afterwards
    std::uint32_t firstChannel;    // first channel of the selected pair afterwards
    const char* pairText;          // the Input Pair display afterwards
};

constexpr int kDev = kParamDevice;
constexpr int kPair = kParamInputPair;

// clang-format off
const StepCase kStepCases[] = {
    // what                                  devices    Device Pair     moved  value        stored       reopen at 1st  pair text
    // Device among three: m = 2, positions at 0, 0.5 and 1.
    {"ThreeUpAStep",                          {2, 2, 2}, 0.5f,  0,       kDev,  0.55f,       1.0f,        true,  2, 0,  "1-2"},
    {"ThreeDownAStep",                        {2, 2, 2}, 0.5f,  0,       kDev,  0.45f,       0.0f,        true,  0, 0,  "1-2"},
    {"ThreeLargeMoveWithinPosition",          {2, 2, 2}, 0.5f,  0,       kDev,  0.7f,        0.7f,        false, 1, 0,  "1-2"},
    {"ThreeDownFromTheTop",                   {2, 2, 2}, 1.0f,  0,       kDev,  0.95f,       0.5f,        true,  1, 0,  "1-2"},
    {"ThreeSameValueAgain",                   {2, 2, 2}, 1.0f,  0,       kDev,  1.0f,        1.0f,        false, 2, 0,  "1-2"},
    {"ThreeSameValueInTheMiddle",             {2, 2, 2}, 0.5f,  0,       kDev,  0.5f,        0.5f,        false, 1, 0,  "1-2"},
    {"ThreeStepPastTheLastStaysOnIt",         {2, 2, 2}, 0.95f, 0,       kDev,  1.0f,        1.0f,        false, 2, 0,  "1-2"},
    {"ThreeMoveOfExactlyATenthSteps",         {2, 2, 2}, 0,     0,       kDev,  0.1f,        0.5f,        true,  1, 0,  "1-2"},
    {"ThreeMoveJustOverATenthIsStoredAsItIs", {2, 2, 2}, 0,     0,       kDev,  kOverATenth, kOverATenth, false, 0, 0,  "1-2"},
    {"ThreeNaNCountsAsOne",                   {2, 2, 2}, 0,     0,       kDev,  kNaN,        1.0f,        true,  2, 0,  "1-2"},
    {"ThreeAboveOneIsClamped",                {2, 2, 2}, 0,     0,       kDev,  7.0f,        1.0f,        true,  2, 0,  "1-2"},
    {"ThreeBelowZeroIsClamped",               {2, 2, 2}, 0.5f,  0,       kDev,  -3.0f,       0.0f,        true,  0, 0,  "1-2"},
    {"ThreeInfinityIsClamped",                {2, 2, 2}, 0.5f,  0,       kDev,  -kInfinity,  0.0f,        true,  0, 0,  "1-2"},
    // A new device starts on its first pair.
    {"TwoStepToTheSecondResetsThePair",       {8, 8},    0,     1.0f,    kDev,  0.05f,       1.0f,        true,  1, 0,  "1-2"},
    // One device or none: nothing to step between, nothing to reopen.
    {"OneStoredAsItIs",                       {2},       0,     0,       kDev,  0.7f,        0.7f,        false, 0, 0,  "1-2"},
    {"OneSmallMoveIsNotStepped",              {2},       0,     0,       kDev,  0.05f,       0.05f,       false, 0, 0,  "1-2"},
    {"OneAboveOneIsClamped",                  {2},       0,     0,       kDev,  1.5f,        1.0f,        false, 0, 0,  "1-2"},
    {"OneNaNCountsAsOne",                     {2},       0,     0,       kDev,  kNaN,        1.0f,        false, 0, 0,  "1-2"},
    {"NoneStoredAsItIs",                      {},        0,     0,       kDev,  0.3f,        0.3f,        false, 0, 0,  "1-2"},
    {"NoneBelowZeroIsClamped",                {},        0,     0,       kDev,  -2.0f,       0.0f,        false, 0, 0,  "1-2"},
    {"NoneNaNCountsAsOne",                    {},        0,     0,       kDev,  kNaN,        1.0f,        false, 0, 0,  "1-2"},
    // Input Pair: 8 channels give four pairs (m = 3), 64 give 32 (m = 31).
    {"EightUpAStep",                          {8},       0,     0,       kPair, 0.1f,        1.0f / 3,    true,  0, 2,  "3-4"},
    {"EightToTheLast",                        {8},       0,     0,       kPair, 1.0f,        1.0f,        true,  0, 6,  "7-8"},
    {"EightDownFromTheLast",                  {8},       0,     1.0f,    kPair, 0.95f,       2.0f / 3,    true,  0, 4,  "5-6"},
    {"EightNaNCountsAsOne",                   {8},       0,     0,       kPair, kNaN,        1.0f,        true,  0, 6,  "7-8"},
    {"EightAboveOneIsClamped",                {8},       0,     0,       kPair, 2.0f,        1.0f,        true,  0, 6,  "7-8"},
    {"EightLargeMoveWithinAPair",             {8},       0,     1.0f / 3, kPair, 0.2f,       0.2f,        false, 0, 2,  "3-4"},
    {"SixtyFourUpAStep",                      {64},      0,     0,       kPair, 0.02f,       1.0f / 31,   true,  0, 2,  "3-4"},
    {"SixtyFourToTheLast",                    {64},      0,     0,       kPair, 1.0f,        1.0f,        true,  0, 62, "63-64"},
    {"SixtyFourHalfRoundsUp",                 {64},      0,     0,       kPair, 0.5f,        0.5f,        true,  0, 32, "33-34"},
    // Five channels: two pairs; the odd last channel is never selectable.
    {"FiveStepToTheSecondPair",               {5},       0,     0,       kPair, 0.05f,       1.0f,        true,  0, 2,  "3-4"},
    // The pairs are those of the selected device.
    {"PairOfTheSecondOfThree",                {2, 8, 2}, 0.5f,  0,       kPair, 0.1f,        1.0f / 3,    true,  1, 2,  "3-4"},
    // One pair: nothing to step between, nothing to reopen.
    {"TwoChannelsOnePair",                    {2},       0,     0,       kPair, 0.7f,        0.7f,        false, 0, 0,  "1-2"},
    {"ThreeChannelsOnePair",                  {3},       0,     0,       kPair, 1.0f,        1.0f,        false, 0, 0,  "1-2"},
    {"OneChannelIsMono",                      {1},       0,     0,       kPair, 0.4f,        0.4f,        false, 0, 0,  "1 mono"},
    {"NoDevicePairStoredAsItIs",              {},        0,     0,       kPair, 0.6f,        0.6f,        false, 0, 0,  "1-2"},
    {"NoDevicePairNaNCountsAsOne",            {},        0,     0,       kPair, kNaN,        1.0f,        false, 0, 0,  "1-2"},
};
// clang-format on

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.what;
}

class StepRule : public Parameters, public ::testing::WithParamInterface<StepCase> {};

// With processing on, a raised reconfigure shows as one more open of the newly
// selected device and pair; an action that raises nothing makes no pass at all.
TEST_P(StepRule, StoresTheSteppedValueAndReopensOnlyOnAChangeOfSelection) {
    const StepCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(streamWith(c.channels));
    if (c.deviceFrom != get(kParamDevice)) {
        ASSERT_NO_FATAL_FAILURE(moveTo(kParamDevice, c.deviceFrom));
    }
    if (c.pairFrom != get(kParamInputPair)) {
        ASSERT_NO_FATAL_FAILURE(moveTo(kParamInputPair, c.pairFrom));
    }

    if (c.reconfigures) {
        const std::size_t startsBefore = starts();
        const int before = updates();
        set(c.index, c.value);
        ASSERT_EQ(get(c.index), c.stored);
        if (c.index == kParamDevice) {
            EXPECT_EQ(get(kParamInputPair), 0.0f);
        }
        ASSERT_TRUE(Host::instance().waitForUpdates(before + 1)) << "no pass followed";
        EXPECT_EQ(starts(), startsBefore + 1);
        EXPECT_EQ(openedDevice(), AudioDeviceID(c.position + 1));
        const std::uint32_t channels = c.channels[c.position];
        const auto first = SInt32(c.firstChannel);
        EXPECT_EQ(fake::platform().lastChannelMap(),
                  (std::vector<SInt32>{first, channels == 1 ? first : first + 1}));
    } else {
        const float pairBefore = get(kParamInputPair);
        float stored = -1.0f;
        float pair = -1.0f;
        EXPECT_EQ(passesRaisedBy([&] {
                      set(c.index, c.value);
                      stored = get(c.index);
                      pair = get(kParamInputPair);
                  }),
                  0);
        EXPECT_EQ(stored, c.stored);
        if (c.index == kParamDevice) {
            EXPECT_EQ(pair, pairBefore) << "the pair moved with no new device";
        }
    }
    EXPECT_EQ(plugin->selectedDeviceIndex(), c.position);
    EXPECT_EQ(plugin->selectedFirstChannel(), c.firstChannel);
    EXPECT_EQ(display(kParamDevice), c.channels.empty()
                                         ? std::string("No device")
                                         : "Device " + std::to_string(c.position + 1));
    EXPECT_EQ(display(kParamInputPair), c.pairText);
}

INSTANTIATE_TEST_SUITE_P(Parameters, StepRule, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                             return std::string(info.param.what);
                         });

TEST_F(Parameters, ANewDeviceWhileOffMakesAPassThatLeavesTheInputAlone) {
    refreshWith(devicesWith({2, 8}));
    fake::platform().clearCalls();
    const int before = updates();
    set(kParamDevice, 1.0f);
    ASSERT_TRUE(Host::instance().waitForUpdates(before + 1)) << "the reconfigure made no pass";
    EXPECT_TRUE(fake::platform().calls().empty());
    // The selection stands and is what processing opens.
    processing(true);
    EXPECT_EQ(openedDevice(), AudioDeviceID(2));
}

TEST_F(Parameters, IndicesOutsideTheFourChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(streamWith({8, 8}));
    ASSERT_NO_FATAL_FAILURE(moveTo(kParamDevice, 1.0f));
    ASSERT_NO_FATAL_FAILURE(moveTo(kParamInputPair, 1.0f / 3.0f));
    set(kParamGain, 0.25f);
    std::vector<float> values;
    EXPECT_EQ(passesRaisedBy([&] {
                  for (int index : {7, -1, 4, kNumParams + 100, INT_MIN, INT_MAX})
                      for (float value : {0.0f, 0.5f, 1.0f, kNaN}) set(index, value);
                  for (int index = 0; index < kNumParams; ++index) values.push_back(get(index));
              }),
              0);
    EXPECT_EQ(values, (std::vector<float>{1.0f, 0.0f, 1.0f / 3.0f, 0.25f}));
    EXPECT_EQ(get(7), 0.0f);
    EXPECT_EQ(get(-1), 0.0f);
    EXPECT_EQ(get(kNumParams), 0.0f);
}

// ---- Refresh ------------------------------------------------------------------------

TEST_F(Parameters, RefreshAtOrBelowZeroOrNaNDoesNothing) {
    refreshWith(devicesWith({2}));
    fake::platform().devices = devicesWith({2, 2});  // what a refresh would now find
    fake::platform().clearCalls();
    const int before = updates();
    for (float value : {0.0f, -0.0f, -1.0f, -kInfinity, kNaN}) {
        set(kParamRefresh, value);
        EXPECT_EQ(get(kParamRefresh), 0.0f) << value;
    }
    // A reconfigure while processing is off makes a pass with no platform call;
    // a refresh raised above would have joined it or come before it.
    plugin->requestReconfigure();
    ASSERT_TRUE(Host::instance().waitForUpdates(before + 1));
    EXPECT_TRUE(fake::platform().calls().empty()) << "the devices were enumerated";
    EXPECT_EQ(display(kParamRefresh), "1 device");
}

TEST_F(Parameters, RefreshAboveZeroReEnumeratesAndReadsZeroAtRest) {
    std::vector<UInt32> channels;
    for (float value : {0.5f, 1.0f, 1e-30f, 7.0f, kInfinity}) {
        SCOPED_TRACE(value);
        channels.push_back(2);  // each refresh finds one device more
        fake::platform().devices = devicesWith(channels);
        const int before = updates();
        set(kParamRefresh, value);
        EXPECT_EQ(get(kParamRefresh), 0.0f);
        ASSERT_TRUE(Host::instance().waitForUpdates(before + 1));
        EXPECT_EQ(plugin->audioInput().devices().size(), channels.size());
        EXPECT_EQ(get(kParamRefresh), 0.0f);
    }
}

TEST_F(Parameters, RefreshDisplayCountsTheDevices) {
    struct Count {
        std::vector<UInt32> channels;
        const char* text;
    };
    EXPECT_EQ(display(kParamRefresh), "0 devices");  // before the first refresh
    const Count counts[] = {{{2}, "1 device"},
                            {{2, 2}, "2 devices"},
                            {{}, "0 devices"},
                            {{1, 8, 2}, "3 devices"},
                            {{1}, "1 device"}};
    for (const Count& c : counts) {
        refreshWith(devicesWith(c.channels));
        EXPECT_EQ(display(kParamRefresh), c.text);
    }
}

TEST_F(Parameters, RefreshDisplayReadsStreamingWhileTheInputRuns) {
    ASSERT_NO_FATAL_FAILURE(streamWith({2, 2}));
    ASSERT_EQ(plugin->statusText(), "Streaming stereo audio");
    EXPECT_EQ(display(kParamRefresh), "Streaming");
    processing(false);
    EXPECT_EQ(display(kParamRefresh), "2 devices");
}

TEST_F(Parameters, RefreshDisplayShortensWhatKeepsTheHostFromRecording) {
    // The host's display holds 63 bytes; the editor's status has the whole
    // text. The short form is the text's clause before its colon, so that both
    // say the same.
    struct Case {
        UInt32 access;
        const char* status;
        const char* display;
    };
    const Case cases[] = {
        {kQVCaptureAccessAuthorized, "Streaming stereo audio", "Streaming"},
        {kQVCaptureAccessNotDetermined, kWaitingForMicrophoneText, kWaitingForMicrophoneShort},
        {kQVCaptureAccessDenied, kAllowMicrophoneText, kAllowMicrophoneShort},
        {kQVCaptureAccessRestricted, kAllowMicrophoneText, kAllowMicrophoneShort},
        {kQVCaptureAccessNoUsageDescription, kNoMicrophoneInHostText, kNoMicrophoneInHostShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        fake::platform().captureAccess = c.access;
        ASSERT_NO_FATAL_FAILURE(streamWith({2}));
        EXPECT_EQ(plugin->statusText(), c.status);
        EXPECT_EQ(display(kParamRefresh), c.display);
        const std::string status = c.status;
        if (c.access != kQVCaptureAccessAuthorized) {
            EXPECT_EQ(status.substr(0, status.find(':')), c.display);
        }
        processing(false);
        EXPECT_EQ(display(kParamRefresh), "1 device");
    }
}

TEST_F(Parameters, RefreshDisplayShowsTheStartOfTheLastError) {
    // A device that claims an absurd rate makes the rate text 60 characters long.
    refreshWith({device(1, "Odd", {2}, "", 1.5e29)});
    processing(true);
    const std::string error = plugin->statusText();
    ASSERT_EQ(error.size(), 60u) << error;
    ASSERT_EQ(error.rfind("Set Lumerra sample rate to ", 0), 0u) << error;
    EXPECT_EQ(display(kParamRefresh), "Error: " + error.substr(0, 48));
    // A refresh clears the text, and the count shows again.
    processing(false);
    refreshWith({device(1, "Odd", {2}, "", 1.5e29)});
    EXPECT_EQ(display(kParamRefresh), "1 device");
}

// ---- Gain ---------------------------------------------------------------------------

TEST_F(Parameters, GainIsClampedNeverSteppedAndReadsInDecibels) {
    struct Setting {
        float value;
        float stored;
        const char* text;
    };
    // In order: each setting starts from the one before, so a step would show.
    const Setting settings[] = {
        {0.0f, 0.0f, "-60.0"},   {1.0f, 1.0f, "12.0"},        {0.5f, 0.5f, "-24.0"},
        {0.55f, 0.55f, "-20.4"}, {0.56f, 0.56f, "-19.7"},     {0.84f, 0.84f, "0.5"},
        {kNaN, 1.0f, "12.0"},    {3.0f, 1.0f, "12.0"},        {-1.0f, 0.0f, "-60.0"},
        {0.02f, 0.02f, "-58.6"}, {-kInfinity, 0.0f, "-60.0"},
    };
    ASSERT_NO_FATAL_FAILURE(streamWith({2}));
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.value);
        set(kParamGain, s.value);
        EXPECT_EQ(get(kParamGain), s.stored);
        EXPECT_EQ(display(kParamGain), s.text);
    }
    // The render path picks Gain up by itself: no request.
    EXPECT_EQ(passesRaisedBy([&] { set(kParamGain, 0.75f); }), 0);
    EXPECT_EQ(get(kParamGain), 0.75f);
}

// ---- Device and Input Pair texts ------------------------------------------------------

TEST_F(Parameters, DeviceDisplayIsTheNameCutWholeCharactersAtSixtyThreeBytes) {
    struct Name {
        const char* what;
        std::string name;
        std::string text;
    };
    const auto repeat = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    const std::string a61(61, 'a');
    const std::string a62(62, 'a');
    const std::string a63(63, 'a');
    const Name names[] = {
        {"short", "Studio Mic", "Studio Mic"},
        {"63 bytes", a63, a63},
        {"64 bytes", a63 + "b", a63},
        {"100 bytes", std::string(100, 'x'), std::string(63, 'x')},
        {"two-byte character ending at byte 63", a61 + "\xC3\xA9", a61 + "\xC3\xA9"},
        {"two-byte character across the cut", a62 + "\xC3\xA9", a62},
        {"three-byte character across the cut", a61 + "\xE2\x82\xAC", a61},
        {"four-byte character across the cut", std::string(60, 'a') + "\xF0\x9F\x8E\xA4",
         std::string(60, 'a')},
        {"two-byte characters throughout", std::string(20, 'b') + repeat("\xC3\xBC", 30),
         std::string(20, 'b') + repeat("\xC3\xBC", 21)},
    };
    EXPECT_EQ(display(kParamDevice), "No device");
    for (const Name& n : names) {
        SCOPED_TRACE(n.what);
        refreshWith({device(1, n.name)});
        constexpr unsigned char kUntouched = 0xA5;
        unsigned char buffer[2 * kDisplayBytes];
        std::memset(buffer, kUntouched, sizeof(buffer));
        EXPECT_EQ(dispatch(vst2::effGetParamDisplay, kParamDevice, 0, buffer), 1);
        const std::string text(reinterpret_cast<const char*>(buffer));
        EXPECT_EQ(text, n.text);
        for (std::size_t i = text.size() + 1; i < sizeof(buffer); ++i)
            ASSERT_EQ(buffer[i], kUntouched) << "byte " << i << " written";
    }
}

// ---- Properties and labels --------------------------------------------------------------

struct RangeCase {
    const char* what;
    std::vector<UInt32> channels;
    float device;  // the Device value
    vst2::VstInt32 deviceMost;
    vst2::VstInt32 pairMost;
};

const RangeCase kRangeCases[] = {
    {"NoDevice", {}, 0, 0, 0},
    {"OneStereo", {2}, 0, 0, 0},
    {"OneMono", {1}, 0, 0, 0},
    {"OneThreeChannels", {3}, 0, 0, 0},
    {"OneFiveChannels", {5}, 0, 0, 1},
    {"OneEight", {8}, 0, 0, 3},
    {"OneSixtyFour", {64}, 0, 0, 31},
    {"ThreeFirstSelected", {2, 8, 64}, 0, 2, 0},
    {"ThreeSecondSelected", {2, 8, 64}, 0.5f, 2, 3},
    {"ThreeLastSelected", {2, 8, 64}, 1.0f, 2, 31},
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.what;
}

class Ranges : public Parameters, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Ranges, PropertiesFollowTheDeviceAndPairCounts) {
    const RangeCase& c = GetParam();
    refreshWith(devicesWith(c.channels));
    if (c.device != 0.0f) {
        ASSERT_NO_FATAL_FAILURE(moveTo(kParamDevice, c.device));
    }
    struct Row {
        int index;
        vst2::VstInt32 flags;
        vst2::VstInt32 most;
        const char* label;
    };
    const Row rows[] = {
        {kParamDevice, vst2::kVstParameterUsesIntegerMinMax | vst2::kVstParameterUsesIntStep,
         c.deviceMost, ""},
        {kParamRefresh,
         vst2::kVstParameterIsSwitch | vst2::kVstParameterUsesIntegerMinMax |
             vst2::kVstParameterUsesIntStep,
         1, "Refresh"},
        {kParamInputPair, vst2::kVstParameterUsesIntegerMinMax | vst2::kVstParameterUsesIntStep,
         c.pairMost, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        vst2::VstParameterProperties record;
        std::memset(&record, 0xA5, sizeof(record));
        EXPECT_EQ(dispatch(vst2::effGetParameterProperties, r.index, 0, &record), 1);
        EXPECT_EQ(record.flags, r.flags);
        EXPECT_EQ(record.minInteger, 0);
        EXPECT_EQ(record.maxInteger, r.most);
        EXPECT_EQ(record.stepInteger, 1);
        EXPECT_EQ(record.largeStepInteger, 1);
        EXPECT_STREQ(record.label, r.label);
    }
    // Gain: no record, whatever the catalogue.
    vst2::VstParameterProperties gain;
    std::memset(&gain, 0, sizeof(gain));
    EXPECT_EQ(dispatch(vst2::effGetParameterProperties, kParamGain, 0, &gain), 0);
    // The labels do not follow the catalogue: only Gain has a unit.
    for (int index = 0; index < kNumParams; ++index) {
        char label[kNameBytes];
        std::memset(label, 'x', sizeof(label));
        EXPECT_EQ(dispatch(vst2::effGetParamLabel, index, 0, label), 1);
        EXPECT_STREQ(label, index == kParamGain ? "dB" : "") << index;
    }
}

// The gain's text is printf's "%.1f" in the C locale, written without the
// floating-point formatting that older macOS C++ libraries lack: the same
// bytes for every value the gain can take, for the values that sit on or
// next to a rounding tie, and for the odd ones.
TEST(DecimalText, IsPrintfsOneDecimal) {
    const auto printfText = [](double value) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.1f", value);
        return std::string(text);
    };
    const auto check = [&](float value) {
        ASSERT_EQ(fixedOneDecimal(value), printfText(value)) << std::hexfloat << value;
    };
    // Every gain a 16-bit step of the parameter gives, and the float values
    // around every tie (x.x5) in the gain's range and a little beyond.
    for (int k = 0; k <= 65536; ++k) check(float(k) / 65536.0f * 72.0f - 60.0f);
    for (int twentieths = -1300; twentieths <= 300; ++twentieths) {
        float value = float(twentieths) / 20.0f;
        for (int i = 0; i < 40; ++i) value = std::nextafter(value, -1e9f);
        for (int i = 0; i < 80; ++i) {
            check(value);
            value = std::nextafter(value, 1e9f);
        }
    }
    // Exact ties go to the even neighbour, as printf rounds.
    for (float value : {0.25f, 0.75f, -0.25f, 2.25f, 1e6f + 0.25f, 0.05f, -0.05f, -0.04f, 0.0f,
                        -0.0f, 1e-30f, 123456.95f})
        check(value);
    EXPECT_EQ(fixedOneDecimal(std::numeric_limits<float>::quiet_NaN()), "nan");
    EXPECT_EQ(fixedOneDecimal(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(fixedOneDecimal(-std::numeric_limits<float>::infinity()), "-inf");
}

INSTANTIATE_TEST_SUITE_P(Parameters, Ranges, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace
