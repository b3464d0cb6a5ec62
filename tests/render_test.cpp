// Tests that the process callback moves what the capture FIFO holds into the
// two outputs, scaled by the gain factor and padded with silence, takes no more
// than the block from the FIFO, ignores bad calls without touching anything,
// and carries the chosen pair of a live device sample for sample until the
// input is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugin_fixture.h"

namespace {

using testhost::device;

constexpr float kUntouched = -777.0f;  // what the host's buffers hold before a call

// Relative closeness of a sample to the ideal value times the gain factor: the
// factor is single precision, the ideal is not.
::testing::AssertionResult closeTo(float actual, double ideal) {
    if (std::fabs(double(actual) - ideal) <= 1e-5 * std::fabs(ideal))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " is not " << ideal;
}

// A pointer that may not be read: the callback ignores its inputs.
float** const kGarbageInputs = reinterpret_cast<float**>(std::uintptr_t{0x10});

class Render : public testhost::PluginTest {
protected:
    // Left and right samples of a stereo device, distinct for every frame.
    static float sample(std::uint64_t frame, UInt32 channel) {
        const float value = 1.0f + float(frame % 4096) / 1024.0f;
        return channel == 0 ? value : -value;
    }
    // A stereo device streaming at the host's rate; its FIFO is empty.
    void stream() {
        refreshWith({device(1, "Stereo")});
        processing(true);
        ASSERT_TRUE(fake::platform().started()) << plugin->statusText();
    }
    // Plays the device's I/O thread: the next `frames` frames of sample().
    void capture(UInt32 frames) {
        const std::uint64_t from = captured;
        const std::vector<float> block = fake::interleavedSignal(
            frames, 2, [&](UInt32 i, UInt32 c) { return sample(from + i, c); });
        ASSERT_EQ(fake::platform().deliver(frames, block.data()), noErr);
        captured += frames;
    }
    std::uint64_t fill() const { return plugin->audioInput().fillLevel(); }

    // The two slots of the record a host may render through.
    struct Slot {
        const char* name;
        vst2::AEffectProcessProc call;
    };
    std::vector<Slot> slots() const {
        return {{"processReplacing", effect->processReplacing}, {"process", effect->process}};
    }

    // One call through `slot` into fresh buffers that hold kUntouched.
    void render(int frames, vst2::AEffectProcessProc slot = nullptr) {
        left.assign(std::size_t(std::max(frames, 0)), kUntouched);
        right.assign(left.size(), kUntouched);
        float* outputs[2] = {left.data(), right.data()};
        (slot != nullptr ? slot : effect->processReplacing)(effect, kGarbageInputs, outputs,
                                                            frames);
    }
    // Frames [from, from + count) of the capture are at [at, at + count) of
    // the outputs, times `factor`.
    void expectCaptured(std::uint64_t from, std::size_t count, double factor, std::size_t at = 0) {
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(closeTo(left[at + i], double(sample(from + i, 0)) * factor))
                << "frame " << i;
            ASSERT_TRUE(closeTo(right[at + i], double(sample(from + i, 1)) * factor))
                << "frame " << i;
        }
    }
    void expectSilence(std::size_t from) {
        for (std::size_t i = from; i < left.size(); ++i) {
            ASSERT_EQ(left[i], 0.0f) << "frame " << i;
            ASSERT_EQ(right[i], 0.0f) << "frame " << i;
        }
    }

    std::uint64_t captured = 0;
    std::vector<float> left;
    std::vector<float> right;
};

// ---- Bad calls ----------------------------------------------------------------------

enum class Record { Null, NullObject, Own };

struct BadCall {
    const char* what;
    Record record;
    bool nullOutputs;
    bool nullLeft;
    bool nullRight;
    int frames;
};

const BadCall kBadCalls[] = {
    {"null effect", Record::Null, false, false, false, 64},
    {"null object", Record::NullObject, false, false, false, 64},
    {"null outputs", Record::Own, true, false, false, 64},
    {"null left output", Record::Own, false, true, false, 64},
    {"null right output", Record::Own, false, false, true, 64},
    {"both outputs null", Record::Own, false, true, true, 64},
    {"zero frames", Record::Own, false, false, false, 0},
    {"minus one frame", Record::Own, false, false, false, -1},
    {"most negative count", Record::Own, false, false, false, INT_MIN},
    {"null right and zero frames", Record::Own, false, false, true, 0},
};

