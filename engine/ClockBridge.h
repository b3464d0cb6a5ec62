// The clock bridge: the reader's side of the capture FIFO. The device and the
// host run on two crystals, so over a long take the device delivers a little
// more or a little less than the host plays. The bridge keeps a cushion of
// frames in the FIFO (the target fill), measures the fill once per process
// call, filters it against the chunky arrivals, and steers a variable-ratio
// resampler by a few ppm so that the fill holds still. Large errors are not
// steered: after a start or a run dry it primes (silence until the cushion is
// there), and after a host stall it skips back to the cushion once. What a
// stalled source's server hands over late once it plays again, it catches up
// on by playing a little faster, or skips.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Resampler.h"
#include "plugin/BridgeReport.h"

class CoreAudioInput;

// Threads: render runs on the host's audio thread only (real-time: no lock,
// no allocation, no blocking call) and owns every member but the atomics at
// the end. requestReset may come from any thread (the control worker);
// figures may be read from any thread.
class ClockBridge {
public:
    // Output frames per resampler run; longer blocks are done in runs.
    static constexpr std::size_t kRunFrames = 1024;
    // The most the resampler may correct: a larger mismatch is a wrong rate,
    // which the open's rate rule refuses.
    static constexpr double kMaxCorrection = 1000e-6;

    // Allocates every buffer and the resampler; throws std::bad_alloc.
    ClockBridge();

    // The next render starts over: it primes again and forgets what the loop
    // learnt. The worker raises it after every open and close.
    void requestReset();

    // Real-time. Fills frames [0, n) of both outputs from the FIFO through the
    // resampler and returns n: `frames` while playing, fewer if the FIFO ran
    // dry during the block, 0 while priming. Frames from n on are not written.
    // The output fades in after every start and skip and fades out before a
    // skip and where the FIFO runs dry, so that it never steps.
    std::uint64_t render(CoreAudioInput& fifo, float* left, float* right, std::uint64_t frames,
                         double sampleRate);

    // What the bridge has measured, as the host reads it: every field but
    // `size` and `sampleRate`, which are the caller's. Any thread.
    void figures(quorvel::BridgeReport& report) const;

private:
    enum class Phase { Priming, Locking, Tracking };

    void restart();
    void enterPriming();
    void primeAgain(const CoreAudioInput& fifo, double silentFrames);
    double marginFrames() const;
    bool sinceLastArrival(const CoreAudioInput& fifo, std::int64_t* framesAhead,
                          double* seconds) const;
    double staleSeconds() const;
    bool sourceStalled(const CoreAudioInput& fifo) const;
    void startPlaying(CoreAudioInput& fifo, double fill, double measured, double level);
    double measure(const CoreAudioInput& fifo, double fill) const;
    void steer(double fill, double dt);
    bool catchUp(double dt);
    double followHostLag(double dt);
    void relaxMargin(double dt);
    void lowerSetpoint(double dt);
    void followReach(double arrived, double dt, bool stalled);
    std::uint64_t convert(CoreAudioInput& fifo, float* left, float* right, std::uint64_t frames,
                          double step, bool& dry);
    std::size_t resample(CoreAudioInput& fifo, std::size_t frames, double step);
    void shape(std::size_t frames);
    float envelope() const;
    std::size_t playOutHeld(std::size_t at, std::size_t end, double step);
    void skipBack(CoreAudioInput& fifo);
    void publish();

    Resampler resampler;
    // Scratch, sized here: the FIFO's two channels as read, then interleaved
    // for the resampler, and the resampler's interleaved output.
    std::vector<float> readLeft;
    std::vector<float> readRight;
    std::vector<float> input;
    std::vector<float> output;
    std::size_t pending = 0;    // frames of `input` read from the FIFO, not yet taken
    std::size_t pendingAt = 0;  // where they start
    double ahead = 0.0;         // input the resampler holds beyond its read position

