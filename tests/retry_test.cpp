// Tests that a stream which ended on its own (its sound server or its device
// went away) comes back by itself: the worker notices the end, says why
// nothing streams in the status and the Refresh display, looks for the device
// by its UID about once a second without moving the selection while it is
// away, and opens it again once it is back. The user's requests win at once,
// effClose ends the looking, and only the worker ever calls the platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugin_fixture.h"
#include "tests/worker_gate.h"

namespace {

using fake::Op;
using namespace std::chrono_literals;

using testhost::eventually;
using testhost::kBound;
using testhost::kCreate;
using testhost::kEnumerate;

const std::string kEnded = "Capture input: 1937010544 ('stop')";
const std::string kServerAway = "List input devices: 1937010544 ('stop')";
const std::string kDeviceAway = "Find selected device: 560227702 ('!dev')";
const std::string kStreaming = "Streaming stereo audio";

fake::Device dev(AudioObjectID id, std::string name, Float64 rate = 48000.0) {
    return testhost::device(id, std::move(name), {2}, "", rate);
}

class Comeback : public testhost::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        fake::platform().onCall = [this](Op op) {
            if (op == Op::DeviceListSize && hang.exchange(false)) playAServerThatDoesNotAnswer();
            gate.onCall(op);
        };
        // The devices' I/O thread: 5 ms of silence every 5 ms while a unit
        // runs, as a device does (a stream that captures nothing for two
        // seconds has been stopped by the platform, and the worker says so).
        deviceThread = std::thread([this] {
            // Room for the most channels a test gives a device (its layout may change).
            const std::vector<float> silence(8 * 240, 0.0f);
            while (!deviceStops.load()) {
                if (devicePlays.load()) fake::platform().deliver(240, silence.data());
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    void TearDown() override {
        gate.open();
        deviceStops = true;
        deviceThread.join();
        PluginTest::TearDown();
    }
    std::thread deviceThread;
    std::atomic<bool> deviceStops{false};
    std::atomic<bool> devicePlays{true};

public:
    // What the table cases below do to the instance.
    using PluginTest::andWait;
    using PluginTest::close;
    using PluginTest::processing;

    // The next enumeration waits for a server that never answers, as the
    // real platform's waits do within their bound, until the calling
    // thread's waits are abandoned.
    void playAServerThatDoesNotAnswer() {
        hanging = true;
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (!fake::waitsAbandoned() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        (fake::waitsAbandoned() ? abandonedHangs : hangsRunOut).fetch_add(1);
        hanging = false;
    }
    std::atomic<bool> hang{false};
    std::atomic<bool> hanging{false};
    std::atomic<int> abandonedHangs{0};
    std::atomic<int> hangsRunOut{0};

    static std::size_t calls(const std::string& call) { return fake::platform().count(call); }
    std::string status() const { return plugin->statusText(); }
    bool statusBecomes(const std::string& text) {
        return eventually([&] { return status() == text; });
    }
    // Catalogue Alpha, Bravo, Charlie with Charlie selected, streaming.
    void streamCharlie() {
        refreshWith({dev(11, "Alpha"), dev(12, "Bravo"), dev(13, "Charlie")});
        andWait([&] { effect->setParameter(effect, kParamDevice, 1.0f); });
        processing(true);
        ASSERT_EQ(status(), kStreaming);
        listenersPerStream = fake::platform().liveListeners();
    }
    int listenersPerStream = 0;
    // Charlie goes away as a Mac says it: its liveness reads 0 and its
    // listeners are told; no render call fails (the device's own end
    // through a render call is ADeviceThatFailsAsSoonAsItStartsIsNotFlooded's).
    static void endStream() { fake::platform().deviceGone(13); }
    // Runs `trigger`, then `change` while the worker is held at the start of
    // its next enumeration: the change is in place before that look and no
    // look reads the platform's list half changed.
    template <typename Trigger, typename Change>
    void atTheNextLook(Trigger trigger, Change change) {
        gate.arm(Op::DeviceListSize);
        trigger();
        ASSERT_TRUE(gate.waitUntilHeld()) << "the worker never looked again";
        change();
        gate.release();
    }
    template <typename Change>
    void atTheNextLook(Change change) {
        atTheNextLook([] {}, change);
    }
    // Runs `act`, host calls that open the input again, and returns once the
    // pass that opened it has ended. The calls may raise more than one
    // request: the worker takes them in one pass, or in one pass each when it
    // wakes between them, so a display update says only that some pass ended.
    // The worker is held at the open's first platform call instead; every
    // pass before that one has sent its update by then.
    template <typename Act>
    void andWaitForTheOpen(Act act) {
        gate.arm(Op::InstanceNew);
        act();
        ASSERT_TRUE(gate.waitUntilHeld()) << "no pass opened the input";
        const int before = testhost::Host::instance().updates();
        gate.release();
        ASSERT_TRUE(testhost::Host::instance().waitForUpdates(before + 1))
            << "the pass that opened the input did not end";
    }
    static AudioDeviceID lastOpened() {
        AudioDeviceID id = 0;
        for (const fake::PropertyCall& call : fake::platform().properties())
            if (call.set && call.id == kAudioOutputUnitProperty_CurrentDevice &&
                call.data.size() == sizeof(id))
                std::memcpy(&id, call.data.data(), sizeof(id));
        return id;
    }

    testhost::Gate gate;
};

// ---- Coming back -----------------------------------------------------------------------

struct AwayCase {
    const char* name;
    bool serverAnswers;  // the server lists devices, only not the selected one
    const char* awayText;
    AudioObjectID backAs;  // the ID Charlie comes back under, with the same UID
};

class ComebackAway : public Comeback, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(ComebackAway, TheStreamResumesByItselfAndTheSelectionStaysWhileItIsAway) {
    const AwayCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    const std::string awayText = c.awayText;

    atTheNextLook(endStream, [&] {
        if (c.serverAnswers)
            fake::platform().devices = {dev(11, "Alpha"), dev(12, "Bravo")};
        else
            fake::platform().failWith(Op::DeviceListSize, kAudioHardwareNotRunningError);
    });
    ASSERT_TRUE(statusBecomes(awayText)) << status();
    EXPECT_EQ(display(kParamRefresh), "Error: " + awayText);
    EXPECT_EQ(fake::platform().liveUnits(), 0) << "the ended stream is closed";
    // Away, nothing of the user's choice moves: the catalogue and the Device
    // value still name Charlie.
    EXPECT_EQ(display(kParamDevice), "Charlie");
    EXPECT_EQ(effect->getParameter(effect, kParamDevice), 1.0f);

    // Charlie comes back, now in second place: the selection follows it by
    // its UID and the stream opens it again, with no request from anyone.
    atTheNextLook([&] {
        fake::platform().succeed(Op::DeviceListSize);
        fake::platform().devices = {dev(11, "Alpha"),
                                    testhost::device(c.backAs, "Charlie", {2}, "uid-13"),
                                    dev(14, "Delta")};
    });
    ASSERT_TRUE(statusBecomes(kStreaming)) << status();
    EXPECT_EQ(display(kParamRefresh), "Streaming");
    EXPECT_EQ(lastOpened(), c.backAs);
    EXPECT_EQ(effect->getParameter(effect, kParamDevice), 0.5f);
    EXPECT_EQ(display(kParamDevice), "Charlie");
    EXPECT_EQ(fake::platform().liveUnits(), 1);
    EXPECT_EQ(fake::platform().liveListeners(), listenersPerStream)
        << "only the new stream's device is listened to";
}

const AwayCase kAwayCases[] = {
    {"ServerGone", false, "List input devices: 1937010544 ('stop')", 13},
    {"DeviceGone", true, "Find selected device: 560227702 ('!dev')", 13},
    // A Mac gives a device that is plugged in again a new object ID.
    {"DeviceBackUnderAnotherId", true, "Find selected device: 560227702 ('!dev')", 23},
};

INSTANTIATE_TEST_SUITE_P(Worker, ComebackAway, ::testing::ValuesIn(kAwayCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Comeback, TheEndIsSaidAtOnceAndTheFirstLookFollowsIt) {
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    gate.arm(Op::DeviceListSize);
    endStream();
    // The worker notices the end, closes what is left and says so before it
    // looks for the device.
    ASSERT_TRUE(gate.waitUntilHeld());
    EXPECT_EQ(status(), kEnded);
    EXPECT_EQ(display(kParamRefresh), "Error: " + kEnded);
    gate.release();
    ASSERT_TRUE(statusBecomes(kStreaming)) << "the device never went away: the first look finds it";
}

TEST_F(Comeback, AnOpenThatFailsBecauseTheServerIsAwayIsTriedAgain) {
    refreshWith({dev(11, "Alpha")});
    fake::platform().failWith(Op::Initialize, kAudioHardwareNotRunningError);
    processing(true);
    EXPECT_EQ(status(), "Initialize input: 1937010544 ('stop')");
    atTheNextLook([] { fake::platform().succeed(Op::Initialize); });
    ASSERT_TRUE(statusBecomes(kStreaming)) << status();
}

TEST_F(Comeback, ARateRefusedIsTriedAgainOnlyOnceTheDevicesRateChanges) {
    // Charlie comes back at another rate: the open says what the user must
    // change, and the worker opens it again once the device runs at another
    // rate (a Mac's HAL may still be changing it when the host starts), not
    // before.
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    atTheNextLook(endStream, [] {
        fake::platform().failWith(Op::DeviceListSize, kAudioHardwareNotRunningError);
    });
    ASSERT_TRUE(statusBecomes(kServerAway));
    atTheNextLook([] {
        fake::platform().succeed(Op::DeviceListSize);
        fake::platform().devices = {dev(11, "Alpha"), dev(12, "Bravo"),
                                    dev(13, "Charlie", 44100.0)};
    });
    ASSERT_TRUE(statusBecomes("Set Lumerra sample rate to 44100 Hz")) << status();
    const std::size_t opens = calls(kCreate);
    std::this_thread::sleep_for(2500ms);  // two more looks' worth
    EXPECT_EQ(calls(kCreate), opens) << "opened again at the rate it refused";
    EXPECT_EQ(status(), "Set Lumerra sample rate to 44100 Hz");
    // Unplugged and plugged in again at the same rate: the rate is what
    // stands in the way again, not the device.
    atTheNextLook([] { fake::platform().devices = {dev(11, "Alpha"), dev(12, "Bravo")}; });
    ASSERT_TRUE(statusBecomes(kDeviceAway)) << status();
    atTheNextLook([] {
        fake::platform().devices = {dev(11, "Alpha"), dev(12, "Bravo"),
                                    dev(13, "Charlie", 44100.0)};
    });
    ASSERT_TRUE(statusBecomes("Set Lumerra sample rate to 44100 Hz")) << status();
    EXPECT_EQ(calls(kCreate), opens);
    atTheNextLook([] { fake::platform().devices[2].sampleRate = 48000.0; });
    ASSERT_TRUE(statusBecomes(kStreaming)) << status();
}

TEST_F(Comeback, WhatNeedsTheUserStopsTheLooking) {
    // A device that reports no UID cannot be followed: its end is said, and
    // nothing looks for it.
    fake::Device nameless = dev(21, "Nameless");
    nameless.uid.clear();
    refreshWith({nameless});
    processing(true);
    ASSERT_EQ(status(), kStreaming);
    fake::platform().deviceGone(21);
    ASSERT_TRUE(statusBecomes(kEnded));
    const std::size_t after = calls(kEnumerate);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(calls(kEnumerate), after);
}

// ---- What wins over the looking ---------------------------------------------------------

struct WinCase {
    const char* name;
    void (*act)(Comeback&, vst2::AEffect*);
    const char* status;  // the status once the request's pass is done
};

class ComebackWins : public Comeback, public ::testing::WithParamInterface<WinCase> {};

TEST_P(ComebackWins, ARequestIsCarriedOutAtOnceAndEndsTheLooking) {
    const WinCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    atTheNextLook(endStream, [] {
        fake::platform().devices = {dev(11, "Alpha"), dev(12, "Bravo")};
    });
    ASSERT_TRUE(statusBecomes(kDeviceAway));
    // Once the next look has begun, the display update of the look that set
    // the text has gone out; that next look changes nothing. So the update
    // the request waits for is its own pass's.
    atTheNextLook([] {});
    c.act(*this, effect);
    EXPECT_EQ(status(), c.status);
    // From here on nothing looks for Charlie: not even when it is back.
    fake::platform().devices = {dev(11, "Alpha"), dev(12, "Bravo"), dev(13, "Charlie")};
    const std::size_t enumerations = calls(kEnumerate);
    const std::size_t opens = calls(kCreate);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(calls(kEnumerate), enumerations);
    EXPECT_EQ(calls(kCreate), opens);
    EXPECT_EQ(status(), c.status);
}

const WinCase kWinCases[] = {
    {"Refresh",
     [](Comeback& t, vst2::AEffect* e) {
         t.andWait([&] { e->setParameter(e, kParamRefresh, 1.0f); });
     },
     "Streaming stereo audio"},  // the refresh selects the first device and opens it
    {"AnotherDevice",
     [](Comeback& t, vst2::AEffect* e) {
         t.andWait([&] { e->setParameter(e, kParamDevice, 0.0f); });
     },
     "Streaming stereo audio"},
    {"ProcessingOff", [](Comeback& t, vst2::AEffect*) { t.processing(false); },
     "Find selected device: 560227702 ('!dev')"},  // switching off clears no error
};

INSTANTIATE_TEST_SUITE_P(Worker, ComebackWins, ::testing::ValuesIn(kWinCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A stream the platform stops calling --------------------------------------------

// Seconds from now until `done` holds, polled every millisecond; -1 when it
// does not within `limit` seconds.
template <typename Predicate>
double secondsUntil(Predicate done, double limit) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (done()) return seconds;
        if (seconds > limit) return -1.0;
        std::this_thread::sleep_for(1ms);
    }
}

// A Mac's HAL simply stops calling a stream whose device another process
// took, or that stopped: no error, no render call that fails. A stream that
// captures nothing for two seconds is said to be lost, stays said so while
// nothing comes (a stream opened again says it streams only once its first
// block has come), and streams again as soon as the sound is back.
TEST_F(Comeback, AStreamThePlatformStopsCallingIsSaidLostUntilItsSoundComesBack) {
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    devicePlays = false;
    const double said = secondsUntil([&] { return status() == kEnded; }, 3.0);
    std::printf("[ figures  ] the stopped stream said lost after %.2f s\n", said);
    ASSERT_GE(said, 1.5);
    ASSERT_LE(said, 3.0) << status();
    EXPECT_EQ(display(kParamRefresh), "Error: " + kEnded);
    // Opened again meanwhile, as the device is still listed; still lost.
    const double streamingAgain = secondsUntil([&] { return status() != kEnded; }, 3.0);
    EXPECT_LT(streamingAgain, 0.0) << "said '" << status() << "' while no sound came";
    EXPECT_EQ(lastOpened(), 13u);

    devicePlays = true;
    const double back = secondsUntil([&] { return status() == kStreaming; }, 2.0);
    std::printf("[ figures  ] streaming again %.2f s after the sound came back\n", back);
    EXPECT_GE(back, 0.0) << status();
    EXPECT_TRUE(eventually([&] { return display(kParamRefresh) == "Streaming"; }));
}

// A host that stops calling leaves the source streaming into the FIFO, and
// past its end: that is not a stream the platform stopped.
TEST_F(Comeback, AHostThatStopsReadingLeavesTheStreamAlone) {
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    const std::size_t opens = calls(kCreate);
    // 262144 frames hold 5.5 s of the device's 48 kHz.
    ASSERT_TRUE(eventually([&] { return plugin->audioInput().droppedBlocks() > 0; }));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(calls(kCreate), opens);
    EXPECT_EQ(status(), kStreaming);
}

// A device whose buffer grows past what the stream was made for (one with
// variable buffer sizes, or one whose size is changed while it runs): the
// block it could not take is told to the worker, which opens the stream
// again with room for it.
TEST_F(Comeback, ABlockLargerThanTheStreamTakesOpensItAgainWithRoomForIt) {
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    devicePlays = false;  // one I/O thread at a time: this one now
    std::this_thread::sleep_for(20ms);
    const std::size_t opens = calls(kCreate);
    const UInt32 frames = UInt32(plugin->audioInput().scratchFrames()) + 1000;
    const std::vector<float> block(2 * std::size_t(frames), 0.25f);
    ASSERT_EQ(fake::platform().deliver(frames, block.data()), kAudio_ParamError);
    ASSERT_TRUE(eventually([&] { return calls(kCreate) > opens; }));
    ASSERT_TRUE(eventually([&] { return fake::platform().started(); }));
    EXPECT_GE(plugin->audioInput().scratchFrames(), frames);
    EXPECT_EQ(fake::platform().deliver(frames, block.data()), noErr);
    EXPECT_EQ(status(), kStreaming);
    devicePlays = true;
}

struct StopCase {
    const char* name;
    void (*stop)();         // what the HAL says, on the test's thread
    void (*release)();      // what lets the device stream again, if anything
    const char* meanwhile;  // the status while it cannot, once the looks have tried
};
constexpr const char* kNotMeanwhile = nullptr;

class ComebackStopped : public Comeback, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ComebackStopped, TheStreamIsSaidLostAndOpenedAgainOnceTheDeviceCanStream) {
    const StopCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    const std::size_t opens = calls(kCreate);
    c.stop();
    // Said at once, before the worker's next look.
    EXPECT_EQ(status(), kEnded);
    EXPECT_EQ(display(kParamRefresh), "Error: " + kEnded);
    if (c.meanwhile != nullptr) {
        ASSERT_TRUE(statusBecomes(c.meanwhile)) << status();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(status(), c.meanwhile);
        c.release();
    }
    ASSERT_TRUE(eventually([&] { return calls(kCreate) > opens && status() == kStreaming; }))
        << status();
    EXPECT_EQ(fake::platform().liveListeners(), listenersPerStream);
}

void notify(AudioObjectPropertySelector selector) {
    fake::platform().notifyProperty(13, selector);
}

const StopCase kStopCases[] = {
    {"StoppedAbnormally", [] { notify(kAudioDevicePropertyIOStoppedAbnormally); }, nullptr,
     kNotMeanwhile},
    // The rate is back by the time the worker opens it again.
    {"RateChangedAndBack", [] { notify(kAudioDevicePropertyNominalSampleRate); }, nullptr,
     kNotMeanwhile},
    {"LayoutChanged",
     [] {
         fake::platform().devices[2].inputStreams = {4};
         notify(kAudioDevicePropertyStreamConfiguration);
     },
     nullptr, kNotMeanwhile},
    {"StructureChanged", [] { notify(kAudioDevicePropertyDeviceHasChanged); }, nullptr,
     kNotMeanwhile},
    {"RateChanged",
     [] {
         fake::platform().devices[2].sampleRate = 96000.0;
         notify(kAudioDevicePropertyNominalSampleRate);
     },
     [] { fake::platform().devices[2].sampleRate = 48000.0; },
     "Set Lumerra sample rate to 96000 Hz"},
    {"TakenByAnotherProcess",
     [] {
         fake::platform().devices[2].hogOwner = int(getpid()) + 1;
         notify(kAudioDevicePropertyHogMode);
     },
     [] {
         fake::platform().devices[2].hogOwner = -1;
         notify(kAudioDevicePropertyHogMode);
     },
     "Start input: 560492391 ('!hog')"},
};

INSTANTIATE_TEST_SUITE_P(Worker, ComebackStopped, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Comeback, EffCloseEndsTheLookingAtOnce) {
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    atTheNextLook(endStream, [] {
        fake::platform().failWith(Op::DeviceListSize, kAudioHardwareNotRunningError);
    });
    ASSERT_TRUE(statusBecomes(kServerAway));
    // The worker sleeps in its timed wait; effClose wakes it and joins it.
    // Had effClose waited for the next look instead, that look would be held
    // here at its first platform call.
    const int held = gate.held();
    gate.arm(Op::DeviceListSize);
    const auto before = std::chrono::steady_clock::now();
    close();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    std::printf("[ figures  ] effClose while a lost stream was followed took %.1f ms\n",
                took * 1000.0);
    EXPECT_EQ(gate.held(), held) << "effClose waited for a look";
    const std::size_t enumerations = calls(kEnumerate);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(calls(kEnumerate), enumerations) << "something looked after effClose";
}

TEST_F(Comeback, TheLooksBackOffToFourSeconds) {
    struct Case {
        unsigned attempts;
        std::chrono::seconds delay;
    };
    for (const Case c :
         {Case{0, 1s}, Case{9, 1s}, Case{10, 2s}, Case{19, 2s}, Case{20, 4s}, Case{100000, 4s}}) {
        EXPECT_EQ(Quorvel::retryDelay(c.attempts), c.delay) << "after " << c.attempts << " looks";
    }
}

TEST_F(Comeback, ADeviceThatFailsAsSoonAsItStartsIsNotFlooded) {
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    // From now on every stream of the device ends: at once, inside its start,
    // or a moment after it, as the device's thread here (this one) sees it.
    const std::size_t opens = calls(kCreate);
    atTheNextLook(endStream, [] {
        fake::platform().afterStart = [] {
            fake::platform().deliverFailingRender(0, kAudioHardwareNotRunningError);
        };
    });
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    while (seconds() < 4.0) {
        std::this_thread::sleep_for(10ms);
        if (fake::platform().started())
            fake::platform().deliverFailingRender(0, kAudioHardwareNotRunningError);
    }
    const double took = seconds();
    const std::size_t more = calls(kCreate) - opens;
    std::printf("[ figures  ] %zu opens in %.1f s of a device whose streams end at once\n", more,
                took);
    EXPECT_GE(more, 1u) << "the worker stopped looking";
    // At most one a second, and one for the partial second: a loaded
    // machine makes fewer, never more.
    EXPECT_LE(double(more), took + 1.0);
    fake::platform().afterStart = nullptr;
}

// ---- What the host does meanwhile --------------------------------------------------------

struct MeanwhileCase {
    const char* name;
    void (*act)(Comeback&, vst2::AEffect*);
    Float64 rateWhenBack;  // the device's rate when it is back
};

class ComebackMeanwhile : public Comeback, public ::testing::WithParamInterface<MeanwhileCase> {};

TEST_P(ComebackMeanwhile, TheDeviceStillComesBack) {
    const MeanwhileCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    atTheNextLook(endStream, [] {
        fake::platform().devices = {dev(11, "Alpha"), dev(12, "Bravo")};
    });
    ASSERT_TRUE(statusBecomes(kDeviceAway));
    atTheNextLook([] {});
    // The host's own calls reopen the input, which finds the device away as
    // the looks do; the worker follows it on.
    andWaitForTheOpen([&] { c.act(*this, effect); });
    EXPECT_EQ(status(), "Open selected device: 560227702 ('!dev')");
    EXPECT_EQ(display(kParamDevice), "Charlie");
    atTheNextLook([&] {
        fake::platform().devices = {dev(11, "Alpha"), dev(12, "Bravo"),
                                    dev(13, "Charlie", c.rateWhenBack)};
    });
    ASSERT_TRUE(statusBecomes(kStreaming)) << status();
    EXPECT_EQ(lastOpened(), 13u);
    EXPECT_EQ(fake::platform().lastClientFormat().mSampleRate, c.rateWhenBack);
}

const MeanwhileCase kMeanwhileCases[] = {
    // Back to back: the worker may take both in one pass or one at a time.
    {"ProcessingOffAndOn",
     [](Comeback&, vst2::AEffect* e) {
         e->dispatcher(e, vst2::effMainsChanged, 0, 0, nullptr, 0.0f);
         e->dispatcher(e, vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
     },
     48000.0},
    // Switching off ends the following before processing is on again, which
    // has to start it anew.
    {"ProcessingOffItsPassThenOn",
     [](Comeback& t, vst2::AEffect* e) {
         t.processing(false);
         e->dispatcher(e, vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
     },
     48000.0},
    {"ANewRateForADeviceThatComesBackAtIt",
     [](Comeback&, vst2::AEffect* e) {
         e->dispatcher(e, vst2::effSetSampleRate, 0, 0, nullptr, 44100.0f);
     },
     44100.0},
};

INSTANTIATE_TEST_SUITE_P(Worker, ComebackMeanwhile, ::testing::ValuesIn(kMeanwhileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A server that does not answer --------------------------------------------------------

struct SilentServerCase {
    const char* name;
    void (*act)(Comeback&);
};

class ComebackSilentServer : public Comeback,
                             public ::testing::WithParamInterface<SilentServerCase> {};

TEST_P(ComebackSilentServer, ALookWaitingOnItHoldsUpNoRequestAndNoEffClose) {
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    atTheNextLook(endStream, [] {
        fake::platform().failWith(Op::DeviceListSize, kAudioHardwareNotRunningError);
    });
    ASSERT_TRUE(statusBecomes(kServerAway));
    // The next look finds a server that takes the connection and never
    // answers; the user acts meanwhile.
    hang = true;
    ASSERT_TRUE(eventually([&] { return hanging.load(); })) << "no look came";
    GetParam().act(*this);
    // Had the request or effClose waited for the server, the look would have
    // waited out the whole bound instead.
    EXPECT_EQ(abandonedHangs.load(), 1);
    EXPECT_EQ(hangsRunOut.load(), 0);
}

const SilentServerCase kSilentServerCases[] = {
    {"ProcessingOff",
     [](Comeback& t) {
         t.processing(false);
         // The look that gave up wrote nothing: the text is the last look's.
         EXPECT_EQ(t.status(), kServerAway);
     }},
    {"EffClose", [](Comeback& t) { t.close(); }},
};

INSTANTIATE_TEST_SUITE_P(Worker, ComebackSilentServer, ::testing::ValuesIn(kSilentServerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Cost and threads -------------------------------------------------------------------

TEST_F(Comeback, AServerThatStaysAwayIsAskedAboutOnceASecondFromTheWorkerOnly) {
    ASSERT_NO_FATAL_FAILURE(streamCharlie());
    atTheNextLook(endStream, [] {
        fake::platform().failWith(Op::DeviceListSize, kAudioHardwareNotRunningError);
    });
    ASSERT_TRUE(statusBecomes(kServerAway));
    const std::size_t first = calls(kEnumerate);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3500ms);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t looks = calls(kEnumerate) - first;
    std::printf("[ figures  ] %zu looks in %.1f s with the server away\n", looks, seconds);
    // A loaded machine makes fewer looks, never more: at most one a second
    // and one for the partial second.
    EXPECT_LE(double(looks), seconds + 1.0);
    EXPECT_GE(looks, 1u) << "the worker stopped looking";
    // Every platform call of this instance came from one thread, the worker:
    // neither this (the host's) thread nor the device's, which here is this one too.
    const std::set<std::thread::id> threads = gate.callingThreads();
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
