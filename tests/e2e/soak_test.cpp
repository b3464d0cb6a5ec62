// Tests that the built Quorvel.so streams a 48 kHz source through a private
// PulseAudio server in real time for as long as asked without losing a
// stretch, filling a frame with silence once the stream has settled, or
// letting its latency grow. The clock bridge resamples, so no output sample
// says which source frame it was: the source is a pipe fed at real-time pace
// whose left channel carries a sine and whose right one a marker every 100 ms
// (tests/e2e/latency_follower.h), and the test follows the markers.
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
constexpr double kPlaceFrames =
    double(e2e::MarkedSource::kSpacing) * 1000e-6 + 1.5;

double soakSeconds = 5.0;

double ms(double frames) {
    return frames / kRate * 1000.0;
}

TEST(Soak, ASineStreamsInRealTimeWithNoLossNoSilenceAndNoGrowingLatency) {
    e2e::SoundServer server;
    ASSERT_TRUE(server.start()) << server.log();
    const std::string fifo = server.fifo("soak");
    ASSERT_GE(server.load("module-pipe-source source_name=soak file=" + fifo +
                          " format=float32le rate=48000 channels=2 "
                          "source_properties=device.description=Soak"),
              0);
    e2e::PipeFeeder feeder(fifo, 2, kRate, MarkedSource::sample);
    ASSERT_TRUE(feeder.ok());

    e2e::Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    e2e::Instance plugin(module);
    ASSERT_NE(plugin.effect, nullptr);
    plugin.dispatch(vst2::effOpen);
    plugin.setSampleRate(float(kRate));
    plugin.dispatch(vst2::effSetBlockSize, 0, kBlock);
    ASSERT_TRUE(plugin.refresh());
    ASSERT_EQ(plugin.display(0), "Soak");
    ASSERT_TRUE(plugin.processing(true));
    ASSERT_EQ(plugin.display(1), "Streaming");

    // The host's audio thread: one block per 5.3 ms on an absolute schedule.
    e2e::FollowedStream stream = e2e::followStream(plugin, feeder, 1.0, kRate, kBlock, soakSeconds);
    const e2e::LatencyFollower& follower = stream.follower;
    e2e::BridgeLog& log = stream.log;
    const double origin = stream.origin;
    const bool hostRealTime = stream.hostRealTime;
    const quorvel::BridgeReport report = e2e::bridgeReport(plugin);
    const std::vector<e2e::PipeFeeder::Late> late = feeder.lateChunks();

    // After the start: silence, markers missing or out of place, and the
    // latency in a window at the start and one at the end. Silence after a
    // delivery the source itself made later than the bridge's margin is the
    // bridge's designed answer (it primes again, with a wider margin, and may
    // drop what came in the burst above its cushion): it is counted apart,
    // and so are markers lost or moved in the half second after it.
    const double settleFrame = kSettleSeconds * kRate;
    const double window = std::min(5.0, std::max(1.0, soakSeconds / 10.0)) * kRate;
    const double endFrame = double(follower.frames());
    std::uint64_t silentFrames = 0, explainedFrames = 0;
    std::vector<std::pair<double, double>> explained;  // host frames [first, second)
    for (const e2e::Gap& g : follower.gaps) {
        if (double(g.frame + g.frames) <= settleFrame) continue;
        const double margin = log.before(double(g.frame) / kRate).marginFrames;
        if (e2e::sourceExplains(g, late, origin, kRate, margin)) {
            explainedFrames += g.frames;
            explained.push_back({double(g.frame), double(g.frame + g.frames) + 0.5 * kRate});
        } else {
            silentFrames += g.frames;
        }
    }
    const auto isExplained = [&](double frame) {
        for (const auto& [from, to] : explained)
            if (frame >= from && frame < to) return true;
        return false;
    };
    const auto unreadable = std::size_t(std::count_if(
        follower.unreadable.begin(), follower.unreadable.end(),
        [&](std::uint64_t f) { return double(f) >= settleFrame && !isExplained(double(f)); }));
    std::uint64_t followed = 0, missing = 0, misplaced = 0;
    double worstPlace = 0.0, worst = -INFINITY;
    std::vector<double> startLatency, endLatency;
    const e2e::Arrival* previous = nullptr;
    for (const e2e::Arrival& a : follower.arrivals) {
        if (a.frame >= settleFrame) {
            ++followed;
            worst = std::max(worst, a.latency);
            if (a.frame < settleFrame + window) startLatency.push_back(a.latency);
            if (a.frame >= endFrame - window) endLatency.push_back(a.latency);
            if (previous != nullptr && !isExplained(a.frame)) {
                missing += a.marker - previous->marker - 1;
                const double place =
                    std::fabs(a.frame - previous->frame - double(MarkedSource::kSpacing));
                worstPlace = std::max(worstPlace, place);
                if (place > kPlaceFrames) ++misplaced;
            }
        }
        previous = &a;
    }
    const double startMs = ms(median(startLatency)), endMs = ms(median(endLatency));
    std::printf(
        "[ figures  ] %.0f s at 48 kHz, %llu markers followed; latency %.2f ms at the start, "
        "%.2f ms at the end, %.2f ms at worst; %llu silent frames (and %llu after the source's "
        "own late deliveries), %llu markers missing, %llu "
        "out of place (worst %.2f frames off), %zu unreadable; bridge ratio %+.2f ppm, %llu "
        "reprimes, %llu skips, target %.0f frames; the feeder at most %.1f ms behind its "
        "deadlines, %zu chunks over %.0f ms; real-time threads: feeder %s, host %s\n",
        soakSeconds, static_cast<unsigned long long>(followed), startMs, endMs, ms(worst),
        static_cast<unsigned long long>(silentFrames),
        static_cast<unsigned long long>(explainedFrames), static_cast<unsigned long long>(missing),
        static_cast<unsigned long long>(misplaced), worstPlace, unreadable, report.ratioPpm,
        static_cast<unsigned long long>(report.reprimes),
        static_cast<unsigned long long>(report.skips), report.targetFrames,
        feeder.worstLateSeconds() * 1000.0, late.size(), e2e::PipeFeeder::kLateSeconds * 1000.0,
        feeder.realTime() ? "yes" : "no", hostRealTime ? "yes" : "no");
    RecordProperty("latency_start_ms", std::to_string(startMs));
    RecordProperty("latency_end_ms", std::to_string(endMs));
    RecordProperty("latency_worst_ms", std::to_string(ms(worst)));

    ASSERT_TRUE(follower.started()) << "nothing came through";
    const double expected = (soakSeconds - kSettleSeconds) * kRate / double(MarkedSource::kSpacing);
    EXPECT_GT(double(followed), 0.9 * expected) << "markers that came through";
    EXPECT_EQ(silentFrames, 0u) << "frames filled with silence after the start";
    EXPECT_EQ(missing, 0u) << "markers lost (an overflow or a skip drops a stretch)";
    EXPECT_EQ(misplaced, 0u) << "markers out of place (a stretch lost or repeated)";
    EXPECT_EQ(unreadable, 0u) << "bursts that are no marker in its place";
    ASSERT_FALSE(startLatency.empty());
    ASSERT_FALSE(endLatency.empty());
    EXPECT_LE(endMs, startMs + kMarginMs) << "the latency grew";
    EXPECT_EQ(plugin.display(1), "Streaming");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!e2e::secondsOption(argc, argv, "test_soak", 2.0, &soakSeconds)) return 2;
    return RUN_ALL_TESTS();
}