    Phase phase = Phase::Priming;
    double rate = 0.0;                    // the sample rate of the last call
    std::uint64_t largestBlock = 0;       // the host's largest block since the reset
    double chunk = 1.0;                   // what the source delivers at a time, frames
    double marginSeconds = 0.0;           // jitter margin
    double marginBeforeDry = 0.0;         // the margin before the last run dry raised it
    double steadySeconds = 0.0;           // host time played since the margin last changed
    double aftermathSeconds = 0.0;        // host time still in the aftermath of a stall
    double silenceOwed = 0.0;             // frames of silence the stall put in, not yet dropped
    std::uint64_t firstCallNanos = 0;     // the host clock at the first call, 0 before one
    double hostPlayedSeconds = 0.0;       // the blocks asked for since it
    double hostLagMost = 0.0;             // the most the host's clock has run ahead of them
    double setpointBeforeDry = 0.0;       // the setpoint when the last run dry came, playing
    bool holdBefore = false;              // a start after a stall comes back to it
    bool catchingUp = false;              // on a stall's backlog, with the loop held
    double setpoint = 0.0;                // the fill the loop holds, frames
    double lowering = 0.0;                // frames the setpoint is still to come down by
    double smooth1 = 0.0;                 // the fill through the first low-pass stage
    double smooth2 = 0.0;                 // and the second: what the loop sees
    double quickError = 0.0;              // the fill's error through one short low-pass stage
    double drift = 0.0;                   // integral term: the source's clock against the host's
    double correction = 0.0;              // input frames per output frame, minus 1
    double shownCorrection = 0.0;         // the correction, smoothed for the figures
    double phaseSeconds = 0.0;            // host time spent in the current phase
    double wideSeconds = 0.0;             // host time the loop still runs wide
    double narrowingSeconds = 0.0;        // host time since it last ran wide
    double sinceFirstDelivery = 0.0;      // host time primed since the first delivery came
    double readySeconds = 0.0;            // host time primed with the cushion there
    std::uint64_t deliveriesWhenDry = 0;  // the FIFO's count at the last run dry
    bool dryLateKnown = false;            // the delivery after it has come
    double dryLateFrames = 0.0;           // and how late, against the source's pace
    std::uint64_t reprimeCount = 0;
    std::uint64_t skipCount = 0;
    // The output's envelope: a raised cosine over fadeFrames, at fadeAt of
    // them; it rises after every start and falls before a skip.
    std::size_t fadeFrames = 1;
    std::size_t fadeAt = 0;
    bool skipping = false;  // a skip waits for the envelope to fall
    bool skipOwed = false;  // and drops a stall's backlog, no more than it owes
    // What the source delivered against what the host played, since the
    // correction last reached its bound: the mismatch when it is out of reach.
    double taken = 0.0;               // frames taken from the FIFO since the reset
    double boundSeconds = 0.0;        // host time the correction has stayed at its bound
    double boundArrived = 0.0;        // source frames arrived when it got there
    double freeSeconds = 0.0;         // host time it has stayed off its bound
    double unreachedPpm = 0.0;        // the mismatch while out of reach, else 0
    double unreachedBeforeDry = 0.0;  // and when the last run dry came

    // release by requestReset, acquire by render's exchange.
    std::atomic<bool> resetRequested{false};
    // Stored by render, loaded by figures(); relaxed, as nothing is ordered on them.
    std::atomic<double> shownRatioPpm{0.0};
    std::atomic<double> shownFill{0.0};
    std::atomic<double> shownTarget{0.0};
    std::atomic<double> shownMargin{0.0};
    std::atomic<std::uint64_t> shownReprimes{0};
    std::atomic<std::uint64_t> shownSkips{0};
    std::atomic<bool> shownPlaying{false};
    std::atomic<double> shownUnreachedPpm{0.0};
    std::atomic<double> shownChunk{0.0};
    std::atomic<double> shownDryLate{0.0};
};
