// Tests that the clock bridge of the built Quorvel.so locks onto a source whose
// clock runs apart from the host's, for a mismatch e of -400, 0 and +400 ppm,
// through a private PulseAudio server and a private PipeWire. On PulseAudio a
// pipe source is fed at 48000 * (1 + e) frames a second against a host that
// calls processReplacing at 48000. PipeWire's pipe tunnel reads on the graph's
// clock, whatever its writer does, so there the source runs at 48000 and the
// host at 48000 / (1 + e): what the bridge sees is the same relative mismatch.
// Once the loop has settled the latency, counted in frames from markers in the
// sound, holds still (no drift, a small spread), no frame is filled with
// silence, and the ratio the bridge reports, and the one it applies, is the
// clocks' mismatch.
//
// Usage: test_drift [--seconds=N] [gtest options]   (default 60 seconds a case)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/latency_follower.h"
#include "tests/signal.h"

namespace {

using e2e::MarkedSource;
using e2e::Server;
using testsignal::median;
using testsignal::slope;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;  // the host's block, 5.3 ms
// The bounds, each with room for a loaded machine. The loop settles within
// seconds; from this time on the latency is steady and what follows is judged.
constexpr double kSettledSeconds = 20.0;
constexpr double kSettleBandMs = 1.0;  // "settled": within this of the final latency
constexpr double kFinalSeconds = 5.0;  // the final latency: the median over the last of the run
constexpr double kDriftBoundPpm = 20.0;
constexpr double kSpreadBoundMs = 3.0;
constexpr double kRatioBoundPpm = 30.0;
// PipeWire's graph may fall behind the source's clock when the machine holds
// its pulse server up, and never catches up: the source's clock itself is
// set back, which the bridge cannot be judged by either. A run in which that
// happened after this (host seconds) is run again as well.
constexpr double kHeldBackFrom = 2.0;

double caseSeconds = 60.0;

double ms(double frames) {
    return frames / kRate * 1000.0;
}

struct Case {
    const char* name;
    double ppm;  // the source's clock against the host's
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name << " (" << c.ppm << " ppm)";
}

// What one run measured.
struct Measured {
    bool streamed = false;      // the plug-in opened the source and sound came through
    bool disturbed = false;     // it ran dry once settled, or the server held the source back
    double heldBackMs = 0.0;    // for good, after kHeldBackFrom
    bool blamed = false;        // and the machine's doing shows: the server held the source
                                // back, or the source itself went out late for every gap
    bool explained = true;      // and each time the source itself had gone out late
    double settling = NAN;      // host seconds after which the latency stayed within the band
    double latencyMs = NAN;     // the final latency
    double spreadMs = NAN;      // once settled
    double driftPpm = NAN;      // once settled
    double ratioMeanPpm = NAN;  // the bridge's reported ratio, once settled
    double appliedPpm = NAN;    // the ratio in the sound, from the markers, once settled
    std::uint64_t settledGapFrames = 0;
    std::uint64_t lost = 0;      // marker numbers skipped once settled
    std::size_t unreadable = 0;  // bursts that are no marker in its place, once settled
    quorvel::BridgeReport atSettled{}, atEnd{};
    std::string display;
};

Measured runCase(Server kind, const Case& c) {
    Measured run;
    const double epsilon = c.ppm * 1e-6;
    // Which side of the stream carries the mismatch: PulseAudio's pipe source
    // posts what arrives as it arrives, so the feeder's pace is the source's
    // clock; PipeWire's graph takes 48000 frames a second from the pipe
    // whatever is written, so the feeder keeps that and the host moves.
    const bool hostMoves = kind == Server::PipeWire;
    const double feedRate = hostMoves ? kRate : kRate * (1.0 + epsilon);
    const double hostRate = hostMoves ? kRate / (1.0 + epsilon) : kRate;
    e2e::SoundServer server(kind);
    if (!server.start()) {
        ADD_FAILURE() << server.log();
        return run;
    }
    if (!server.addPipeSource("drift", "Drift", 2, 48000)) {
        ADD_FAILURE() << "no pipe source: " << server.log();
        return run;
    }
    const std::string fifo = server.fifo("drift");
    e2e::PipeFeeder feeder(fifo, 2, feedRate, MarkedSource::sample, server.pipeLead());
    if (!feeder.ok()) {
        ADD_FAILURE() << "cannot write " << fifo;
        return run;
    }
    e2e::Module module;
    if (module.handle == nullptr) {
        ADD_FAILURE() << dlerror();
        return run;
    }
    e2e::Instance plugin(module);
    if (!plugin.startStreaming("Drift", float(kRate), kBlock)) {
        ADD_FAILURE() << "did not stream the pipe source: " << plugin.display(0) << ", "
                      << plugin.display(1);
        return run;
    }

    e2e::FollowedStream followed =
        e2e::followStream(plugin, feeder, 1.0 / (1.0 + epsilon), hostRate, kBlock, caseSeconds);
    const e2e::LatencyFollower& follower = followed.follower;
    e2e::BridgeLog& log = followed.log;
    const double origin = followed.origin;
    const bool hostRealTime = followed.hostRealTime;
    run.atEnd = e2e::bridgeReport(plugin);
    run.atSettled = log.before(kSettledSeconds);
    run.display = plugin.display(1);
    const std::vector<e2e::PipeFeeder::Late> late = feeder.lateChunks();

    // The latency at the end, and when it came within the band of it for good.
    const std::vector<e2e::Arrival>& arrivals = follower.arrivals;
    const double settledFrame = kSettledSeconds * kRate;
    std::vector<e2e::Arrival> settled;
    for (const e2e::Arrival& a : arrivals)
        if (a.frame >= settledFrame) settled.push_back(a);
    if (settled.size() < 2) {
        ADD_FAILURE() << arrivals.size() << " markers came through, " << settled.size() << " after "
                      << kSettledSeconds << " s";
        return run;
    }
    run.streamed = true;
    run.heldBackMs = ms(followed.heldBack(kHeldBackFrom));
    run.disturbed = followed.serverHeldBack(kHeldBackFrom);
    run.blamed = run.disturbed;
    std::vector<double> finals;
    for (const e2e::Arrival& a : settled)
        if (a.frame >= double(follower.frames()) - kFinalSeconds * kRate)
            finals.push_back(a.latency);
    const double final = median(finals);
    run.latencyMs = ms(final);
    run.settling = arrivals.front().frame / kRate;
    for (const e2e::Arrival& a : arrivals)
        if (std::fabs(ms(a.latency - final)) > kSettleBandMs) run.settling = a.frame / kRate;

    // Drift, spread and the applied ratio once settled; markers lost there
    // (a number skipped), bursts that are no marker, and silence.
    std::vector<double> at, latency;
    for (const e2e::Arrival& a : settled) {
        at.push_back(a.frame);
        latency.push_back(a.latency);
    }
    run.lost = settled.back().marker - settled.front().marker + 1 - settled.size();
    run.driftPpm = slope(at, latency) * 1e6;
    const auto [least, most] = std::minmax_element(latency.begin(), latency.end());
    run.spreadMs = ms(*most - *least);
    // Source frames taken per host frame, less 1.
    run.appliedPpm =
        (double(settled.back().marker - settled.front().marker) * double(MarkedSource::kSpacing) /
             (settled.back().frame - settled.front().frame) -
         1.0) *
        1e6;
    run.unreadable = std::size_t(
        std::count_if(follower.unreadable.begin(), follower.unreadable.end(),
                      [&](std::uint64_t frame) { return double(frame) >= settledFrame; }));
    std::uint64_t gapFrames = 0;
    // Each gap once settled: when, how late the delivery that ended its run
    // dry came and the margin before it, in ms.
    struct SettledGap {
        double seconds, lateMs, marginMs;
    };
    std::vector<SettledGap> settledGaps;
    for (const e2e::Gap& g : follower.gaps) {
        gapFrames += g.frames;
        if (double(g.frame + g.frames) <= settledFrame) continue;
        run.settledGapFrames += g.frames;
        settledGaps.push_back({double(g.frame) / hostRate, ms(e2e::dryLateAfter(g, log, hostRate)),
                               ms(log.before(double(g.frame) / hostRate).marginFrames)});
        run.disturbed = true;
        run.explained = run.explained && e2e::machineExplains(g, late, origin, hostRate, log);
    }
    // A run dry once settled that left no gap the follower saw (it came as
    // the settled mark passed, or the bridge primed again before a whole
    // block went silent) is a run dry all the same.
    if (run.atEnd.reprimes > run.atSettled.reprimes) run.disturbed = true;
    if (run.settledGapFrames > 0 && run.explained) run.blamed = true;
    double ratioLeast = INFINITY, ratioMost = -INFINITY, ratioSum = 0.0;
    std::size_t readings = 0;
    for (const auto& [when, report] : log.readings) {
        if (when < kSettledSeconds) continue;
        ratioLeast = std::min(ratioLeast, report.ratioPpm);
        ratioMost = std::max(ratioMost, report.ratioPpm);
        ratioSum += report.ratioPpm;
        ++readings;
    }
    run.ratioMeanPpm = ratioSum / double(readings);
    double worstLateAfter = 0.0;
    for (const e2e::PipeFeeder::Late& chunk : late)
        if (chunk.due * hostRate >= settledFrame + origin)
            worstLateAfter = std::max(worstLateAfter, chunk.late);

    std::printf(
        "[ figures  ] %s, source %+.0f ppm (the %s paced off 48 kHz), %.0f s; the feeder at most "
        "%.1f ms behind its deadlines (%.1f ms past due after %.0f s, %zu chunks over %.0f ms past "
        "due); real-time threads: feeder %s, host %s\n"
        "[ figures  ]   settled after %.1f s; latency %.2f ms; after %.0f s: spread %.3f ms, "
        "drift %+.2f ppm\n"
        "[ figures  ]   bridge ratio after %.0f s: mean %+.2f ppm, readings %+.2f to %+.2f ppm, "
        "%+.2f ppm at the end; applied (from the markers) %+.2f ppm\n"
        "[ figures  ]   %llu reprimes, %llu skips; %llu gap frames, %llu after %.0f s",
        e2e::serverName(kind), c.ppm, hostMoves ? "host" : "source", caseSeconds,
        feeder.worstLateSeconds() * 1000.0, worstLateAfter * 1000.0, kSettledSeconds, late.size(),
        e2e::PipeFeeder::kLateSeconds * 1000.0, feeder.realTime() ? "yes" : "no",
        hostRealTime ? "yes" : "no", run.settling, run.latencyMs, kSettledSeconds, run.spreadMs,
        run.driftPpm, kSettledSeconds, run.ratioMeanPpm, ratioLeast, ratioMost, run.atEnd.ratioPpm,
        run.appliedPpm, static_cast<unsigned long long>(run.atEnd.reprimes),
        static_cast<unsigned long long>(run.atEnd.skips),
        static_cast<unsigned long long>(gapFrames),
        static_cast<unsigned long long>(run.settledGapFrames), kSettledSeconds);
    for (const SettledGap& g : settledGaps)
        std::printf(" (one at %.2f s, after a delivery %.1f ms late, the margin %.1f ms)",
                    g.seconds, g.lateMs, g.marginMs);
    std::printf(
        "; %llu markers lost, %zu unreadable after %.0f s (%zu in all); target %.0f frames, "
        "margin %.0f frames; the server fell behind the source by %.1f ms after %.0f s\n",
        static_cast<unsigned long long>(run.lost), run.unreadable, kSettledSeconds,
        follower.unreadable.size(), run.atEnd.targetFrames, run.atEnd.marginFrames, run.heldBackMs,
        kHeldBackFrom);
    return run;
}

class Drift : public ::testing::TestWithParam<std::tuple<Server, Case>> {};

TEST_P(Drift, TheLatencyHoldsStillAndTheRatioIsTheClocksMismatch) {
    const auto& [kind, c] = GetParam();
    // A run that ran dry once settled, or whose source the server held back
    // after kHeldBackFrom, is run again (e2e::firstUndisturbed). Only a last
    // attempt that the machine is seen to have disturbed is skipped; any other
    // is judged by the bounds below.
    const Measured run = e2e::firstUndisturbed(
        [&] { return runCase(kind, c); },
        [](const Measured& m) {
            if (m.settledGapFrames == 0 && m.atEnd.reprimes == m.atSettled.reprimes)
                return "the server held the source back";
            return m.explained ? "ran dry once settled, after the source itself went out late"
                               : "ran dry once settled";
        });
    ASSERT_TRUE(run.streamed);
    if (run.disturbed && run.blamed) GTEST_SKIP() << e2e::kNeverHeldRealTime;
    RecordProperty("settling_s", std::to_string(run.settling));
    RecordProperty("latency_ms", std::to_string(run.latencyMs));
    RecordProperty("spread_ms", std::to_string(run.spreadMs));
    RecordProperty("drift_ppm", std::to_string(run.driftPpm));
    RecordProperty("ratio_ppm", std::to_string(run.ratioMeanPpm));

    EXPECT_LT(run.settling, kSettledSeconds) << "the latency had not settled";
    EXPECT_EQ(run.settledGapFrames, 0u) << "frames filled with silence once settled";
    EXPECT_EQ(run.lost, 0u) << "markers lost once settled";
    EXPECT_EQ(run.unreadable, 0u) << "bursts that are no marker in its place, once settled";
    EXPECT_LT(std::fabs(run.driftPpm), kDriftBoundPpm) << "the latency drifts";
    EXPECT_LT(run.spreadMs, kSpreadBoundMs) << "the latency wanders";
    EXPECT_NEAR(run.ratioMeanPpm, c.ppm, kRatioBoundPpm) << "the reported ratio";
    EXPECT_NEAR(run.appliedPpm, c.ppm, kRatioBoundPpm) << "the ratio in the sound";
    EXPECT_EQ(run.atEnd.reprimes, run.atSettled.reprimes) << "ran dry once settled";
    EXPECT_EQ(run.atEnd.skips, run.atSettled.skips) << "skipped once settled";
    EXPECT_EQ(run.atEnd.playing, 1u);
    EXPECT_EQ(run.display, "Streaming");
}

const Case kCases[] = {
    {"SourceSlowerBy400ppm", -400.0},
    {"SameClock", 0.0},
    {"SourceFasterBy400ppm", +400.0},
};

INSTANTIATE_TEST_SUITE_P(SourceClocks, Drift,
                         ::testing::Combine(::testing::ValuesIn(e2e::kServers),
                                            ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Server, Case>>& info) {
                             return std::string(std::get<1>(info.param).name) + "_" +
                                    e2e::serverName(std::get<0>(info.param));
                         });

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!e2e::secondsOption(argc, argv, "test_drift", kSettledSeconds + 10.0, &caseSeconds))
        return 2;
    return RUN_ALL_TESTS();
}
