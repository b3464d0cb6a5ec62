// Tests that the clock bridge comes back from hiccups as a user expects: a
// source that stalls for 10 ms to 5 s and then catches up leaves the latency
// where it was within 3 s; the output never steps at a start, a run dry or a
// skip; a margin raised by late deliveries comes back down; a source whose
// delivery size changes settles again; and a host whose clock is further off
// than the bridge corrects is told so by the status, until the clocks come
// back within reach. Every clock is simulated in frames (tests/bridge_sim.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/bridge_sim.h"

namespace {

using bridgesim::Clocks;
using bridgesim::holdFrom;
using bridgesim::kRate;
using bridgesim::Simulation;
using bridgesim::Stall;
using bridgesim::Step;

class Hiccup : public testhost::PluginTest {};

// A raised margin comes down a step after this long with no run dry.
constexpr double kSteadySeconds = 60.0;

double ms(double frames) {
    return frames / kRate * 1e3;
}

// The median latency over host seconds [from, to).
double latencyOver(const std::vector<Step>& steps, double from, double to) {
    std::vector<double> l;
    for (const Step& s : steps)
        if (s.hostSeconds >= from && s.hostSeconds < to) l.push_back(s.latencyFrames);
    return testsignal::median(l);
}

// ---- The latency after a stall ----------------------------------------------------

struct StallCase {
    const char* what;
    double drift;
    std::vector<Stall> stalls;      // the source's, host seconds
    std::vector<Stall> hostStalls = {};  // the host's, while the source comes back
    double platformClock = 0.0;          // Clocks::platformClock
};

const StallCase kStallCases[] = {
    {"0.25 s, 300 ppm fast", 300e-6, {{20.0, 0.25}}},
    {"1 s, 300 ppm slow", -300e-6, {{20.0, 1.0}}},
    {"10 ms, same clock", 0.0, {{20.0, 0.01}}},
    {"5 s, 300 ppm fast", 300e-6, {{20.0, 5.0}}},
    {"0.25 s, then again as it comes back", 300e-6, {{20.0, 0.25}, {20.26, 0.1}}},
    {"1 s, then again while it settles", -300e-6, {{20.0, 1.0}, {22.0, 0.25}}},
    {"0.25 s, caught up at twice the pace", -300e-6, {{20.0, 0.25, 2.0}}},
    {"0.25 s, caught up at 1.25 times the pace", 300e-6, {{20.0, 0.25, 1.25}}},
    {"1 s, caught up at twice the pace", 300e-6, {{20.0, 1.0, 2.0}}},
    {"0.25 s, caught up at 1.1 times the pace", 300e-6, {{20.0, 0.25, 1.1}}},
    {"0.25 s, caught up at 1.05 times the pace", 300e-6, {{20.0, 0.25, 1.05}}},
    {"1 s, caught up at 1.1 times the pace", -300e-6, {{20.0, 1.0, 1.1}}},
    {"0.25 s, its last 10 ms handed over in a second", 300e-6, {{20.0, 0.25}, {20.24, 0.01, 1.01}}},
    {"5 s, 900 ppm fast, caught up at twice the pace", 900e-6, {{20.0, 5.0, 2.0}}},
    {"0.25 s, caught up at 1.1 times, the host 0.15 s",
     300e-6,
     {{20.0, 0.25, 1.1}},
     {{20.1, 0.15}}},
    {"1 s, caught up at 1.1 times, the host 0.3 s", 300e-6, {{20.0, 1.0, 1.1}}, {{20.5, 0.3}}},
    // Ten minutes in, the host's lag has fallen by 0.18 s against the
    // platform's clock: its stall is still seen.
    {"the same at 600 s, 0.25 s, the platform 300 ppm slow",
     300e-6,
     {{600.0, 0.25, 1.1}},
     {{600.1, 0.15}},
     -300e-6},
};

TEST_F(Hiccup, AStalledSourceLeavesTheLatencyWhereItWasWithinThreeSeconds) {
    for (const StallCase& c : kStallCases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(streamStereo());
        Clocks clocks;
        clocks.drift = c.drift;
        clocks.platformClock = c.platformClock;
        Simulation sim(effect, plugin, clocks);
        // The latency cannot be back before the server has handed over
        // what the stall held back: "resumed" is when it has.
        double resumed = 0.0;
        double stalled = 0.0;
        for (const Stall& s : c.stalls) {
            sim.stallSource(s);
            resumed = std::max(resumed, s.caughtUp());
            stalled += s.seconds;
        }
        for (const Stall& s : c.hostStalls) {
            sim.stallHost(s);
            stalled += s.seconds;
        }
        sim.run(resumed + 15.0);
        const double stallAt = c.stalls.front().at;
        const double before = latencyOver(sim.steps, stallAt - 5.0, stallAt);
        // When the latency came back within 2 ms of where it was, for good,
        // and whether any block went short after that.
        double back = resumed;
        for (const Step& s : sim.steps)
            if (s.hostSeconds > resumed && (std::fabs(s.latencyFrames - before) > 0.002 * kRate ||
                                            s.played < std::uint64_t(s.frames)))
                back = s.hostSeconds;
        const double after = latencyOver(sim.steps, resumed + 10.0, resumed + 15.0);
        const quorvel::BridgeReport r = sim.report();
        std::printf(
            "[ figures  ] stall %-36s latency %6.2f ms before, %6.2f ms after; back within "
            "2 ms %.2f s after the source resumed; %llu re-primes, %llu skips, margin %.0f "
            "frames\n",
            c.what, ms(before), ms(after), back - resumed, (unsigned long long)r.reprimes,
            (unsigned long long)r.skips, r.marginFrames);
        EXPECT_LT(back - resumed, 3.0);
        EXPECT_LT(std::fabs(after - before), 0.002 * kRate);
        // A backlog handed over slowly is dropped in pieces of a tenth of a
        // second at least, not in a skip at every delivery.
        EXPECT_LE(double(r.skips), 1.0 + stalled / 0.1);
        EXPECT_GE(r.reprimes, c.stalls.front().seconds >= 0.03 ? 1u : 0u);
        processing(false);
    }
}

TEST_F(Hiccup, ARunDryTellsHowLateTheDeliveryThatEndedItCame) {
    // What a host or a test reads to tell a source that came late from a
    // bridge that ran dry on its own: the lateness of the delivery after the
    // run dry, against the source's pace. The first delivery the stall held
    // back was due up to a delivery's time after it began.
    const double chunkFrames = double(Clocks{}.chunk);
    for (const double stall : {0.03, 0.1, 0.25}) {
        SCOPED_TRACE(std::to_string(stall) + " s");
        ASSERT_NO_FATAL_FAILURE(streamStereo());
        Simulation sim(effect, plugin, Clocks{});
        sim.run(10.0);
        EXPECT_EQ(sim.report().dryLateFrames, 0.0) << "before any run dry";
        sim.stallSource({10.0, stall});
        sim.run(5.0);
        const quorvel::BridgeReport r = sim.report();
        std::printf(
            "[ figures  ] a stall of %.2f s: the delivery after the run dry came %.1f ms "
            "late\n",
            stall, ms(r.dryLateFrames));
        ASSERT_EQ(r.reprimes, 1u);
        EXPECT_LE(r.dryLateFrames, stall * kRate + 1.0);
        EXPECT_GE(r.dryLateFrames, stall * kRate - chunkFrames - 1.0);
        processing(false);
    }
}

TEST_F(Hiccup, ARunDryInAStallsAftermathRaisesNoMargin) {
    // After a 0.25 s stall the source comes up to 12 ms late for a while (the server and
    // the source catching up on a busy machine): a run dry then is still
    // the stall's, and the latency comes back to where it was.
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    Simulation sim(effect, plugin, Clocks{});
    sim.run(20.0);
    const double before = latencyOver(sim.steps, 15.0, 20.0);
    const quorvel::BridgeReport was = sim.report();
    sim.stallSource({20.0, 0.25});
    sim.run(0.3);
    sim.setJitter(0.012);
    sim.run(1.5);
    const quorvel::BridgeReport shaken = sim.report();
    sim.setJitter(0.0);
    sim.run(20.0);
    const quorvel::BridgeReport end = sim.report();
    const double after = latencyOver(sim.steps, 37.0, 42.0);
    std::printf(
        "[ figures  ] a stall, then deliveries up to 12 ms late for 1.5 s: %llu re-primes "
        "in all, margin %.0f -> %.0f frames, latency %.2f -> %.2f ms\n",
        (unsigned long long)end.reprimes, was.marginFrames, end.marginFrames, ms(before),
        ms(after));
    ASSERT_GE(shaken.reprimes, was.reprimes + 2) << "no run dry after the stall's: nothing shown";
    EXPECT_EQ(end.marginFrames, was.marginFrames);
    EXPECT_LT(std::fabs(after - before), 0.002 * kRate);
}

TEST_F(Hiccup, ABurstWithNothingAfterItIsPlayedAfterAWhile) {
    // The source catches up on a 1 s stall at 6 s and stops again at once for
    // 2 s: no delivery of the usual size at the usual pace comes to date the
    // burst's frames, and the bridge plays what it has after half a second
    // rather than staying silent until the source goes on.
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    Simulation sim(effect, plugin, Clocks{});
    sim.stallSource({5.0, 1.0});
    sim.stallSource({6.005, 2.0});
    sim.run(9.0);
    double resumed = 0.0;
    for (const Step& s : sim.steps)
        if (s.hostSeconds > 6.0 && s.played > 0) {
            resumed = s.hostSeconds;
            break;
        }
    std::printf("[ figures  ] a burst at 6 s and nothing until 8 s: played again at %.3f s\n",
                resumed);
    EXPECT_GT(resumed, 6.4);
    EXPECT_LT(resumed, 6.7);
}

// ---- No step in the output ----------------------------------------------------------

TEST_F(Hiccup, TheOutputNeverStepsAtAStartARunDryOrASkip) {
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    Simulation sim(effect, plugin, Clocks{});
    sim.stallSource({3.0, 0.25});  // runs dry, then a burst: it primes again
    sim.stallHost({6.0, 2.0});     // two seconds pile up: it skips back
    struct Window {
        const char* what;
        double from, to;
        float peak[2] = {0.0f, 0.0f};
        float step[2] = {0.0f, 0.0f};  // the largest change from one frame to the next
    };
    Window windows[] = {
        {"start", 0.0, 1.0}, {"run dry", 3.0, 4.0}, {"skip", 8.0, 9.0}, {"all", 0.0, 12.0}};
    float last[2] = {0.0f, 0.0f};
    sim.run(12.0, [&](const Step& s, const float* l, const float* r) {
        const double start = s.hostSeconds - double(s.frames) / kRate;
        for (int i = 0; i < s.frames; ++i) {
            const float x[2] = {l[i], r[i]};
            const double t = start + double(i) / kRate;
            for (Window& w : windows)
                if (t >= w.from && t < w.to)
                    for (int c = 0; c < 2; ++c) {
                        w.peak[c] = std::max(w.peak[c], std::fabs(x[c]));
                        w.step[c] = std::max(w.step[c], std::fabs(x[c] - last[c]));
                    }
            last[0] = x[0];
            last[1] = x[1];
        }
    });
    const quorvel::BridgeReport r = sim.report();
    EXPECT_GE(r.reprimes, 1u);
    EXPECT_EQ(r.skips, 1u);
    for (const Window& w : windows) {
        std::printf(
            "[ figures  ] %-8s peak %.4f (a %.2f sine), %.4f (a %.2f sine); largest step "
            "%.4f, %.4f\n",
            w.what, w.peak[0], testsignal::kStereo[0].amplitude, w.peak[1],
            testsignal::kStereo[1].amplitude, w.step[0], w.step[1]);
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(std::string(w.what) + (c == 0 ? ", left" : ", right"));
            const testsignal::Tone& tone = testsignal::kStereo[c];
            EXPECT_LE(w.peak[c], float(tone.amplitude * 1.01));
            EXPECT_GT(w.peak[c], float(tone.amplitude * 0.99));
            // A sine moves at most 2 pi f / rate of its amplitude a frame; a
            // step to or from silence would be up to the whole amplitude.
            const double sineStep = 2.0 * testsignal::kPi * tone.hertz / kRate * tone.amplitude;
            EXPECT_LT(w.step[c], float(1.5 * sineStep));
        }
    }
}

