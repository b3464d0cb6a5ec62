// Tests that the built Quorvel.so streams a 48 kHz source through a private
// PulseAudio server in real time for as long as asked without losing a frame,
// filling one with silence once the stream has settled, or letting its latency
// grow. The source is a pipe fed at real-time pace: its left channel carries a
// 440 Hz sine and its right one the frame number modulo 65536, so that every
// frame that comes out of the process call says which source frame it is.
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
#include <thread>
#include <vector>

#include "tests/e2e/plugin_host.h"
#include "tests/e2e/pulse_server.h"
#include "tests/e2e/watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;             // the host's block, 5.3 ms
constexpr std::uint64_t kWrap = 65536;  // the frame number's modulus on the right channel
constexpr double kSettleSeconds = 1.0;  // the start: streams connect and the backlog forms
constexpr double kMarginMs = 20.0;      // how much the backlog may move between start and end

double soakSeconds = 5.0;

float sine(std::uint64_t frame) {
    return e2e::PipeFeeder::tone(frame, 0);
}

// Follows the frames of the process call's output one by one.
class Follower {
public:
    // `fed` is how many frames the feeder has written by now: the newest
    // frame that can have come out, which fixes the frame number's wrap.
    void block(const float* left, const float* right, int frames, std::uint64_t fed, bool settled) {
        for (int i = 0; i < frames; ++i) frame(left[i], right[i], fed, settled);
    }
    bool started() const { return haveFrame; }
    std::uint64_t last() const { return current; }

    std::uint64_t silentFrames = 0;    // a shortfall filled with silence after the start
    std::uint64_t skippedFrames = 0;   // source frames that never came out
    std::uint64_t repeatedFrames = 0;  // frames that went back in the source
    std::uint64_t wrongSamples = 0;    // a left sample that is not the sine of its frame
    std::uint64_t frames = 0;          // frames followed since the first one

private:
    void frame(float l, float r, std::uint64_t fed, bool settled) {
        if (l == 0.0f && r == 0.0f && (!haveFrame || (current + 1) % kWrap != 0)) {
            if (haveFrame && settled) ++silentFrames;  // frame 0 of a wrap reads 0, 0 by itself
            return;
        }
        const auto number = std::uint64_t(r);
        if (float(number) != r || number >= kWrap) {
            ++wrongSamples;
            return;
        }
        // The frame whose number modulo kWrap is `number`, no newer than fed.
        std::uint64_t full = fed - (fed % kWrap) + number;
        if (full > fed + kBlock) full -= kWrap;
        if (!haveFrame) {
            haveFrame = true;
        } else if (full != current + 1) {
            if (full > current + 1)
                (settled ? skippedFrames : ignoredAtStart) += full - current - 1;
            else
                ++repeatedFrames;
        }
        current = full;
        ++frames;
        if (std::fabs(l - sine(full)) > 1e-5f) ++wrongSamples;
    }

    bool haveFrame = false;
    std::uint64_t current = 0;
    std::uint64_t ignoredAtStart = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

TEST(Soak, ASineStreamsInRealTimeWithNoLossNoSilenceAndNoGrowingLatency) {
    e2e::PulseServer server;
    ASSERT_TRUE(server.start()) << server.log();
    const std::string fifo = server.fifo("soak");
    ASSERT_GE(server.load("module-pipe-source source_name=soak file=" + fifo +
                          " format=float32le rate=48000 channels=2 "
                          "source_properties=device.description=Soak"),
              0);
    const Clock::time_point fedFrom = Clock::now();
    e2e::PipeFeeder feeder(fifo, 2, kRate, [](std::uint64_t frame, int channel) {
        return channel == 0 ? sine(frame) : float(frame % kWrap);
    });
    ASSERT_TRUE(feeder.ok());
    // Frames written by now: the feeder writes 5 ms ahead of its clock.
    const auto fed = [&] {
        const double seconds = std::chrono::duration<double>(Clock::now() - fedFrom).count();
        return std::uint64_t(seconds * kRate) + 240;
    };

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
    Follower follower;
    std::vector<float> left(kBlock), right(kBlock);
    float* outputs[2] = {left.data(), right.data()};
    std::vector<double> startMs, endMs;
    double worstMs = 0.0;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBlock / kRate));
    const Clock::time_point begin = Clock::now();
    Clock::time_point next = begin;
    const double window = std::min(5.0, std::max(1.0, soakSeconds / 10.0));
    for (;;) {
        next += period;
        std::this_thread::sleep_until(next);
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        if (elapsed >= soakSeconds) break;
        {
            e2e::Watchdog::Call call("processReplacing", kBlock);
            plugin.effect->processReplacing(plugin.effect, nullptr, outputs, kBlock);
        }
        const std::uint64_t newest = fed();
        const bool settled = elapsed >= kSettleSeconds;
        follower.block(left.data(), right.data(), kBlock, newest, settled);
        if (!follower.started() || !settled) continue;
        // How far the output runs behind the source: the backlog in the server,
        // the plug-in's FIFO and this block.
        const double behindMs = (double(newest) - double(follower.last())) / kRate * 1000.0;
        worstMs = std::max(worstMs, behindMs);
        if (elapsed < kSettleSeconds + window) startMs.push_back(behindMs);
        if (elapsed >= soakSeconds - window) endMs.push_back(behindMs);
    }
    const double start = median(startMs), end = median(endMs);
    std::printf(
        "[ figures  ] %.0f s at 48 kHz, %llu frames followed; latency %.1f ms at the "
        "start, %.1f ms at the end, %.1f ms at worst; %llu silent, %llu skipped, "
        "%llu repeated, %llu wrong\n",
        soakSeconds, static_cast<unsigned long long>(follower.frames), start, end, worstMs,
        static_cast<unsigned long long>(follower.silentFrames),
        static_cast<unsigned long long>(follower.skippedFrames),
        static_cast<unsigned long long>(follower.repeatedFrames),
        static_cast<unsigned long long>(follower.wrongSamples));
    RecordProperty("latency_start_ms", std::to_string(start));
    RecordProperty("latency_end_ms", std::to_string(end));
    RecordProperty("latency_worst_ms", std::to_string(worstMs));

    ASSERT_TRUE(follower.started()) << "nothing came through";
    EXPECT_GT(follower.frames, std::uint64_t((soakSeconds - kSettleSeconds) * kRate * 0.9));
    EXPECT_EQ(follower.silentFrames, 0u) << "frames filled with silence after the start";
    EXPECT_EQ(follower.skippedFrames, 0u) << "source frames lost (an overflow drops a block)";
    EXPECT_EQ(follower.repeatedFrames, 0u);
    EXPECT_EQ(follower.wrongSamples, 0u);
    ASSERT_FALSE(startMs.empty());
    ASSERT_FALSE(endMs.empty());
    EXPECT_LE(end, start + kMarginMs) << "the backlog grew";
    EXPECT_EQ(plugin.display(1), "Streaming");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            soakSeconds = std::atof(argv[i] + 10);
        } else {
            std::fprintf(stderr, "test_soak: unknown argument %s (use --seconds=N)\n", argv[i]);
            return 2;
        }
    }
    if (!(soakSeconds >= 2.0)) {
        std::fprintf(stderr, "test_soak: --seconds must be at least 2\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
