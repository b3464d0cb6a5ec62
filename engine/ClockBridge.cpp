// The clock bridge between the capture FIFO and the host's outputs.
//
// The loop is a second-order (proportional plus integral) loop on the fill
// level. Its error is (filtered fill - setpoint) in frames, measured once per
// process call; its output is the correction, the input frames the resampler
// takes per output frame, minus 1. The integral term is the estimate of the two
// clocks' mismatch. Time is the host's: a block of n frames is n / rate seconds.
#include "engine/ClockBridge.h"

#include <algorithm>
#include <cmath>

#include "coreaudio/CoreAudioInput.h"
#include "platform/audio/CoreAudio.h"

static_assert(std::atomic<double>::is_always_lock_free, "the figures are stored on the audio thread");

namespace {

// The measured fill goes through two low-pass stages before the loop sees it,
// each with a time constant of this over the loop's natural frequency: far
// enough above the loop not to shake it, and narrow with it.
constexpr double kSmoothingRadians = 0.2;
// After priming, the loop only watches for this long, then holds the fill it
// has settled at (it started from a level a chunk's phase may have put off).
constexpr double kLockSeconds = 0.5;
// The loop's natural frequency stays at the first for kWideSeconds, then falls
// to the second, halving every kNarrowingSeconds: it finds the mismatch within
// seconds, then follows it slowly, so that the ratio moves by a few ppm at most.
constexpr double kWideOmega = 0.6;    // rad/s
constexpr double kNarrowOmega = 0.2;  // rad/s
constexpr double kWideSeconds = 4.0;
constexpr double kNarrowingSeconds = 2.0;
constexpr double kDamping = 1.0;
// The most the natural frequency may be, in radians per delivery's time.
constexpr double kOmegaPerDelivery = 0.3;
// The jitter margin in the target: from the first, raised by a step at every
// run dry, up to the ceiling. Deliveries that come late on average are taken
// in by the measure itself (it counts from their arrival); the margin is for
// those later than that.
constexpr double kMarginSeconds = 0.008;
constexpr double kMarginStepSeconds = 0.002;
constexpr double kMarginCeilingSeconds = 0.1;
constexpr double kMarginShareOfChunk = 0.05;
// The target never exceeds this, nor half the FIFO: a source that delivers
// seconds at a time (a sink's monitor with no clock of its own) plays whole,
// seconds late.
constexpr double kTargetCeilingSeconds = 3.0;
// A fill this far above the setpoint (at least, and at least twice it) is a
// host that stalled: skip back instead of steering.
constexpr double kSkipSeconds = 0.1;
// How long priming waits for a second delivery before it goes by the first.
constexpr double kSecondDeliverySeconds = 0.2;
// The ratio shown is the correction smoothed with this time constant.
constexpr double kShownSeconds = 4.0;
// The last delivery is carried forward for up to this many deliveries' time
// (and at least this long); later, the source is taken to have stalled.
constexpr double kStaleChunks = 3.0;
constexpr double kStaleSeconds = 0.03;
// The least delivery a source is taken to make before it has made one.
constexpr double kLeastChunk = 1.0;

// Input frames the resampler is kept ahead of its read position: more than
// half its filter's length, which it needs before it can make a frame.
constexpr double kLookAhead = 40.0;
constexpr std::size_t kInputFrames =
    std::size_t(ClockBridge::kRunFrames * (1.0 + ClockBridge::kMaxCorrection) + kLookAhead) + 2;

double saneRate(double sampleRate) {
    // A host that never set a rate (or set nonsense) still gets a working loop.
    if (!(sampleRate >= 1000.0 && sampleRate <= 1.0e6)) return 48000.0;
    return sampleRate;
}

}  // namespace

ClockBridge::ClockBridge()
    : resampler(),
      readLeft(kInputFrames),
      readRight(kInputFrames),
      input(2 * kInputFrames),
      output(2 * kRunFrames) {
    restart();
}

void ClockBridge::requestReset() {
    // release: pairs with render's acquire exchange.
    resetRequested.store(true, std::memory_order_release);
}

void ClockBridge::restart() {
    pending = 0;
    pendingAt = 0;
    largestBlock = 0;
    marginSeconds = kMarginSeconds;
    chunk = kLeastChunk;
    setpoint = 0.0;
    smooth1 = smooth2 = 0.0;
    drift = 0.0;
    shownCorrection = 0.0;
    reprimeCount = 0;
    skipCount = 0;
    enterPriming();
}

void ClockBridge::enterPriming() {
    // The converter starts from silence; what is pending stays, to be played.
    resampler.reset();
    ahead = 0.0;
    sinceFirstDelivery = 0.0;
    phase = Phase::Priming;
    phaseSeconds = 0.0;
    correction = drift;
}

