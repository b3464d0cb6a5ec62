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

static_assert(std::atomic<double>::is_always_lock_free,
              "the figures are stored on the audio thread");

namespace {

// The measured fill goes through two low-pass stages before the loop sees it,
// each with a time constant of this over the loop's natural frequency: far
// enough above the loop not to shake it, and narrow with it.
constexpr double kSmoothingRadians = 0.2;
// After priming, the loop only watches for this long, then holds the fill it
// has settled at (it started from a level a chunk's phase may have put off).
constexpr double kLockSeconds = 0.5;
// The loop's natural frequency stays at the first for kWideSeconds after a
// start, then falls to the second, halving every kNarrowingSeconds: it finds
// the mismatch within seconds, then follows it slowly, so that late
// deliveries move the ratio by a few ppm at most. When the fill strays far
// from the setpoint (kShiftSeconds of error, through a kQuickSeconds
// low-pass), the loop runs wide again for kShiftHoldSeconds and narrows back
// the same way: it catches up within seconds, then steadies.
constexpr double kWideOmega = 0.6;    // rad/s
constexpr double kNarrowOmega = 0.2;  // rad/s
constexpr double kWideSeconds = 4.0;
constexpr double kNarrowingSeconds = 2.0;
constexpr double kShiftSeconds = 0.003;
constexpr double kQuickSeconds = 0.25;
constexpr double kShiftHoldSeconds = 1.0;
constexpr double kDamping = 1.0;
// The most the natural frequency may be, in radians per delivery's time.
constexpr double kOmegaPerDelivery = 0.3;
// The jitter margin in the target: from the first, raised by a step at every
// run dry that came of late deliveries (not of a source that stopped for a
// while: no margin covers that), up to the ceiling. Deliveries that come late
// on average are taken in by the measure itself (it counts from their
// arrival); the margin is for those later than that. After kSteadySeconds of
// playing with no run dry it comes down a step again (long enough that a
// take judged for its steadiness, as the drift test does for a minute, sees no
// step of an early run dry come down inside it).
constexpr double kMarginSeconds = 0.008;
constexpr double kMarginStepSeconds = 0.002;
constexpr double kMarginCeilingSeconds = 0.1;
constexpr double kMarginShareOfChunk = 0.05;
constexpr double kSteadySeconds = 60.0;
// When the margin comes down, the setpoint follows it in kFollowSeconds as a
// time constant, at kFollowLeast of the rate a second at least and
// kFollowMost at most: a pitch change no one hears.
constexpr double kFollowSeconds = 30.0;
constexpr double kFollowLeast = 40e-6;
constexpr double kFollowMost = 200e-6;
// The target never exceeds this, nor half the FIFO: a source that delivers
// seconds at a time (a sink's monitor with no clock of its own) plays whole,
// seconds late.
constexpr double kTargetCeilingSeconds = 3.0;
// A fill this far above the setpoint (at least, and at least twice it) is a
// host that stalled: skip back instead of steering.
constexpr double kSkipSeconds = 0.1;
// How long priming, once the cushion is there, waits for a delivery of the
// usual size at the usual pace before it starts without one.
constexpr double kUsualWaitSeconds = 0.5;
// A start after a run dry also waits for the source to have caught up: a
// server working off a stall's backlog delivers faster than the source's
// pace, for as long as the backlog lasts, in pieces that each look usual, and
// what it sends after the start would put the latency off by as much. It has
// caught up once a delivery comes at the pace again
// (CoreAudioInput::lastDeliveryOnPace); a source none of whose deliveries do
// for kCatchUpWaitSeconds once the cushion is there is played all the same.
constexpr double kCatchUpWaitSeconds = 2.0;
// How long after a stall, once playing again, a run dry still counts as the
// stall's.
constexpr double kAftermathSeconds = 3.0;
// In a stall's aftermath the setpoint from before it is the latency to come
// back to, and what the fill stands above it is backlog the server handed
// over after the start: in pieces no faster than the pace would have let
// through, or a little faster than the pace for seconds. Once more than a
// delivery or the margin, whichever is more, of it has stopped growing, it
// is skipped; less is caught up on by playing faster, by the filtered excess
// over kCatchUpSeconds, kCatchUpMost at most (8.6 cents), from
// kCatchUpFromSeconds of excess down to kCatchUpToSeconds. The loop holds
// meanwhile: its integral is the clocks' mismatch, which a stall does not
// change. Backlog, skipped or caught up, keeps the aftermath going for
// kBacklogHoldSeconds more, for as long as the server works it off, but no
// more of it is dropped than the silence the bridge played for the stall:
// beyond that, the fill is the clocks' or the host's (a source faster than
// the bridge corrects), not the stall's. A host that stalls meanwhile adds
// its stall to that, as the source's frames piled up in it too: the host's
// lag, its clock's time since the reset against the blocks it asked for,
// rising more than kHostGapSeconds above the most it has been (a host that
// calls its blocks in bursts, or late and then early, lags by as much again
// and again, which is no stall).
constexpr double kCatchUpSeconds = 0.5;
constexpr double kCatchUpMost = 0.005;
constexpr double kCatchUpFromSeconds = 0.001;
constexpr double kCatchUpToSeconds = 0.00025;
constexpr double kBacklogHoldSeconds = 1.0;
constexpr double kHostGapSeconds = 0.01;
constexpr double kHostLagFalling = 1000e-6;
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
// The output fades in over this after every start, and out before a skip: a
// raised cosine, so that no step reaches the resampler's filter or the host.
constexpr double kFadeSeconds = 0.005;
// The clocks are out of reach once the correction has stayed at its bound for
// kUnreachedSeconds and what the source delivered against what the host
// played over that time is further apart than the bound by kUnreachedShare;
// back in reach once the correction has stayed off its bound for kFreeSeconds.
constexpr double kUnreachedSeconds = 5.0;
constexpr double kUnreachedShare = 0.2;
constexpr double kFreeSeconds = 2.0;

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

// The envelope at `at` of `frames`: 0 at 0, 1 at `frames`.
float raisedCosine(std::size_t at, std::size_t frames) {
    return float(0.5 - 0.5 * std::cos(M_PI * double(at) / double(frames)));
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
    marginSeconds = marginBeforeDry = kMarginSeconds;
    chunk = kLeastChunk;
    setpoint = 0.0;
    lowering = 0.0;
    smooth1 = smooth2 = 0.0;
    drift = 0.0;
    shownCorrection = 0.0;
    reprimeCount = 0;
    skipCount = 0;
    taken = 0.0;
    aftermathSeconds = 0.0;
    silenceOwed = 0.0;
    firstCallNanos = 0;
    hostPlayedSeconds = 0.0;
    hostLagMost = 0.0;
    setpointBeforeDry = 0.0;
    holdBefore = false;
    boundSeconds = freeSeconds = 0.0;
    unreachedPpm = unreachedBeforeDry = 0.0;
    dryLateFrames = 0.0;
    enterPriming();
}

void ClockBridge::enterPriming() {
    // The converter starts from silence; what is pending stays, to be played.
    resampler.reset();
    ahead = 0.0;
    sinceFirstDelivery = 0.0;
    readySeconds = 0.0;
    deliveriesWhenDry = ~std::uint64_t(0);
    dryLateKnown = false;
    phase = Phase::Priming;
    phaseSeconds = 0.0;
    correction = drift;
    fadeAt = 0;
    skipping = false;
    skipOwed = false;
    catchingUp = false;
}

double ClockBridge::marginFrames() const {
    // A source that delivers seconds at a time keeps its time less closely
    // than one that delivers every few milliseconds: its margin is a share of
    // its delivery at least.
    return std::max(marginSeconds * rate, kMarginShareOfChunk * chunk);
}

void ClockBridge::primeAgain(const CoreAudioInput& fifo, double silentFrames) {
    // The mismatch learnt so far stays: the clocks did not change because the
    // source stalled. The cushion grows a step, so that a source that keeps
    // coming late stops running dry; priming takes the step back if the
    // source turns out to have stopped for a while instead.
    // A run dry in the aftermath of a stall (the source and the server
    // catching up) is still the stall's: it raises nothing, and the start
    // after it comes back to the latency from before the stall too.
    ++reprimeCount;
    marginBeforeDry = marginSeconds;
    unreachedBeforeDry = unreachedPpm;
    // The latency it held, which a stall does not change: a start after one
    // comes back to it.
    if (phase == Phase::Tracking) setpointBeforeDry = setpoint;
    // The silence from here on is what the latency grew by; a run dry in a
    // stall's aftermath adds to what the stall still owes.
    if (aftermathSeconds <= 0.0) {
        silenceOwed = 0.0;
        marginSeconds = std::min(marginSeconds + kMarginStepSeconds, kMarginCeilingSeconds);
    } else {
        holdBefore = setpointBeforeDry > 0.0;
    }
    silenceOwed += silentFrames * (1.0 + drift);
    steadySeconds = 0.0;
    enterPriming();
    // The first delivery from here on tells how late the source came.
    deliveriesWhenDry = fifo.deliveries();
}

bool ClockBridge::sinceLastArrival(const CoreAudioInput& fifo, std::int64_t* framesAhead,
                                   double* seconds) const {
    const std::uint64_t now = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()) / 1000;
    std::uint32_t microsAgo = 0;
    if (!fifo.lastArrival(now, framesAhead, &microsAgo)) return false;
    *seconds = double(microsAgo) * 1e-6;
    return true;
}

