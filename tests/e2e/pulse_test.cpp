// Tests that the built Quorvel.so, loaded as a host loads it, lists a real
// sound server's sources and streams the chosen pair, and that it keeps
// working, without a crash, hang or stray thread, when the server or a source
// goes away and comes back, with several instances, and across unloads: each
// case against a private PulseAudio and a private PipeWire with its pulse server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "platform/pulse/PulseUnit.h"
#include "plugin/BridgeReport.h"
#include "tests/e2e/plugin_host.h"
#include "tests/e2e/realtime_thread.h"
#include "tests/e2e/sound_server.h"
#include "tests/e2e/threads.h"
#include "tests/e2e/tone_spectrum.h"

namespace {

using e2e::Instance;
using e2e::Module;
using e2e::Server;

using e2e::threadCount;
using e2e::threadsBackTo;
using e2e::threadScheduling;

float peak(const std::vector<float>& samples, std::size_t from = 0) {
    float most = 0.0f;
    for (std::size_t i = from; i < samples.size(); ++i) most = std::max(most, std::fabs(samples[i]));
    return most;
}

// The output is the input through the clock bridge: delayed, band-limited and
// at a ratio within a per mille of 1, so streams are checked by their spectra.
// After priming (and after any run dry, which primes again) the resampler
// starts from an empty history, and the sound fades in over its filter.
constexpr std::size_t kFadeInFrames = 1024;
// The bridge's ratio stays within 1 +- 1000 ppm, and may sit at the bound
// while the loop settles; a tone's frequency says what it is, with room for
// the measure.
constexpr double kRatioBound = 1000e-6 + 100e-6;
// A tone that comes through clean: everything else at least 60 dB below it.
constexpr double kCleanDecibels = -60.0;
// The resampler's gain in its passband and the measure's error, together.
constexpr double kAmplitudeTolerance = 0.002;

using Stretch = std::pair<std::size_t, std::size_t>;  // frames [first, second)

// The stretches of [from, end) with sound on both sides, past the fade-in
// after the start and after each gap. A gap is a run of two or more frames of
// exact 0.0 on either side: a tone may land on 0.0 once, never twice running.
// While it settles the bridge may run dry on a loaded machine and prime again
// (its margin grows each time); what is checked here is what it plays.
std::vector<Stretch> soundStretches(const std::vector<float>& left, const std::vector<float>& right,
                                    std::size_t from) {
    std::vector<Stretch> stretches;
    const std::size_t end = left.size();
    const auto silent = [&](std::size_t i) { return left[i] == 0.0f || right[i] == 0.0f; };
    std::size_t i = from;
    while (i < end) {
        std::size_t begin = i;
        while (i < end && !(silent(i) && i + 1 < end && silent(i + 1))) ++i;
        if (begin + kFadeInFrames < i) stretches.push_back({begin + kFadeInFrames, i});
        while (i < end && silent(i)) ++i;
    }
    return stretches;
}

// Expects each stretch to carry the tone `own` of `tones` (Hz at 48 kHz) at
// `amplitude` and at a ratio within the bridge's bound, with none of the other
// tones nor anything else within 60 dB of it, spectrum by spectrum (half
// overlapping); and at least `spectra` spectra in all.
void expectOnlyTone(const std::vector<float>& samples, const std::vector<Stretch>& stretches,
                    const std::vector<double>& tones, std::size_t own, double amplitude,
                    std::size_t spectra) {
    constexpr std::size_t kFrames = e2e::ToneSpectrum::kFrames;
    std::size_t done = 0;
    for (const Stretch& stretch : stretches) {
        for (std::size_t at = stretch.first; at + kFrames <= stretch.second; at += kFrames / 2) {
            SCOPED_TRACE(testing::Message() << "frames " << at << " to " << at + kFrames);
            ++done;
            const e2e::ToneSpectrum spectrum(samples.data() + at, 48000.0);
            const e2e::ToneSpectrum::Tone tone = spectrum.tone(tones[own]);
            EXPECT_NEAR(tone.hz / tones[own], 1.0, kRatioBound)
                << "the " << tones[own] << " Hz tone at " << tone.hz << " Hz";
            EXPECT_NEAR(tone.amplitude, amplitude, kAmplitudeTolerance * amplitude);
            for (std::size_t k = 0; k < tones.size(); ++k) {
                if (k == own) continue;
                EXPECT_LE(e2e::decibels(spectrum.tone(tones[k]).amplitude / tone.amplitude),
                          kCleanDecibels)
                    << "carries the " << tones[k] << " Hz tone";
            }
            EXPECT_LE(e2e::decibels(spectrum.restAmplitude({tones[own]}) / tone.amplitude),
                      kCleanDecibels)
                << "the rest of the sound, against the tone";
        }
    }
    EXPECT_GE(done, spectra) << "too little continuous sound";
}

// Streams until a block with the tone's level arrives (a source may take a
// moment to deliver its first fragment); false after a generous bound.
bool streamUntilSound(Instance& plugin) {
    for (int i = 0; i < 100; ++i) {
        std::vector<float> left, right;
        plugin.stream(0.05, 48000, 256, left, right);
        if (peak(left) > 0.4f) return true;
    }
    return false;
}

// Whether this process may run a thread at SCHED_FIFO `priority`: tried on a
// thread of its own.
bool mayRunRealTime(int priority) {
    bool may = false;
    std::thread([&] { may = e2e::RealTimeScope(priority).realTime(); }).join();
    return may;
}

// Takes from this thread, and the threads it starts from here on, the right
// to real-time priority: RLIMIT_RTPRIO (the process's) goes to 0, and
// CAP_SYS_NICE, which overrides it, is dropped (capabilities are the
// thread's). False if a thread started now may still run real-time.
bool giveUpRealTime() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &header, caps) != 0) return false;
    const unsigned bit = 1u << (CAP_SYS_NICE % 32);
    caps[CAP_SYS_NICE / 32].effective &= ~bit;
    caps[CAP_SYS_NICE / 32].permitted &= ~bit;
    caps[CAP_SYS_NICE / 32].inheritable &= ~bit;
    return syscall(SYS_capset, &header, caps) == 0 && !mayRunRealTime(1);
}

