// Tests that what the PulseAudio platform runs on its I/O thread for each
// fragment the server delivers (slicing, picking the mapped pair, the input
// callback and the render call inside it) allocates nothing and takes no lock,
// and hands over exactly the mapped channels in order, never more than the
// slice limit at a time; and that the fragment it asks for is a whole
// power-of-two cycle of PipeWire's graph that lasts at least 10 ms.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/pulse/PulseUnit.h"
#include "tests/rt_hooks.h"

namespace {

constexpr UInt32 kChannels = 8;

// What the input callback got, in buffers sized before the run.
struct Collector {
    AudioUnit unit = nullptr;
    std::vector<float> left, right;  // every frame rendered, in order
    std::size_t frames = 0;
    UInt32 largestSlice = 0;
    OSStatus lastStatus = noErr;
    float scratchLeft[pulse::kMaxFramesPerSlice];
    float scratchRight[pulse::kMaxFramesPerSlice];
};

OSStatus collect(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                 UInt32 bus, UInt32 frames, AudioBufferList*) {
    auto* c = static_cast<Collector*>(refCon);
    struct {
        UInt32 mNumberBuffers;
        AudioBuffer mBuffers[2];
    } list = {2,
              {{1, UInt32(frames * sizeof(float)), c->scratchLeft},
               {1, UInt32(frames * sizeof(float)), c->scratchRight}}};
    c->lastStatus = AudioUnitRender(c->unit, flags, time, bus, frames,
                                    reinterpret_cast<AudioBufferList*>(&list));
    if (c->lastStatus != noErr) return c->lastStatus;
    c->largestSlice = std::max(c->largestSlice, frames);
    for (UInt32 i = 0; i < frames && c->frames < c->left.size(); ++i, ++c->frames) {
        c->left[c->frames] = c->scratchLeft[i];
        c->right[c->frames] = c->scratchRight[i];
    }
    return noErr;
}

class PulseIo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(AudioComponentInstanceNew(
                      AudioComponentFindNext(nullptr, &kDescription), &unit),
                  noErr);
        unit->source.channels = kChannels;
        unit->map[0] = 6;
        unit->map[1] = 7;
        unit->sliceLeft.assign(pulse::kMaxFramesPerSlice, 0.0f);
        unit->sliceRight.assign(pulse::kMaxFramesPerSlice, 0.0f);
        collector.unit = unit;
        unit->callback = {collect, &collector};
        rt::resetCounts();
    }
    void TearDown() override { AudioComponentInstanceDispose(unit); }

    static constexpr AudioComponentDescription kDescription = {
        kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};
    AudioUnit unit = nullptr;
    Collector collector;
};

TEST_F(PulseIo, FragmentsOfAnySizeAreSlicedAndPickedWithoutAllocating) {
    // Fragments as the server may hand them over, one frame to several slices
    // long, at an odd byte address as a memory block may be.
    const std::size_t sizes[] = {1, 7, 441, 480, 1023, 1024, 1025, 2048, 3000, 96};
    std::size_t total = 0;
    for (std::size_t n : sizes) total += n;
    constexpr int kRounds = 200;
    collector.left.assign(total * kRounds, 0.0f);
    collector.right.assign(total * kRounds, 0.0f);

    const std::size_t most = 3000;
    std::vector<unsigned char> storage(most * kChannels * sizeof(float) + 1);
    unsigned char* bytes = storage.data() + 1;
    std::uint32_t frame = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t n : sizes) {
            for (std::size_t i = 0; i < n; ++i)
                for (UInt32 c = 0; c < kChannels; ++c) {
                    const float value = float(c * 1000000 + (frame + i) % 1000000);
                    std::memcpy(bytes + (i * kChannels + c) * sizeof(float), &value, sizeof(value));
                }
            {
                rt::Counting counting;
                pulse::deliverFrames(unit, bytes, n);
            }
            frame += std::uint32_t(n);
        }
    }
    EXPECT_EQ(rt::allocations(), 0);
    EXPECT_EQ(rt::locks(), 0);
    EXPECT_EQ(collector.lastStatus, noErr);
    ASSERT_EQ(collector.frames, total * kRounds);
    EXPECT_EQ(collector.largestSlice, pulse::kMaxFramesPerSlice);
    for (std::size_t k = 0; k < collector.frames; ++k) {
        ASSERT_EQ(collector.left[k], float(6 * 1000000 + k % 1000000)) << k;
        ASSERT_EQ(collector.right[k], float(7 * 1000000 + k % 1000000)) << k;
    }
    EXPECT_EQ(unit->sampleTime, Float64(total * kRounds));
}

TEST_F(PulseIo, RenderRefusesOutsideACallbackAndAfterTheStreamDied) {
    float left[16], right[16];
    struct {
        UInt32 mNumberBuffers;
        AudioBuffer mBuffers[2];
    } list = {2, {{1, sizeof(left), left}, {1, sizeof(right), right}}};
    auto* buffers = reinterpret_cast<AudioBufferList*>(&list);
    EXPECT_EQ(AudioUnitRender(unit, nullptr, nullptr, 1, 16, buffers),
              kAudioUnitErr_TooManyFramesToProcess);
    EXPECT_EQ(AudioUnitRender(unit, nullptr, nullptr, 0, 0, buffers), kAudio_ParamError);
    EXPECT_EQ(AudioUnitRender(unit, nullptr, nullptr, 1, 0, nullptr), kAudio_ParamError);
    unit->streamDied = true;
    EXPECT_EQ(AudioUnitRender(unit, nullptr, nullptr, 1, 0, buffers), kAudioHardwareNotRunningError);
}

TEST(PulseFragment, IsThePowerOfTwoOfFramesThatFirstLasts10Milliseconds) {
    struct Case {
        UInt32 rate;
        UInt32 frames;
    };
    const Case cases[] = {
        {8000, 128},
        {11025, 128},
        {16000, 256},
        {22050, 256},
        {32000, 512},
        {44100, 512},
        {48000, 512},
        {51200, 512},
        {88200, 1024},
        {96000, 1024},
        {176400, 2048},
        {192000, 2048},
        {384000, 4096},
        // 10 ms exactly is enough: 102400 Hz makes 1024 frames last 10 ms to the frame.
        {102400, 1024},
        {102401, 2048},
    };
    for (const Case& c : cases) EXPECT_EQ(pulse::fragmentFrames(c.rate), c.frames) << c.rate;
}

TEST(PulseFragment, EveryRateGetsOneCycleBetween10And20Milliseconds) {
    // Each rate a source may report, in steps, up to far past any device:
    // a power of two (PipeWire's cycle), at least 10 ms, and half of it under
    // 10 ms, so that the latency stays low.
    for (UInt32 rate = 1000; rate <= 1536000; rate += 25) {
        const UInt32 frames = pulse::fragmentFrames(rate);
        ASSERT_EQ(frames & (frames - 1), 0u) << rate;
        const double seconds = double(frames) / double(rate);
        ASSERT_GE(seconds, 0.010) << rate;
        ASSERT_LT(seconds / 2.0, 0.010) << rate;
    }
    // No rate leaves the fragment unbounded; a source reporting 0 Hz (never
    // listed by a working server) gets one frame, not a hang.
    EXPECT_EQ(pulse::fragmentFrames(0), 1u);
    EXPECT_EQ(pulse::fragmentFrames(0xFFFFFFFFu), 1u << 26);
}

}  // namespace
