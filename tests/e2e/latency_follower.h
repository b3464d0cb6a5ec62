// A marked source and its follower, for end-to-end tests that stream through
// the clock bridge for a long time and count frames: how late the sound comes
// out, whether that holds still, and whether anything was lost or filled with
// silence. The bridge resamples, so no sample says which source frame it was;
// markers do. The source's left channel is a continuous sine; its right
// channel is silent but for a short burst every kSpacing source frames, whose
// centre the follower finds in the output to a fraction of a frame, and whose
// level tells the burst's number modulo kCodes. With them: the host's audio
// thread on absolute deadlines, the bridge's figures as the stream goes, and
// whether a gap is the source's own doing (a delivery later than the margin).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "plugin/BridgeReport.h"
#include "plugin/vst2.h"
#include "tests/e2e/plugin_host.h"
#include "tests/e2e/realtime_thread.h"
#include "tests/e2e/sound_server.h"
#include "tests/e2e/watchdog.h"

namespace e2e {

struct MarkedSource {
    static constexpr double kRate = 48000.0;
    static constexpr double kSineHz = 997.0;
    static constexpr double kSineAmplitude = 0.5;
    // A quarter turn off, so that no sample of the sine is 0.0: in the output
    // every frame of exact silence is one the bridge did not deliver.
    static constexpr double kSinePhase = 0.25;
    static constexpr std::uint64_t kSpacing = 4800;  // 100 ms
    // The burst: a 6 kHz tone under a Hann window of 64 frames, well inside
    // the resampler's passband, symmetric about its centre so that its centre
    // of energy is its centre before and after a linear-phase filter.
    static constexpr int kBurst = 64;
    static constexpr double kBurstHz = 6000.0;
    static constexpr std::uint64_t kCodes = 6;

    static double level(std::uint64_t marker) { return 0.2 + 0.05 * double(marker % kCodes); }
    // The source frame at the centre of marker `marker`.
    static double centre(std::uint64_t marker) {
        return double(marker * kSpacing) + double(kBurst - 1) / 2.0;
    }
    static float sample(std::uint64_t frame, int channel) {
        if (channel == 0)
            return float(kSineAmplitude *
                         std::sin(2.0 * M_PI * kSineHz * double(frame) / kRate + kSinePhase));
        const std::uint64_t marker = frame / kSpacing;
        const std::uint64_t i = frame % kSpacing;
        if (i >= std::uint64_t(kBurst)) return 0.0f;
        const double w = std::sin(M_PI * (double(i) + 0.5) / kBurst);
        const double t = double(i) - double(kBurst - 1) / 2.0;
        return float(level(marker) * w * w * std::sin(2.0 * M_PI * kBurstHz * t / kRate));
    }
};

// One marker as it came out of the process calls.
struct Arrival {
    std::uint64_t marker = 0;  // its number in the source
    double frame = 0.0;        // the host frame of its centre
    double latency = 0.0;      // host frames from the source frame's due time to it
};

// A run of exact silence on the left channel after the first sound.
struct Gap {
    std::uint64_t frame = 0;  // its first host frame
    std::uint64_t frames = 0;
};

// Follows the output block by block with a few numbers of state, so that a
// soak of hours keeps only its arrivals and gaps.
class LatencyFollower {
public:
    // `hostPerSource`: host frames per source frame, 1 / (1 + e) for a source
    // clocked e faster than the host. `origin`: host frame 0's time less the
    // time source frame 0 was due, in host frames. The latency of a frame the
    // source had due at s and the host put out at o is o + origin - s * hostPerSource.
    LatencyFollower(double hostPerSource, double origin)
        : hostPerSource(hostPerSource), origin(origin) {}

    void block(const float* left, const float* right, std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i, ++now) {
            followSilence(left[i]);
            history[now % kHistory] = right[i];
            followMarkers(right[i]);
        }
    }
    // Closes a gap still open at the end.
    void finish() {
        if (gapFrom) gaps.push_back({*gapFrom, now - *gapFrom});
        gapFrom.reset();
    }

    bool started() const { return heard; }
    std::uint64_t firstSound() const { return firstSoundFrame; }
    std::uint64_t frames() const { return now; }