// The scheduling the plug-in's I/O thread should get here: SCHED_FIFO at its
// priority where this thread may start one so, else what this thread has.
std::pair<int, int> expectedIoScheduling() {
    if (mayRunRealTime(pulse::kIoThreadPriority)) return {SCHED_FIFO, pulse::kIoThreadPriority};
    sched_param param{};
    sched_getparam(0, &param);
    return {sched_getscheduler(0), param.sched_priority};
}

// Streams the source "Tone" until its sound comes, and compares the I/O
// thread's scheduling with what it should be: 0 if alike, else where it
// stopped (see the tests below).
int streamAndCheckIoThread(Module& module) {
    const std::pair<int, int> expected = expectedIoScheduling();
    Instance plugin(module);
    plugin.setSampleRate(48000.0f);
    if (!plugin.refresh() || !plugin.processing(true)) return 3;
    if (!streamUntilSound(plugin)) return 4;
    int policy = -1, priority = -1;
    if (!threadScheduling(pulse::kIoThreadName, &policy, &priority)) return 5;
    return policy == expected.first && priority == expected.second ? 0 : 6;
}

constexpr const char* kIoThreadCodes =
    "2: could not give up real-time priority; 3: no stream; 4: no sound; 5: no I/O thread; 6: "
    "not at the scheduling expected";

class Pulse : public ::testing::TestWithParam<Server> {
protected:
    // The threads there are once one instance has streamed and gone: what
    // starts lazily in the process (a sanitizer's own thread, say) is counted
    // in, so that a later count above it is a thread of ours left behind.
    int settledThreadCount() {
        {
            Instance plugin(module);
            plugin.setSampleRate(48000.0f);
            plugin.refresh();
            plugin.processing(true);
            std::vector<float> left, right;
            plugin.stream(0.05, 48000, 256, left, right);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return threadCount();
    }
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.log();
        ASSERT_NE(module.handle, nullptr) << dlerror();
    }
    bool onPipeWire() const { return server.kind() == Server::PipeWire; }