// ---- The margin and the delivery size -----------------------------------------------

TEST_F(Hiccup, AMarginThatLateDeliveriesRaisedComesBackDown) {
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    Clocks clocks;
    clocks.drift = 200e-6;
    Simulation sim(effect, plugin, clocks);
    sim.run(20.0);
    const double base = latencyOver(sim.steps, 15.0, 20.0);
    const double baseMargin = sim.report().marginFrames;
    const double baseTarget = sim.report().targetFrames;
    // Deliveries late by up to 20 ms for a while: it runs dry and the margin grows.
    sim.setJitter(0.02);
    sim.run(10.0);
    const quorvel::BridgeReport raised = sim.report();
    ASSERT_GT(raised.marginFrames, baseMargin);
    const double raisedLatency = latencyOver(sim.steps, 25.0, 30.0);
    // Then on time again, for long enough for every step to come down.
    sim.setJitter(0.0);
    const double steps = (raised.marginFrames - baseMargin) / (0.002 * kRate);
    sim.run(120.0 + steps * kSteadySeconds);
    const quorvel::BridgeReport end = sim.report();
    const double now = sim.hostSeconds();
    const double final = latencyOver(sim.steps, now - 5.0, now);
    std::printf(
        "[ figures  ] margin %.0f -> %.0f -> %.0f frames after %.0f s on time; setpoint "
        "%.0f -> %.0f -> %.0f frames; latency %.2f -> %.2f -> %.2f ms; %llu re-primes\n",
        baseMargin, raised.marginFrames, end.marginFrames, now - 30.0, baseTarget,
        raised.targetFrames, end.targetFrames, ms(base), ms(raisedLatency), ms(final),
        (unsigned long long)end.reprimes);
    EXPECT_EQ(end.marginFrames, baseMargin);
    // The setpoint came down by what the margin came down, and the latency with it.
    EXPECT_NEAR(raised.targetFrames - end.targetFrames, raised.marginFrames - baseMargin, 2.0);
    EXPECT_LT(final, raisedLatency - (raised.marginFrames - baseMargin) / 2.0);
    EXPECT_EQ(end.reprimes, raised.reprimes) << "ran dry while the margin came down";
}