    std::vector<Arrival> arrivals;
    std::vector<Gap> gaps;
    // The host frames of bursts whose level is no marker's, or whose number
    // does not follow the one before: what a click, or a gap or the priming
    // within a burst, leaves.
    std::vector<std::uint64_t> unreadable;

private:
    // A burst starts when the right channel passes this; the least marker
    // peaks at 0.2, the resampler's ringing between them is far below.
    static constexpr float kThreshold = 0.02f;
    // The frames around the crossing that hold the burst and its ringing.
    static constexpr std::uint64_t kBefore = 32;
    static constexpr std::uint64_t kAfter = 96;
    static constexpr std::uint64_t kHistory = 256;

    void followSilence(float l) {
        if (!heard) {
            if (l == 0.0f) return;
            heard = true;
            firstSoundFrame = now;
        }
        if (l == 0.0f) {
            if (!gapFrom) gapFrom = now;
        } else if (gapFrom) {
            gaps.push_back({*gapFrom, now - *gapFrom});
            gapFrom.reset();
        }
    }

    void followMarkers(float r) {
        if (crossing) {
            if (now + 1 == *crossing + kAfter) {
                measure(*crossing);
                quietUntil = now + 1;
                crossing.reset();
            }
            return;
        }
        if (now >= quietUntil && std::fabs(r) > kThreshold && now >= kBefore) crossing = now;
    }

    // The burst's centre of energy and its level, from the history around it.
    void measure(std::uint64_t at) {
        double energy = 0.0, moment = 0.0;
        for (std::uint64_t f = at - kBefore; f < at + kAfter; ++f) {
            const double x = history[f % kHistory];
            energy += x * x;
            moment += x * x * double(f);
        }
        // The burst's energy is level^2 / 2 times the sum of the window's
        // squares, 3 * kBurst / 8 for a Hann window squared.
        const double level = std::sqrt(2.0 * energy / (3.0 * MarkedSource::kBurst / 8.0));
        const double code = std::round((level - MarkedSource::level(0)) / 0.05);
        if (code < 0.0 || code >= double(MarkedSource::kCodes) ||
            std::fabs(level - MarkedSource::level(std::uint64_t(code))) > 0.02) {
            unreadable.push_back(at);
            return;
        }
        const double frame = moment / energy;
        const std::uint64_t marker = number(std::uint64_t(code), frame);
        if (!arrivals.empty() && marker <= arrivals.back().marker) {
            unreadable.push_back(at);
            return;
        }
        arrivals.push_back({marker, frame, latency(marker, frame)});
    }

    double latency(std::uint64_t marker, double frame) const {
        return frame + origin - MarkedSource::centre(marker) * hostPerSource;
    }

    // The marker with this code that came out at `frame`. After the first,
    // the one nearest to where the spacing since the last puts it. The first,
    // the one with the least latency not below kEarliest: a frame the feeder
    // wrote ahead of its due time may come out a little early, never by this.
    std::uint64_t number(std::uint64_t code, double frame) const {
        constexpr double kEarliest = -0.5 * double(MarkedSource::kSpacing);
        const double codes = double(MarkedSource::kCodes);
        const double spacing = double(MarkedSource::kSpacing) * hostPerSource;
        double n;
        if (arrivals.empty()) {
            const double latest = (frame + origin - kEarliest) / hostPerSource;
            const double most = (latest - MarkedSource::centre(0)) / double(MarkedSource::kSpacing);
            n = double(code) + codes * std::floor((most - double(code)) / codes);
        } else {
            const double guess =
                double(arrivals.back().marker) + (frame - arrivals.back().frame) / spacing;
            n = double(code) + codes * std::round((guess - double(code)) / codes);
        }
        return std::uint64_t(std::max(n, double(code)));
    }

    double hostPerSource;
    double origin;
    std::uint64_t now = 0;  // host frames followed
    bool heard = false;
    std::uint64_t firstSoundFrame = 0;
    std::optional<std::uint64_t> gapFrom;
    std::optional<std::uint64_t> crossing;
    std::uint64_t quietUntil = 0;
    std::array<float, kHistory> history{};
};