double ClockBridge::staleSeconds() const {
    return std::max(kStaleChunks * chunk / rate, kStaleSeconds);
}

bool ClockBridge::sourceStalled(const CoreAudioInput& fifo) const {
    std::int64_t framesAhead = 0;
    double ago = 0.0;
    return sinceLastArrival(fifo, &framesAhead, &ago) && ago > staleSeconds();
}

std::uint64_t ClockBridge::render(CoreAudioInput& fifo, float* left, float* right,
                                  std::uint64_t frames, double sampleRate) {
    // Real-time: the FIFO's read side, the resampler and a few numbers.
    // acquire: pairs with requestReset's release; the worker's open or close
    // before it is done.
    if (resetRequested.exchange(false, std::memory_order_acquire)) restart();
    rate = saneRate(sampleRate);
    fadeFrames = std::max<std::size_t>(1, std::size_t(kFadeSeconds * rate));
    const double dt = double(frames) / rate;
    largestBlock = std::max(largestBlock, frames);
    const double callEarly = followHostLag(dt);
    hostPlayedSeconds += dt;

    // What waits before the resampler, and the cushion it should hold: the
    // source's delivery, the host's block and the jitter margin.
    chunk = std::max(double(fifo.deliverySize()), kLeastChunk);
    const double fill = double(fifo.fillLevel() + pending) + ahead;
    const double measured = measure(fifo, fill);
    const double ceiling =
        std::min(kTargetCeilingSeconds * rate, double(CoreAudioInput::kFifoFrames / 2));
    const double target = std::min(
        holdBefore ? setpointBeforeDry : chunk + double(largestBlock) + marginFrames(), ceiling);
    // What the source delivered by this call as a host that calls on time
    // would have made it: a host that calls its blocks in bursts calls all
    // but the first of each burst early, by how far its lag stands below the
    // most it has been.
    const bool stalled = sourceStalled(fifo);
    followReach(taken + measured - double(pending) - ahead + callEarly * rate, dt, stalled);

    std::uint64_t played = 0;
    if (phase == Phase::Priming) {
        // A run dry that came of a source that stopped for a while, not of
        // one that came late, leaves the margin as it was.
        if (reprimeCount > 0 && stalled) {
            marginSeconds = marginBeforeDry;
            aftermathSeconds = kAftermathSeconds;
            holdBefore = setpointBeforeDry > 0.0;
            // Nor had the clocks: what was said before the run dry stays,
            // and the mismatch is measured again once the aftermath is over.
            unreachedPpm = unreachedBeforeDry;
            boundSeconds = 0.0;
        }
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
        // A burst, or deliveries that come faster than the source's pace
        // (what a stalled source sends when it goes on), say nothing of when
        // their frames were due: the start waits for the next delivery of the
        // usual size at the usual pace, whose arrival dates the frames.
        // (The first start has its own rule for what was queued before it.) A
        // source none of whose deliveries look usual for a while is played
        // as it comes all the same.
        const bool ready =
            measuredChunk && measured >= target && fill >= target - chunk && fill > 0.0;
        if (ready) readySeconds += dt;
        const bool usual =
            reprimeCount == 0 || readySeconds >= kUsualWaitSeconds ||
            (double(fifo.lastDelivery()) <= double(CoreAudioInput::kOutlierFactor) * chunk &&
             fifo.lastDeliveryPaced());
        // The delivery that ended a run dry tells how late the source came.
        const bool deliveredSinceDry = fifo.deliveries() != deliveriesWhenDry;
        if (reprimeCount > 0 && deliveredSinceDry && !dryLateKnown) {
            dryLateFrames = fifo.lateness() * rate;
            dryLateKnown = true;
        }
        const bool caughtUp = reprimeCount == 0 || readySeconds >= kCatchUpWaitSeconds ||
                              (deliveredSinceDry && fifo.lastDeliveryOnPace());
        if (ready && usual && caughtUp) {
            startPlaying(fifo, fill, measured, target);
            setpoint = target;
        }
    } else if (!skipping) {
        const double skipLevel = std::max(2.0 * setpoint, setpoint + kSkipSeconds * rate);
        // A backlog is skipped once it has stopped growing: while the server
        // is still working it off, each skip would be followed by another.
        const double backlogLevel = std::max(chunk, marginFrames());
        const bool backlog = aftermathSeconds > 0.0 && silenceOwed >= backlogLevel &&
                             quickError > backlogLevel &&
                             measured - setpoint < quickError + backlogLevel / 2.0;
        if (backlog) aftermathSeconds = std::max(aftermathSeconds, kBacklogHoldSeconds);
        // A host that stalled, or a backlog too large to catch up on: the
        // skip comes once the output has faded out.
        if (fill > skipLevel || backlog) {
            skipping = true;
            skipOwed = !(fill > skipLevel);
        } else
            steer(measured, dt);
    }
    if (phase != Phase::Priming) {
        aftermathSeconds -= dt;
        bool dry = false;
        played = convert(fifo, left, right, frames, 1.0 + correction, dry);
        phaseSeconds += dt;
        if (dry) primeAgain(fifo, double(frames - played));
    } else {
        silenceOwed += double(frames) * (1.0 + drift);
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
    std::int64_t framesAhead = 0;
    double ago = 0.0;
    if (!sinceLastArrival(fifo, &framesAhead, &ago)) return fill;
    // A delivery long overdue is a source that stalled: what is there counts.
    if (ago > staleSeconds()) return fill;
    return double(framesAhead) + ago * rate + double(pending) + ahead;
}

void ClockBridge::startPlaying(CoreAudioInput& fifo, double fill, double measured, double level) {
    // At the start, the frames above the level (what the server had queued)
    // were never heard, so dropping them is silent. After a run dry they are
    // what came late in a burst: dropping them brings the latency back to the
    // target instead of keeping the stall's delay for the rest of the take.
    const double excess = std::floor(std::clamp(measured - level, 0.0, fill));
    taken += double(fifo.discard(std::uint64_t(excess)));
    silenceOwed = std::max(silenceOwed - excess, 0.0);
    smooth1 = smooth2 = measured - excess;
    quickError = 0.0;
    // A start that comes back to the setpoint from before a stall still owes
    // what the margin came down by; any other starts from the target.
    if (!holdBefore) lowering = 0.0;
    phase = Phase::Locking;
    phaseSeconds = 0.0;
    wideSeconds = kWideSeconds;
    narrowingSeconds = 0.0;
    correction = drift;
    fadeAt = 0;
}

void ClockBridge::steer(double fill, double dt) {
    // Gear shifting: a fill far from the setpoint runs the loop wide again.
    quickError += (1.0 - std::exp(-dt / kQuickSeconds)) * (fill - setpoint - quickError);
    if (catchUp(dt)) return;
    if (phase == Phase::Tracking && std::fabs(quickError) > kShiftSeconds * rate + chunk / 2.0) {
        wideSeconds = std::max(wideSeconds, kShiftHoldSeconds);
        narrowingSeconds = 0.0;
    }
    double scheduled = kWideOmega;
    if (phase == Phase::Tracking) {
        if (wideSeconds > 0.0)
            wideSeconds -= dt;
        else
            narrowingSeconds += dt;
        scheduled =
            std::max(kNarrowOmega, kWideOmega * std::exp2(-narrowingSeconds / kNarrowingSeconds));
    }
    // The measure is new once a delivery: a source that delivers seconds at a
    // time gets a loop slow enough to see many of them.
    const double omega = std::min(scheduled, kOmegaPerDelivery * rate / chunk);
    const double a = 1.0 - std::exp(-dt * omega / kSmoothingRadians);
    smooth1 += a * (fill - smooth1);
    smooth2 += a * (smooth1 - smooth2);
    if (phase == Phase::Locking) {
        if (phaseSeconds < kLockSeconds) return;
        // Hold what the fill settled at: the loop takes over with no error, so
        // the ratio does not step at the hand-over. After a stall, hold the
        // latency from before it instead: the start came back to it, and the
        // loop takes in what a delivery's timing left over.
        setpoint = holdBefore ? setpointBeforeDry : smooth2;
        holdBefore = false;
        quickError = 0.0;
        phase = Phase::Tracking;
        phaseSeconds = 0.0;
    }
    relaxMargin(dt);
    lowerSetpoint(dt);
    const double kp = 2.0 * kDamping * omega / rate;  // per frame of error
    const double ki = omega * omega / rate;           // per frame of error and second
    const double error = smooth2 - setpoint;
    drift = std::clamp(drift + ki * error * dt, -kMaxCorrection, kMaxCorrection);
    correction = std::clamp(drift + kp * error, -kMaxCorrection, kMaxCorrection);
    // What is shown: the correction the resampler applies, which is the two
    // clocks' mismatch once the fill holds still, smoothed for reading.
    shownCorrection += (1.0 - std::exp(-dt / kShownSeconds)) * (correction - shownCorrection);
}

bool ClockBridge::catchUp(double dt) {
    // A stall's backlog, a little at a time: played faster by what the
    // filtered excess would take kCatchUpSeconds to, with the loop held.
    const double from = (catchingUp ? kCatchUpToSeconds : kCatchUpFromSeconds) * rate;
    const bool was = catchingUp;
    catchingUp = aftermathSeconds > 0.0 && silenceOwed > 0.0 && quickError > from;
    if (!catchingUp) {
        // The loop goes on from the clocks' mismatch, also where it still
        // only watches.
        if (was) correction = drift;
        return false;
    }
    aftermathSeconds = std::max(aftermathSeconds, kBacklogHoldSeconds);
    const double faster = std::min(quickError / (kCatchUpSeconds * rate), kCatchUpMost);
    correction = drift + faster;
    silenceOwed = std::max(silenceOwed - faster * dt * rate, 0.0);
    // The loop takes over from where the fill stands, not from where its
    // low-pass stages would still lag behind.
    smooth1 = smooth2 = setpoint + quickError;
    return true;
}

double ClockBridge::followHostLag(double dt) {
    // Real-time: one read of the platform's host clock. While priming after a
    // run dry or in a stall's aftermath, a new most of the host's lag, by
    // more than kHostGapSeconds, is a host that stalled: latency the stall's
    // backlog may take back too, up to what the FIFO holds. The most comes
    // down by kHostLagFalling of the time played, faster than the host's
    // clock may run ahead of the platform's (its crystal's offset, calls
    // that came early once) and far slower than a stall. Returns how early
    // this call came against the most, in seconds.
    const std::uint64_t now = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());
    if (firstCallNanos == 0) firstCallNanos = now;
    const double lag = double(std::int64_t(now - firstCallNanos)) * 1e-9 - hostPlayedSeconds;
    hostLagMost -= kHostLagFalling * dt;
    if (lag <= hostLagMost) return hostLagMost - lag;
    const double rise = lag - hostLagMost;
    hostLagMost = lag;
    if (rise > kHostGapSeconds &&
        ((phase == Phase::Priming && reprimeCount > 0) || aftermathSeconds > 0.0))
        silenceOwed = std::min(silenceOwed + rise * rate * (1.0 + drift),
                               double(CoreAudioInput::kFifoFrames));
    return 0.0;
}