TEST_F(Render, BadCallsReadNothingAndWriteNothing) {
    ASSERT_NO_FATAL_FAILURE(stream());
    ASSERT_NO_FATAL_FAILURE(capture(64));
    vst2::AEffect orphan = *effect;  // the same callbacks, no object
    orphan.object = nullptr;
    for (const BadCall& c : kBadCalls) {
        for (const Slot& slot : slots()) {
            SCOPED_TRACE(std::string(c.what) + " through " + slot.name);
            std::vector<float> l(64, kUntouched);
            std::vector<float> r(64, kUntouched);
            float* outputs[2] = {c.nullLeft ? nullptr : l.data(), c.nullRight ? nullptr : r.data()};
            vst2::AEffect* record = c.record == Record::Null         ? nullptr
                                    : c.record == Record::NullObject ? &orphan
                                                                     : effect;
            slot.call(record, kGarbageInputs, c.nullOutputs ? nullptr : outputs, c.frames);
            EXPECT_EQ(fill(), 64u) << "frames were taken from the FIFO";
            EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float s) { return s == kUntouched; }));
            EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](float s) { return s == kUntouched; }));
        }
    }
    plugin->process(nullptr, 64);  // the member itself checks the outputs too
    EXPECT_EQ(fill(), 64u);
    // The frames are still there, from the first.
    render(64);
    expectCaptured(0, 64, 1.0);
    EXPECT_EQ(fill(), 0u);
}

// ---- Reading the FIFO -----------------------------------------------------------------

TEST_F(Render, AnEmptyFifoGivesSilenceForTheWholeBlock) {
    for (int frames : {1, 7, 512, 8192}) {
        SCOPED_TRACE(frames);
        render(frames);  // no device opened yet
        expectSilence(0);
    }
    ASSERT_NO_FATAL_FAILURE(stream());
    for (int frames : {1, 7, 512, 8192}) {
        SCOPED_TRACE(frames);
        render(frames);  // open, but nothing captured
        expectSilence(0);
    }
}

struct GainCase {
    const char* what;
    float gain;     // the Gain value
    double factor;  // 10 ^ (decibels / 20)
};

const GainCase kGainCases[] = {
    {"Gain 0: -60 dB", 0.0f, 0.001},
    {"Gain 1: +12 dB", 1.0f, 3.981071705534972},
    {"Gain 0.5: -24 dB", 0.5f, 0.06309573444801933},
    {"Gain 0.25: -42 dB", 0.25f, 0.007943282347242814},
    {"default Gain: 0 dB", std::bit_cast<float>(kDefaultGainBits), 1.0},
};

TEST_F(Render, FewerFramesThanTheBlockAreScaledThenPaddedWithSilence) {
    ASSERT_NO_FATAL_FAILURE(stream());
    for (const GainCase& c : kGainCases) {
        SCOPED_TRACE(c.what);
        effect->setParameter(effect, kParamGain, c.gain);
        const std::uint64_t from = captured;
        ASSERT_NO_FATAL_FAILURE(capture(100));
        render(256);
        expectCaptured(from, 100, c.factor);
        expectSilence(100);
        EXPECT_EQ(fill(), 0u);
    }
}

TEST_F(Render, MoreFramesThanTheBlockLeaveTheRestForTheNextBlock) {
    ASSERT_NO_FATAL_FAILURE(stream());
    ASSERT_NO_FATAL_FAILURE(capture(300));
    effect->setParameter(effect, kParamGain, 0.5f);
    render(128);
    expectCaptured(0, 128, 0.06309573444801933);
    EXPECT_EQ(fill(), 172u);
    // A new gain applies from the next block on, to the frames that waited.
    effect->setParameter(effect, kParamGain, 1.0f);
    render(128);
    expectCaptured(128, 128, 3.981071705534972);
    EXPECT_EQ(fill(), 44u);
    render(128);
    expectCaptured(256, 44, 3.981071705534972);
    expectSilence(44);
    EXPECT_EQ(fill(), 0u);
}

TEST_F(Render, BothSlotsOverwriteTheOutputs) {
    ASSERT_NO_FATAL_FAILURE(stream());
    effect->setParameter(effect, kParamGain, 0.5f);
    for (const Slot& slot : slots()) {
        SCOPED_TRACE(slot.name);
        const std::uint64_t from = captured;
        ASSERT_NO_FATAL_FAILURE(capture(40));
        render(64, slot.call);  // the buffers hold kUntouched, which an adding path would keep
        expectCaptured(from, 40, 0.06309573444801933);
        expectSilence(40);
    }
}

// ---- The whole path -------------------------------------------------------------------