    // A clocked mono 440 Hz sine (amplitude 0.5) that a source delivers as it
    // plays, and the name a user sees for it. On PulseAudio: a null sink at
    // 48 kHz with module-sine playing into it, captured through its monitor,
    // "Monitor of <description>". pipewire-pulse has no module-sine: a pipe
    // source fed in real time there, "<description>".
    bool addTone(const std::string& name, const std::string& description) {
        if (onPipeWire()) return server.addFedTone(name, description, 1, 48000);
        return server.addNullSink(name, description, 1, 48000) &&
               server.load("module-sine sink=" + name + " frequency=440") >= 0;
    }
    std::string toneName(const std::string& description) const {
        return onPipeWire() ? description : "Monitor of " + description;
    }
    // A mono 440 Hz sine source of amplitude 0.5 named `description`: on
    // PulseAudio module-sine-source, which renders two seconds at a time;
    // pipewire-pulse has none, and a pipe source fed in real time stands in.
    bool addSine(const std::string& name, const std::string& description, int rate = 48000) {
        if (onPipeWire()) return server.addFedTone(name, description, 1, rate);
        return server.load(
                   "module-sine-source source_name=" + name + " rate=" + std::to_string(rate) +
                   " frequency=440 source_properties=device.description=" + description) >= 0;
    }
    e2e::SoundServer server{GetParam()};
    Module module;
};

TEST_P(Pulse, ListsTheSourcesSortedByName) {
    ASSERT_TRUE(addSine("sine", "Sine")) << server.log();
    ASSERT_TRUE(server.addNullSink("twin_a", "Twin", 2, 48000)) << server.log();
    ASSERT_TRUE(server.addNullSink("twin_b", "Twin", 2, 48000)) << server.log();
    ASSERT_TRUE(server.addPipeSource("eight", "Eight", 8, 48000)) << server.log();
    Instance plugin(module);
    ASSERT_NE(plugin.effect, nullptr);
    EXPECT_EQ(plugin.display(1), "0 devices");
    ASSERT_TRUE(plugin.refresh());
    EXPECT_EQ(plugin.display(1), "4 devices");
    const std::vector<std::string> expected = {"Eight", "Monitor of Twin", "Monitor of Twin",
                                               "Sine"};
    EXPECT_EQ(plugin.deviceNames(), expected);

    struct Pairs {
        int position;
        int pairs;
        const char* firstPair;
    };
    for (const Pairs& p : {Pairs{0, 4, "1-2"}, Pairs{1, 1, "1-2"}, Pairs{3, 1, "1 mono"}}) {
        ASSERT_TRUE(plugin.selectDevice(p.position));
        vst2::VstParameterProperties properties{};
        plugin.dispatch(vst2::effGetParameterProperties, 2, 0, &properties);
        EXPECT_EQ(properties.maxInteger + 1, p.pairs) << p.position;
        EXPECT_EQ(plugin.display(2), p.firstPair) << p.position;
    }
    ASSERT_TRUE(plugin.selectDevice(0));
    ASSERT_TRUE(plugin.selectPair(3));
    EXPECT_EQ(plugin.display(2), "7-8");
}

TEST_P(Pulse, MonoSineComesOutOnBothChannelsTimesTheGain) {
    // A 440 Hz sine of amplitude 0.5 from a source that renders two seconds
    // at a time: the bridge plays it whole, that much later. Under a
    // sanitizer the plug-in takes so long over each two-second burst that its
    // timing says nothing: a clocked sine (a sink's monitor) then.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    ASSERT_TRUE(addTone("sine", "Sine")) << server.log();
#else
    ASSERT_TRUE(addSine("sine", "Sine")) << server.log();
#endif
    Instance plugin(module);
    plugin.setSampleRate(48000.0f);
    ASSERT_TRUE(plugin.refresh());
    ASSERT_TRUE(plugin.processing(true));
    EXPECT_EQ(plugin.display(1), "Streaming");
    ASSERT_TRUE(streamUntilSound(plugin)) << "past the priming silence and the fade-in";

    struct Level {
        float gain;
        double factor;  // -60 dB + 72 dB * gain
    };
    const Level levels[] = {{0.8333333f, 1.0}, {0.5f, 0.0630957}, {1.0f, 3.98107}};
    // All streams first, back to back: a host that stopped calling while the
    // spectra are taken would be a stalled host, which the bridge answers
    // with a skip. The gain is taken once per block, so a whole stream has
    // the new one.
    std::vector<float> lefts[3], rights[3];
    for (int k = 0; k < 3; ++k) {
        plugin.effect->setParameter(plugin.effect, 3, levels[k].gain);
        plugin.stream(1.0, 48000, 256, lefts[k], rights[k]);
    }
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << "gain " << levels[k].gain);
        const std::vector<float>& left = lefts[k];
        const std::vector<Stretch> stretches = soundStretches(left, rights[k], 0);
        expectOnlyTone(left, stretches, {440.0}, 0, 0.5 * levels[k].factor, 3);
        // A mono source feeds both sides through the same filter: the same samples.
        for (std::size_t i = 0; i < left.size(); ++i) ASSERT_EQ(left[i], rights[k][i]) << i;
    }
    ASSERT_TRUE(plugin.processing(false));
    std::vector<float> left, right;
    plugin.stream(0.1, 48000, 256, left, right);
    EXPECT_EQ(peak(left), 0.0f);
    EXPECT_EQ(plugin.display(1), "1 device");
}