void ClockBridge::relaxMargin(double dt) {
    // A margin raised by runs dry comes down a step after a steady while.
    steadySeconds += dt;
    if (steadySeconds >= kSteadySeconds && marginSeconds > kMarginSeconds) {
        const double before = marginFrames();
        marginSeconds = std::max(marginSeconds - kMarginStepSeconds, kMarginSeconds);
        lowering += before - marginFrames();
        steadySeconds = 0.0;
    }
}

void ClockBridge::lowerSetpoint(double dt) {
    // The setpoint comes down by what the margin came down, slowly: the loop
    // follows it with no error worth a ratio swing.
    const double speed =
        std::clamp(lowering / kFollowSeconds, kFollowLeast * rate, kFollowMost * rate);
    const double step = std::min(lowering, speed * dt);
    setpoint -= step;
    lowering -= step;
}

void ClockBridge::followReach(double arrived, double dt, bool stalled) {
    // While the correction stays at its bound, what the source delivered over
    // that time against what the host played is the clocks' mismatch; beyond
    // the bound (and a share more, for the measure's jitter) the bridge
    // cannot follow and skips or runs dry over and over: that is said.
    // A stall and its aftermath say nothing of the clocks (what the source
    // lost, what its server hands over late, what is caught up on): what is
    // said stays, and the mismatch is measured again from where it ends.
    if (stalled || aftermathSeconds > 0.0 || catchingUp) {
        boundSeconds = 0.0;
        return;
    }
    if (std::fabs(correction) >= kMaxCorrection) {
        // What arrived up to this call, over the host time up to it (this
        // block's is still to come).
        if (boundSeconds == 0.0) boundArrived = arrived;
        freeSeconds = 0.0;
        if (boundSeconds >= kUnreachedSeconds) {
            const double mismatch = (arrived - boundArrived) / (boundSeconds * rate) - 1.0;
            if (std::fabs(mismatch) > kMaxCorrection * (1.0 + kUnreachedShare))
                unreachedPpm = mismatch * 1e6;
        }
        boundSeconds += dt;
    } else {
        boundSeconds = 0.0;
        freeSeconds += dt;
        if (freeSeconds >= kFreeSeconds) unreachedPpm = 0.0;
    }
}

