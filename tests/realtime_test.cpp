// Tests that the two real-time paths, the host's process call and the device's
// input callback, allocate nothing and take no lock, with the capture FIFO
// empty, partly full and full, and through every state of the clock bridge:
// priming, steering a ratio that changes every block, running dry, skipping
// after a stall, catching up on a stalled source's backlog, and starting over
// after a reopen (counted by the hooks of rt_hooks.h).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "tests/plugin_fixture.h"
#include "tests/rt_hooks.h"

namespace {

using rt::Counting;

constexpr UInt32 kChannels = 4;
constexpr int kBlock = 256;

class RealTime : public testhost::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        refreshWith({testhost::device(7, "Interface", {kChannels})});
        processing(true);
        ASSERT_TRUE(plugin->audioInput().running.load());
        signal = fake::interleavedSignal(4096, kChannels,
                                         [](UInt32 i, UInt32 c) { return float(i % 100) + c; });
        rt::resetCounts();
    }
    void process(int blocks) {
        float* outputs[2] = {left, right};
        for (int i = 0; i < blocks; ++i) effect->processReplacing(effect, nullptr, outputs, kBlock);
    }
    // Each block a block's time after the one before on the platform's host
    // clock, as a device delivers them (an atomic store: real-time safe).
    void deliver(int blocks, UInt32 frames) {
        for (int i = 0; i < blocks; ++i) {
            clockNanos += std::uint64_t(frames) * 1000000000u / 48000u;
            fake::platform().hostTime.store(clockNanos);
            fake::platform().deliver(frames, signal.data());
        }
    }
    std::uint64_t clockNanos = 1000000000;
    float left[kBlock];
    float right[kBlock];
    std::vector<float> signal;
};

TEST_F(RealTime, TheCountersSeeAnAllocationAndALock) {
    // Without this the zero counts below would prove nothing.
    std::mutex mutex;
    {
        Counting counting;
        void* p = ::operator new(16);  // a direct call, which the compiler may not elide
        ::operator delete(p);
        mutex.lock();
        mutex.unlock();
    }
    EXPECT_GE(rt::allocations(), 1);
    EXPECT_GE(rt::locks(), 1);
}

TEST_F(RealTime, ProcessOnAnEmptyFifo) {
    {
        Counting counting;
        process(4000);
    }
    EXPECT_EQ(rt::allocations(), 0);
    EXPECT_EQ(rt::locks(), 0);
}

TEST_F(RealTime, CaptureAndProcessWithTheFifoPartlyFull) {
    {
        Counting counting;
        for (int i = 0; i < 4000; ++i) {
            deliver(1, 512);  // the FIFO grows by 256 frames a round
            process(1);
        }
    }
    EXPECT_EQ(rt::allocations(), 0);
    EXPECT_EQ(rt::locks(), 0);
    EXPECT_GT(plugin->audioInput().fillLevel(), 0u);
    EXPECT_LT(plugin->audioInput().fillLevel(), CoreAudioInput::kFifoFrames);
}

TEST_F(RealTime, CaptureDropsAndProcessReadsWithTheFifoFull) {
    {
        Counting counting;
        deliver(int(CoreAudioInput::kFifoFrames / 1024) + 200, 1024);  // fills, then drops
        process(2000);
        deliver(2000, 256);
    }
    EXPECT_EQ(rt::allocations(), 0);
    EXPECT_EQ(rt::locks(), 0);
    EXPECT_GT(plugin->audioInput().droppedBlocks(), 0u);
}

TEST_F(RealTime, CaptureRefusesABlockLargerThanItsScratch) {
    // An engine of its own, with no worker to open it again meanwhile.
    processing(false);
    CoreAudioInput engine;
    engine.refreshDevices();
    ASSERT_TRUE(engine.open(0, 0, 48000.0)) << engine.lastError();
    const auto frames = UInt32(engine.scratchFrames()) + 1;
    OSStatus status[100] = {};
    {
        Counting counting;
        // Refused before the render call reads a frame of it.
        for (OSStatus& s : status) s = fake::platform().deliver(frames, signal.data());
    }
    EXPECT_EQ(rt::allocations(), 0);
    EXPECT_EQ(rt::locks(), 0);
    for (const OSStatus s : status) EXPECT_EQ(s, kAudio_ParamError);
    EXPECT_EQ(engine.oversizedBlock(), frames);
    EXPECT_EQ(engine.fillLevel(), 0u);
}

TEST_F(RealTime, BothThreadsAtOnce) {
    std::atomic<bool> done{false};
    std::thread io([&] {
        Counting counting;
        while (!done.load(std::memory_order_acquire)) deliver(1, 256);
    });
    {
        Counting counting;
        process(20000);
    }
    done.store(true, std::memory_order_release);
    io.join();
    EXPECT_EQ(rt::allocations(), 0);
    EXPECT_EQ(rt::locks(), 0);
}

TEST_F(RealTime, TheClockBridgeInEveryStateWithBlocksOfEverySize) {
    // Blocks from 1 to 8192 frames; the device delivers 5 % more than the host
    // takes for a while (the loop steers to the bound), then 5 % less, then
    // stops (runs dry, primes again), then floods (the host "stalled": a skip),
    // then stalls and hands its backlog over slowly.
    const int sizes[] = {1, 7, 64, 256, 480, 1024, 3000, 8192};
    std::vector<float> l(8192), r(8192);
    float* outputs[2] = {l.data(), r.data()};
    auto round = [&](int blocks, double deliveredPerTaken) {
        double owed = 0.0;
        for (int i = 0; i < blocks; ++i) {
            const int frames = sizes[i % 8];
            owed += frames * deliveredPerTaken;
            while (owed >= 480.0) {
                deliver(1, 480);
                owed -= 480.0;
            }
            effect->processReplacing(effect, nullptr, outputs, frames);
        }
    };
    {
        Counting counting;
        round(4000, 1.05);
        round(4000, 0.95);
        round(200, 0.0);
        deliver(400, 480);
        round(400, 1.0);
    }
    const quorvel::BridgeReport flooded = plugin->bridgeFigures();
    EXPECT_GE(flooded.reprimes, 1u);
    EXPECT_GE(flooded.skips, 1u);
    {
        Counting counting;
        // A stall (the clock goes on, nothing comes), then a server working
        // off its backlog faster than the pace: caught up on, then skipped.
        clockNanos += 250000000;
        fake::platform().hostTime.store(clockNanos);
        round(200, 0.0);
        round(4000, 1.02);
    }
    const quorvel::BridgeReport seen = plugin->bridgeFigures();
    EXPECT_GT(seen.reprimes, flooded.reprimes) << "the stall ran dry";
    EXPECT_GT(seen.skips, flooded.skips) << "the backlog was skipped";
    // Off and on again: the worker's reset is taken by the next process call.
    processing(false);
    processing(true);
    {
        Counting counting;
        round(2000, 1.0);
    }
    EXPECT_EQ(rt::allocations(), 0);
    EXPECT_EQ(rt::locks(), 0);
    const quorvel::BridgeReport f = plugin->bridgeFigures();
    EXPECT_TRUE(f.playing);
}

}  // namespace
