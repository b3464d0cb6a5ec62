// Tests that a take through the built Quorvel.so comes back from hiccups of
// its source: a pipe source clocked 300 ppm fast or slow (the host moves on PipeWire,
// as in the drift test) stalls once for 0.25 s and once for 1 s mid-take. On
// PulseAudio the feeder stops and then catches up on its deadlines, as a
// stalled device does; PipeWire's graph reads the pipe on its own clock and
// turns a stalled writer into silence of its own, so there the pulse server
// itself is held up for as long, as a busy machine does. After each stall the
// latency, counted in frames from markers in the sound, is back within 2 ms of
// its level before within 3 s, and no frame is filled with silence after that.
// Where the sound is held up before it reaches the plug-in (the latency stays
// off while the plug-in's own fill is back), that is the server's: the take
// is run again, and a last such attempt holds the plug-in's fill to the bound.
// The stalls are shorter than the 2 s without a block after which the worker
// ends a stream as stopped: the Refresh display reads "Streaming" throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e/latency_follower.h"
#include "tests/signal.h"

namespace {

using e2e::MarkedSource;
using e2e::Server;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr double kBackMs = 2.0;              // "back": within this of the latency before
constexpr double kBackSeconds = 3.0;         // and this soon after the source went on
constexpr double kBeforeSeconds = 5.0;       // the latency before: the median over this long
constexpr double kLeastBeforeSeconds = 1.0;  // or since a run dry in it, this long at least

struct Stall {
    double at;  // seconds of the take
    double seconds;
};
const Stall kStalls[] = {{15.0, 0.25}, {30.0, 1.0}};
constexpr double kTakeSeconds = 45.0;

double ms(double frames) {
    return frames / kRate * 1000.0;
}

// What one stall did.
struct Recovery {
    double beforeMs = NAN;
    double afterMs = NAN;      // the median latency over the last seconds before the next stall
    double backSeconds = NAN;  // after the source went on
    std::uint64_t gapFramesAfter = 0;  // once back
    bool explained = true;             // each such gap came after the source itself went out late
    // The plug-in's own share: the median of the bridge's fill over the same
    // seconds, before and after.
    double fillBeforeMs = NAN;
    double fillAfterMs = NAN;
    // The latency stayed off while the plug-in's fill came back: the sound
    // was held up before it reached the plug-in (PipeWire's pulse server,
    // stopped and continued, now and then goes on delivering the stopped
    // time late, at the graph's pace, with nothing in its latency figures).
    bool heldOutside = false;
};

struct Take {
    bool streamed = false;
    bool gapped = false;     // a gap once back
    bool disturbed = false;  // that, or a stall's latency held up outside the plug-in
    std::vector<Recovery> stalls;
    quorvel::BridgeReport atEnd{};
    // The Refresh display as the host read it through the take: what it read
    // other than "Streaming", and the display updates the host was sent. A
    // stall that the worker took for a stopped stream (reopened it) shows in both.
    std::string notStreaming;
    int displayUpdates = 0;
};

Take runTake(Server kind, double ppm) {
    Take take;
    const double epsilon = ppm * 1e-6;
    const bool hostMoves = kind == Server::PipeWire;
    const double feedRate = hostMoves ? kRate : kRate * (1.0 + epsilon);
    const double hostRate = hostMoves ? kRate / (1.0 + epsilon) : kRate;
    e2e::SoundServer server(kind);
    if (!server.start() || !server.addPipeSource("hiccup", "Hiccup", 2, 48000)) {
        ADD_FAILURE() << server.log();
        return take;
    }
    e2e::PipeFeeder feeder(server.fifo("hiccup"), 2, feedRate, MarkedSource::sample,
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
    if (!plugin.startStreaming("Hiccup", float(kRate), kBlock)) {
        ADD_FAILURE() << "did not stream the pipe source: " << plugin.display(0) << ", "
                      << plugin.display(1);
        return take;
    }
    // The stalls, on the feeder's clock (its start is the take's).
    std::thread holder;
    if (hostMoves) {
        holder = std::thread([&] {
            for (const Stall& s : kStalls) {
                std::this_thread::sleep_until(feeder.startedAt() +
                                              std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(s.at)));
                server.holdUp(s.seconds);
            }
        });
    } else {
        for (const Stall& s : kStalls) feeder.stallAt(s.at, s.seconds);
    }
    const int updatesBefore = plugin.updates();
    e2e::DisplayWatch watch(plugin, 1, std::chrono::milliseconds(20));
    e2e::FollowedStream followed =
        e2e::followStream(plugin, feeder, 1.0 / (1.0 + epsilon), hostRate, kBlock, kTakeSeconds);
    if (holder.joinable()) holder.join();
    for (const e2e::DisplayWatch::Reading& r : watch.stop()) {
        if (r.text != "Streaming" &&
            take.notStreaming.find('"' + r.text + '"') == std::string::npos)
            take.notStreaming += (take.notStreaming.empty() ? "\"" : ", \"") + r.text + '"';
        take.displayUpdates = r.updates - updatesBefore;
    }
    take.atEnd = e2e::bridgeReport(plugin);
    const e2e::LatencyFollower& follower = followed.follower;
    const std::vector<e2e::PipeFeeder::Late> late = feeder.lateChunks();
    if (follower.arrivals.size() < 2) {
        ADD_FAILURE() << follower.arrivals.size() << " markers came through";
        return take;
    }
    take.streamed = true;

    // Host frames of a time on the feeder's clock.
    const auto hostFrame = [&](double seconds) { return seconds * hostRate - followed.origin; };
    for (std::size_t k = 0; k < std::size(kStalls); ++k) {
        const Stall& s = kStalls[k];
        const double from = hostFrame(s.at);
        const double resumed = hostFrame(s.at + s.seconds);
        const double until =
            k + 1 < std::size(kStalls) ? hostFrame(kStalls[k + 1].at) : double(follower.frames());
        Recovery r;
        // The level before the stall is the one the bridge held up to it: a
        // run dry of late deliveries in those seconds moved it (a margin
        // step), so it counts from the first reading after that one.
        double beforeFrom = from - kBeforeSeconds * hostRate;
        const auto& readings = followed.log.readings;
        for (std::size_t i = 1; i < readings.size(); ++i) {
            const double frame = readings[i].first * hostRate;
            if (frame >= from) break;
            if (readings[i].second.reprimes != readings[i - 1].second.reprimes)
                beforeFrom = std::max(beforeFrom, frame);
        }
        beforeFrom = std::min(beforeFrom, from - kLeastBeforeSeconds * hostRate);
        std::vector<double> before, after, fillBefore, fillAfter;
        for (const e2e::Arrival& a : follower.arrivals) {
            if (a.frame >= beforeFrom && a.frame < from) before.push_back(a.latency);
            if (a.frame >= until - kBeforeSeconds * kRate && a.frame < until)
                after.push_back(a.latency);
        }
        for (const auto& [when, report] : followed.log.readings) {
            const double frame = when * hostRate;
            if (frame >= beforeFrom && frame < from) fillBefore.push_back(report.fillFrames);
            if (frame >= until - kBeforeSeconds * hostRate && frame < until)
                fillAfter.push_back(report.fillFrames);
        }
        r.fillBeforeMs = ms(testsignal::median(fillBefore));
        r.fillAfterMs = ms(testsignal::median(fillAfter));
        const quorvel::BridgeReport was = followed.log.before((from - 1.0) / hostRate);
        const quorvel::BridgeReport is = followed.log.before((until - 1.0) / hostRate);
        const double level = testsignal::median(before);
        r.beforeMs = ms(level);
        r.afterMs = ms(testsignal::median(after));
        double back = resumed;
        for (const e2e::Arrival& a : follower.arrivals)
            if (a.frame > resumed && a.frame < until && std::fabs(ms(a.latency - level)) > kBackMs)
                back = a.frame;
        for (const e2e::Gap& g : follower.gaps)
            if (double(g.frame) + double(g.frames) > resumed && double(g.frame) < until) {
                back = std::max(back, double(g.frame + g.frames));
            }
        r.backSeconds = (back - resumed) / hostRate;
        // What went silent once it was back.
        for (const e2e::Gap& g : follower.gaps)
            if (double(g.frame) > resumed + kBackSeconds * hostRate && double(g.frame) < until) {
                r.gapFramesAfter += g.frames;
                r.explained = r.explained && e2e::machineExplains(g, late, followed.origin,
                                                                  hostRate, followed.log);
                take.gapped = true;
            }
        const double pluginMoved = r.fillAfterMs - r.fillBeforeMs;
        r.heldOutside = std::fabs(r.afterMs - r.beforeMs) >= kBackMs &&
                        std::fabs(pluginMoved) < kBackMs &&
                        std::fabs(r.afterMs - r.beforeMs - pluginMoved) >= kBackMs;
        take.disturbed = take.disturbed || take.gapped || r.heldOutside;
        std::printf(
            "[ figures  ] %s, source %+.0f ppm, stall of %.2f s at %.0f s (%s): latency "
            "%.2f ms before, %.2f ms after (target %.0f -> %.0f frames, deliveries of %.0f -> "
            "%.0f, margin %.0f -> %.0f; the plug-in's fill %.2f -> %.2f ms); back within %.0f "
            "ms %.2f s after the source went on; %llu gap frames once back\n",
            e2e::serverName(kind), ppm, s.seconds, s.at,
            hostMoves ? "the pulse server held up" : "the feeder stopped", r.beforeMs, r.afterMs,
            was.targetFrames, is.targetFrames, was.deliveryFrames, is.deliveryFrames,
            was.marginFrames, is.marginFrames, r.fillBeforeMs, r.fillAfterMs, kBackMs,
            r.backSeconds, static_cast<unsigned long long>(r.gapFramesAfter));
        take.stalls.push_back(r);
    }
    bool offBound = take.disturbed;
    for (const Recovery& r : take.stalls)
        offBound = offBound || !(r.backSeconds < kBackSeconds) ||
                   !(std::fabs(r.afterMs - r.beforeMs) < kBackMs);
    if (offBound) followed.log.print(e2e::serverName(kind));
    std::printf(
        "[ figures  ]   %llu re-primes, %llu skips; target %.0f frames, margin %.0f "
        "frames at the end; the feeder at most %.1f ms behind its deadlines; the Refresh "
        "display read %s, %d display updates sent\n",
        static_cast<unsigned long long>(take.atEnd.reprimes),
        static_cast<unsigned long long>(take.atEnd.skips), take.atEnd.targetFrames,
        take.atEnd.marginFrames, feeder.worstLateSeconds() * 1000.0,
        take.notStreaming.empty() ? "\"Streaming\" throughout" : take.notStreaming.c_str(),
        take.displayUpdates);
    return take;
}

class Hiccups : public ::testing::TestWithParam<std::tuple<Server, double>> {};

TEST_P(Hiccups, TheLatencyIsBackWithinThreeSecondsOfEachStall) {
    // A take in which the bridge ran dry once back, or in which the sound
    // came late before it reached the plug-in, is run again
    // (e2e::firstUndisturbed); only a last attempt whose every such gap the
    // source's own late deliveries explain is skipped. Where the last
    // attempt's latency was held up outside the plug-in, the plug-in's own
    // share (its fill) must still be back.
    const auto& [kind, ppm] = GetParam();
    const Take take = e2e::firstUndisturbed([&] { return runTake(kind, ppm); },
                                            [](const Take& t) {
                                                return t.gapped ? "ran dry once back"
                                                                : "the sound was held up before "
                                                                  "it reached the plug-in";
                                            });
    ASSERT_TRUE(take.streamed);
    bool blamed = take.gapped;
    for (const Recovery& r : take.stalls) blamed = blamed && r.explained;
    if (take.gapped && blamed) GTEST_SKIP() << e2e::kNeverHeldRealTime;
    for (std::size_t k = 0; k < take.stalls.size(); ++k) {
        const Recovery& r = take.stalls[k];
        SCOPED_TRACE("the stall of " + std::to_string(kStalls[k].seconds) + " s");
        if (r.heldOutside) {
            EXPECT_LT(std::fabs(r.fillAfterMs - r.fillBeforeMs), kBackMs)
                << "the plug-in's fill stayed off";
        } else {
            EXPECT_LT(r.backSeconds, kBackSeconds) << "the latency was not back in time";
            EXPECT_LT(std::fabs(r.afterMs - r.beforeMs), kBackMs) << "the latency stayed off";
        }
        EXPECT_EQ(r.gapFramesAfter, 0u) << "frames filled with silence once back";
    }
    EXPECT_EQ(take.atEnd.playing, 1u);
    // The worker rides the stalls through: the stream is never ended and
    // reopened, and the status never changes.
    EXPECT_EQ(take.notStreaming, "") << "the Refresh display left \"Streaming\"";
    EXPECT_EQ(take.displayUpdates, 0) << "the host was told of a change";
}

INSTANTIATE_TEST_SUITE_P(Servers, Hiccups,
                         ::testing::Combine(::testing::ValuesIn(e2e::kServers),
                                            ::testing::Values(300.0, -300.0)),
                         [](const ::testing::TestParamInfo<std::tuple<Server, double>>& info) {
                             return std::string(std::get<1>(info.param) > 0 ? "SourceFaster"
                                                                            : "SourceSlower") +
                                    "By300ppm_" + e2e::serverName(std::get<0>(info.param));
                         });

}  // namespace