std::uint64_t ClockBridge::convert(CoreAudioInput& fifo, float* left, float* right,
                                   std::uint64_t frames, double step, bool& dry) {
    // Real-time. `step` input frames per output frame.
    std::uint64_t done = 0;
    while (done < frames) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(frames - done, kRunFrames));
        // A skip comes where the envelope reaches silence: the run ends there.
        if (skipping) want = std::min(want, fadeAt);
        std::size_t made = resample(fifo, want, step);
        dry = made < want;
        // What the resampler still holds of the source is played out, fading
        // to silence, instead of stopping on a step.
        if (dry) made += playOutHeld(made, std::min<std::size_t>(kRunFrames, frames - done), step);
        for (std::size_t i = 0; i < made; ++i) {
            left[done + i] = output[2 * i];
            right[done + i] = output[2 * i + 1];
        }
        done += made;
        if (dry) break;
        if (skipping && fadeAt == 0) skipBack(fifo);
    }
    return done;
}

std::size_t ClockBridge::resample(CoreAudioInput& fifo, std::size_t frames, double step) {
    // Real-time: up to `frames` frames into `output`, shaped by the envelope.
    // The library's ratio is the inverse of `step`.
    std::size_t made = 0;
    while (made < frames) {
        if (pending == 0) {
            // The library takes all it is given. Give it what this run needs
            // beyond what it holds, so that it holds no more than its filter's
            // look-ahead and the FIFO's fill measures the latency.
            const double need = double(frames - made) * step + kLookAhead - ahead;
            const std::size_t ask = std::clamp<std::size_t>(
                std::size_t(std::ceil(std::max(need, 1.0))), 1, kInputFrames);
            const auto got = std::size_t(fifo.read(readLeft.data(), readRight.data(), ask));
            if (got == 0) break;
            taken += double(got);
            for (std::size_t i = 0; i < got; ++i) {
                input[2 * i] = readLeft[i];
                input[2 * i + 1] = readRight[i];
            }
            pending = got;
            pendingAt = 0;
        }
        const Resampler::Result r =
            resampler.process(input.data() + 2 * pendingAt, pending, output.data() + 2 * made,
                              frames - made, 1.0 / step);
        pendingAt += r.used;
        pending -= r.used;
        made += r.generated;
        ahead += double(r.used) - double(r.generated) * step;
        if (r.used == 0 && r.generated == 0) break;
    }
    shape(made);
    return made;
}