// The host's audio thread: processReplacing with `block`-frame blocks for
// `seconds` of host time, each on the absolute deadline start + n * block /
// rate (computed in double, so that no rounding accumulates), handing every
// block to `each(left, right, frames, firstFrame)`. The calling thread runs
// at real-time priority meanwhile where the system allows it, as a host's
// audio thread does; returns whether it did.
template <typename Each>
bool paceHost(vst2::AEffect* effect, std::chrono::steady_clock::time_point start, double rate,
              int block, double seconds, Each each) {
    using Clock = std::chrono::steady_clock;
    const RealTimeScope priority;
    const auto frames = static_cast<std::size_t>(block);
    std::vector<float> left(frames), right(frames);
    float* outputs[2] = {left.data(), right.data()};
    const auto blocks = std::uint64_t(seconds * rate / block);
    for (std::uint64_t n = 0; n < blocks; ++n) {
        const std::chrono::duration<double> due(double(n) * block / rate);
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(due));
        {
            Watchdog::Call call("processReplacing", block);
            effect->processReplacing(effect, nullptr, outputs, block);
        }
        each(left.data(), right.data(), frames, n * std::uint64_t(block));
    }
    return priority.realTime();
}

// The bridge's figures as a host reads them.
inline quorvel::BridgeReport bridgeReport(Instance& plugin) {
    quorvel::BridgeReport report;
    quorvel::askBridgeReport(plugin.effect, report);
    return report;
}

// The bridge's figures read as the stream goes.
struct BridgeLog {
    std::vector<std::pair<double, quorvel::BridgeReport>> readings;  // host seconds, figures

    // Reads them at each whole second of host time that the block of
    // `frames` from host frame `first` passes.
    void read(Instance& plugin, std::uint64_t first, std::size_t frames, double rate) {
        const auto second = std::uint64_t(rate);
        if ((first + frames) / second != first / second)
            readings.emplace_back(double(first + frames) / rate, bridgeReport(plugin));
    }
    // The readings, a line each, for a take that went wrong: how the bridge
    // got there.
    void print(const char* label) const {
        for (const auto& [when, r] : readings)
            std::printf(
                "[ timeline ] %s %6.1f s: %s fill %7.1f, target %7.1f, margin %5.0f, "
                "deliveries of %5.0f, %+8.1f ppm, %llu re-primes, %llu skips\n",
                label, when, r.playing ? "playing," : "priming,", r.fillFrames, r.targetFrames,
                r.marginFrames, r.deliveryFrames, r.ratioPpm,
                static_cast<unsigned long long>(r.reprimes),
                static_cast<unsigned long long>(r.skips));
    }
    // The last reading at or before host second `seconds`, else the first.
    quorvel::BridgeReport before(double seconds) const {
        quorvel::BridgeReport found =
            readings.empty() ? quorvel::BridgeReport{} : readings.front().second;
        for (const auto& [when, report] : readings)
            if (when <= seconds) found = report;
        return found;
    }
};

// Whether the source explains a gap: a chunk the feeder put out later than
// the bridge's margin (as it stood before the gap, less a fifth for where the
// host's call falls against the delivery) in the half second before it. A
// delivery that late runs the bridge dry by design, and it primes again with
// a wider margin; a gap without one is the bridge's or the plug-in's.
inline bool sourceExplains(const Gap& gap, const std::vector<PipeFeeder::Late>& late, double origin,
                           double rate, double marginFrames) {
    constexpr double kBeforeSeconds = 0.5;
    const double gapSeconds = (double(gap.frame) + origin) / rate;  // on the feeder's clock
    for (const PipeFeeder::Late& chunk : late) {
        if (chunk.due > gapSeconds || chunk.due < gapSeconds - kBeforeSeconds) continue;
        if (chunk.late >= 0.8 * marginFrames / rate) return true;
    }
    return false;
}

// How late the delivery that ended the run dry behind a gap came against the
// source's pace, in frames, as the first reading after the gap tells; NaN
// with no reading after it.
inline double dryLateAfter(const Gap& gap, const BridgeLog& log, double rate) {
    const double end = double(gap.frame + gap.frames) / rate;
    for (const auto& [when, report] : log.readings)
        if (when >= end) return report.dryLateFrames;
    return NAN;
}

// Whether the machine explains a gap: the source's own late deliveries
// (sourceExplains), or the server's: the delivery that ended the run dry came
// later than the margin (less a fifth) against the source's pace, as the
// first reading after the gap tells. The feeder may have been on time while
// the server, on a busy machine, handed its frames on late: PipeWire's graph
// reads the pipe on a clock of its own. The margin is the bridge's as it
// stood before the gap.
inline bool machineExplains(const Gap& gap, const std::vector<PipeFeeder::Late>& late,
                            double origin, double rate, const BridgeLog& log) {
    const double marginFrames = log.before(double(gap.frame) / rate).marginFrames;
    if (sourceExplains(gap, late, origin, rate, marginFrames)) return true;
    return dryLateAfter(gap, log, rate) >= 0.8 * marginFrames;  // false for NaN
}