TEST_P(Pulse, EachPairOfAnEightChannelSourceCarriesItsOwnTwoChannelsAndNoOther) {
    ASSERT_TRUE(server.addPipeSource("eight", "Eight", 8, 48000)) << server.log();
    const std::string fifo = server.fifo("eight");
    // Each source channel its own tone and level, the tones more than two
    // bands apart and below 3 kHz: a spectrum tells every channel's share of
    // an output.
    const std::vector<double> tones = {307, 661, 1013, 1367, 1721, 2069, 2423, 2777};
    const auto level = [](std::size_t c) { return 0.3 + 0.05 * double(c); };
    e2e::PipeFeeder feeder(fifo, 8, 48000, [&](std::uint64_t frame, int c) {
        const auto k = std::size_t(c);
        return float(level(k) * std::sin(2.0 * M_PI * tones[k] * double(frame) / 48000.0));
    }, server.pipeLead());
    ASSERT_TRUE(feeder.ok());
    Instance plugin(module);
    plugin.setSampleRate(48000.0f);
    ASSERT_TRUE(plugin.refresh());
    ASSERT_TRUE(plugin.processing(true));
    for (std::size_t pair = 0; pair < 4; ++pair) {
        SCOPED_TRACE(testing::Message() << "pair " << pair);
        ASSERT_TRUE(plugin.selectPair(int(pair)));  // reopens the input on the new pair
        ASSERT_EQ(plugin.display(1), "Streaming");
        std::vector<float> left, right;
        // Long enough for three spectra of continuous sound after one run dry
        // (an eight-channel delivery under ThreadSanitizer may come late).
        plugin.stream(1.2, 48000, 128, left, right);
        // A skip (a burst far above the cushion) cuts the sound without a gap;
        // a spectrum across one says nothing of the channels. What the bridge
        // and the feeder did, to tell that from crosstalk.
        quorvel::BridgeReport bridge;
        ASSERT_TRUE(quorvel::askBridgeReport(plugin.effect, bridge));
        SCOPED_TRACE(testing::Message()
                     << "bridge: " << bridge.reprimes << " re-primes, " << bridge.skips
                     << " skips, target " << bridge.targetFrames << " frames; the feeder at most "
                     << feeder.worstLateSeconds() * 1000.0 << " ms behind");
        // The reopen primes again: silence, then the sound fading in.
        const std::vector<Stretch> stretches = soundStretches(left, right, 0);
        {
            SCOPED_TRACE("left");
            expectOnlyTone(left, stretches, tones, 2 * pair, level(2 * pair), 3);
        }
        {
            SCOPED_TRACE("right");
            expectOnlyTone(right, stretches, tones, 2 * pair + 1, level(2 * pair + 1), 3);
        }
    }
}

TEST_P(Pulse, AHostRateOtherThanTheSourcesAsksToChangeIt) {
    ASSERT_TRUE(addSine("sine", "Sine", 48000)) << server.log();
    Instance plugin(module);
    plugin.setSampleRate(44100.0f);
    ASSERT_TRUE(plugin.refresh());
    ASSERT_TRUE(plugin.processing(true));
    EXPECT_EQ(plugin.display(1), "Error: Set Lumerra sample rate to 48000 Hz");
    // Setting the host to the device's rate reopens and streams.
    ASSERT_TRUE(plugin.andWait([&] { plugin.setSampleRate(48000.0f); }));
    EXPECT_EQ(plugin.display(1), "Streaming");
}

