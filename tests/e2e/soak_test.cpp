// Tests that the built Quorvel.so streams a 48 kHz source in real time for as
// long as asked, through a private PulseAudio server and then through a
// private PipeWire, without losing a stretch, filling a frame with silence
// once the stream has settled, or letting its latency grow. The clock bridge
// resamples, so no output sample says which source frame it was: the source
// is a pipe fed at real-time pace whose left channel carries a sine and whose
// right one a marker every 100 ms (tests/e2e/latency_follower.h), and the
// test follows the markers.
//
// Usage: test_soak [--seconds=N] [gtest options]   (default 5 seconds)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/latency_follower.h"
#include "tests/signal.h"

namespace {

using e2e::MarkedSource;
using e2e::Server;
using testsignal::median;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;             // the host's block, 5.3 ms
constexpr double kSettleSeconds = 1.0;  // the start: streams connect and the bridge primes
// How much the latency may grow between start and end: the bridge holds it
// to a fraction of a millisecond, but a delivery the source makes late (see
// below) leaves it a wider cushion from then on.
constexpr double kMarginMs = 20.0;
// How far a marker may land from its place after the one before: the
// resampler's ratio (within 1000 ppm while the loop settles, a few ppm after)
// moves it by up to 4.8 frames per 4800-frame marker, the measure by a frame
// more; a lost stretch moves it by what was lost, hundreds of frames.
constexpr double kPlaceFrames = double(e2e::MarkedSource::kSpacing) * 1000e-6 + 1.5;

double soakSeconds = 5.0;

double ms(double frames) {
    return frames / kRate * 1000.0;
}

// What one run measured, after the start.
struct Soaked {
    bool streamed = false;    // the plug-in opened the source and sound came through
    bool disturbed = false;   // it ran dry once settled: its reprime count grew after the start,
                              // or the server held the source back
    double heldBackMs = 0.0;  // for good, from a second after the start
    bool blamed = false;      // and the machine's doing shows: the server held the source back,
                              // or all the silence came after the source's own late deliveries
    std::uint64_t followed = 0, silentFrames = 0, explainedFrames = 0, missing = 0, misplaced = 0;
    std::size_t unreadable = 0;
    bool startMeasured = false, endMeasured = false;  // markers in both windows
    double startMs = NAN, endMs = NAN, worstMs = NAN;
    std::string display;
};

Soaked soak(Server kind) {
    Soaked run;
    e2e::SoundServer server(kind);
    if (!server.start() || !server.addPipeSource("soak", "Soak", 2, 48000)) {
        ADD_FAILURE() << server.log();
        return run;
    }
    // PipeWire's pipe tunnel reads on the graph's clock, 48000 frames a
    // second on the monotonic clock, and so does this feeder: on both
    // servers source and host run at the same rate.
    e2e::PipeFeeder feeder(server.fifo("soak"), 2, kRate, MarkedSource::sample, server.pipeLead());
    e2e::Module module;
    if (!feeder.ok() || module.handle == nullptr) {
        ADD_FAILURE() << "cannot write " << server.fifo("soak") << " or load the plug-in";
        return run;
    }
    e2e::Instance plugin(module);
    if (!plugin.startStreaming("Soak", float(kRate), kBlock)) {
        ADD_FAILURE() << "did not stream the pipe source: " << plugin.display(0) << ", "
                      << plugin.display(1);
        return run;
    }

    // The host's audio thread: one block per 5.3 ms on an absolute schedule.
    e2e::FollowedStream stream = e2e::followStream(plugin, feeder, 1.0, kRate, kBlock, soakSeconds);
    const e2e::LatencyFollower& follower = stream.follower;
    e2e::BridgeLog& log = stream.log;
    const double origin = stream.origin;
    const bool hostRealTime = stream.hostRealTime;
    const quorvel::BridgeReport report = e2e::bridgeReport(plugin);
    const std::vector<e2e::PipeFeeder::Late> late = feeder.lateChunks();
    run.streamed = follower.started();
    run.display = plugin.display(1);

    // After the start: silence, markers missing or out of place, and the
    // latency in a window at the start and one at the end. Silence after a
    // delivery the source itself made later than the bridge's margin is the
    // bridge's designed answer (it primes again, with a wider margin, and may
    // drop what came in the burst above its cushion): it is counted apart,
    // and so are markers lost or moved in the half second after it.
    const double settleFrame = kSettleSeconds * kRate;
    const double window = std::min(5.0, std::max(1.0, soakSeconds / 10.0)) * kRate;
    const double endFrame = double(follower.frames());
    std::vector<std::pair<double, double>> explained;  // host frames [first, second)
    for (const e2e::Gap& g : follower.gaps) {
        // A run dry before the start may put the first markers after it out
        // of place: the priming that ends it drops what came in a burst.
        if (double(g.frame + g.frames) <= settleFrame) {
            explained.push_back({double(g.frame), double(g.frame + g.frames) + 0.5 * kRate});
            continue;
        }
        if (e2e::machineExplains(g, late, origin, kRate, log)) {
            run.explainedFrames += g.frames;
            explained.push_back({double(g.frame), double(g.frame + g.frames) + 0.5 * kRate});
        } else {
            run.silentFrames += g.frames;
        }
    }
    // Ran dry once settled: primed again after the start, or silent after it
    // (a run dry just before the reading at the start is counted there). Or
    // PipeWire's graph fell behind the source's clock for good, which moves
    // every marker after it (the first second after the start holds the
    // graph's own settling as the plug-in joins).
    run.heldBackMs = ms(stream.heldBack(kSettleSeconds + 1.0));
    run.disturbed = report.reprimes > log.before(kSettleSeconds).reprimes ||
                    run.silentFrames + run.explainedFrames > 0 ||
                    stream.serverHeldBack(kSettleSeconds + 1.0);
    run.blamed = stream.serverHeldBack(kSettleSeconds + 1.0) ||
                 (run.explainedFrames > 0 && run.silentFrames == 0);
    const auto isExplained = [&](double frame) {
        for (const auto& [from, to] : explained)
            if (frame >= from && frame < to) return true;
        return false;
    };
    run.unreadable = std::size_t(std::count_if(
        follower.unreadable.begin(), follower.unreadable.end(),
        [&](std::uint64_t f) { return double(f) >= settleFrame && !isExplained(double(f)); }));
    double worstPlace = 0.0, worst = -INFINITY;
    std::vector<double> startLatency, endLatency;
    const e2e::Arrival* previous = nullptr;
    for (const e2e::Arrival& a : follower.arrivals) {
        if (a.frame >= settleFrame) {
            ++run.followed;
            worst = std::max(worst, a.latency);
            if (a.frame < settleFrame + window) startLatency.push_back(a.latency);
            if (a.frame >= endFrame - window) endLatency.push_back(a.latency);
            if (previous != nullptr && !isExplained(a.frame)) {
                run.missing += a.marker - previous->marker - 1;
                const double place =
                    std::fabs(a.frame - previous->frame - double(MarkedSource::kSpacing));
                worstPlace = std::max(worstPlace, place);
                if (place > kPlaceFrames) ++run.misplaced;
            }
        }
        previous = &a;
    }
    run.startMeasured = !startLatency.empty();
    run.endMeasured = !endLatency.empty();
    run.startMs = ms(median(startLatency));
    run.endMs = ms(median(endLatency));
    run.worstMs = ms(worst);
    std::printf(
        "[ figures  ] %s: %.0f s at 48 kHz, %llu markers followed; latency %.2f ms at the start, "
        "%.2f ms at the end, %.2f ms at worst; %llu silent frames (and %llu after the source's "
        "own late deliveries), %llu markers missing, %llu "
        "out of place (worst %.2f frames off), %zu unreadable; bridge ratio %+.2f ppm, %llu "
        "reprimes (%llu after the start), %llu skips, target %.0f frames; the feeder at most "
        "%.1f ms behind its deadlines, %zu chunks over %.0f ms past due; the server fell behind "
        "the source by %.1f ms; real-time threads: feeder "
        "%s, "
        "host %s\n",
        e2e::serverName(kind), soakSeconds, static_cast<unsigned long long>(run.followed),
        run.startMs, run.endMs, run.worstMs, static_cast<unsigned long long>(run.silentFrames),
        static_cast<unsigned long long>(run.explainedFrames),
        static_cast<unsigned long long>(run.missing),
        static_cast<unsigned long long>(run.misplaced), worstPlace, run.unreadable, report.ratioPpm,
        static_cast<unsigned long long>(report.reprimes),
        static_cast<unsigned long long>(report.reprimes - log.before(kSettleSeconds).reprimes),
        static_cast<unsigned long long>(report.skips), report.targetFrames,
        feeder.worstLateSeconds() * 1000.0, late.size(), e2e::PipeFeeder::kLateSeconds * 1000.0,
        run.heldBackMs, feeder.realTime() ? "yes" : "no", hostRealTime ? "yes" : "no");
    return run;
}

class Soak : public ::testing::TestWithParam<Server> {};

TEST_P(Soak, ASineStreamsInRealTimeWithNoLossNoSilenceAndNoGrowingLatency) {
    // A run whose reprime count grew after the start, or whose source the
    // server held back, is run again (e2e::firstUndisturbed). Only a last
    // attempt that the machine is seen to have disturbed is skipped; any other
    // is judged by the checks below.
    const Soaked run = e2e::firstUndisturbed(
        [] { return soak(GetParam()); },
        [](const Soaked&) { return "ran dry once settled or was held back"; });
    ASSERT_TRUE(run.streamed) << "nothing came through";
    if (run.disturbed && run.blamed) GTEST_SKIP() << e2e::kNeverHeldRealTime;
    RecordProperty("latency_start_ms", std::to_string(run.startMs));
    RecordProperty("latency_end_ms", std::to_string(run.endMs));
    RecordProperty("latency_worst_ms", std::to_string(run.worstMs));

    const double expected = (soakSeconds - kSettleSeconds) * kRate / double(MarkedSource::kSpacing);
    EXPECT_GT(double(run.followed), 0.9 * expected) << "markers that came through";
    EXPECT_EQ(run.silentFrames, 0u) << "frames filled with silence after the start";
    EXPECT_EQ(run.missing, 0u) << "markers lost (an overflow or a skip drops a stretch)";
    EXPECT_EQ(run.misplaced, 0u) << "markers out of place (a stretch lost or repeated)";
    EXPECT_EQ(run.unreadable, 0u) << "bursts that are no marker in its place";
    ASSERT_TRUE(run.startMeasured);
    ASSERT_TRUE(run.endMeasured);
    EXPECT_LE(run.endMs, run.startMs + kMarginMs) << "the latency grew";
    EXPECT_EQ(run.display, "Streaming");
}

INSTANTIATE_TEST_SUITE_P(Servers, Soak, ::testing::ValuesIn(e2e::kServers),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(e2e::serverName(info.param));
                         });

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!e2e::secondsOption(argc, argv, "test_soak", 2.0, &soakSeconds)) return 2;
    return RUN_ALL_TESTS();
}
