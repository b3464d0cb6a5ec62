// Tests that the capture FIFO appends each rendered block whole or drops it
// whole, hands the reader the oldest frames first without padding, keeps both
// channels in step across the end of the ring, and loses, repeats or reorders
// nothing when the device's I/O thread and the host's audio thread run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio/CoreAudioInput.h"
#include "tests/fakes/FakeAudioPlatform.h"

namespace {

constexpr std::uint64_t kFifo = CoreAudioInput::kFifoFrames;
constexpr float kUntouched = -12345.0f;  // never a sample of the test signal
constexpr OSStatus kRenderFailure = kAudioUnitErr_CannotDoInCurrentContext;

// Frame number k of the test signal carries k on the left and -k - 1 on the
// right: exact in float below 2^24, and a swapped or shifted channel shows.
float leftOf(std::uint64_t frame) {
    return float(frame);
}
float rightOf(std::uint64_t frame) {
    return -float(frame) - 1.0f;
}

fake::Device device(AudioObjectID id, std::string name, std::vector<UInt32> streams) {
    fake::Device d;
    d.id = id;
    d.uid = "uid-" + std::to_string(id);
    d.name = std::move(name);
    d.inputStreams = std::move(streams);
    return d;
}

// An engine with a stereo device open, and the fake standing in for its I/O
// thread. Frames are numbered by the test, so every read can be checked.
class FifoTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    // The engine goes before the fake's units it refers to; the fake frees them.
    void TearDown() override {
        input.reset();
        fake::platform().reset();
    }

    // A new engine, with its counters at 0, on a freshly scripted platform, with
    // `in` open at its first channel.
    void start(const fake::Device& in = device(7, "Stereo In", {2}),
               UInt32 maxFramesPerSlice = 1024) {
        TearDown();
        fake::platform().devices = {in};
        fake::platform().maxFramesPerSlice = maxFramesPerSlice;
        input = std::make_unique<CoreAudioInput>();
        input->refreshDevices();
        ASSERT_TRUE(input->open(0, 0, 48000.0)) << input->lastError();
    }

    // One block of frames first .. first + frames - 1 from a stereo device.
    OSStatus deliverFrom(std::uint64_t first, UInt32 frames) {
        interleaved.resize(std::size_t(frames) * 2);
        for (UInt32 i = 0; i < frames; ++i) {
            interleaved[2 * std::size_t(i)] = leftOf(first + i);
            interleaved[2 * std::size_t(i) + 1] = rightOf(first + i);
        }
        return fake::platform().deliver(frames, interleaved.data());
    }

    // Frames first .. first + count - 1, in blocks as large as the unit allows.
    void deliverRange(std::uint64_t first, std::uint64_t count) {
        const std::uint64_t block = input->scratchFrames();
        for (std::uint64_t done = 0; done < count;) {
            const auto frames = UInt32(std::min(block, count - done));
            ASSERT_EQ(deliverFrom(first + done, frames), noErr);
            done += frames;
        }
    }

    // Reads `count` frames in reads of `chunk`, expecting each read to be full
    // and to carry frames first, first + 1, ... on both channels.
    ::testing::AssertionResult readsInOrder(std::uint64_t first, std::uint64_t count,
                                            std::uint64_t chunk = 4096) {
        std::vector<float> left(chunk), right(chunk);
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t want = std::min(chunk, count - done);
            const std::uint64_t got = input->read(left.data(), right.data(), want);
            if (got != want)
                return ::testing::AssertionFailure()
                       << "read of " << want << " at frame " << first + done << " gave " << got;
            for (std::uint64_t i = 0; i < got; ++i) {
                const std::uint64_t frame = first + done + i;
                if (left[i] != leftOf(frame) || right[i] != rightOf(frame))
                    return ::testing::AssertionFailure()
                           << "expected frame " << frame << ", got left " << left[i] << " right "
                           << right[i];
            }
            done += got;
        }
        return ::testing::AssertionSuccess();
    }

    // Writes and reads frames 0 .. frames - 1, a ring's worth at a time, so that
    // both counters stand at `frames` with the FIFO empty.
    void advanceCounters(std::uint64_t frames) {
        for (std::uint64_t done = 0; done < frames;) {
            const std::uint64_t step = std::min(kFifo, frames - done);
            ASSERT_NO_FATAL_FAILURE(deliverRange(done, step));
            ASSERT_TRUE(readsInOrder(done, step));
            done += step;
        }
        ASSERT_EQ(input->fillLevel(), 0u);
    }

    std::unique_ptr<CoreAudioInput> input;  // 2 MiB of rings: on the heap
    std::vector<float> interleaved;
};

