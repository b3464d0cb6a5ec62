// A plug-in streaming from a fake stereo device whose clock runs at
// 48000 x (1 + drift) frames per second of the host's time, delivering chunks
// on their deadlines (with jitter if asked), while the host calls the process
// callback block by block. Time is counted in frames, never read off a clock:
// the simulation is exact and as fast as the machine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "plugin/BridgeReport.h"
#include "tests/plugin_fixture.h"
#include "tests/signal.h"

namespace bridgesim {

constexpr double kRate = 48000.0;
// The fake device plays testsignal::kStereo, in its own time.

struct Clocks {
    double drift = 0.0;         // the device's clock against the host's
    std::uint32_t chunk = 480;  // frames the device delivers at a time
    std::function<int(std::uint64_t call)> block = [](std::uint64_t) { return 256; };
    double jitterSeconds = 0.0;  // each delivery late by up to this much
    std::uint32_t seed = 1;
    // A host that calls its blocks in bursts, all those of each period of
    // this many frames at the period's start (0: each block when it falls due).
    std::uint32_t burstFrames = 0;
    // The platform's clock against the host's: -300e-6 reads 300 ppm short.
    double platformClock = 0.0;
    // Blocks stamped as a Mac's HAL stamps them: when their first frame was
    // acquired, a chunk and this many frames of safety offset before they are
    // handed over (negative: stamped with the host clock at the hand-over).
    int acquisitionSafetyFrames = -1;
};

// A while in which one side stops: the source delivers nothing and then
// catches up on its deadlines (a stalled device or a busy system), at once or
// at `catchUp` times its pace (a busy server working off its backlog), or the
// host calls nothing and then goes on from where its clock is.
struct Stall {
    double at;  // host seconds
    double seconds;
    double catchUp = 0.0;  // 0: at once
    bool lost = false;     // or never: the device dropped what it captured meanwhile

    // When the source is on its deadlines again, host seconds: a server
    // working off the backlog at k times the pace takes k / (k - 1) times
    // the stall to.
    double caughtUp() const {
        return at + seconds * (catchUp > 1.0 ? catchUp / (catchUp - 1.0) : 1.0);
    }
};

// One host block as the simulation saw it.
struct Step {
    double hostSeconds;    // the host's time at the end of the block
    int frames;            // the block's length
    std::uint64_t played;  // frames of it that carry sound (from its start)
    double latencyFrames;  // host frames between a source frame's capture and its output
};

class Simulation {
public:
    Simulation(vst2::AEffect* effect, Quorvel* plugin, Clocks clocks)
        : effect(effect), plugin(plugin), clocks(std::move(clocks)), random(this->clocks.seed) {
        const int safety = this->clocks.acquisitionSafetyFrames;
        fake::platform().acquisitionStamps = safety >= 0;
        fake::platform().safetyOffsetFrames = UInt32(std::max(safety, 0));
    }

    // Runs the host for `seconds` of its time; `onBlock` sees each block's
    // outputs. Deliveries due before a block are made before it.
    void run(double seconds,
             const std::function<void(const Step&, const float* left, const float* right)>&
                 onBlock = {}) {
        const auto endFrame = std::uint64_t(seconds * kRate) + hostFrames;
        while (hostFrames < endFrame) {
            for (Stall& s : hostStalls)
                if (s.seconds > 0.0 && double(hostFrames) / kRate >= s.at) {
                    hostFrames += std::uint64_t(s.seconds * kRate);
                    s.seconds = 0.0;
                }
            const int frames = clocks.block(calls++);
            const std::uint64_t callFrame =
                clocks.burstFrames > 0 ? hostFrames / clocks.burstFrames * clocks.burstFrames
                                       : hostFrames;
            const double callAt = double(callFrame) / kRate;
            // Each chunk is captured at its last frame's time on the source's
            // clock and handed over after any jitter, or when a stall ends.
            for (;;) {
                if (nextDue < 0.0) {
                    scheduled += double(clocks.chunk) / (kRate * (1.0 + clocks.drift));
                    std::uniform_real_distribution<double> late(0.0, clocks.jitterSeconds);
                    nextDue = scheduled + (clocks.jitterSeconds > 0.0 ? late(random) : 0.0);
                    for (const Stall& s : sourceStalls) {
                        if (s.lost) continue;
                        if (s.catchUp > 0.0 && nextDue >= s.at)
                            nextDue =
                                std::max(nextDue, s.at + s.seconds + (nextDue - s.at) / s.catchUp);
                        else if (nextDue >= s.at && nextDue < s.at + s.seconds)
                            nextDue = s.at + s.seconds;
                    }
                }
                if (nextDue > callAt) break;
                setClock(nextDue);
                if (isLost(scheduled))
                    delivered += clocks.chunk;
                else
                    deliver(clocks.chunk);
                nextDue = -1.0;
            }
            left.assign(std::size_t(frames), -1.0f);
            right.assign(std::size_t(frames), -1.0f);
            float* outputs[2] = {left.data(), right.data()};
            setClock(callAt);
            effect->processReplacing(effect, nullptr, outputs, frames);
            hostFrames += std::uint64_t(frames);
            std::uint64_t played = 0;
            while (played < std::uint64_t(frames) &&
                   !(left[played] == 0.0f && right[played] == 0.0f && silentTail(played)))
                ++played;
            const double consumed = double(delivered - plugin->audioInput().fillLevel());
            Step step{double(hostFrames) / kRate, frames, played,
                      double(hostFrames) - consumed / (1.0 + clocks.drift)};
            steps.push_back(step);
            if (onBlock) onBlock(step, left.data(), right.data());
        }
    }

