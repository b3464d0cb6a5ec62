// Tests that a take through the built Quorvel.so says so when its source stops
// delivering and comes back by itself when the source goes on, with the host
// only calling process, as a DAW does through a take. A pipe source plays a
// tone; mid-take the deliveries to the plug-in stop. On PulseAudio the feeder
// stops writing and later goes on from where it was, as a device stopped and
// started again does. PipeWire's graph turns a stalled writer into silence of
// its own, so there either the pulse server itself is held up (stopped, then
// continued) while the source runs on, or the pipe source's own process is,
// which stalls its node while the pulse server answers, as a device whose
// driver stops does. Stopped for 4 s, the Refresh display (what a host
// shows) reads the lost-stream text within 3 s of the stop, never
// "Streaming" while no sound comes, and "Streaming" again within 2 s of the
// return, with the tone in the outputs; the host is told of each change
// (audioMasterUpdateDisplay) within the same bounds, as a host that redraws
// only when told shows nothing else. Stopped for 1 s, as the hiccup takes
// are, the stream rides through: the display reads "Streaming" throughout
// and the host is told of nothing.
//
// The worker ends a stream that has had no block for 2 s by its own clock,
// looking every 500 ms: the lost text comes 2 to 2.5 s after the last block,
// which leaves the 3 s bound half a second for a loaded machine. With the
// pulse server held, the look that follows the device at once waits on it;
// it starts 2 s or more into the hold, so its 3 s wait outlasts a 4 s hold,
// and the device is found as soon as the server goes on (a hold of more than
// 5 s would end that wait with the "List input devices" text first).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/latency_follower.h"
#include "tests/e2e/plugin_host.h"
#include "tests/e2e/sound_server.h"
#include "tests/e2e/tone_spectrum.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::DisplayWatch;
using e2e::Server;
using Reading = e2e::DisplayWatch::Reading;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr double kLeadInSeconds = 3.0;  // streamed before the stop
constexpr double kAfterSeconds = 4.0;   // streamed after the return
// From the stop to the lost text: the worker's 2 s without a block, a look's
// 500 ms, and half a second for a loaded machine.
constexpr double kLostBoundSeconds = 3.0;
// From the return to "Streaming": the first block of the stream the look
// opened, or of the one opened after the source is back.
constexpr double kBackBoundSeconds = 2.0;
constexpr double kStepSeconds = 0.05;  // output judged in steps this long
constexpr double kToneHz = 440.0;      // PipeFeeder::tone
constexpr double kToneAmplitude = 0.5;

const std::string kLostText = "Error: Capture input: 1937010544 ('stop')";
const std::string kStreamingText = "Streaming";

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

float peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
    float most = 0.0f;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        most = std::max(most, std::fabs(x[i]));
    return most;
}

// How the deliveries to the plug-in are stopped.
enum class Stop {
    Feeder,         // the pipe's writer stops (PulseAudio: the source stops with it)
    PulseServer,    // the pulse server is held up (PipeWire: the source runs on)
    SourceProcess,  // the pipe source's own process is held up (PipeWire)
};

const char* describe(Stop stop) {
    switch (stop) {
        case Stop::Feeder:
            return "the feeder stopped";
        case Stop::PulseServer:
            return "the pulse server held up";
        case Stop::SourceProcess:
            return "the pipe source's process held up";
    }
    return "";
}

struct Case {
    const char* name;
    Server server;
    Stop stop;
    double stopSeconds;
    bool lost;  // long enough for the worker to end the stream
};

// How gtest shows a case.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name << " on " << e2e::serverName(c.server) << ", " << describe(c.stop);
}

struct Take {
    bool streamed = false;
    Clock::time_point stopped, resumed;  // the real stop and return
    std::vector<Reading> readings;
    int updatesAtStart = 0;
    Clock::time_point hostStart;  // output frame n was played at about hostStart + n / kRate
    bool hostRealTime = false;
    std::vector<float> left, right;

