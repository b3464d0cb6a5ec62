// A plug-in streaming from a fake stereo device whose clock runs at
// 48000 x (1 + drift) frames per second of the host's time, delivering chunks
// on their deadlines (with jitter if asked), while the host calls the process
// callback block by block. Time is counted in frames, never read off a clock:
// the simulation is exact and as fast as the machine.
#pragma once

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
    double drift = 0.0;            // the device's clock against the host's
    std::uint32_t chunk = 480;     // frames the device delivers at a time
    std::function<int(std::uint64_t call)> block = [](std::uint64_t) { return 256; };
    double jitterSeconds = 0.0;    // each delivery late by up to this much
    std::uint32_t seed = 1;
};

// One host block as the simulation saw it.
struct Step {
    double hostSeconds;     // the host's time at the end of the block
    int frames;             // the block's length
    std::uint64_t played;   // frames of it that carry sound (from its start)
    double latencyFrames;   // host frames between a source frame's capture and its output
};

class Simulation {
public:
    Simulation(vst2::AEffect* effect, Quorvel* plugin, Clocks clocks)
        : effect(effect), plugin(plugin), clocks(std::move(clocks)), random(this->clocks.seed) {}

    // Runs the host for `seconds` of its time; `onBlock` sees each block's
    // outputs. Deliveries due before a block are made before it.
    void run(double seconds, const std::function<void(const Step&, const float* left,
                                                       const float* right)>& onBlock = {}) {
        const auto endFrame = std::uint64_t(seconds * kRate) + hostFrames;
        std::uniform_real_distribution<double> late(0.0, clocks.jitterSeconds);
        while (hostFrames < endFrame) {
            const int frames = clocks.block(calls++);
            const double now = double(hostFrames + std::uint64_t(frames)) / kRate;
            // Chunk j ends at source frame (j + 1) x chunk, captured at that
            // frame's time on the source's clock, handed over after any jitter.
            for (;;) {
                if (nextDue < 0.0) {
                    const double end = double(delivered + clocks.chunk);
                    nextDue = end / (kRate * (1.0 + clocks.drift)) +
                              (clocks.jitterSeconds > 0.0 ? late(random) : 0.0);
                }
                if (nextDue > now - double(frames) / kRate) break;
                setClock(nextDue);
                deliver(clocks.chunk);
                nextDue = -1.0;
            }
            left.assign(std::size_t(frames), -1.0f);
            right.assign(std::size_t(frames), -1.0f);
            float* outputs[2] = {left.data(), right.data()};
            setClock(double(hostFrames) / kRate);
            effect->processReplacing(effect, nullptr, outputs, frames);
            hostFrames += std::uint64_t(frames);
            std::uint64_t played = 0;
            while (played < std::uint64_t(frames) && !(left[played] == 0.0f && right[played] == 0.0f &&
                                                         silentTail(played)))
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

    std::vector<Step> steps;
    std::uint64_t delivered = 0;  // source frames handed to the plug-in

private:
    // The platform's host clock at `seconds` of simulated time (from 1 s on:
    // 0 would be the real clock).
    static void setClock(double seconds) {
        fake::platform().hostTime.store(std::uint64_t((1.0 + seconds) * 1e9));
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
    std::vector<float> buffer;
    std::vector<float> left;
    std::vector<float> right;
};

}  // namespace bridgesim