TEST_F(Hiccup, ASourceWhoseDeliverySizeChangesSettlesAgain) {
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    Simulation sim(effect, plugin, Clocks{});
    sim.run(10.0);
    // The server changed its fragment: 4096 frames at a time from now on.
    sim.setChunk(4096);
    sim.run(30.0);
    const bridgesim::Hold h = holdFrom(sim.steps, 25.0);
    const quorvel::BridgeReport r = sim.report();
    std::printf(
        "[ figures  ] 480 then 4096 frames a delivery: latency %.2f ms, spread %.3f ms, "
        "%llu gaps after 25 s, %llu re-primes\n",
        ms(h.meanFrames), ms(h.spreadFrames), (unsigned long long)h.gaps,
        (unsigned long long)r.reprimes);
    EXPECT_EQ(h.gaps, 0u);
    EXPECT_LT(h.spreadFrames, 0.003 * kRate);
    // A delivery, a block and the margin, as for a source that always did so.
    EXPECT_LT(r.targetFrames, 4096 + 256 + 0.02 * kRate);
}

// ---- A host clock out of reach ----------------------------------------------------

struct ReachCase {
    double drift;  // the device's clock against the host's
    const char* status;
    double stallSeconds = 0.0;  // the source stalls this long at 10 s
    bool bursts = false;        // the host calls 1008 and 16 frames at once
    bool lost = false;          // the stall loses what the device captured
    int block = 256;
    double platformClock = 0.0;  // Clocks::platformClock
};