    std::size_t frameAt(Clock::time_point t) const {
        const double s = seconds(t - hostStart) * kRate;
        return s <= 0.0 ? 0 : std::min(left.size(), std::size_t(s));
    }
    Clock::time_point timeOf(std::size_t frame) const {
        return hostStart + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(double(frame) / kRate));
    }
};

Take runTake(const Case& c) {
    Take take;
    e2e::SoundServer server(c.server);
    if (!server.start() || !server.addPipeSource("stops", "Stops", 2, int(kRate))) {
        ADD_FAILURE() << server.log();
        return take;
    }
    e2e::PipeFeeder feeder(server.fifo("stops"), 2, kRate, e2e::PipeFeeder::tone,
                           server.pipeLead());
    if (!feeder.ok()) {
        ADD_FAILURE() << "cannot write the pipe source";
        return take;
    }
    e2e::Module module;
    if (module.handle == nullptr) {
        ADD_FAILURE() << dlerror();
        return take;
    }
    e2e::Instance plugin(module);
    if (!plugin.startStreaming("Stops", float(kRate), kBlock)) {
        ADD_FAILURE() << "did not stream the pipe source: " << plugin.display(0) << ", "
                      << plugin.display(1);
        return take;
    }
    take.updatesAtStart = plugin.updates();
    const double total = kLeadInSeconds + c.stopSeconds + kAfterSeconds;
    const auto frames = std::size_t(total * kRate);
    take.left.reserve(frames + kBlock);
    take.right.reserve(frames + kBlock);
    take.hostStart = Clock::now() + std::chrono::milliseconds(20);
    const Clock::time_point stopAt =
        take.hostStart +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kLeadInSeconds));

    DisplayWatch watch(plugin, 1);
    // The host's audio thread, at real-time priority where it may be.
    std::thread host([&] {
        take.hostRealTime =
            e2e::paceHost(plugin.effect, take.hostStart, kRate, kBlock, total,
                          [&](const float* l, const float* r, std::size_t n, std::uint64_t) {
                              take.left.insert(take.left.end(), l, l + n);
                              take.right.insert(take.right.end(), r, r + n);
                          });
    });
    if (c.stop == Stop::Feeder) {
        feeder.stallAt(seconds(stopAt - feeder.startedAt()), c.stopSeconds, false);
    } else {
        std::this_thread::sleep_until(stopAt);
        take.stopped = Clock::now();
        if (c.stop == Stop::PulseServer)
            server.holdUp(c.stopSeconds);
        else if (!server.holdSource("stops", c.stopSeconds))
            ADD_FAILURE() << "the source has no process of its own";
        take.resumed = Clock::now();
    }
    host.join();
    take.readings = watch.stop();
    if (c.stop == Stop::Feeder) {
        const e2e::PipeFeeder::StallTimes times = feeder.stallTimes(0);
        take.stopped = times.stopped;
        take.resumed = times.resumed;
    }
    take.streamed = take.stopped != Clock::time_point{} && take.resumed > take.stopped;
    if (!take.streamed) ADD_FAILURE() << "the source never stopped and went on";
    return take;
}

class StreamStop : public ::testing::TestWithParam<Case> {};