// An eight-channel device plays a different known signal on every channel from
// its I/O thread while the host's audio thread renders. The outputs carry
// exactly the chosen pair times the gain factor, frame after frame from the
// start; once processing is off, only silence.
TEST_F(Render, TheChosenPairOfALiveDeviceArrivesInOrderThenSilenceOnceStopped) {
    constexpr UInt32 kChannels = 8;
    constexpr UInt32 kFrames = 44100;  // well inside the FIFO, so nothing can be dropped
    constexpr UInt32 kSlice = 441;     // what the device delivers at a time
    constexpr int kBlock = 256;        // what the host asks for at a time
    constexpr double kFactor = 0.06309573444801933;  // Gain 0.5: -24 dB
    constexpr Float64 kRate = 44100.0;
    // Channel c, frame i: c + 1 and a ramp, so no two channels or nearby frames agree.
    const auto signal = [](UInt32 frame, UInt32 channel) {
        return float(channel + 1) + float(frame % 997) / 997.0f;
    };

    refreshWith({device(1, "A Stereo", {2}, "", kRate),
                 device(2, "B Eight", {kChannels}, "", kRate),
                 device(3, "C Mono", {1}, "", kRate)});
    dispatch(vst2::effSetSampleRate, 0, 0, nullptr, float(kRate));
    // Device B is position 1 of three; the pair 5-6 is position 2 of four.
    andWait([&] { effect->setParameter(effect, kParamDevice, 0.5f); });
    andWait([&] { effect->setParameter(effect, kParamInputPair, 2.0f / 3.0f); });
    effect->setParameter(effect, kParamGain, 0.5f);
    ASSERT_EQ(display(kParamDevice), "B Eight");
    ASSERT_EQ(display(kParamInputPair), "5-6");
    processing(true);
    ASSERT_TRUE(fake::platform().started()) << plugin->statusText();
    constexpr UInt32 kLeftChannel = 4;
    constexpr UInt32 kRightChannel = 5;

    const std::vector<float> input = fake::interleavedSignal(kFrames, kChannels, signal);
    std::atomic<int> failedDeliveries{0};
    std::atomic<bool> ioDone{false};
    std::thread io([&] {
        for (UInt32 at = 0; at < kFrames; at += kSlice) {
            const UInt32 frames = std::min(kSlice, kFrames - at);
            if (fake::platform().deliver(frames, &input[std::size_t(at) * kChannels]) != noErr)
                ++failedDeliveries;
            std::this_thread::yield();
        }
        ioDone.store(true);  // seq_cst: the audio thread then drains what is left
    });
    // The host's audio thread: each block is what the FIFO had, then zeros.
    std::vector<float> gotLeft;
    std::vector<float> gotRight;
    gotLeft.reserve(kFrames + kBlock);
    gotRight.reserve(kFrames + kBlock);
    int badFrames = 0;
    std::thread audio([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        float l[kBlock];
        float r[kBlock];
        float* outputs[2] = {l, r};
        while (gotLeft.size() < kFrames && std::chrono::steady_clock::now() < deadline) {
            const bool last = ioDone.load();  // nothing more comes once this block drains
            std::fill(std::begin(l), std::end(l), kUntouched);
            std::fill(std::begin(r), std::end(r), kUntouched);
            effect->processReplacing(effect, kGarbageInputs, outputs, kBlock);
            int n = 0;
            while (n < kBlock && l[n] != 0.0f) ++n;
            for (int i = 0; i < kBlock; ++i) {
                const bool delivered = i < n;
                if ((r[i] != 0.0f) != delivered || (!delivered && l[i] != 0.0f)) ++badFrames;
            }
            gotLeft.insert(gotLeft.end(), l, l + n);
            gotRight.insert(gotRight.end(), r, r + n);
            if (last && n == 0) break;
            std::this_thread::yield();
        }
    });
    io.join();
    audio.join();

    EXPECT_EQ(failedDeliveries.load(), 0);
    EXPECT_EQ(badFrames, 0) << "a block was not its captured frames followed by zeros";
    EXPECT_EQ(plugin->audioInput().droppedBlocks(), 0u);
    ASSERT_EQ(gotLeft.size(), std::size_t(kFrames));
    for (UInt32 i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(closeTo(gotLeft[i], double(signal(i, kLeftChannel)) * kFactor))
            << "frame " << i;
        ASSERT_TRUE(closeTo(gotRight[i], double(signal(i, kRightChannel)) * kFactor))
            << "frame " << i;
    }

    // Frames still in the FIFO when processing goes off are never played:
    // the worker's close empties it, and the device delivers no more.
    ASSERT_EQ(fake::platform().deliver(kSlice, input.data()), noErr);
    ASSERT_EQ(fill(), std::uint64_t(kSlice));
    processing(false);
    EXPECT_EQ(fake::platform().deliver(kSlice, input.data()), fake::kNotStarted);
    for (int block = 0; block < 8; ++block) {
        render(kBlock);
        ASSERT_NO_FATAL_FAILURE(expectSilence(0)) << "block " << block;
    }
}

}  // namespace
