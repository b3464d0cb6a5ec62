// The host's process call, through the effect record's processReplacing, for
// blocks of 16 to 4096 frames with the FIFO always holding the whole block,
// beside the least any render path can do: copy the same frames out of a ring
// of the same size and scale them by the same factor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bench/fake_rig.h"

namespace {

constexpr float kGain = 0.5f;  // -24 dB: a factor other than 1

float gainFactor() {
    return exp10f((kGain * 72.0f - 60.0f) / 20.0f);
}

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

    // Counted here rather than asked of the engine, so that the timed loop
    // holds nothing but the process call.
    std::uint64_t available = rig.topUp(CoreAudioInput::kFifoFrames - rig::kSliceFrames);
    for (auto _ : state) {
        if (available < std::uint64_t(frames)) {
            state.PauseTiming();
            available = rig.topUp(CoreAudioInput::kFifoFrames - rig::kSliceFrames);
            state.ResumeTiming();
        }
        effect->processReplacing(effect, nullptr, outputs, frames);
        available -= std::uint64_t(frames);
        benchmark::DoNotOptimize(outputs);
        benchmark::ClobberMemory();
    }
    if (std::all_of(left.begin(), left.end(), [](float s) { return s == 0.0f; }))
        state.SkipWithError("the process call delivered silence");
    state.SetItemsProcessed(state.iterations() * frames);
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

}  // namespace