void ClockBridge::shape(std::size_t frames) {
    // Real-time: the envelope over the first `frames` of `output`, rising
    // to 1 or, before a skip, falling to 0.
    fadeAt = std::min(fadeAt, fadeFrames);
    for (std::size_t i = 0; i < frames; ++i) {
        if (!skipping && fadeAt == fadeFrames) return;
        const float g = envelope();
        output[2 * i] *= g;
        output[2 * i + 1] *= g;
        if (skipping)
            fadeAt -= fadeAt > 0 ? 1 : 0;
        else
            ++fadeAt;
    }
}

float ClockBridge::envelope() const {
    // From the first frame on a little above silence, so that no frame that
    // sounds is exactly 0; 1 once the fade is over.
    return raisedCosine(std::min(fadeAt, fadeFrames) + 1, fadeFrames + 1);
}

std::size_t ClockBridge::playOutHeld(std::size_t at, std::size_t end, double step) {
    // Real-time. The FIFO ran dry: the resampler holds up to its look-ahead of
    // the source's frames beyond what it made. Silence after them lets it
    // make those frames, under a raised cosine falling from where the
    // envelope stands to nothing, into frames [at, end) of `output` at most.
    // Nothing is pending (that is why it ran dry).
    const auto frames = std::min(end - at, std::size_t(std::max(ahead, 0.0) / step));
    float* out = output.data() + 2 * at;
    if (frames == 0) return 0;
    const std::size_t silence = std::min<std::size_t>(
        kInputFrames, std::size_t(std::ceil(double(frames) * step + kLookAhead)));
    std::fill_n(input.begin(), 2 * silence, 0.0f);
    std::size_t made = 0;
    while (made < frames) {
        const Resampler::Result r =
            resampler.process(input.data(), silence, out + 2 * made, frames - made, 1.0 / step);
        made += r.generated;
        if (r.generated == 0) break;
    }
    // What it holds now is silence; priming resets it before it plays again.
    ahead = 0.0;
    const float from = envelope();
    for (std::size_t i = 0; i < made; ++i) {
        const float g = from * raisedCosine(made - i - 1, made);
        out[2 * i] *= g;
        out[2 * i + 1] *= g;
    }
    fadeAt = 0;
    return made;
}