    quorvel::BridgeReport report() const {
        quorvel::BridgeReport r;
        EXPECT_TRUE(quorvel::askBridgeReport(effect, r));
        return r;
    }

    // From now on: the source's clock, its delivery size, its jitter.
    void setDrift(double drift) { clocks.drift = drift; }
    void setChunk(std::uint32_t chunk) { clocks.chunk = chunk; }
    void setJitter(double seconds) { clocks.jitterSeconds = seconds; }
    void stallSource(Stall s) { sourceStalls.push_back(s); }
    void stallHost(Stall s) { hostStalls.push_back(s); }
    double hostSeconds() const { return double(hostFrames) / kRate; }

    std::vector<Step> steps;
    std::uint64_t delivered = 0;  // source frames handed to the plug-in

private:
    // The platform's host clock at `seconds` of simulated time (from 1 s on:
    // 0 would be the real clock).
    void setClock(double seconds) const {
        fake::platform().hostTime.store(
            std::uint64_t((1.0 + seconds * (1.0 + clocks.platformClock)) * 1e9));
    }
    bool isLost(double captured) const {
        for (const Stall& s : sourceStalls)
            if (s.lost && captured >= s.at && captured < s.at + s.seconds) return true;
        return false;
    }
    bool silentTail(std::uint64_t from) const {
        for (std::size_t i = from; i < left.size(); ++i)
            if (left[i] != 0.0f || right[i] != 0.0f) return false;
        return true;
    }
    void deliver(std::uint32_t frames) {
        buffer.resize(2 * std::size_t(frames));
        for (std::uint32_t i = 0; i < frames; ++i) {
            buffer[2 * i] = testsignal::kStereo[0].at(delivered + i, kRate);
            buffer[2 * i + 1] = testsignal::kStereo[1].at(delivered + i, kRate);
        }
        // Larger than a slice of the fake: hand it over in slices, as a
        // platform does.
        for (std::uint32_t at = 0; at < frames;) {
            const std::uint32_t n = std::min<std::uint32_t>(frames - at, 1024);
            fake::platform().deliver(n, buffer.data() + 2 * at);
            at += n;
        }
        delivered += frames;
    }

    vst2::AEffect* effect;
    Quorvel* plugin;
    Clocks clocks;
    std::mt19937 random;
    std::uint64_t hostFrames = 0;
    std::uint64_t calls = 0;
    double nextDue = -1.0;
    double scheduled = 0.0;  // the next chunk's capture time, without jitter
    std::vector<Stall> sourceStalls;
    std::vector<Stall> hostStalls;
    std::vector<float> buffer;
    std::vector<float> left;
    std::vector<float> right;
};

// How the latency behaved from `from` seconds on.
struct Hold {
    double spreadFrames;  // largest minus smallest latency
    double driftPpm;      // its slope, in frames per million frames
    double meanFrames;
    std::uint64_t gaps;  // blocks not played whole
};

inline Hold holdFrom(const std::vector<Step>& steps, double from) {
    std::vector<double> t, latency;
    Hold h{0, 0, 0, 0};
    for (const Step& s : steps) {
        if (s.hostSeconds < from) continue;
        t.push_back(s.hostSeconds * kRate);
        latency.push_back(s.latencyFrames);
        if (s.played < std::uint64_t(s.frames)) ++h.gaps;
    }
    const auto [lo, hi] = std::minmax_element(latency.begin(), latency.end());
    h.spreadFrames = *hi - *lo;
    h.driftPpm = testsignal::slope(t, latency) * 1e6;
    for (double l : latency) h.meanFrames += l;
    h.meanFrames /= double(latency.size());
    return h;
}

// The host time after which the latency stays within `band` frames of where it ends.
inline double settledAfter(const std::vector<Step>& steps, double band) {
    const double final = steps.back().latencyFrames;
    double after = 0;
    for (const Step& s : steps)
        if (std::fabs(s.latencyFrames - final) > band || s.played < std::uint64_t(s.frames))
            after = s.hostSeconds;
    return after;
}

}  // namespace bridgesim