double ClockBridge::marginFrames() const {
    // A source that delivers seconds at a time keeps its time less closely
    // than one that delivers every few milliseconds: its margin is a share of
    // its delivery at least.
    return std::max(marginSeconds * rate, kMarginShareOfChunk * chunk);
}

void ClockBridge::primeAgain() {
    // The mismatch learnt so far stays: the clocks did not change because the
    // source stalled. The cushion grows a step, so that a source that keeps
    // coming late stops running dry.
    ++reprimeCount;
    marginSeconds = std::min(marginSeconds + kMarginStepSeconds, kMarginCeilingSeconds);
    enterPriming();
}

std::uint64_t ClockBridge::render(CoreAudioInput& fifo, float* left, float* right,
                                  std::uint64_t frames, double sampleRate) {
    // Real-time: the FIFO's read side, the resampler and a few numbers.
    // acquire: pairs with requestReset's release; the worker's open or close
    // before it is done.
    if (resetRequested.exchange(false, std::memory_order_acquire)) restart();
    rate = saneRate(sampleRate);
    const double dt = double(frames) / rate;
    largestBlock = std::max(largestBlock, frames);

    // What waits before the resampler, and the cushion it should hold: the
    // source's delivery, the host's block and the jitter margin.
    chunk = std::max(double(fifo.largestDelivery()), kLeastChunk);
    const double fill = double(fifo.fillLevel() + pending) + ahead;
    const double measured = measure(fifo, fill);
    const double ceiling =
        std::min(kTargetCeilingSeconds * rate, double(CoreAudioInput::kFifoFrames / 2));
    const double target = std::min(chunk + double(largestBlock) + marginFrames(), ceiling);

    std::uint64_t played = 0;
    if (phase == Phase::Priming) {
        // The measure counts a delivery's frames as they come due, so at the
        // target the fill just before the next delivery is still a block and
        // the margin: it starts there, if the frames are there too (a source
        // that stalled has no next delivery coming).
        // It waits for a second delivery, which shows what the source delivers
        // at a time, for a while: a source that sends seconds at once has
        // none to show that soon, and its first delivery is its measure.
        if (fifo.deliveries() > 0) sinceFirstDelivery += dt;
        const bool measuredChunk =
            fifo.deliveries() > 1 || sinceFirstDelivery >= kSecondDeliverySeconds;
        if (measuredChunk && measured >= target && fill >= target - chunk && fill > 0.0) {
            startPlaying(fifo, fill, measured, target);
            setpoint = target;
        }
    } else {
        const double skipLevel = std::max(2.0 * setpoint, setpoint + kSkipSeconds * rate);
        if (fill > skipLevel) {
            fifo.discard(std::uint64_t(fill - setpoint));
            smooth1 = smooth2 = setpoint;
            ++skipCount;
        } else {
            steer(measured, dt);
        }
    }
    if (phase != Phase::Priming) {
        played = convert(fifo, left, right, frames, 1.0 + correction);
        phaseSeconds += dt;
        if (played < frames) primeAgain();
    }
    publish();
    return played;
}

double ClockBridge::measure(const CoreAudioInput& fifo, double fill) const {
    // The fill rises a delivery at a time and falls a block at a time, and
    // where the host's call falls between two deliveries would put the mean
    // off by up to a delivery, slowly, as the two clocks slide past each
    // other. From the host time of the last delivery, the fill is carried
    // forward to now at the nominal rate, as if the source delivered frame by
    // frame: that measure has no such bias.
    const std::uint64_t now = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()) / 1000;
    std::int64_t framesAhead = 0;
    std::uint32_t microsAgo = 0;
    if (!fifo.lastArrival(now, &framesAhead, &microsAgo)) return fill;
    const double ago = double(microsAgo) * 1e-6;
    // A delivery long overdue is a source that stalled: what is there counts.
    if (ago > std::max(kStaleChunks * chunk / rate, kStaleSeconds)) return fill;
    return double(framesAhead) + ago * rate + double(pending) + ahead;
}

void ClockBridge::startPlaying(CoreAudioInput& fifo, double fill, double measured,
                               double level) {
    // At the start, the frames above the level (what the server had queued)
    // were never heard, so dropping them is silent. After a run dry they are
    // what came late in a burst: dropping them brings the latency back to the
    // target instead of keeping the stall's delay for the rest of the take.
    const double excess = std::floor(std::clamp(measured - level, 0.0, fill));
    fifo.discard(std::uint64_t(excess));
    smooth1 = smooth2 = measured - excess;
    phase = Phase::Locking;
    phaseSeconds = 0.0;
    correction = drift;
}

void ClockBridge::steer(double fill, double dt) {
    const double scheduled =
        phase == Phase::Locking
            ? kWideOmega
            : std::max(kNarrowOmega,
                       kWideOmega * std::exp2(-std::max(phaseSeconds - kWideSeconds, 0.0) /
                                              kNarrowingSeconds));
    // The measure is new once a delivery: a source that delivers seconds at a
    // time gets a loop slow enough to see many of them.
    const double omega = std::min(scheduled, kOmegaPerDelivery * rate / chunk);
    const double a = 1.0 - std::exp(-dt * omega / kSmoothingRadians);
    smooth1 += a * (fill - smooth1);
    smooth2 += a * (smooth1 - smooth2);
    if (phase == Phase::Locking) {
        if (phaseSeconds < kLockSeconds) return;
        // Hold what the fill settled at: the loop takes over with no error, so
        // the ratio does not step at the hand-over.
        setpoint = smooth2;
        phase = Phase::Tracking;
        phaseSeconds = 0.0;
    }
    const double kp = 2.0 * kDamping * omega / rate;  // per frame of error
    const double ki = omega * omega / rate;           // per frame of error and second
    const double error = smooth2 - setpoint;
    drift = std::clamp(drift + ki * error * dt, -kMaxCorrection, kMaxCorrection);
    correction = std::clamp(drift + kp * error, -kMaxCorrection, kMaxCorrection);
    // What is shown: the correction the resampler applies, which is the two
    // clocks' mismatch once the fill holds still, smoothed for reading.
    shownCorrection += (1.0 - std::exp(-dt / kShownSeconds)) * (correction - shownCorrection);
}

std::uint64_t ClockBridge::convert(CoreAudioInput& fifo, float* left, float* right,
                                   std::uint64_t frames, double step) {
    // Real-time. `step` input frames per output frame; the library's ratio is
    // its inverse.
    const double ratio = 1.0 / step;
    std::uint64_t done = 0;
    while (done < frames) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(frames - done, kRunFrames));
        std::size_t made = 0;
        while (made < want) {
            if (pending == 0) {
                // The library takes all it is given. Give it what this run
                // needs beyond what it holds, so that it holds no more than its
                // filter's look-ahead and the FIFO's fill measures the latency.
                const double need = double(want - made) * step + kLookAhead - ahead;
                const std::size_t ask =
                    std::clamp<std::size_t>(std::size_t(std::ceil(std::max(need, 1.0))), 1,
                                            kInputFrames);
                const auto got = std::size_t(fifo.read(readLeft.data(), readRight.data(), ask));
                if (got == 0) break;
                for (std::size_t i = 0; i < got; ++i) {
                    input[2 * i] = readLeft[i];
                    input[2 * i + 1] = readRight[i];
                }
                pending = got;
                pendingAt = 0;
            }
            const Resampler::Result r = resampler.process(
                input.data() + 2 * pendingAt, pending, output.data() + 2 * made, want - made, ratio);
            pendingAt += r.used;
            pending -= r.used;
            made += r.generated;
            ahead += double(r.used) - double(r.generated) * step;
            if (r.used == 0 && r.generated == 0) break;
        }
        for (std::size_t i = 0; i < made; ++i) {
            left[done + i] = output[2 * i];
            right[done + i] = output[2 * i + 1];
        }
        done += made;
        if (made < want) break;
    }
    return done;
}

void ClockBridge::publish() {
    shownRatioPpm.store(shownCorrection * 1e6, std::memory_order_relaxed);
    shownFill.store(smooth2, std::memory_order_relaxed);
    shownTarget.store(setpoint, std::memory_order_relaxed);
    shownMargin.store(marginFrames(), std::memory_order_relaxed);
    shownReprimes.store(reprimeCount, std::memory_order_relaxed);
    shownSkips.store(skipCount, std::memory_order_relaxed);
    shownPlaying.store(phase != Phase::Priming, std::memory_order_relaxed);
}

void ClockBridge::figures(quorvel::BridgeReport& report) const {
    report.ratioPpm = shownRatioPpm.load(std::memory_order_relaxed);
    report.fillFrames = shownFill.load(std::memory_order_relaxed);
    report.targetFrames = shownTarget.load(std::memory_order_relaxed);
    report.marginFrames = shownMargin.load(std::memory_order_relaxed);
    report.reprimes = shownReprimes.load(std::memory_order_relaxed);
    report.skips = shownSkips.load(std::memory_order_relaxed);
    report.playing = shownPlaying.load(std::memory_order_relaxed) ? 1 : 0;
}