void ClockBridge::skipBack(CoreAudioInput& fifo) {
    // Real-time. The output has faded out: drop what a host's stall piled up
    // (or a stalled source's backlog), with what the resampler holds, and
    // start again from the setpoint, fading in. The converter starts from
    // silence. What the FIFO holds is measured as the loop measures it, so
    // that the fill the loop sees next is the setpoint, wherever the call
    // fell between two deliveries.
    const double held = double(fifo.fillLevel());
    const double queued = measure(fifo, held + double(pending) + ahead) - double(pending) - ahead;
    // A backlog's skip drops no more than the stall still owes.
    double excess = std::clamp(queued - setpoint, 0.0, held);
    if (skipOwed) excess = std::min(excess, std::max(silenceOwed - double(pending) - ahead, 0.0));
    const double dropped = double(fifo.discard(std::uint64_t(excess)));
    taken += dropped;
    silenceOwed = std::max(silenceOwed - dropped - double(pending) - ahead, 0.0);
    catchingUp = false;
    correction = drift;
    pending = 0;
    pendingAt = 0;
    resampler.reset();
    ahead = 0.0;
    smooth1 = smooth2 = queued - dropped;
    quickError = smooth2 - setpoint;
    skipping = false;
    fadeAt = 0;
    ++skipCount;
}

