// The host's process call, through the effect record's processReplacing and
// the clock bridge, for blocks of 16 to 4096 frames with the FIFO holding what
// the bridge needs, beside the least any render path can do: copy the same
// frames out of a ring of the same size and scale them by the same factor;
// and for 64 to 1024 frames beside the bridge's resampler alone on the block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bench/fake_rig.h"
#include "engine/Resampler.h"

namespace {

constexpr float kGain = 0.5f;  // -24 dB: a factor other than 1

float gainFactor() {
    return std::pow(10.0f, (kGain * 72.0f - 60.0f) / 20.0f);
}

// The process call streaming through the clock bridge: the FIFO is kept a
// little above the bridge's target, in 480-frame deliveries made with the
// timing paused, so the loop steers and the resampler converts every block.
void ProcessCall(benchmark::State& state) {
    const auto frames = int(state.range(0));
    rig::StreamingPlugin rig;
    if (!rig.stream()) {
        state.SkipWithError("the plug-in did not start streaming from the fake device");
        return;
    }
    vst2::AEffect* effect = rig.effect;
    effect->setParameter(effect, kParamGain, kGain);
    std::vector<float> left(static_cast<std::size_t>(frames)), right(left.size());
    float* outputs[2] = {left.data(), right.data()};

    // Primed first: silence until the cushion is there is not what is measured.
    for (int i = 0; i < 1000 && !rig.plugin->bridgeFigures().playing; ++i) {
        rig.topUpInPieces(std::uint64_t(frames) + 2048);
        effect->processReplacing(effect, nullptr, outputs, frames);
    }
    if (!rig.plugin->bridgeFigures().playing) {
        state.SkipWithError("the clock bridge never started playing");
        return;
    }
    // Counted here rather than asked of the engine, so that the timed loop
    // holds nothing but the process call; 1.001 covers the loop's correction.
    const double target = rig.plugin->bridgeFigures().targetFrames;
    // Topped up in pieces to just above `low`, never near the fill at which
    // the bridge would take the host for stalled and skip.
    const auto low = std::uint64_t(target) + std::uint64_t(frames * 1.001) + 64;
    const auto high = low + 1;
    double available = double(rig.topUpInPieces(high));
    for (auto _ : state) {
        if (available < double(low)) {
            state.PauseTiming();
            available = double(rig.topUpInPieces(high));
            state.ResumeTiming();
        }
        effect->processReplacing(effect, nullptr, outputs, frames);
        available -= frames * 1.001;
        benchmark::DoNotOptimize(outputs);
        benchmark::ClobberMemory();
    }
    const quorvel::BridgeReport f = rig.plugin->bridgeFigures();
    if (!f.playing || f.reprimes > 0 || f.skips > 0)
        state.SkipWithError("the bridge did not play every block");
    if (std::all_of(left.begin(), left.end(), [](float s) { return s == 0.0f; }))
        state.SkipWithError("the process call delivered silence");
    state.SetItemsProcessed(state.iterations() * frames);
    // Percent of one core that one instance streaming at 48 kHz takes.
    state.counters["core_pct_at_48k"] = benchmark::Counter(
        double(frames) / 48000.0 / 100.0,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same call under the name whose baseline is the resampler alone.
void BridgeProcess(benchmark::State& state) { ProcessCall(state); }

// The resampler alone on the same block: the same converter, stereo, at a
// ratio that changes every call as the loop's does, from a ring of input.
void BridgeProcess_Baseline(benchmark::State& state) {
    const auto frames = std::size_t(state.range(0));
    constexpr std::size_t kInput = 1 << 16;
    const std::vector<float> signal = rig::stereoSignal(kInput);
    std::vector<float> out(2 * frames);
    Resampler resampler;
    std::size_t at = 0;
    double ahead = 0.0;
    std::uint64_t call = 0;
    for (auto _ : state) {
        const double step = 1.0 + 400e-6 + 1e-6 * double(call++ % 7);
        std::size_t made = 0;
        while (made < frames) {
            const double need = double(frames - made) * step + 40.0 - ahead;
            std::size_t ask = std::size_t(std::ceil(std::max(need, 1.0)));
            if (at + ask > kInput) at = 0;
            const Resampler::Result r =
                resampler.process(signal.data() + 2 * at, ask, out.data() + 2 * made,
                                  frames - made, 1.0 / step);
            at += r.used;
            made += r.generated;
            ahead += double(r.used) - double(r.generated) * step;
            if (r.used == 0 && r.generated == 0) break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(frames));
}

void ProcessCall_Baseline(benchmark::State& state) {
    const auto frames = std::uint64_t(state.range(0));
    constexpr std::uint64_t kRing = CoreAudioInput::kFifoFrames;
    const std::vector<float> signal = rig::stereoSignal(rig::kSliceFrames);
    std::vector<float> ringLeft(kRing), ringRight(kRing);
    for (std::uint64_t i = 0; i < kRing; ++i) {
        ringLeft[i] = signal[2 * (i % rig::kSliceFrames)];
        ringRight[i] = signal[2 * (i % rig::kSliceFrames) + 1];
    }
    std::vector<float> left(frames), right(frames);
    float* outputs[2] = {left.data(), right.data()};
    const float factor = gainFactor();

    std::uint64_t position = 0;
    for (auto _ : state) {
        // Two contiguous runs at most: up to the end of the ring, then from its start.
        const std::uint64_t start = position & (kRing - 1);
        const std::uint64_t first = std::min(frames, kRing - start);
        float* l = outputs[0];
        float* r = outputs[1];
        for (std::uint64_t i = 0; i < first; ++i) {
            l[i] = ringLeft[start + i] * factor;
            r[i] = ringRight[start + i] * factor;
        }
        for (std::uint64_t i = first; i < frames; ++i) {
            l[i] = ringLeft[i - first] * factor;
            r[i] = ringRight[i - first] * factor;
        }
        position += frames;
        benchmark::DoNotOptimize(outputs);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(frames));
}

BENCHMARK(ProcessCall)->RangeMultiplier(4)->Range(16, 4096);
BENCHMARK(ProcessCall_Baseline)->RangeMultiplier(4)->Range(16, 4096);
BENCHMARK(BridgeProcess)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BridgeProcess_Baseline)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace
