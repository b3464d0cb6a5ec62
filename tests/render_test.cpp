// Tests that the process callback plays the capture FIFO through the clock
// bridge: exact silence until the cushion is primed, then each output its own
// channel of the device, band-limited and scaled by the gain factor; that a
// shortfall is zero-filled and primes again; that a block takes from the FIFO
// what it needs and leaves the rest for the next; that bad calls touch nothing;
// that both slots overwrite the outputs; and that a live device's chosen pair
// arrives whole and in order, then silence once the input is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "plugin/BridgeReport.h"
#include "tests/plugin_fixture.h"
#include "tests/signal.h"

namespace {

using testhost::device;
using testsignal::fitSine;
using testsignal::kStereo;
using testsignal::SineFit;
using testsignal::Tone;

constexpr double kRate = 48000.0;      // the fake device's rate and the host's until it sets one
constexpr float kUntouched = -777.0f;  // what the host's buffers hold before a call

// The resampler needs input beyond the frames it makes (half its filter); the
// bridge keeps up to this many frames read ahead of the output.
constexpr std::uint64_t kLookAhead = 41;
// The resampler starts each run of playing from a silent history, and the
// output fades in over 5 ms (480 frames at 96 kHz), so the first frames carry
// the filter's onset and the fade; sound is judged from here on.
constexpr std::size_t kOnsetFrames = 32 + 480;
// How far below the sine what the bridge delivers must be: its resampler's
// own error is far below this, a dropped, repeated or foreign frame far above.
constexpr double kResidualDecibels = -60.0;
// The resampler's passband ripple, with room to spare; a gain a hundredth of
// a dB off is ten times this.
constexpr double kAmplitudeTolerance = 1e-4;

// A pointer that may not be read: the callback ignores its inputs.
float** const kGarbageInputs = reinterpret_cast<float**>(std::uintptr_t{0x10});

// What was heard, past the onset, is `tone` times `factor` and nothing else.
::testing::AssertionResult carries(const std::vector<float>& heard, const Tone& tone, double factor,
                                   double rate) {
    if (heard.size() < kOnsetFrames + 128)
        return ::testing::AssertionFailure() << "only " << heard.size() << " frames were heard";
    const SineFit fit = fitSine(heard, kOnsetFrames, tone.hertz, rate);
    const double amplitude = tone.amplitude * factor;
    if (fit.residualDecibels > kResidualDecibels ||
        std::fabs(fit.amplitude - amplitude) > kAmplitudeTolerance * amplitude)
        return ::testing::AssertionFailure()
               << "over " << heard.size() << " frames: a " << tone.hertz << " Hz sine of amplitude "
               << fit.amplitude << " (not " << amplitude << ") with a residual of "
               << fit.residualDecibels << " dB";
    return ::testing::AssertionSuccess();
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
constexpr double kHalfGainFactor = 0.06309573444801933;  // Gain 0.5: -24 dB
constexpr double kFullGainFactor = 3.981071705534972;    // Gain 1: +12 dB

class Render : public testhost::PluginTest {
protected:
    // Plays the device's I/O thread: the next `frames` frames of kStereo, in
    // deliveries of `chunk` (what the bridge takes as the source's chunk),
    // each a chunk's time after the one before on the platform's host clock,
    // so that the bridge sees them as deliveries of their own.
    void capture(UInt32 frames, UInt32 chunk) {
        std::vector<float> block(2 * std::size_t(chunk));
        for (UInt32 at = 0; at < frames; at += chunk) {
            const UInt32 n = std::min(chunk, frames - at);
            clockNanos += std::uint64_t(double(chunk) / kRate * 1e9);
            fake::platform().hostTime.store(clockNanos);
            for (UInt32 i = 0; i < n; ++i) {
                block[2 * i] = kStereo[0].at(captured + i, kRate);
                block[2 * i + 1] = kStereo[1].at(captured + i, kRate);
            }
            ASSERT_EQ(fake::platform().deliver(n, block.data()), noErr);
            captured += n;
        }
    }
    std::uint64_t fill() const { return plugin->audioInput().fillLevel(); }
    std::uint64_t clockNanos = 1000000000;  // the simulated host clock
    quorvel::BridgeReport report() {
        quorvel::BridgeReport r;
        EXPECT_TRUE(quorvel::askBridgeReport(effect, r));
        return r;
    }

    // The two slots of the record a host may render through.
    struct Slot {
        const char* name;
        vst2::AEffectProcessProc call;
    };
    std::vector<Slot> slots() const {
        return {{"processReplacing", effect->processReplacing}, {"process", effect->process}};
    }

    // One call through `slot` into fresh buffers that hold kUntouched; a good
    // call writes every frame of both.
    void render(int frames, vst2::AEffectProcessProc slot = nullptr) {
        left.assign(std::size_t(std::max(frames, 0)), kUntouched);
        right.assign(left.size(), kUntouched);
        float* outputs[2] = {left.data(), right.data()};
        (slot != nullptr ? slot : effect->processReplacing)(effect, kGarbageInputs, outputs,
                                                            frames);
    }
    void expectWritten() const {
        for (std::size_t i = 0; i < left.size(); ++i) {
            ASSERT_NE(left[i], kUntouched) << "frame " << i;
            ASSERT_NE(right[i], kUntouched) << "frame " << i;
        }
    }
    // Frames of the last call before its tail of exact silence.
    std::size_t sounding() const {
        std::size_t n = left.size();
        while (n > 0 && left[n - 1] == 0.0f && right[n - 1] == 0.0f) --n;
        return n;
    }
    void expectSilence(std::size_t from) const {
        for (std::size_t i = from; i < left.size(); ++i) {
            ASSERT_EQ(left[i], 0.0f) << "frame " << i;
            ASSERT_EQ(right[i], 0.0f) << "frame " << i;
        }
    }
    // Keeps the first `n` frames of the last call, divided by the gain factor
    // they were played at, so that what was heard is judged against kStereo.
    // A call that ran the FIFO dry ends on the resampler's look-ahead faded
    // out; that fade is left out too.
    void hear(std::size_t n, double factor) {
        if (report().playing == 0) n -= std::min<std::size_t>(n, kLookAhead + 1);
        for (std::size_t i = 0; i < n; ++i) {
            heardLeft.push_back(float(double(left[i]) / factor));
            heardRight.push_back(float(double(right[i]) / factor));
        }
    }
    void expectHeardStereo() const {
        EXPECT_TRUE(carries(heardLeft, kStereo[0], 1.0, kRate)) << "left";
        EXPECT_TRUE(carries(heardRight, kStereo[1], 1.0, kRate)) << "right";
    }

    // Calls with `block` frames, `chunk` delivered before each, until the
    // bridge plays; every call before that is exact silence. What is heard
    // starts over with the call that starts playing, which sounds whole.
    void primeWith(int block, UInt32 chunk, double factor,
                   vst2::AEffectProcessProc slot = nullptr) {
        heardLeft.clear();
        heardRight.clear();
        for (int call = 0; call < 1000; ++call) {
            ASSERT_NO_FATAL_FAILURE(capture(chunk, chunk));
            render(block, slot);
            ASSERT_NO_FATAL_FAILURE(expectWritten());
            if (report().playing != 0) {
                ASSERT_EQ(sounding(), std::size_t(block)) << "the first call that plays";
                hear(left.size(), factor);
                return;
            }
            ASSERT_NO_FATAL_FAILURE(expectSilence(0)) << "call " << call << " while priming";
        }
        FAIL() << "the bridge never started playing";
    }
    // `calls` calls with `block` frames, `chunk` delivered before each; each
    // sounds whole.
    void play(int calls, int block, UInt32 chunk, double factor,
              vst2::AEffectProcessProc slot = nullptr) {
        for (int call = 0; call < calls; ++call) {
            ASSERT_NO_FATAL_FAILURE(capture(chunk, chunk));
            render(block, slot);
            ASSERT_NO_FATAL_FAILURE(expectWritten());
            ASSERT_EQ(sounding(), std::size_t(block)) << "call " << call;
            hear(left.size(), factor);
        }
    }
    struct Shortfall {
        std::uint64_t fillBefore;  // the FIFO's fill before the call that fell short
        std::size_t sounded;       // frames of that call before its zero tail
    };
    // Calls with `block` frames and no delivery until one falls short; each
    // before it sounds whole.
    Shortfall runDry(int block, double factor, vst2::AEffectProcessProc slot = nullptr) {
        for (int call = 0; call < 1000; ++call) {
            const std::uint64_t before = fill();
            render(block, slot);
            EXPECT_NO_FATAL_FAILURE(expectWritten());
            hear(sounding(), factor);
            if (report().playing == 0) return {before, sounding()};
            EXPECT_EQ(sounding(), std::size_t(block)) << "call " << call;
        }
        ADD_FAILURE() << "the FIFO never ran dry";
        return {0, 0};
    }

    std::uint64_t captured = 0;
    std::vector<float> left;
    std::vector<float> right;
    std::vector<float> heardLeft;
    std::vector<float> heardRight;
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

// Bad calls while the bridge primes (with enough in the FIFO that any good call
// would start it) and while it plays: none takes a frame, writes a sample or
// moves the bridge, and the sound goes on across them as if they never came.
TEST_F(Render, BadCallsReadNothingAndWriteNothing) {
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    vst2::AEffect orphan = *effect;  // the same callbacks, no object
    orphan.object = nullptr;
    const auto expectBadCallsChangeNothing = [&] {
        const std::uint64_t before = fill();
        const quorvel::BridgeReport was = report();
        for (const BadCall& c : kBadCalls) {
            for (const Slot& slot : slots()) {
                SCOPED_TRACE(std::string(c.what) + " through " + slot.name);
                std::vector<float> l(64, kUntouched);
                std::vector<float> r(64, kUntouched);
                float* outputs[2] = {c.nullLeft ? nullptr : l.data(),
                                     c.nullRight ? nullptr : r.data()};
                vst2::AEffect* record = c.record == Record::Null         ? nullptr
                                        : c.record == Record::NullObject ? &orphan
                                                                         : effect;
                slot.call(record, kGarbageInputs, c.nullOutputs ? nullptr : outputs, c.frames);
                EXPECT_EQ(fill(), before) << "frames were taken from the FIFO";
                EXPECT_TRUE(
                    std::all_of(l.begin(), l.end(), [](float s) { return s == kUntouched; }));
                EXPECT_TRUE(
                    std::all_of(r.begin(), r.end(), [](float s) { return s == kUntouched; }));
            }
        }
        plugin->process(nullptr, 64);  // the member itself checks the outputs too
        EXPECT_EQ(fill(), before);
        const quorvel::BridgeReport is = report();
        EXPECT_EQ(is.playing, was.playing);
        EXPECT_EQ(is.fillFrames, was.fillFrames);
        EXPECT_EQ(is.targetFrames, was.targetFrames);
        EXPECT_EQ(is.reprimes, was.reprimes);
    };

    ASSERT_NO_FATAL_FAILURE(capture(2048, 64));  // far above the cushion a 64-frame block needs
    {
        SCOPED_TRACE("priming");
        expectBadCallsChangeNothing();
        EXPECT_EQ(report().playing, 0u);
    }
    render(64);
    ASSERT_EQ(report().playing, 1u) << "the first good call starts playing";
    ASSERT_LT(fill(), 2048u - 64u);  // it dropped the frames above the cushion
    ASSERT_NO_FATAL_FAILURE(expectWritten());
    ASSERT_EQ(sounding(), 64u);
    hear(left.size(), 1.0);
    ASSERT_NO_FATAL_FAILURE(play(4, 64, 64, 1.0));
    ASSERT_NO_FATAL_FAILURE(capture(64, 64));
    {
        SCOPED_TRACE("playing");
        expectBadCallsChangeNothing();
    }
    render(64);
    ASSERT_NO_FATAL_FAILURE(expectWritten());
    ASSERT_EQ(sounding(), 64u);
    hear(left.size(), 1.0);
    ASSERT_NO_FATAL_FAILURE(play(8, 64, 64, 1.0));
    expectHeardStereo();
}

// ---- Reading the FIFO -----------------------------------------------------------------

TEST_F(Render, AnEmptyFifoGivesSilenceForTheWholeBlock) {
    for (int frames : {1, 7, 512, 8192}) {
        SCOPED_TRACE(frames);
        render(frames);  // no device opened yet
        expectSilence(0);
    }
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    for (int frames : {1, 7, 512, 8192}) {
        SCOPED_TRACE(frames);
        render(frames);  // open, but nothing captured
        expectSilence(0);
    }
}

// At every gain: the bridge plays, then the source stops delivering. The block
// that runs dry sounds what the FIFO (and the resampler's look-ahead) still
// held, scaled like every block before it, then exact silence; the bridge
// counts a re-prime and stays silent until the cushion is back.
TEST_F(Render, AShortfallIsScaledThenZeroFilledAndPrimesAgain) {
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    std::uint64_t reprimes = 0;
    for (const GainCase& c : kGainCases) {
        SCOPED_TRACE(c.what);
        effect->setParameter(effect, kParamGain, c.gain);
        ASSERT_NO_FATAL_FAILURE(primeWith(256, 256, c.factor));
        ASSERT_NO_FATAL_FAILURE(play(8, 256, 256, c.factor));
        const Shortfall s = runDry(256, c.factor);
        // The call before may have taken the last frame: then this one has
        // nothing (but what the resampler still holds) to sound.
        EXPECT_LT(s.sounded, 256u);
        EXPECT_GE(s.sounded, s.fillBefore) << "frames that had come were not played";
        EXPECT_LE(s.sounded, s.fillBefore + kLookAhead);
        EXPECT_EQ(fill(), 0u);
        EXPECT_EQ(report().reprimes, ++reprimes);
        expectHeardStereo();

        ASSERT_NO_FATAL_FAILURE(capture(256, 256));
        render(256);
        EXPECT_NO_FATAL_FAILURE(expectSilence(0)) << "it plays again before the cushion is back";
        EXPECT_EQ(report().playing, 0u);
    }
}

// However much has come before the first call, the bridge starts at its
// cushion; then it takes a block's worth per call (within a frame: its ratio
// is within 1000 ppm of 1) from a FIFO that holds far more, and the frames
// left over are played by the next calls, in order, at the gain of the call
// that plays them, down to the last.
TEST_F(Render, EachBlockTakesWhatItNeedsAndLeavesTheRestForTheNext) {
    constexpr int kBlock = 128;
    constexpr UInt32 kChunk = 100;
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    effect->setParameter(effect, kParamGain, 0.5f);
    ASSERT_NO_FATAL_FAILURE(capture(1000, kChunk));  // twice the cushion
    ASSERT_NO_FATAL_FAILURE(primeWith(kBlock, kChunk, kHalfGainFactor));
    // It drops the frames above its target and reads the block and the
    // resampler's look-ahead.
    const double level = report().targetFrames;
    const std::uint64_t primed = fill();
    EXPECT_LE(double(primed), level + 1 - kBlock);
    EXPECT_GE(double(primed), level - kBlock - double(kLookAhead));

    ASSERT_NO_FATAL_FAILURE(capture(2048, kChunk));
    const std::uint64_t waiting = fill();
    std::size_t sounded = 0;
    for (int call = 0;; ++call) {
        ASSERT_LT(call, 100) << "the FIFO never ran dry";
        // A new gain applies from the next block on, to the frames that waited.
        const bool full = call >= 4;
        effect->setParameter(effect, kParamGain, full ? 1.0f : 0.5f);
        const std::uint64_t before = fill();
        render(kBlock);
        ASSERT_NO_FATAL_FAILURE(expectWritten());
        const std::size_t n = sounding();
        hear(n, full ? kFullGainFactor : kHalfGainFactor);
        sounded += n;
        if (report().playing == 0) break;
        ASSERT_EQ(n, std::size_t(kBlock)) << "call " << call;
        const std::uint64_t taken = before - fill();
        EXPECT_GE(taken, std::uint64_t(kBlock - 1)) << "call " << call;
        EXPECT_LE(taken, std::uint64_t(kBlock + 1)) << "call " << call;
    }
    EXPECT_GE(sounded, waiting) << "frames left in the FIFO were never played";
    EXPECT_LE(sounded, waiting + kLookAhead);
    expectHeardStereo();
}

// Through either slot, the outputs hold kUntouched before each call, which a
// path that added to them would keep: priming silence, the sound and the zero
// tail of a shortfall all replace it.
TEST_F(Render, BothSlotsOverwriteTheOutputs) {
    ASSERT_NO_FATAL_FAILURE(streamStereo());
    effect->setParameter(effect, kParamGain, 0.5f);
    for (const Slot& slot : slots()) {
        SCOPED_TRACE(slot.name);
        ASSERT_NO_FATAL_FAILURE(primeWith(64, 64, kHalfGainFactor, slot.call));
        ASSERT_NO_FATAL_FAILURE(play(6, 64, 64, kHalfGainFactor, slot.call));
        const Shortfall s = runDry(64, kHalfGainFactor, slot.call);
        EXPECT_LT(s.sounded, 64u);
        expectHeardStereo();
    }
}

// ---- The whole path -------------------------------------------------------------------

// An eight-channel device plays a sine of its own frequency and amplitude on
// every channel from its I/O thread while the host's audio thread renders. The
// two threads keep one clock between them, in frames: each delivery waits for
// the blocks played before it was due, each block for the deliveries due by
// its start. Once primed, every block sounds whole, and the outputs carry the
// chosen pair, each its own channel alone, times the gain factor; once
// processing is off, only silence, though frames were waiting.
TEST_F(Render, TheChosenPairOfALiveDeviceArrivesInOrderThenSilenceOnceStopped) {
    constexpr UInt32 kChannels = 8;
    constexpr UInt32 kSlice = 441;   // what the device delivers at a time
    constexpr UInt32 kSlices = 100;  // a second of sound
    constexpr UInt32 kFrames = kSlice * kSlices;
    constexpr int kBlock = 256;  // what the host asks for at a time
    // Every block that starts before the last slice is due.
    constexpr std::uint64_t kBlocks = (kFrames + kBlock - 1) / kBlock;
    constexpr Float64 kLiveRate = 44100.0;
    const auto tone = [](UInt32 channel) {
        return Tone{500.0 + 250.0 * channel, 0.1 + 0.1 * channel, 0.7 * channel};
    };

    refreshWith({device(1, "A Stereo", {2}, "", kLiveRate),
                 device(2, "B Eight", {kChannels}, "", kLiveRate),
                 device(3, "C Mono", {1}, "", kLiveRate)});
    dispatch(vst2::effSetSampleRate, 0, 0, nullptr, float(kLiveRate));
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

    const std::vector<float> input = fake::interleavedSignal(
        kFrames, kChannels, [&](UInt32 i, UInt32 c) { return tone(c).at(i, kLiveRate); });
    // The platform's host clock at frame `at` of the shared timeline (from 1 s
    // on: 0 would be the real clock). Events happen in the order of their
    // frames, so it only moves on.
    const auto setClock = [](std::uint64_t at) {
        fake::platform().hostTime.store(std::uint64_t((1.0 + double(at) / kLiveRate) * 1e9));
    };
    // release by each thread after its event, acquire by the other before its
    // next: the events of both threads happen in one order.
    std::atomic<std::uint64_t> slicesDone{0};
    std::atomic<std::uint64_t> blocksDone{0};
    std::atomic<bool> timedOut{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto waitUntil = [&](const std::atomic<std::uint64_t>& count, std::uint64_t least) {
        while (count.load(std::memory_order_acquire) < least) {
            if (std::chrono::steady_clock::now() > deadline) {
                timedOut.store(true);
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    };
    std::atomic<int> failedDeliveries{0};
    std::thread io([&] {
        for (std::uint64_t j = 0; j < kSlices; ++j) {
            // Slice j is due at frame (j + 1) x kSlice: after every block that starts before.
            const std::uint64_t due = (j + 1) * kSlice;
            if (!waitUntil(blocksDone, (due + kBlock - 1) / kBlock)) return;
            setClock(due);
            if (fake::platform().deliver(kSlice, &input[j * kSlice * kChannels]) != noErr)
                ++failedDeliveries;
            slicesDone.store(j + 1, std::memory_order_release);
        }
    });
    std::vector<float> gotLeft;
    std::vector<float> gotRight;
    gotLeft.reserve(kFrames);
    gotRight.reserve(kFrames);
    int silentBlocks = 0;  // before the first that sounds
    int brokenFrames = 0;  // silent or unwritten, once sound had started
    std::thread audio([&] {
        float l[kBlock];
        float r[kBlock];
        float* outputs[2] = {l, r};
        for (std::uint64_t k = 0; k < kBlocks; ++k) {
            // Block k starts at frame k x kBlock: after every slice due by then.
            if (!waitUntil(slicesDone, k * kBlock / kSlice)) return;
            setClock(k * kBlock);
            std::fill(std::begin(l), std::end(l), kUntouched);
            std::fill(std::begin(r), std::end(r), kUntouched);
            effect->processReplacing(effect, kGarbageInputs, outputs, kBlock);
            const bool silent = std::all_of(l, l + kBlock, [](float s) { return s == 0.0f; }) &&
                                std::all_of(r, r + kBlock, [](float s) { return s == 0.0f; });
            if (silent && gotLeft.empty()) {
                ++silentBlocks;
            } else {
                for (int i = 0; i < kBlock; ++i)
                    if (l[i] == kUntouched || r[i] == kUntouched || (l[i] == 0.0f && r[i] == 0.0f))
                        ++brokenFrames;
                gotLeft.insert(gotLeft.end(), l, l + kBlock);
                gotRight.insert(gotRight.end(), r, r + kBlock);
            }
            blocksDone.store(k + 1, std::memory_order_release);
        }
    });
    io.join();
    audio.join();

    ASSERT_FALSE(timedOut.load()) << "the threads stopped waiting for each other";
    EXPECT_EQ(failedDeliveries.load(), 0);
    EXPECT_EQ(brokenFrames, 0) << "a block after the first that sounded did not sound whole";
    EXPECT_EQ(plugin->audioInput().droppedBlocks(), 0u);
    const quorvel::BridgeReport r = report();
    EXPECT_EQ(r.playing, 1u);
    EXPECT_EQ(r.reprimes, 0u);
    EXPECT_EQ(r.skips, 0u);
    // Priming waits for the target (a slice, a block and the margin), the
    // slice that reaches it and the block that sees it, not longer.
    const double level = kSlice + kBlock + 0.004 * kLiveRate;
    EXPECT_LE(silentBlocks * kBlock, level + kSlice + kBlock) << silentBlocks << " silent blocks";
    EXPECT_TRUE(carries(gotLeft, tone(kLeftChannel), kHalfGainFactor, kLiveRate)) << "left";
    EXPECT_TRUE(carries(gotRight, tone(kRightChannel), kHalfGainFactor, kLiveRate)) << "right";

    // Frames still in the FIFO and the resampler when processing goes off are
    // never played: the worker's close empties the one, its reset the other,
    // and the device delivers no more.
    ASSERT_GT(fill(), 0u);
    processing(false);
    EXPECT_EQ(fake::platform().deliver(kSlice, input.data()), fake::kNotStarted);
    for (int block = 0; block < 8; ++block) {
        render(kBlock);
        ASSERT_NO_FATAL_FAILURE(expectSilence(0)) << "block " << block;
    }
    EXPECT_EQ(report().playing, 0u);
    EXPECT_EQ(report().reprimes, 0u) << "the stop was taken for a source that ran dry";
}

}  // namespace