void ClockBridge::publish() {
    shownRatioPpm.store(shownCorrection * 1e6, std::memory_order_relaxed);
    shownFill.store(smooth2, std::memory_order_relaxed);
    shownTarget.store(setpoint, std::memory_order_relaxed);
    shownMargin.store(marginFrames(), std::memory_order_relaxed);
    shownReprimes.store(reprimeCount, std::memory_order_relaxed);
    shownSkips.store(skipCount, std::memory_order_relaxed);
    shownPlaying.store(phase != Phase::Priming, std::memory_order_relaxed);
    shownUnreachedPpm.store(unreachedPpm, std::memory_order_relaxed);
    shownChunk.store(chunk, std::memory_order_relaxed);
    shownDryLate.store(dryLateFrames, std::memory_order_relaxed);
}

void ClockBridge::figures(quorvel::BridgeReport& report) const {
    report.ratioPpm = shownRatioPpm.load(std::memory_order_relaxed);
    report.fillFrames = shownFill.load(std::memory_order_relaxed);
    report.targetFrames = shownTarget.load(std::memory_order_relaxed);
    report.marginFrames = shownMargin.load(std::memory_order_relaxed);
    report.reprimes = shownReprimes.load(std::memory_order_relaxed);
    report.skips = shownSkips.load(std::memory_order_relaxed);
    report.playing = shownPlaying.load(std::memory_order_relaxed) ? 1 : 0;
    report.unreachedPpm = shownUnreachedPpm.load(std::memory_order_relaxed);
    report.deliveryFrames = shownChunk.load(std::memory_order_relaxed);
    report.dryLateFrames = shownDryLate.load(std::memory_order_relaxed);
}