TEST_P(StreamStop, TheStatusFollowsTheSourceAndTheSoundComesBack) {
    const Case& c = GetParam();
    const Take take = runTake(c);
    ASSERT_TRUE(take.streamed);
    const char* server = e2e::serverName(c.server);
    const char* how = describe(c.stop);
    const double stoppedFor = seconds(take.resumed - take.stopped);

    // Every text the display showed from the stop on, in order, with when it
    // came (seconds from the stop), for the figures.
    std::string texts;
    const std::string* shown = nullptr;
    for (std::size_t i = 0; i < take.readings.size(); ++i) {
        const Reading& r = take.readings[i];
        const bool last =
            i + 1 == take.readings.size() || take.readings[i + 1].when >= take.stopped;
        if ((r.when < take.stopped && !last) || (shown != nullptr && *shown == r.text)) continue;
        char when[32];
        std::snprintf(when, sizeof when, " (%+.3f s)", seconds(r.when - take.stopped));
        texts += (shown == nullptr ? "\"" : " -> \"") + r.text + "\"" + when;
        shown = &r.text;
    }

    // The sound before the stop, and none while it was stopped: the stop
    // really took the sound away from the plug-in.
    const std::size_t stopFrame = take.frameAt(take.stopped);
    const std::size_t returnFrame = take.frameAt(take.resumed);
    const std::size_t half = std::size_t(0.5 * kRate);
    ASSERT_GT(stopFrame, half);
    EXPECT_GT(peak(take.left, stopFrame - half, stopFrame), 0.4f) << "no sound before the stop";
    EXPECT_GT(peak(take.right, stopFrame - half, stopFrame), 0.4f) << "no sound before the stop";
    EXPECT_LT(std::max(peak(take.left, stopFrame + half, returnFrame),
                       peak(take.right, stopFrame + half, returnFrame)),
              0.01f)
        << "the outputs had sound while the source was stopped";

    // When the sound came back: the first frame after the return with the
    // tone's level on either side.
    std::size_t soundFrame = returnFrame;
    while (soundFrame < take.left.size() && std::fabs(take.left[soundFrame]) < 0.4f &&
           std::fabs(take.right[soundFrame]) < 0.4f)
        ++soundFrame;
    const bool soundBack = soundFrame < take.left.size();
    const double soundSeconds = soundBack ? seconds(take.timeOf(soundFrame) - take.resumed) : NAN;
    const auto step = std::size_t(kStepSeconds * kRate);

    if (!c.lost) {
        std::size_t notStreaming = 0;
        for (const Reading& r : take.readings) notStreaming += r.text != kStreamingText;
        const int updates = take.readings.empty() ? 0 : take.readings.back().updates;
        std::printf(
            "[ figures  ] %s, %s for %.2f s: the display read %s; %d display updates "
            "sent; the sound back %.2f s after the return\n",
            server, how, stoppedFor, texts.c_str(), updates - take.updatesAtStart, soundSeconds);
        EXPECT_EQ(notStreaming, 0u) << "the stream was not ridden through: " << texts;
        EXPECT_EQ(updates, take.updatesAtStart) << "the host was told of a change: " << texts;
        EXPECT_TRUE(soundBack) << "no sound after the return";
        return;
    }

    // The lost text, on the display and told to the host.
    const Reading* lost = nullptr;
    const Reading* lostTold = nullptr;
    int updatesAtStop = take.updatesAtStart;
    for (const Reading& r : take.readings) {
        if (r.when < take.stopped) {
            updatesAtStop = r.updates;
            continue;
        }
        if (lost == nullptr && r.text == kLostText) lost = &r;
        if (lostTold == nullptr && r.text == kLostText && r.updates > updatesAtStop) lostTold = &r;
    }
    ASSERT_NE(lost, nullptr) << "the display never read the lost-stream text: " << texts;
    // Nothing says that it streams from then until sound comes again.
    const Reading* streamingMeanwhile = nullptr;
    for (const Reading& r : take.readings)
        if (r.when > lost->when && r.when < take.resumed && r.text == kStreamingText) {
            streamingMeanwhile = &r;
            break;
        }
    // "Streaming" again, on the display and told to the host.
    const Reading* back = nullptr;
    const Reading* backTold = nullptr;
    int updatesAtReturn = updatesAtStop;
    for (const Reading& r : take.readings) {
        if (r.when < take.resumed) {
            updatesAtReturn = r.updates;
            continue;
        }
        if (back == nullptr && r.text == kStreamingText) back = &r;
        if (backTold == nullptr && r.text == kStreamingText && r.updates > updatesAtReturn)
            backTold = &r;
    }
    const auto after = [](const Reading* r, Clock::time_point from) {
        return r != nullptr ? seconds(r->when - from) : NAN;
    };
    const double lostSeconds = after(lost, take.stopped);
    const double lostToldSeconds = after(lostTold, take.stopped);
    const double backSeconds = after(back, take.resumed);
    const double backToldSeconds = after(backTold, take.resumed);
    std::printf(
        "[ figures  ] %s, %s for %.2f s: the lost-stream text %.3f s after the stop "
        "(told %.3f s), \"Streaming\" %.3f s after the return (told %.3f s), the sound "
        "%.3f s after it; the host's audio thread %s real time\n",
        server, how, stoppedFor, lostSeconds, lostToldSeconds, backSeconds, backToldSeconds,
        soundSeconds, take.hostRealTime ? "at" : "not at");
    std::printf("[ figures  ]   the display from the stop on: %s\n", texts.c_str());

    EXPECT_LT(lostSeconds, kLostBoundSeconds) << texts;
    EXPECT_LT(lostToldSeconds, kLostBoundSeconds) << "the host was not told in time: " << texts;
    EXPECT_EQ(streamingMeanwhile, nullptr)
        << "\"Streaming\" " << after(streamingMeanwhile, take.stopped)
        << " s after the stop, while no sound came: " << texts;
    ASSERT_NE(back, nullptr) << "never \"Streaming\" again: " << texts;
    EXPECT_LT(backSeconds, kBackBoundSeconds) << texts;
    EXPECT_LT(backToldSeconds, kBackBoundSeconds) << "the host was not told in time: " << texts;

    // The source's tone plays again, on both sides and without a gap: from
    // half a second after it came back (once the bridge has settled) to the
    // end, every step has its level, and its spectrum is the tone's.
    ASSERT_TRUE(soundBack) << "no sound after the return";
    const std::size_t settled = std::max(soundFrame, take.frameAt(back->when)) + half;
    ASSERT_LT(settled + e2e::ToneSpectrum::kFrames, take.left.size());
    std::size_t quietSteps = 0;
    for (std::size_t f = settled; f + step <= take.left.size(); f += step)
        quietSteps += peak(take.left, f, f + step) < 0.4f || peak(take.right, f, f + step) < 0.4f;
    EXPECT_EQ(quietSteps, 0u) << "steps without the tone once it was back";
    for (const std::vector<float>* side : {&take.left, &take.right}) {
        const e2e::ToneSpectrum spectrum(side->data() + settled, kRate);
        const e2e::ToneSpectrum::Tone tone = spectrum.tone(kToneHz);
        const double rest = spectrum.restAmplitude({kToneHz});
        SCOPED_TRACE(side == &take.left ? "left" : "right");
        EXPECT_NEAR(tone.amplitude, kToneAmplitude, 0.05) << "the tone is not the source's";
        EXPECT_NEAR(tone.hz, kToneHz, 2.0);
        EXPECT_LT(e2e::decibels(rest / tone.amplitude), -40.0) << "more than the tone";
    }
}

const Case kCases[] = {
    {"StoppedFor4s", Server::PulseAudio, Stop::Feeder, 4.0, true},
    {"StoppedFor4s", Server::PipeWire, Stop::PulseServer, 4.0, true},
    {"SourceHeldFor4s", Server::PipeWire, Stop::SourceProcess, 4.0, true},
    // As long as the hiccup takes' longest stall: ridden through.
    {"StalledFor1s", Server::PulseAudio, Stop::Feeder, 1.0, false},
    {"StalledFor1s", Server::PipeWire, Stop::PulseServer, 1.0, false},
};

INSTANTIATE_TEST_SUITE_P(Servers, StreamStop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name) + "_" +
                                    e2e::serverName(info.param.server);
                         });

}  // namespace
