// One block through the capture FIFO: the input callback as the device's I/O
// thread calls it (its render call de-interleaves the device's frames into the
// scratch arrays, then the block is appended) and the reader's take of the
// same block, beside a plain de-interleaving copy of the same frames, which is
// the least that moving interleaved device frames into two planar outputs takes.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/fake_rig.h"

namespace {

void FifoAppendTake(benchmark::State& state) {
    const auto frames = UInt32(state.range(0));
    fake::platform().reset();
    fake::platform().devices = rig::devices(1);
    fake::platform().maxFramesPerSlice = rig::kSliceFrames;
    // About 2 MiB: the rings are part of the engine, as in the plug-in object.
    auto input = std::make_unique<CoreAudioInput>();
    input->refreshDevices();
    if (!input->open(0, 0, 48000.0) || !fake::platform().started()) {
        state.SkipWithError("the engine did not open the fake device");
        return;
    }
    const std::vector<float> signal = rig::stereoSignal(frames);
    std::vector<float> left(frames), right(frames);
    std::uint64_t taken = 0;
    for (auto _ : state) {
        fake::platform().deliver(frames, signal.data());
        taken += input->read(left.data(), right.data(), frames);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    if (taken != std::uint64_t(state.iterations()) * frames || input->droppedBlocks() != 0)
        state.SkipWithError("a block was lost on its way through the FIFO");
    input->close();
    input.reset();
    fake::platform().reset();
    state.SetItemsProcessed(state.iterations() * frames);
}

void FifoAppendTake_Baseline(benchmark::State& state) {
    const auto frames = UInt32(state.range(0));
    const std::vector<float> signal = rig::stereoSignal(frames);
    std::vector<float> left(frames), right(frames);
    for (auto _ : state) {
        const float* in = signal.data();
        float* l = left.data();
        float* r = right.data();
        for (UInt32 i = 0; i < frames; ++i) {
            l[i] = in[2 * i];
            r[i] = in[2 * i + 1];
        }
        benchmark::DoNotOptimize(l);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

BENCHMARK(FifoAppendTake)->RangeMultiplier(4)->Range(16, 4096);
BENCHMARK(FifoAppendTake_Baseline)->RangeMultiplier(4)->Range(16, 4096);

}  // namespace