TEST_P(Pulse, NoServerGivesNoDevicesUntilOneStarts) {
    server.stop();
    Instance plugin(module);
    plugin.setSampleRate(48000.0f);
    ASSERT_TRUE(plugin.processing(true));
    ASSERT_TRUE(plugin.refresh());
    EXPECT_EQ(plugin.display(1), "0 devices");
    EXPECT_EQ(plugin.display(0), "No device");
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(addSine("sine", "Sine")) << server.log();
    ASSERT_TRUE(plugin.refresh());
    EXPECT_EQ(plugin.display(0), "Sine");
    EXPECT_EQ(plugin.display(1), "Streaming");
}

// What a user meets when the stream's source goes: the host gets silence,
// nothing hangs, and a refresh after it is back streams again.
void streamsThroughALoss(Instance& plugin, const std::function<void()>& lose,
                         const std::function<void()>& restore) {
    ASSERT_TRUE(streamUntilSound(plugin));
    lose();
    // What had arrived still plays (a source may deliver in bursts, well ahead
    // of time, and on PipeWire what came last before the end may be silence);
    // once the plug-in has seen the stream end and its bridge has nothing more
    // to play (it primes, and no stream brings it frames), the host gets
    // silence, and every call returns.
    bool silent = false;
    for (int i = 0; i < 200 && !silent; ++i) {
        std::vector<float> left, right;
        plugin.stream(0.05, 48000, 256, left, right);
        quorvel::BridgeReport bridge;
        silent = peak(left) == 0.0f && plugin.display(1) != "Streaming" &&
                 quorvel::askBridgeReport(plugin.effect, bridge) && bridge.playing == 0;
    }
    ASSERT_TRUE(silent) << "silence once the stream ended and its backlog played";
    std::vector<float> left, right;
    plugin.stream(0.2, 48000, 256, left, right);
    EXPECT_EQ(peak(left), 0.0f) << "and silence stays";
    EXPECT_NE(plugin.display(1), "Streaming");
    restore();
    ASSERT_TRUE(plugin.refresh());
    // The worker also looks for a lost device by itself, and one of its
    // passes may report between the refresh and its own.
    bool streaming = plugin.display(1) == "Streaming";
    for (int i = 0; i < 10 && !streaming; ++i) {
        plugin.waitForUpdates(plugin.updates() + 1, std::chrono::seconds(1));
        streaming = plugin.display(1) == "Streaming";
    }
    EXPECT_TRUE(streaming) << plugin.display(1);
    EXPECT_TRUE(streamUntilSound(plugin));
}

TEST_P(Pulse, TheServerStopsWhileStreamingAndComesBack) {
    ASSERT_TRUE(addTone("tone", "Tone")) << server.log();
    Instance plugin(module);
    plugin.setSampleRate(48000.0f);
    ASSERT_TRUE(plugin.refresh());
    ASSERT_TRUE(plugin.processing(true));
    streamsThroughALoss(
        plugin, [&] { server.stop(); },
        [&] {
            ASSERT_TRUE(server.start()) << server.log();
            ASSERT_TRUE(addTone("tone", "Tone")) << server.log();
        });
}

TEST_P(Pulse, TheSourceIsUnloadedWhileStreamingAndComesBack) {
    ASSERT_TRUE(addTone("other", "Other")) << server.log();
    ASSERT_TRUE(addTone("tone", "Tone")) << server.log();
    Instance plugin(module);
    plugin.setSampleRate(48000.0f);
    ASSERT_TRUE(plugin.refresh());
    ASSERT_TRUE(plugin.selectDevice(plugin.positionOf(toneName("Tone"))));
    ASSERT_TRUE(plugin.processing(true));
    streamsThroughALoss(
        plugin, [&] { ASSERT_TRUE(server.removeSource("tone")) << server.log(); },
        [&] { ASSERT_TRUE(addTone("tone", "Tone")) << server.log(); });
    EXPECT_EQ(plugin.display(0), toneName("Tone")) << "the selection followed the source by name";
}