// A stream from a marked pipe source, followed: the host's audio thread
// played by paceHost for `seconds`, each block read by the follower, the
// bridge's figures logged once a second.
struct FollowedStream {
    LatencyFollower follower;
    BridgeLog log;
    double origin = 0.0;        // as the follower takes it
    bool hostRealTime = false;  // the host's thread ran at real-time priority
    // Host seconds, and the least the source's FIFO held over the second up
    // to then (PipeFeeder::backlogFrames, read after every block).
    std::vector<std::pair<double, double>> backlog;

    // How far, at most, the server fell behind the source's clock for good
    // after host second `from`, in frames: how much the least the FIFO held
    // in a second rose above the least of the second up to `from`. A pipe
    // source on PipeWire never takes more than its graph's cycle, so what
    // such a hold-up left in the FIFO sets the source back for the rest of
    // the run (PulseAudio takes it at once, and this stays near 0).
    double heldBack(double from) const {
        std::optional<double> base;
        double most = 0.0;
        for (const auto& [when, least] : backlog) {
            if (when <= from)
                base = least;
            else if (base)
                most = std::max(most, least - *base);
        }
        return most;
    }
    // Whether that was a hold-up: the least varies by about 100 frames from
    // second to second without one, and a graph that misses its deadline
    // falls a whole cycle behind (512 frames at the plug-in's fragment).
    static constexpr double kHeldBackFrames = 256.0;
    bool serverHeldBack(double from) const { return heldBack(from) > kHeldBackFrames; }
};

inline FollowedStream followStream(Instance& plugin, const PipeFeeder& feeder, double hostPerSource,
                                   double rate, int block, double seconds) {
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const double origin = std::chrono::duration<double>(start - feeder.startedAt()).count() * rate;
    FollowedStream s{LatencyFollower(hostPerSource, origin), BridgeLog{}, origin, false, {}};
    double least = INFINITY;
    const auto second = std::uint64_t(rate);
    s.hostRealTime = paceHost(
        plugin.effect, start, rate, block, seconds,
        [&](const float* left, const float* right, std::size_t frames, std::uint64_t first) {
            s.follower.block(left, right, frames);
            s.log.read(plugin, first, frames, rate);
            least = std::min(least, double(feeder.backlogFrames()));
            if ((first + frames) / second != first / second) {
                s.backlog.emplace_back(double(first + frames) / rate, least);
                least = INFINITY;
            }
        });
    s.follower.finish();
    return s;
}

// The real-time tests' command line after gtest's own options: --seconds=N,
// at least `least`. Prints what is wrong and returns false otherwise.
inline bool secondsOption(int argc, char** argv, const char* program, double least,
                          double* seconds) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) != 0) {
            std::fprintf(stderr, "%s: unknown argument %s (use --seconds=N)\n", program, argv[i]);
            return false;
        }
        *seconds = std::atof(argv[i] + 10);
    }
    if (!(*seconds >= least)) {
        std::fprintf(stderr, "%s: --seconds must be at least %g\n", program, least);
        return false;
    }
    return true;
}

// A shared machine may hold the feeder, the server or the plug-in's threads
// up for longer than the bridge's margin now and then, and a run that it
// disturbed (the bridge ran dry once settled, or PipeWire's graph fell behind
// the source) cannot judge the bridge. `run()` is measured up to kAttempts
// times, until one attempt was not disturbed; each disturbed attempt is said
// with `why(result)`. When every attempt was, the caller skips the case only
// if the last one shows the machine's doing (the source's own late
// deliveries, the server falling behind); a bridge that runs dry on its own
// does so in every attempt, and fails. The bounds themselves are held on
// exact clocks by the simulation in tests/bridge_test.cpp.
constexpr int kAttempts = 3;
constexpr const char* kNeverHeldRealTime =
    "in every attempt the machine never held real time within the bridge's margin";

template <typename Run, typename Why>
auto firstUndisturbed(Run run, Why why) -> decltype(run()) {
    auto result = run();
    for (int attempt = 1; result.streamed && result.disturbed; ++attempt) {
        std::printf("[ figures  ]   attempt %d of %d: %s\n", attempt, kAttempts, why(result));
        if (attempt == kAttempts) break;
        result = run();
    }
    return result;
}

}  // namespace e2e