std::vector<float> untouched(std::size_t n) {
    return std::vector<float>(n, kUntouched);
}

bool allUntouched(const std::vector<float>& v, std::size_t from = 0) {
    return std::all_of(v.begin() + std::ptrdiff_t(from), v.end(),
                       [](float x) { return x == kUntouched; });
}

// ---- Reading -------------------------------------------------------------

TEST(FifoFresh, ReadOnANewEngineGivesNothingAndLeavesTheArrays) {
    auto input = std::make_unique<CoreAudioInput>();
    std::vector<float> left = untouched(64), right = untouched(64);
    EXPECT_EQ(input->read(left.data(), right.data(), 64), 0u);
    EXPECT_TRUE(allUntouched(left));
    EXPECT_TRUE(allUntouched(right));
    EXPECT_EQ(input->fillLevel(), 0u);
}

TEST_F(FifoTest, ReadAfterEmptyingGivesNothingAndLeavesTheArrays) {
    struct Case {
        const char* how;
        void (*empty)(CoreAudioInput&);
    };
    const Case cases[] = {
        {"close", [](CoreAudioInput& in) { in.close(); }},
        {"reopen", [](CoreAudioInput& in) { ASSERT_TRUE(in.open(0, 0, 48000.0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_TRUE(input->open(0, 0, 48000.0));
        ASSERT_NO_FATAL_FAILURE(deliverRange(0, 512));
        ASSERT_EQ(input->fillLevel(), 512u);
        c.empty(*input);
        EXPECT_EQ(input->fillLevel(), 0u);
        std::vector<float> left = untouched(512), right = untouched(512);
        EXPECT_EQ(input->read(left.data(), right.data(), 512), 0u);
        EXPECT_TRUE(allUntouched(left));
        EXPECT_TRUE(allUntouched(right));
    }
}

TEST_F(FifoTest, FramesFromBeforeAReopenAreNeverRead) {
    deliverRange(0, 3000);
    ASSERT_TRUE(input->open(0, 0, 48000.0));
    deliverRange(5000, 100);
    EXPECT_TRUE(readsInOrder(5000, 100));
    EXPECT_EQ(input->fillLevel(), 0u);
}

TEST_F(FifoTest, PartialReadsTakeTheOldestFramesAndNeverPad) {
    ASSERT_EQ(deliverFrom(0, 512), noErr);

    std::vector<float> left = untouched(1024), right = untouched(1024);
    ASSERT_EQ(input->read(left.data(), right.data(), 256), 256u);
    for (std::size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(left[i], leftOf(i)) << i;
        ASSERT_EQ(right[i], rightOf(i)) << i;
    }
    EXPECT_TRUE(allUntouched(left, 256));
    EXPECT_TRUE(allUntouched(right, 256));

    left = untouched(1024);
    right = untouched(1024);
    ASSERT_EQ(input->read(left.data(), right.data(), 1024), 256u);
    for (std::size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(left[i], leftOf(256 + i)) << i;
        ASSERT_EQ(right[i], rightOf(256 + i)) << i;
    }
    EXPECT_TRUE(allUntouched(left, 256));
    EXPECT_TRUE(allUntouched(right, 256));

    left = untouched(1024);
    right = untouched(1024);
    EXPECT_EQ(input->read(left.data(), right.data(), 1024), 0u);
    EXPECT_TRUE(allUntouched(left));
    EXPECT_TRUE(allUntouched(right));
}

TEST_F(FifoTest, ReadOfZeroFramesTakesNothing) {
    ASSERT_EQ(deliverFrom(0, 300), noErr);
    std::vector<float> left = untouched(16), right = untouched(16);
    EXPECT_EQ(input->read(left.data(), right.data(), 0), 0u);
    EXPECT_EQ(input->read(nullptr, nullptr, 0), 0u);  // nothing is touched, so no buffer is needed
    EXPECT_EQ(input->fillLevel(), 300u);
    EXPECT_TRUE(allUntouched(left));
    EXPECT_TRUE(allUntouched(right));
    EXPECT_TRUE(readsInOrder(0, 300));
}

// ---- Appending whole or dropping whole -------------------------------------

TEST_F(FifoTest, ABlockIsAppendedWhenItFitsAndDroppedWholeWhenItDoesNot) {
    struct Case {
        const char* what;
        std::uint64_t offset;  // both counters start here
        std::uint64_t fill;    // frames already in the FIFO
        UInt32 block;
        bool appended;
    };
    const Case cases[] = {
        {"block of 4096 fills the last 4096", 0, kFifo - 4096, 4096, true},
        {"block of 1000 fills the last 1000", 0, kFifo - 1000, 1000, true},
        {"one frame more than is free", 0, kFifo - 1000, 1001, false},
        {"100 free, block of 4096", 0, kFifo - 100, 4096, false},
        {"full, block of 1", 0, kFifo, 1, false},
        {"full, block of 0", 0, kFifo, 0, true},
        {"counters past the end, exact fit", kFifo - 100, kFifo - 50, 50, true},
        {"counters past the end, one too many", kFifo - 100, kFifo - 50, 51, false},
        {"counters twice round, 100 free", 2 * kFifo + 7, kFifo - 100, 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(advanceCounters(c.offset));
        ASSERT_NO_FATAL_FAILURE(deliverRange(c.offset, c.fill));
        ASSERT_EQ(input->fillLevel(), c.fill);
        const std::uint64_t droppedBefore = input->droppedBlocks();

        EXPECT_EQ(deliverFrom(c.offset + c.fill, c.block), noErr);  // dropped or not, it rendered

        EXPECT_EQ(input->fillLevel(), c.appended ? c.fill + c.block : c.fill);
        EXPECT_EQ(input->droppedBlocks(), droppedBefore + (c.appended ? 0 : 1));
        // Whatever happened to the block, the frames already queued come out
        // first and untouched, and a dropped block leaves no frame behind.
        EXPECT_TRUE(readsInOrder(c.offset, c.fill + (c.appended ? c.block : 0)));
        EXPECT_EQ(input->fillLevel(), 0u);
    }
}

TEST_F(FifoTest, AFullFifoDropsEveryNewBlockAndKeepsTheOldestFrames) {
    ASSERT_NO_FATAL_FAILURE(deliverRange(0, kFifo));
    ASSERT_EQ(input->fillLevel(), kFifo);
    ASSERT_EQ(input->droppedBlocks(), 0u);

    // The reader stalls: every block of the writer is counted and dropped.
    for (UInt32 k = 0; k < 10; ++k) EXPECT_EQ(deliverFrom(kFifo + k, 1), noErr);
    EXPECT_EQ(input->droppedBlocks(), 10u);
    EXPECT_EQ(input->fillLevel(), kFifo);

    // The reader resumes with the oldest frames, and the room it frees takes
    // the next block, numbered past the dropped ones.
    ASSERT_TRUE(readsInOrder(0, 4096));
    ASSERT_EQ(deliverFrom(kFifo + 10, 4096), noErr);
    EXPECT_EQ(input->droppedBlocks(), 10u);
    EXPECT_EQ(input->fillLevel(), kFifo);
    EXPECT_TRUE(readsInOrder(4096, kFifo - 4096));
    EXPECT_TRUE(readsInOrder(kFifo + 10, 4096));
}

TEST_F(FifoTest, ABlockAcrossTheEndOfTheRingReadsBackInOrder) {
    struct Case {
        const char* what;
        std::uint64_t chunk;
    };
    const Case cases[] = {{"one read", 4096}, {"reads of 60", 60}, {"reads of 1", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(advanceCounters(kFifo - 100));
        ASSERT_EQ(deliverFrom(1000000, 4096), noErr);  // 100 frames at the end, 3996 at the start
        EXPECT_EQ(input->fillLevel(), 4096u);
        EXPECT_TRUE(readsInOrder(1000000, 4096, c.chunk));
        EXPECT_EQ(input->fillLevel(), 0u);
    }
}

// ---- The writer's refusals -------------------------------------------------

TEST_F(FifoTest, AnEmptyBlockIsRenderedAndAppendsNothing) {
    ASSERT_EQ(deliverFrom(0, 10), noErr);
    // The render call's status comes back only if it was made.
    EXPECT_EQ(fake::platform().deliverFailingRender(0, kRenderFailure), kRenderFailure);
    EXPECT_EQ(fake::platform().deliver(0, nullptr), noErr);
    EXPECT_EQ(input->fillLevel(), 10u);
    EXPECT_EQ(input->droppedBlocks(), 0u);
    EXPECT_TRUE(readsInOrder(0, 10));
}

TEST_F(FifoTest, ABlockLargerThanTheScratchArraysIsRefusedWithoutRendering) {
    struct Case {
        UInt32 maxFramesPerSlice;  // what the unit reports
        UInt32 scratch;            // the size the open gives the scratch arrays
    };
    const Case cases[] = {{512, 4096}, {4096, 4096}, {6000, 6000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxFramesPerSlice);
        ASSERT_NO_FATAL_FAILURE(start(device(7, "Stereo In", {2}), c.maxFramesPerSlice));
        ASSERT_EQ(input->scratchFrames(), c.scratch);

        const std::vector<float> samples(2 * (std::size_t(c.scratch) + 1), 0.25f);
        EXPECT_EQ(fake::platform().deliverFailingRender(c.scratch + 1, kRenderFailure),
                  kAudio_ParamError);
        EXPECT_EQ(fake::platform().deliver(c.scratch + 1, samples.data()), kAudio_ParamError);
        EXPECT_EQ(input->fillLevel(), 0u);
        EXPECT_EQ(input->droppedBlocks(), 0u);

        EXPECT_EQ(fake::platform().deliver(c.scratch, samples.data()), noErr);
        EXPECT_EQ(input->fillLevel(), c.scratch);
    }
}

TEST_F(FifoTest, AFailedRenderAppendsNothingAndIsNotCountedAsDropped) {
    struct Case {
        const char* what;
        std::uint64_t fill;
        UInt32 block;
    };
    const Case cases[] = {
        {"room to spare", 100, 256},
        {"full FIFO", kFifo, 256},
        {"empty block", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(deliverRange(0, c.fill));
        for (OSStatus status : {kRenderFailure, kAudioHardwareUnspecifiedError, OSStatus(1)})
            EXPECT_EQ(fake::platform().deliverFailingRender(c.block, status), status);
        EXPECT_EQ(input->fillLevel(), c.fill);
        EXPECT_EQ(input->droppedBlocks(), 0u);
        EXPECT_TRUE(readsInOrder(0, c.fill));
    }
}

TEST_F(FifoTest, CaptureWithoutAUnitIsAParameterError) {
    deliverRange(0, 100);
    input->close();
    ASSERT_FALSE(input->hasUnit());

    AudioUnitRenderActionFlags flags = 0;
    const AudioTimeStamp time{};
    EXPECT_EQ(input->capture(&flags, &time, 16), kAudio_ParamError);
    EXPECT_EQ(input->capture(&flags, &time, 0), kAudio_ParamError);
    EXPECT_EQ(CoreAudioInput::inputCallback(input.get(), &flags, &time, 1, 16, nullptr),
              kAudio_ParamError);
    EXPECT_EQ(input->fillLevel(), 0u);
    EXPECT_EQ(input->droppedBlocks(), 0u);

    auto fresh = std::make_unique<CoreAudioInput>();
    EXPECT_EQ(CoreAudioInput::inputCallback(fresh.get(), &flags, &time, 1, 16, nullptr),
              kAudio_ParamError);
    EXPECT_EQ(fresh->fillLevel(), 0u);
}

// ---- Channels --------------------------------------------------------------

TEST_F(FifoTest, AMonoDeviceFeedsEqualSamplesToBothSides) {
    ASSERT_NO_FATAL_FAILURE(start(device(3, "Mono Mic", {1})));

    constexpr UInt32 kFrames = 700;
    const std::vector<float> samples =
        fake::interleavedSignal(kFrames, 1, [](UInt32 i, UInt32) { return float(i) + 1.0f; });
    ASSERT_EQ(fake::platform().deliver(kFrames, samples.data()), noErr);

    std::vector<float> left = untouched(kFrames), right = untouched(kFrames);
    ASSERT_EQ(input->read(left.data(), right.data(), kFrames), kFrames);
    for (UInt32 i = 0; i < kFrames; ++i) {
        ASSERT_EQ(left[i], float(i) + 1.0f) << i;
        ASSERT_EQ(right[i], left[i]) << i;
    }
}

// ---- Two threads -------------------------------------------------------------

// Block sizes of the writer and the reader, used in turn. They share no rhythm,
// so reads start and end anywhere within blocks and at every ring position.
constexpr UInt32 kWriterBlocks[] = {480, 1, 4096, 512, 333, 2048, 64, 1023};
constexpr std::uint64_t kReaderBlocks[] = {256, 1000, 7, 4096, 512, 3001};
constexpr std::uint64_t kStressFrames = 4'000'000;  // exact in float, below 2^24

// Where each writer block starts in the frame numbering, with one more entry
// for the end of the last block.
std::vector<std::uint64_t> writerBlockStarts() {
    std::vector<std::uint64_t> starts{0};
    for (std::size_t k = 0; starts.back() < kStressFrames; ++k)
        starts.push_back(starts.back() +
                         std::min<std::uint64_t>(kWriterBlocks[k % std::size(kWriterBlocks)],
                                                 kStressFrames - starts.back()));
    return starts;
}

// The device's I/O thread and the host's audio thread at once. The reader
// stalls three times until the writer has delivered more than the ring holds,
// so blocks are certainly dropped; what it reads must then be the written
// sequence with only whole blocks missing, as many as the writer counted.
TEST_F(FifoTest, AWriterAndAReaderOnTheirOwnThreadsLoseOnlyWholeDroppedBlocks) {
    const std::vector<std::uint64_t> starts = writerBlockStarts();
    const std::size_t blocks = starts.size() - 1;

    std::atomic<std::uint64_t> delivered{0};  // frames handed to deliver(), any fate
    std::atomic<bool> writerDone{false};
    std::string writerProblem;

    std::thread writer([&] {
        std::vector<float> block(2 * std::size_t(4096));
        for (std::size_t k = 0; k < blocks; ++k) {
            const auto frames = UInt32(starts[k + 1] - starts[k]);
            for (UInt32 i = 0; i < frames; ++i) {
                block[2 * std::size_t(i)] = leftOf(starts[k] + i);
                block[2 * std::size_t(i) + 1] = rightOf(starts[k] + i);
            }
            if (OSStatus s = fake::platform().deliver(frames, block.data())) {
                writerProblem =
                    "deliver of block " + std::to_string(k) + " gave " + std::to_string(s);
                break;
            }
            // relaxed: the reader's stall needs only the count, never the samples.
            delivered.store(starts[k + 1], std::memory_order_relaxed);
        }
        writerDone.store(true, std::memory_order_release);  // pairs with the reader's acquire
    });

    std::string readerProblem;
    std::uint64_t framesRead = 0;
    std::size_t missingBlocks = 0;
    std::thread reader([&] {
        std::vector<float> left(4096), right(4096);
        std::uint64_t expected = 0;  // the next frame number, if nothing was dropped
        std::size_t block = 0;       // the writer block that holds `expected`
        std::uint64_t nextStall = 1'000'000;
        for (std::size_t k = 0; readerProblem.empty(); ++k) {
            if (expected >= nextStall) {
                const std::uint64_t until =
                    delivered.load(std::memory_order_relaxed) + kFifo + 8192;
                while (!writerDone.load(std::memory_order_acquire) &&
                       delivered.load(std::memory_order_relaxed) < until)
                    std::this_thread::yield();
                nextStall += 1'000'000;
            }
            const bool finished = writerDone.load(std::memory_order_acquire);
            const std::uint64_t n =
                input->read(left.data(), right.data(), kReaderBlocks[k % std::size(kReaderBlocks)]);
            if (n == 0) {
                if (finished) break;
                std::this_thread::yield();
                continue;
            }
            for (std::uint64_t i = 0; i < n && readerProblem.empty(); ++i) {
                const float value = left[i];
                const auto frame = std::uint64_t(value);
                if (value < 0.0f || float(frame) != value || frame >= kStressFrames ||
                    right[i] != rightOf(frame)) {
                    readerProblem = "frame after " + std::to_string(expected) +
                                    " is not a written frame: left " + std::to_string(value) +
                                    ", right " + std::to_string(right[i]);
                    break;
                } else if (frame != expected) {
                    // A gap must run from the start of one block to the start of another.
                    if (frame < expected || expected != starts[block]) {
                        readerProblem = "frame " + std::to_string(frame) + " read where " +
                                        std::to_string(expected) + " was due";
                        break;
                    }
                    while (block < blocks && starts[block] < frame) ++block, ++missingBlocks;
                    if (starts[block] != frame) {
                        readerProblem =
                            "frame " + std::to_string(frame) + " follows a gap but starts no block";
                        break;
                    }
                    expected = frame;
                }
                ++expected;
                ++framesRead;
                if (expected == starts[block + 1]) ++block;
            }
        }
        // Blocks after the last frame read were dropped too.
        if (readerProblem.empty()) {
            if (expected != starts[block]) readerProblem = "the last block was read in part";
            missingBlocks += blocks - block;
        }
    });

    writer.join();
    reader.join();
    ASSERT_EQ(writerProblem, "");
    ASSERT_EQ(readerProblem, "");
    EXPECT_GT(input->droppedBlocks(), 0u);
    EXPECT_EQ(missingBlocks, input->droppedBlocks());
    EXPECT_GT(framesRead, 0u);
    EXPECT_EQ(input->fillLevel(), 0u);
}

}  // namespace

// ---- What the source delivers at a time ---------------------------------------

// Deliveries, each `frames` frames in slices of at most 1024, slice after slice
// `sliceGapMicros` apart and delivery after delivery `periodMicros` apart
// (from the start of one to the start of the next); the slice `pausedSlice`
// of each delivery comes `pauseMicros` late, as when the I/O thread is
// preempted in the middle of one. Every `lateEvery`-th delivery (0: none)
// comes a period late, together with the next, as a busy server sends them.
struct DeliveryCase {
    const char* what;
    UInt32 frames;
    std::uint64_t periodMicros;
    std::uint64_t sliceGapMicros;
    int pausedSlice;
    std::uint64_t pauseMicros;
    int deliveries;
    std::uint64_t expected;
    int lateEvery = 0;
};

const DeliveryCase kDeliveryCases[] = {
    {"a device's 240-frame periods", 240, 5000, 0, -1, 0, 40, 240},
    {"a 2 s burst in slices, back to back", 96000, 2000000, 20, -1, 0, 6, 96000},
    {"512-frame quanta, two late together now and then", 512, 10667, 0, -1, 0, 64, 512, 12},
};

TEST_F(FifoTest, TheDeliverySizeIsWhatTheSourceDeliversAtATime) {
    for (const DeliveryCase& c : kDeliveryCases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start());
        std::uint64_t frame = 0;
        for (int d = 0; d < c.deliveries; ++d) {
            std::uint64_t micros = 1000000 + std::uint64_t(d) * c.periodMicros;
            if (c.lateEvery > 0 && d % c.lateEvery == c.lateEvery - 1) micros += c.periodMicros;
            int slice = 0;
            for (UInt32 at = 0; at < c.frames; at += 1024, ++slice) {
                if (slice == c.pausedSlice) micros += c.pauseMicros;
                fake::platform().hostTime.store(micros * 1000);
                const UInt32 n = std::min<UInt32>(1024, c.frames - at);
                ASSERT_EQ(deliverFrom(frame, n), noErr);
                frame += n;
                micros += c.sliceGapMicros;
            }
            // The reader keeps up, as the host does.
            input->discard(input->fillLevel());
        }
        EXPECT_EQ(input->deliverySize(), c.expected);
    }
}