TEST_P(Pulse, SeveralInstancesStreamTheirOwnSources) {
    const std::pair<const char*, const char*> tones[] = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
    for (const auto& [name, description] : tones)
        ASSERT_TRUE(addTone(name, description)) << server.log();
    const int baseline = settledThreadCount();
    {
        Instance first(module), second(module), third(module);
        Instance* all[] = {&first, &second, &third};
        for (int k = 0; k < 3; ++k) {
            all[k]->setSampleRate(48000.0f);
            ASSERT_TRUE(all[k]->refresh());
            ASSERT_TRUE(all[k]->selectDevice(k));
            ASSERT_TRUE(all[k]->processing(true));
        }
        EXPECT_EQ(first.display(0), toneName("A"));
        EXPECT_EQ(third.display(0), toneName("C"));
        std::vector<float> left[3], right[3];
        auto run = [&](Instance& plugin, int k) {
            streamUntilSound(plugin);
            plugin.stream(0.3, 48000, 256, left[k], right[k]);
        };
        std::thread one(run, std::ref(first), 0), two(run, std::ref(second), 1);
        run(third, 2);
        one.join();
        two.join();
        for (int k = 0; k < 3; ++k) EXPECT_GT(peak(left[k]), 0.4f) << k;

        second.close();  // the others go on
        for (int k : {0, 2}) {
            left[k].clear();
            right[k].clear();
        }
        std::thread again(run, std::ref(first), 0);
        run(third, 2);
        again.join();
        EXPECT_GT(peak(left[0], left[0].size() / 2), 0.4f);
        EXPECT_GT(peak(left[2], left[2].size() / 2), 0.4f);
    }
    EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
}

TEST_P(Pulse, TheInputThreadRunsAtRealTimePriorityWhereTheProcessMay) {
    ASSERT_TRUE(addTone("tone", "Tone")) << server.log();
    EXPECT_EQ(streamAndCheckIoThread(module), 0) << kIoThreadCodes;
}

TEST_P(Pulse, AProcessThatMayNotRunRealTimeStreamsWithTheInputThreadAsItWas) {
    ASSERT_TRUE(addTone("tone", "Tone")) << server.log();
    // In a child process, which gives the right up for good; its exit code
    // says how far it got. The child runs this test afresh rather than a
    // fork of this process, whose threads (the plug-in's among them) a fork
    // would not carry over; it stops its own server before it exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int code = giveUpRealTime() ? streamAndCheckIoThread(module) : 2;
            server.shutDown();
            std::fprintf(stderr, "exit code %d\n", code);
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << kIoThreadCodes;
}

TEST_P(Pulse, CloseWhileStreamingLeavesNoThread) {
    ASSERT_TRUE(addSine("sine", "Sine")) << server.log();
    const int baseline = settledThreadCount();
    for (int round = 0; round < 5; ++round) {
        Instance plugin(module);
        plugin.setSampleRate(48000.0f);
        ASSERT_TRUE(plugin.refresh());
        ASSERT_TRUE(plugin.processing(true));
        std::vector<float> left, right;
        plugin.stream(0.05, 48000, 256, left, right);
        const auto before = std::chrono::steady_clock::now();
        plugin.close();
        // Not a timing assertion: a generous bound that only a hang would exceed.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
        EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline;
    }
}

TEST_P(Pulse, UnloadsAndLoadsAgainWhileAServerRuns) {
    ASSERT_TRUE(addSine("sine", "Sine")) << server.log();
    const int baseline = settledThreadCount();
    for (int round = 0; round < 5; ++round) {
        Module again;
        ASSERT_NE(again.handle, nullptr) << dlerror();
        Instance plugin(again);
        plugin.setSampleRate(48000.0f);
        ASSERT_TRUE(plugin.refresh());
        ASSERT_TRUE(plugin.processing(true));
        std::vector<float> left, right;
        plugin.stream(0.05, 48000, 256, left, right);
        plugin.close();
    }
    EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline;
}

INSTANTIATE_TEST_SUITE_P(Servers, Pulse, ::testing::ValuesIn(e2e::kServers),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(e2e::serverName(info.param));
                         });

}  // namespace