const ReachCase kReachCases[] = {
    {0.015, "Follow host clock: 1.5% slower than the device"},
    {-0.02, "Follow host clock: 2.0% faster than the device"},
    // What piles up after a stall is the clocks', not the stall's backlog.
    {0.015, "Follow host clock: 1.5% slower than the device", 0.25},
    {0.005, "Follow host clock: 0.5% slower than the device", 0.25},
    // A host that calls in bursts is no host that stalls.
    {0.015, "Follow host clock: 1.5% slower than the device", 0.25, true},
    {0.005, "Follow host clock: 0.5% slower than the device", 0.25, true},
    {0.005, "Follow host clock: 0.5% slower than the device", 0.25, false, true},
    {0.015, "Follow host clock: 1.5% slower than the device", 0.0, false, false, 8192},
    // The mismatch is the device's against the host, whatever the platform's
    // clock runs at.
    {0.005, "Follow host clock: 0.5% slower than the device", 0.0, false, false, 256, 300e-6},
    {0.005, "Follow host clock: 0.5% slower than the device", 0.0, true, false, 256, -300e-6},
};

TEST_F(Hiccup, AHostClockOutOfReachIsSaidUntilTheClocksComeBack) {
    for (const ReachCase& c : kReachCases) {
        SCOPED_TRACE(c.status);
        ASSERT_NO_FATAL_FAILURE(streamStereo());
        Clocks clocks;
        clocks.drift = c.drift;
        clocks.block = [block = c.block](std::uint64_t) { return block; };
        clocks.platformClock = c.platformClock;
        if (c.bursts) {
            clocks.block = [](std::uint64_t call) { return call % 2 == 0 ? 1008 : 16; };
            clocks.burstFrames = 1024;
        }
        Simulation sim(effect, plugin, clocks);
        if (c.stallSeconds > 0.0) sim.stallSource({10.0, c.stallSeconds, 0.0, c.lost});
        testhost::Host& host = testhost::Host::instance();
        const int updatesBefore = host.updates();
        sim.run(30.0);
        const quorvel::BridgeReport out = sim.report();
        std::printf(
            "[ figures  ] device %+.2f%% against the host, %d-frame blocks, a stall of %.2f "
            "s%s%s, the platform's clock %+.0f ppm: reported %+.0f ppm, %llu skips, %llu "
            "re-primes in 30 s; status \"%s\"\n",
            c.drift * 100.0, c.block, c.stallSeconds, c.lost ? " (lost)" : "",
            c.bursts ? ", calls in bursts" : "", c.platformClock * 1e6, out.unreachedPpm,
            (unsigned long long)out.skips, (unsigned long long)out.reprimes,
            plugin->statusText().c_str());
        EXPECT_NEAR(out.unreachedPpm, c.drift * 1e6, std::fabs(c.drift) * 1e6 * 0.05);
        // A skip drops a tenth of a second at least of what the mismatch
        // piled up (and one the stall's backlog).
        EXPECT_LE(double(out.skips), 2.0 + 30.0 * std::fabs(c.drift) / 0.1);
        EXPECT_EQ(plugin->statusText(), c.status);
        EXPECT_EQ(display(1), c.status);
        // The worker's next look tells the host to show it (it may have
        // while the take ran).
        EXPECT_TRUE(host.waitForUpdates(updatesBefore + 1))
            << "no display update for the new status";
        const int updatesOut = host.updates();
        // The host's clock mended: back within reach once the bridge has
        // taken in what piled up (at most the skip's 0.1 s at its 1000 ppm
        // bound), and it says so.
        sim.setDrift(100e-6);
        sim.run(120.0);
        const quorvel::BridgeReport back = sim.report();
        EXPECT_EQ(back.unreachedPpm, 0.0);
        EXPECT_EQ(plugin->statusText(), "Streaming stereo audio");
        EXPECT_EQ(display(1), "Streaming");
        EXPECT_TRUE(host.waitForUpdates(updatesOut + 1)) << "no display update for \"Streaming\"";
        EXPECT_EQ(bridgesim::holdFrom(sim.steps, sim.hostSeconds() - 5.0).gaps, 0u);
        processing(false);
    }
}

}  // namespace
