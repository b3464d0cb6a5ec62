// Tests that the clock bridge primes a cushion before it plays, then holds the
// latency still while the device's clock runs up to 1000 ppm off the host's,
// with no gap and a ratio it reports; that it primes again after the source
// runs dry and skips back after the host stalls; and that what it plays is the
// device's sound with its residual far below the signal. Every clock here is
// simulated in frames (tests/bridge_sim.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "tests/bridge_sim.h"

namespace {

using bridgesim::Clocks;
using bridgesim::Hold;
using bridgesim::holdFrom;
using bridgesim::kRate;
using bridgesim::settledAfter;
using bridgesim::Simulation;
using bridgesim::Step;
using testhost::device;

class Bridge : public testhost::PluginTest {};

struct DriftCase {
    const char* what;
    double drift;
    std::uint32_t chunk;
    int block;
    double jitterSeconds;
};

const DriftCase kDriftCases[] = {
    {"same clock", 0.0, 480, 256, 0.0},
    {"400 ppm slow", -400e-6, 480, 256, 0.0},
    {"400 ppm fast", 400e-6, 480, 256, 0.0},
    {"1000 ppm slow", -1000e-6, 480, 256, 0.0},
    {"1000 ppm fast", 1000e-6, 480, 256, 0.0},
    {"50 ppm slow, small blocks", -50e-6, 480, 64, 0.0},
    {"200 ppm fast, blocks larger than the chunk", 200e-6, 480, 1024, 0.0},
    {"100 ppm slow, chunk and block alike", -100e-6, 512, 512, 0.0},
    {"400 ppm fast, late deliveries up to 8 ms", 400e-6, 480, 256, 0.008},
    {"400 ppm slow, 8192-frame blocks", -400e-6, 480, 8192, 0.0},
    {"a monitor delivering two seconds at a time, 100 ppm fast", 100e-6, 96000, 256, 0.0},
};

TEST_F(Bridge, HoldsTheLatencyStillAcrossTwoClocks) {
    for (const DriftCase& c : kDriftCases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(streamStereo());
        Clocks clocks;
        clocks.drift = c.drift;
        clocks.chunk = c.chunk;
        clocks.block = [block = c.block](std::uint64_t) { return block; };
        clocks.jitterSeconds = c.jitterSeconds;
        Simulation sim(effect, plugin, clocks);
        sim.run(90.0);
        const double settled = settledAfter(sim.steps, 1e-3 * kRate);
        const Hold h = holdFrom(sim.steps, 20.0);
        const quorvel::BridgeReport r = sim.report();
        std::printf(
            "[ figures  ] %-44s settled after %5.2f s, latency %6.2f ms, spread %5.3f ms, "
            "drift %+6.2f ppm, ratio %+8.2f ppm, re-primes %llu, skips %llu\n",
            c.what, settled, h.meanFrames / kRate * 1e3, h.spreadFrames / kRate * 1e3, h.driftPpm,
            r.ratioPpm, (unsigned long long)r.reprimes, (unsigned long long)r.skips);
        EXPECT_LT(settled, 10.0);
        EXPECT_EQ(h.gaps, 0u);
        EXPECT_LT(h.spreadFrames, 0.003 * kRate);
        EXPECT_LT(std::fabs(h.driftPpm), 20.0);
        // Late deliveries shake the measure: the ratio shown is a little less sure.
        EXPECT_NEAR(r.ratioPpm, c.drift * 1e6, 5.0 + c.jitterSeconds * 2e3);
        // Deliveries that come later than the margin allows may run it dry
        // once at the start; the margin grows a step and it holds from then on.
        EXPECT_LE(r.reprimes, c.jitterSeconds > 0.005 ? 1u : 0u);
        EXPECT_EQ(r.skips, 0u);
        processing(false);
    }
}

// A Mac's HAL stamps an input block with the time its first frame was
// acquired, a device buffer and the safety offset before the callback; our
// Linux layer stamps its arrival. The bridge dates blocks by their arrival on
// either, so the same take holds the same latency, with no gap, under both.
struct StampCase {
    const char* what;
    std::uint32_t deviceBuffer;
    int block;
};

const StampCase kStampCases[] = {
    {"device buffer 512, host block 256", 512, 256},
    {"device buffer 1024, host block 512", 1024, 512},
    {"device buffer 256, host block 256", 256, 256},
};

TEST_F(Bridge, TheHalsAcquisitionStampsLeaveTheLatencyWhereArrivalStampsDo) {
    constexpr int kSafetyFrames = 64;
    for (const StampCase& c : kStampCases) {
        SCOPED_TRACE(c.what);
        double latency[2] = {0.0, 0.0};
        for (const bool acquisition : {false, true}) {
            ASSERT_NO_FATAL_FAILURE(streamStereo());
            Clocks clocks;
            clocks.drift = 100e-6;
            clocks.chunk = c.deviceBuffer;
            clocks.block = [block = c.block](std::uint64_t) { return block; };
            clocks.acquisitionSafetyFrames = acquisition ? kSafetyFrames : -1;
            Simulation sim(effect, plugin, clocks);
            sim.run(150.0);
            const double settled = settledAfter(sim.steps, 1e-3 * kRate);
            const Hold h = holdFrom(sim.steps, 20.0);
            const quorvel::BridgeReport r = sim.report();
            latency[acquisition] = h.meanFrames / kRate * 1e3;
            std::printf(
                "[ figures  ] %-36s %-18s settled after %5.2f s, latency %6.2f ms, "
                "gaps %llu, re-primes %llu\n",
                c.what, acquisition ? "acquisition stamps" : "arrival stamps", settled,
                latency[acquisition], (unsigned long long)h.gaps, (unsigned long long)r.reprimes);
            EXPECT_LT(settled, 10.0);
            EXPECT_EQ(h.gaps, 0u);
            EXPECT_EQ(r.reprimes, 0u);
            processing(false);
        }
        EXPECT_NEAR(latency[true], latency[false], 0.01);
    }
}

// ---- What it plays ------------------------------------------------------------------

struct QualityCase {
    const char* what;
    double drift;
};

const QualityCase kQualityCases[] = {
    {"400 ppm slow", -400e-6},
    {"400 ppm fast", 400e-6},
    {"same clock", 0.0},
};

TEST_F(Bridge, PlaysTheDevicesSineWithItsResidualFarBelowIt) {
    for (const QualityCase& c : kQualityCases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(streamStereo());
        Clocks clocks;
        clocks.drift = c.drift;
        Simulation sim(effect, plugin, clocks);
        sim.run(40.0);  // settled
        std::vector<float> left, right;
        sim.run(0.5, [&](const Step&, const float* l, const float* r) {
            for (std::size_t i = 0; i < 256; ++i) {
                left.push_back(l[i]);
                right.push_back(r[i]);
            }
        });
        // The device's 997 Hz and 1499 Hz, as the host's clock hears them.
        const double leftResidual =
            testsignal::fitSine(left, 0, testsignal::kStereo[0].hertz * (1.0 + c.drift), kRate)
                .residualDecibels;
        const double rightResidual =
            testsignal::fitSine(right, 0, testsignal::kStereo[1].hertz * (1.0 + c.drift), kRate)
                .residualDecibels;
        std::printf(
            "[ figures  ] %-14s residual after the best-fit sine: left %.1f dB, "
            "right %.1f dB\n",
            c.what, leftResidual, rightResidual);
        EXPECT_LT(leftResidual, -90.0);
        EXPECT_LT(rightResidual, -90.0);
        processing(false);
    }
}

// ---- Faults -------------------------------------------------------------------------

TEST_F(Bridge, PrimesBeforeItPlaysAndAfterEveryOpen) {
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    Clocks clocks;
    Simulation sim(effect, plugin, clocks);
    sim.run(2.0);
    // Silence, then sound with no gap: the cushion formed before the first frame.
    std::size_t firstSound = 0;
    while (firstSound < sim.steps.size() && sim.steps[firstSound].played == 0) ++firstSound;
    ASSERT_LT(firstSound, sim.steps.size());
    for (std::size_t i = firstSound; i < sim.steps.size(); ++i)
        ASSERT_EQ(sim.steps[i].played, 256u) << "block " << i;
    const double primedMs = sim.steps[firstSound].hostSeconds * 1e3;
    const quorvel::BridgeReport r = sim.report();
    std::printf(
        "[ figures  ] first sound after %.1f ms; target %.0f frames (%.1f ms), margin %.0f\n",
        primedMs, r.targetFrames, r.targetFrames / kRate * 1e3, r.marginFrames);
    // A 480-frame delivery, a 256-frame block and the margin, half a delivery more.
    EXPECT_GT(primedMs, 15.0);
    EXPECT_LT(primedMs, 40.0);
    EXPECT_EQ(r.reprimes, 0u);

    // Opened again: it starts over.
    processing(false);
    EXPECT_FALSE(sim.report().playing == 1 && plugin->audioInput().fillLevel() > 0);
    processing(true);
    Simulation again(effect, plugin, clocks);
    again.run(0.005);
    EXPECT_EQ(again.steps.front().played, 0u);
    EXPECT_EQ(again.report().playing, 0u);
}

TEST_F(Bridge, WhatTheServerHadQueuedBeforeTheStartDoesNotSetTheLatency) {
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    // 150 ms queued at the start (a pipe source the server did not read
    // while no stream was connected), then deliveries of 480 on their time.
    fake::platform().hostTime.store(1000000000);
    fake::platform().deliver(1024, std::vector<float>(2048, 0.1f).data());
    fake::platform().deliver(1024, std::vector<float>(2048, 0.1f).data());
    for (int i = 0; i < 5; ++i)
        fake::platform().deliver(1000, std::vector<float>(2000, 0.1f).data());
    Simulation sim(effect, plugin, Clocks{});
    sim.run(10.0);
    const Hold h = holdFrom(sim.steps, 5.0);
    const quorvel::BridgeReport r = sim.report();
    std::printf(
        "[ figures  ] after a 150 ms backlog: target %.0f frames (%.1f ms), latency %.2f ms\n",
        r.targetFrames, r.targetFrames / kRate * 1e3, h.meanFrames / kRate * 1e3);
    // A delivery, a block and the margin: about 21 ms, not the backlog's 150.
    EXPECT_LT(r.targetFrames, 0.03 * kRate);
    EXPECT_EQ(h.gaps, 0u);
}

TEST_F(Bridge, ASourceThatStallsIsPrimedAgainNotPlayedAsItTrickles) {
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    // The device delivers for 3 s, stops for 1 s, then goes on.
    std::uint64_t calls = 0;
    Clocks clocks;
    Simulation sim(effect, plugin, clocks);
    sim.run(3.0);
    ASSERT_EQ(sim.report().reprimes, 0u);
    // The stall: the host keeps calling, nothing arrives.
    std::vector<float> left(256), right(256);
    float* outputs[2] = {left.data(), right.data()};
    std::uint64_t silent = 0;
    for (int i = 0; i < 187; ++i, ++calls) {
        effect->processReplacing(effect, nullptr, outputs, 256);
        if (std::all_of(left.begin(), left.end(), [](float s) { return s == 0.0f; })) ++silent;
    }
    EXPECT_EQ(sim.report().reprimes, 1u);
    EXPECT_EQ(sim.report().playing, 0u);
    EXPECT_GT(silent, 180u);
    // One delivery is not a cushion: it stays silent until the target is there.
    fake::platform().deliver(256, std::vector<float>(512, 0.25f).data());
    effect->processReplacing(effect, nullptr, outputs, 256);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(sim.report().playing, 0u);
}

TEST_F(Bridge, AHostThatStallsSkipsBackToTheTargetOnce) {
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    Clocks clocks;
    Simulation sim(effect, plugin, clocks);
    sim.run(5.0);
    const quorvel::BridgeReport before = sim.report();
    ASSERT_EQ(before.skips, 0u);
    // Two seconds' worth arrives while the host calls nothing.
    const std::vector<float> chunk = fake::interleavedSignal(480, 2, [](UInt32 i, UInt32) {
        return float(0.5 * std::sin(2.0 * testsignal::kPi * 997.0 * i / kRate));
    });
    for (int i = 0; i < 200; ++i) fake::platform().deliver(480, chunk.data());
    ASSERT_GT(plugin->audioInput().fillLevel(), 90000u);
    std::vector<float> left(256), right(256);
    float* outputs[2] = {left.data(), right.data()};
    effect->processReplacing(effect, nullptr, outputs, 256);
    const quorvel::BridgeReport after = sim.report();
    EXPECT_EQ(after.skips, 1u);
    EXPECT_EQ(after.reprimes, 0u);
    // Back near the target, not seconds behind.
    EXPECT_LT(double(plugin->audioInput().fillLevel()), after.targetFrames + 512);
    std::printf("[ figures  ] a 2 s backlog skipped back to %llu frames (target %.0f)\n",
                (unsigned long long)plugin->audioInput().fillLevel(), after.targetFrames);
}

TEST_F(Bridge, BlocksOfEverySizeAndAnOfflineExportKeepItWhole) {
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    // Hosts split blocks at automation points: any length from 1 to 8192.
    std::mt19937 sizes(7);
    Clocks clocks;
    clocks.block = [&](std::uint64_t call) {
        if (call % 97 == 0) return 8192;
        return int(std::uniform_int_distribution<int>(1, 1024)(sizes));
    };
    Simulation sim(effect, plugin, clocks);
    sim.run(30.0);
    const Hold h = holdFrom(sim.steps, 10.0);
    std::printf(
        "[ figures  ] blocks of 1 to 8192 frames: latency %.2f ms, spread %.3f ms, "
        "%llu gaps, %llu re-primes\n",
        h.meanFrames / kRate * 1e3, h.spreadFrames / kRate * 1e3, (unsigned long long)h.gaps,
        (unsigned long long)sim.report().reprimes);
    EXPECT_LT(h.spreadFrames, 0.003 * kRate);

    // An offline export: the host calls far faster than the device delivers.
    // The bridge runs dry again and again, and plays what it gets, never more.
    std::vector<float> left(512), right(512);
    float* outputs[2] = {left.data(), right.data()};
    for (int i = 0; i < 2000; ++i) {
        if (i % 8 == 0) fake::platform().deliver(480, std::vector<float>(960, 0.25f).data());
        effect->processReplacing(effect, nullptr, outputs, 512);
        for (float s : left) ASSERT_TRUE(std::isfinite(s));
    }
    EXPECT_GT(sim.report().reprimes, 0u);
    // Real time again: it settles and plays whole blocks.
    Simulation after(effect, plugin, Clocks{});
    after.run(10.0);
    EXPECT_EQ(holdFrom(after.steps, 5.0).gaps, 0u);
}

}  // namespace
