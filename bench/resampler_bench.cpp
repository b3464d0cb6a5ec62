// Candidates for the clock bridge: a variable-ratio resampler between the
// capture FIFO and the host's outputs, its ratio (output rate / input rate)
// steered by a slow control loop within 1000 ppm of 1. Each candidate turns a
// stereo 48 kHz sine into exactly N output frames per call while the ratio
// wanders a few ppm around 1 + 400 ppm, as the loop would leave it, beside the
// least any bridge costs: copying and scaling the same N frames.
//
// Counters of every candidate:
//   ns_per_frame        CPU time per stereo output frame in the timed loop;
//   allocs              malloc/calloc/realloc/operator new calls made inside the
//                       timed calls (ratio change and processing), all iterations;
//   rate_errors         calls in the timed loop whose ratio change the library
//                       refused (speexdsp reports an overflow and keeps the old rate);
//   allocs_x_lo/_hi     allocations counted over a sweep of the ratio across 1
//                       and back, twice, on a fresh state that starts at
//                       1 - 600 ppm (lo) or at 1 + 600 ppm (hi);
//   residual_dB         residual after the best fitted sine (amplitude, phase,
//                       frequency) over 1 s of output, relative to the sine, at the
//                       fixed ratios 1/(1 + 400 ppm) and 1/(1 - 400 ppm); the worse;
//   residual_wander_dB  the output against the tone as the ratios the library
//                       runs at warp it (steady rate offset left free), the ratio
//                       wandering around each of those and changed every call of
//                       N frames; the worse of the two. A free sine cannot follow
//                       a wandering ratio, and would not notice a library that
//                       ignores the changes;
//   residual_cross_dB   the same while the ratio swings 20 ppm to either side of 1;
//   ratio_error_ppm     the largest gap in that swing between the ratio asked for
//                       and the one the library can be given;
//   delay_frames        input frames from entering the resampler to reaching its
//                       output: what it holds back plus its filter's delay.
// The quality and delay figures are measured outside the timed loop.
//
// The table at the end sets each candidate beside the baseline with the same N;
// with --benchmark_repetitions it compares the medians.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/rt_hooks.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kChannels = 2;
constexpr double kToneHz = 997.0;
constexpr double kToneAmplitude = 0.5;
constexpr double kLoopOffset = 400e-6;  // where the control loop settles
constexpr long kQualityChunk = 256;     // frames per call where N does not matter

// ---- Candidates ----------------------------------------------------------------

class Resampler {
public:
    virtual ~Resampler() = default;
    // Hands the library the ratio (output rate / input rate) for the calls that
    // follow; returns the ratio it runs at from then on, which may differ from
    // the one asked for.
    virtual double setRatio(double ratio) = 0;
    // True if a new ratio is reached over the frames of the next call rather
    // than taken at its first frame.
    virtual bool ramps() const = 0;
    // Ratio changes the library refused so far.
    virtual long refusals() const { return 0; }
    // Reads up to inFrames interleaved stereo frames and writes up to outFrames;
    // returns false on an error of the library.
    virtual bool process(const float* in, long inFrames, float* out, long outFrames,
                         long& used, long& generated) = 0;
};

class LibSamplerate final : public Resampler {
public:
    explicit LibSamplerate(int converter) {
        int error = 0;
        state_ = src_new(converter, kChannels, &error);
    }
    ~LibSamplerate() override {
        if (state_) src_delete(state_);
    }
    bool ok() const { return state_ != nullptr; }

    // Taken by the next src_process, which moves from the ratio it last ran at
    // to this one in a straight line over the output frames it is asked for.
    double setRatio(double ratio) override {
        ratio_ = ratio;
        return ratio;
    }
    bool ramps() const override { return true; }
    bool process(const float* in, long inFrames, float* out, long outFrames, long& used,
                 long& generated) override {
        SRC_DATA data{};
        data.data_in = in;
        data.data_out = out;
        data.input_frames = inFrames;
        data.output_frames = outFrames;
        data.src_ratio = ratio_;
        if (src_process(state_, &data) != 0) return false;
        used = data.input_frames_used;
        generated = data.output_frames_gen;
        return true;
    }

private:
    SRC_STATE* state_ = nullptr;
    double ratio_ = 1.0;
};

// The fraction closest to x whose denominator is at most maxDen: the last
// convergent of x's continued fraction within the bound, or the semiconvergent
// after it, whichever is closer.
std::pair<std::uint32_t, std::uint32_t> closestFraction(double x, std::uint32_t maxDen) {
    std::uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double rest = x;
    for (int term = 0; term < 40; ++term) {
        const double whole = std::floor(rest);
        const auto a = std::uint64_t(whole);
        if (q0 + a * q1 > maxDen) {
            const std::uint64_t t = (maxDen - q0) / q1;
            const std::uint64_t ps = p0 + t * p1, qs = q0 + t * q1;
            if (t > 0 && std::fabs(double(ps) / double(qs) - x) < std::fabs(double(p1) / double(q1) - x))
                return {std::uint32_t(ps), std::uint32_t(qs)};
            break;
        }
        const std::uint64_t p2 = p0 + a * p1, q2 = q0 + a * q1;
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        if (rest - whole < 1e-12) break;
        rest = 1.0 / (rest - whole);
    }
    return {std::uint32_t(p1), std::uint32_t(q1)};
}

// The largest primes below 2^16, the denominators the speexdsp candidates choose from.
const std::vector<std::uint32_t>& speexDenominators() {
    static const std::vector<std::uint32_t> primes = [] {
        std::vector<std::uint32_t> found;
        for (std::uint32_t n = 65535; found.size() < 128; --n) {
            bool prime = true;
            for (std::uint32_t d = 2; d * d <= n && prime; ++d) prime = n % d != 0;
            if (prime) found.push_back(n);
        }
        return found;
    }();
    return primes;
}

// How the ratio becomes the fraction input rate / output rate that speexdsp takes.
enum class SpeexFraction {
    // The closest num/den with den one of speexDenominators(). speexdsp reduces
    // the fraction and keeps its phase as a count of 1/den of an input frame,
    // rescaled to each new den in 32 bits: it refuses the change (and keeps
    // running at the old rate) when phase × new den would overflow, which any
    // den above 2^16 makes likely, and a fraction that reduces to a small den
    // (1/1 above all) throws the phase away. A prime den cannot be reduced
    // unless num = den, which is never handed over: within 7.6 ppm of 1 the
    // ratio is den ± 1 over den.
    Primes,
    // The closest fraction with den up to 65535, whatever it reduces to: beside
    // Primes, to show what the reduction does to the phase.
    Closest,
};
// A den of 10^6 (num = 10^6 / ratio, 1 ppm steps) is left out: speexdsp 1.2.1
// refuses most of those changes, and the state it leaves behind after a
// refusal has read past its buffers and crashed here.

class Speex final : public Resampler {
public:
    Speex(int quality, SpeexFraction fraction) : fraction_(fraction) {
        speexDenominators();  // made here, not in the first call on the audio thread
        int error = 0;
        state_ = speex_resampler_init(kChannels, 48000, 48000, quality, &error);
    }
    ~Speex() override {
        if (state_) speex_resampler_destroy(state_);
    }
    bool ok() const { return state_ != nullptr; }

    // Takes effect from the next output frame on.
    double setRatio(double ratio) override {
        const double x = 1.0 / ratio;
        std::uint32_t num = 1, den = 1;
        if (fraction_ == SpeexFraction::Primes) {
            double best = INFINITY;
            for (const std::uint32_t p : speexDenominators()) {
                auto n = std::uint32_t(std::llround(x * p));
                if (n == p) n = x >= 1.0 ? p + 1 : p - 1;
                const double error = std::fabs(double(n) / double(p) - x);
                if (error < best) {
                    best = error;
                    num = n;
                    den = p;
                }
            }
        } else {
            std::tie(num, den) = closestFraction(x, 65535);
        }
        // The library keeps the fraction it was handed even when it refuses it,
        // and returns at once when handed the same again: the rate it runs at
        // only changes with a new fraction it accepts.
        if (num == lastNum_ && den == lastDen_) return running_;
        lastNum_ = num;
        lastDen_ = den;
        if (speex_resampler_set_rate_frac(state_, num, den, 48000, 48000) == RESAMPLER_ERR_SUCCESS)
            running_ = double(den) / double(num);
        else
            ++refusals_;
        return running_;
    }
    bool ramps() const override { return false; }
    long refusals() const override { return refusals_; }
    bool process(const float* in, long inFrames, float* out, long outFrames, long& used,
                 long& generated) override {
        auto inLength = std::uint32_t(inFrames);
        auto outLength = std::uint32_t(outFrames);
        if (speex_resampler_process_interleaved_float(state_, in, &inLength, out, &outLength) !=
            RESAMPLER_ERR_SUCCESS)
            return false;
        used = long(inLength);
        generated = long(outLength);
        return true;
    }

private:
    SpeexResamplerState* state_ = nullptr;
    SpeexFraction fraction_;
    std::uint32_t lastNum_ = 1, lastDen_ = 1;  // what init handed the library
    double running_ = 1.0;
    long refusals_ = 0;
};

struct Candidate {
    std::string name;
    std::function<std::unique_ptr<Resampler>()> make;
};

template <typename T, typename... Args>
std::function<std::unique_ptr<Resampler>()> maker(Args... args) {
    return [=]() -> std::unique_ptr<Resampler> {
        auto resampler = std::make_unique<T>(args...);
        if (!resampler->ok()) return nullptr;
        return resampler;
    };
}

std::vector<Candidate> candidates() {
    return {
        {"lsr_sinc_fastest", maker<LibSamplerate>(int(SRC_SINC_FASTEST))},
        {"lsr_sinc_medium", maker<LibSamplerate>(int(SRC_SINC_MEDIUM_QUALITY))},
        {"lsr_sinc_best", maker<LibSamplerate>(int(SRC_SINC_BEST_QUALITY))},
        {"lsr_linear", maker<LibSamplerate>(int(SRC_LINEAR))},
        {"speex_q3", maker<Speex>(3, SpeexFraction::Primes)},
        {"speex_q5", maker<Speex>(5, SpeexFraction::Primes)},
        {"speex_q7", maker<Speex>(7, SpeexFraction::Primes)},
        {"speex_q10", maker<Speex>(10, SpeexFraction::Primes)},
        {"speex_q5_closest", maker<Speex>(5, SpeexFraction::Closest)},
    };
}

// ---- Signal and ratio ----------------------------------------------------------

// The stereo tone, the right channel a quarter period ahead of the left, so
// that swapped or mixed channels would not fit.
std::vector<float> stereoTone(long frames) {
    std::vector<float> tone(std::size_t(frames) * kChannels);
    for (long n = 0; n < frames; ++n) {
        // The phase reduced to one period before scaling keeps it exact over long buffers.
        const double phase = 2.0 * std::numbers::pi * std::fmod(kToneHz * double(n), kRate) / kRate;
        tone[std::size_t(2 * n)] = float(kToneAmplitude * std::sin(phase));
        tone[std::size_t(2 * n + 1)] = float(kToneAmplitude * std::cos(phase));
    }
    return tone;
}

struct Wander {
    double center;
    double sinePpm;  // amplitude of a slow sine around the center
    double sinePeriod;
    double noisePpm;  // rms of low-passed noise on top
};

// What a settled control loop hands over once per call of `frames` frames.
// The noise's time constant (0.2 s) is the same whatever the call length.
class RatioWander {
public:
    RatioWander(const Wander& wander, long frames)
        : wander_(wander),
          step_(double(frames) / kRate),
          smoothing_(1.0 - std::exp(-step_ / 0.2)),
          unit_(std::sqrt(3.0 * (2.0 - smoothing_) / smoothing_)) {}

    double next() {
        const double sine = std::sin(2.0 * std::numbers::pi * time_ / wander_.sinePeriod);
        time_ += step_;
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        const double uniform = double(seed_ >> 11) * 0x1.0p-53 * 2.0 - 1.0;  // variance 1/3
        noise_ += smoothing_ * (uniform - noise_);
        return wander_.center + 1e-6 * (wander_.sinePpm * sine + wander_.noisePpm * unit_ * noise_);
    }

private:
    Wander wander_;
    double step_;
    double smoothing_;
    double unit_;  // scales the low-passed noise to unit variance
    double time_ = 0;
    double noise_ = 0;
    std::uint64_t seed_ = 0x9e3779b97f4a7c15ull;
};

// Hands the resampler input from a long stereo buffer in pieces of about the
// length it needs, each piece starting where the frames it consumed end, until
// it has produced the frames asked for.
class Feeder {
public:
    Feeder(const std::vector<float>& source, bool wrap)
        : source_(source), frames_(long(source.size()) / kChannels), wrap_(wrap) {}

    // False on a library error, a resampler that stalls, or (without wrap) the
    // end of the source.
    bool pull(Resampler& resampler, float* out, long frames, double ratio) {
        long produced = 0;
        long extra = 2;
        for (int attempt = 0; produced < frames; ++attempt) {
            if (attempt > 64) return false;
            const long offer = long(std::ceil(double(frames - produced) / ratio)) + extra;
            if (position_ + offer > frames_) {
                if (!wrap_) return false;
                position_ = 0;  // a jump in the tone, harmless to the timing
            }
            long used = 0, generated = 0;
            if (!resampler.process(source_.data() + position_ * kChannels, offer,
                                   out + produced * kChannels, frames - produced, used, generated))
                return false;
            position_ += used;
            consumed_ += used;
            produced += generated;
            // A filter still filling up needs more than the output asks for.
            if (generated == 0) extra += frames;
        }
        return true;
    }

    long consumed() const { return consumed_; }

private:
    const std::vector<float>& source_;
    long frames_;
    bool wrap_;
    long position_ = 0;
    long consumed_ = 0;
};

// ---- Quality -------------------------------------------------------------------

// Solves a·x = b (k unknowns, k ≤ 4) by Gaussian elimination with partial
// pivoting; x is left in b.
bool solve(double (&a)[4][4], double (&b)[4], int k) {
    for (int col = 0; col < k; ++col) {
        int pivot = col;
        for (int row = col + 1; row < k; ++row)
            if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
        if (a[pivot][col] == 0.0) return false;
        std::swap(a[pivot], a[col]);
        std::swap(b[pivot], b[col]);
        for (int row = col + 1; row < k; ++row) {
            const double f = a[row][col] / a[col][col];
            for (int c = col; c < k; ++c) a[row][c] -= f * a[col][c];
            b[row] -= f * b[col];
        }
    }
    for (int row = k - 1; row >= 0; --row) {
        for (int c = row + 1; c < k; ++c) b[row] -= a[row][c] * b[c];
        b[row] /= a[row][row];
    }
    return true;
}

double toDb(double residual, double signal) {
    if (!(signal > 0)) return NAN;
    return 10.0 * std::log10(std::max(residual, 1e-300) / signal);
}

double sampleOf(const std::vector<float>& y, long frame, int channel) {
    return double(y[std::size_t(frame * kChannels + channel)]);
}

// Residual and signal energy of one channel after the best a·cos(w·t) +
// b·sin(w·t) + c, t running from -1 to 1 over the frames: a linear solve at the
// nominal frequency, then Gauss-Newton over a, b, c and w.
std::pair<double, double> fitSine(const std::vector<float>& y, int channel, long first, long count,
                                  double omega) {
    const double half = double(count - 1) / 2.0;
    double p[4] = {0, 0, 0, omega * half};
    for (int iteration = 0; iteration < 20; ++iteration) {
        const int k = iteration == 0 ? 3 : 4;
        double a[4][4] = {}, g[4] = {};
        for (long i = 0; i < count; ++i) {
            const double t = (double(i) - half) / half;
            const double c = std::cos(p[3] * t), s = std::sin(p[3] * t);
            const double r = sampleOf(y, first + i, channel) - (p[0] * c + p[1] * s + p[2]);
            const double j[4] = {c, s, 1.0, (-p[0] * s + p[1] * c) * t};
            for (int u = 0; u < k; ++u) {
                g[u] += j[u] * r;
                for (int v = 0; v < k; ++v) a[u][v] += j[u] * j[v];
            }
        }
        if (!solve(a, g, k)) break;
        for (int u = 0; u < k; ++u) p[u] += g[u];
        if (iteration > 0 && std::fabs(g[3]) < 1e-12) break;
    }
    double residual = 0;
    for (long i = 0; i < count; ++i) {
        const double t = (double(i) - half) / half;
        const double r = sampleOf(y, first + i, channel) -
                         (p[0] * std::cos(p[3] * t) + p[1] * std::sin(p[3] * t) + p[2]);
        residual += r * r;
    }
    return {residual, (p[0] * p[0] + p[1] * p[1]) / 2.0 * double(count)};
}

// Residual and signal energy of one channel after the best a·cos θ + b·sin θ
// + c, θ = ω·x + s·u: x the input position of each output frame as the ratios
// the library ran at move it, ω the tone's frequency on the input, u the same
// position scaled to run from -1 to 1 over the frames. The constant delay of
// the filter falls into a and b; s, found by Gauss-Newton, takes up a steady
// offset of the rate (a library that rounds its phase one way at every ratio
// change runs a fraction of a ppm slow, which the control loop corrects).
std::pair<double, double> fitWarped(const std::vector<float>& y, int channel,
                                    const std::vector<double>& position, long first, long count) {
    const double omega = 2.0 * std::numbers::pi * kToneHz / kRate;
    const double low = position[std::size_t(first)];
    const double high = position[std::size_t(first + count - 1)];
    const double middle = (low + high) / 2.0, half = (high - low) / 2.0;
    double p[4] = {0, 0, 0, 0};
    auto angle = [&](long m, double& u) {
        u = (position[std::size_t(m)] - middle) / half;
        return omega * position[std::size_t(m)] + p[3] * u;
    };
    for (int iteration = 0; iteration < 20; ++iteration) {
        const int k = iteration == 0 ? 3 : 4;
        double a[4][4] = {}, g[4] = {};
        for (long m = first; m < first + count; ++m) {
            double u;
            const double theta = angle(m, u);
            const double c = std::cos(theta), s = std::sin(theta);
            const double r = sampleOf(y, m, channel) - (p[0] * c + p[1] * s + p[2]);
            const double j[4] = {c, s, 1.0, (-p[0] * s + p[1] * c) * u};
            for (int i = 0; i < k; ++i) {
                g[i] += j[i] * r;
                for (int v = 0; v < k; ++v) a[i][v] += j[i] * j[v];
            }
        }
        if (!solve(a, g, k)) return {NAN, NAN};
        for (int i = 0; i < k; ++i) p[i] += g[i];
        if (iteration > 0 && std::fabs(g[3]) < 1e-12) break;
    }
    double residual = 0;
    for (long m = first; m < first + count; ++m) {
        double u;
        const double theta = angle(m, u);
        const double r =
            sampleOf(y, m, channel) - (p[0] * std::cos(theta) + p[1] * std::sin(theta) + p[2]);
        residual += r * r;
    }
    return {residual, (p[0] * p[0] + p[1] * p[1]) / 2.0 * double(count)};
}

constexpr long kSkipFrames = 4096;  // start-up of the longest filter, and then some
constexpr long kFitFrames = 48000;  // 1 s

const std::vector<float>& qualitySource() {
    static const std::vector<float> source = stereoTone(kSkipFrames + kFitFrames + 32768);
    return source;
}

struct Pass {
    std::vector<float> out;
    std::vector<double> position;  // input position of each output frame
    double worstGap = 0;           // largest |ratio run at / ratio asked for - 1|
    bool ok = false;
};

// The tone through a fresh state of the candidate in calls of `chunk` frames,
// the ratio taken from `wander` once per call.
Pass runPass(const Candidate& candidate, const Wander& wander, long chunk) {
    Pass pass;
    auto resampler = candidate.make();
    if (!resampler) return pass;
    RatioWander ratios(wander, chunk);
    Feeder feeder(qualitySource(), false);
    const long total = kSkipFrames + kFitFrames;
    pass.out.resize(std::size_t(total + chunk) * kChannels);
    pass.position.reserve(std::size_t(total + chunk));
    double position = 0;
    double last = 0;  // the ratio of the last frame made
    for (long produced = 0; produced < total; produced += chunk) {
        const double asked = ratios.next();
        const double running = resampler->setRatio(asked);
        pass.worstGap = std::max(pass.worstGap, std::fabs(running / asked - 1.0));
        if (last == 0) last = running;
        const double from = resampler->ramps() ? last : running;
        for (long i = 0; i < chunk; ++i) {
            last = from + (running - from) * double(i) / double(chunk);
            pass.position.push_back(position);
            position += 1.0 / last;
        }
        if (!feeder.pull(*resampler, pass.out.data() + produced * kChannels, chunk, asked))
            return pass;
    }
    pass.ok = true;
    return pass;
}

// 10·log10(residual / signal) over the second after start-up, both channels:
// after the best free sine at a fixed ratio, or against the warped tone.
double residualDb(const Candidate& candidate, const Wander& wander, long chunk, bool warped) {
    const Pass pass = runPass(candidate, wander, chunk);
    if (!pass.ok) return NAN;
    double residual = 0, signal = 0;
    for (int channel = 0; channel < kChannels; ++channel) {
        const auto [r, s] =
            warped ? fitWarped(pass.out, channel, pass.position, kSkipFrames, kFitFrames)
                   : fitSine(pass.out, channel, kSkipFrames, kFitFrames,
                             2.0 * std::numbers::pi * kToneHz / kRate / wander.center);
        residual += r;
        signal += s;
    }
    return toDb(residual, signal);
}

// Input frames between entering the resampler and leaving it at ratio
// 1 + 400 ppm, fed in calls of kQualityChunk frames: how far the frames it has
// consumed run ahead of those it has turned into output (the mean after each
// call), plus the delay of an impulse through it.
double delayFrames(const Candidate& candidate) {
    auto resampler = candidate.make();
    if (!resampler) return NAN;
    const double ratio = 1.0 + kLoopOffset;
    constexpr long kImpulseAt = 8192;
    std::vector<float> source(std::size_t(3 * kImpulseAt) * kChannels, 0.0f);
    source[std::size_t(kImpulseAt * kChannels)] = 0.5f;
    source[std::size_t(kImpulseAt * kChannels + 1)] = 0.5f;
    Feeder feeder(source, false);
    const long total = 2 * kImpulseAt;
    std::vector<float> out(std::size_t(total) * kChannels);
    double ahead = 0;
    long calls = 0;
    resampler->setRatio(ratio);
    for (long produced = 0; produced < total; produced += kQualityChunk) {
        if (!feeder.pull(*resampler, out.data() + produced * kChannels, kQualityChunk, ratio))
            return NAN;
        if (produced >= kImpulseAt / 2) {
            ahead += double(feeder.consumed()) - double(produced + kQualityChunk) / ratio;
            ++calls;
        }
    }
    long peak = 0;
    for (long m = 1; m < total; ++m)
        if (std::fabs(sampleOf(out, m, 0)) > std::fabs(sampleOf(out, peak, 0))) peak = m;
    double where = double(peak);
    if (peak > 0 && peak + 1 < total) {
        const double l = sampleOf(out, peak - 1, 0), c = sampleOf(out, peak, 0),
                     r = sampleOf(out, peak + 1, 0);
        const double curve = l - 2.0 * c + r;
        if (curve != 0.0) where += 0.5 * (l - r) / curve;
    }
    return ahead / double(calls) + (where / ratio - double(kImpulseAt));
}

// Allocations inside the calls of a sweep of the ratio from 1 + startPpm to
// 1 - startPpm and back, twice, on a fresh state; -1 if it failed.
long crossingAllocations(const Candidate& candidate, double startPpm) {
    auto resampler = candidate.make();
    if (!resampler) return -1;
    Feeder feeder(qualitySource(), true);
    constexpr long kChunk = 256;
    std::vector<float> out(std::size_t(kChunk) * kChannels);
    const double start = 1.0 + startPpm * 1e-6;
    // Settled at the starting ratio before counting, as a stream would be.
    resampler->setRatio(start);
    for (int i = 0; i < 32; ++i)
        if (!feeder.pull(*resampler, out.data(), kChunk, start)) return -1;
    constexpr int kCallsPerLeg = 150;
    const long before = rt::allocations();
    for (int call = 0; call < 4 * kCallsPerLeg; ++call) {
        const int leg = call / kCallsPerLeg;
        const double along = double(call % kCallsPerLeg + 1) / kCallsPerLeg;
        const double x = (leg % 2 == 0) ? 1.0 - 2.0 * along : -1.0 + 2.0 * along;
        const double ratio = 1.0 + x * startPpm * 1e-6;
        rt::Counting counting;
        resampler->setRatio(ratio);
        if (!feeder.pull(*resampler, out.data(), kChunk, ratio)) return -1;
    }
    return rt::allocations() - before;
}

constexpr Wander kFixedUp{1.0 / (1.0 + kLoopOffset), 0, 1, 0};
constexpr Wander kFixedDown{1.0 / (1.0 - kLoopOffset), 0, 1, 0};
constexpr Wander kWanderUp{1.0 / (1.0 + kLoopOffset), 2, 1.3, 1};
constexpr Wander kWanderDown{1.0 / (1.0 - kLoopOffset), 2, 1.3, 1};
constexpr Wander kAcrossOne{1.0, 20, 1.0, 1};  // crosses 1 downwards at 0.5 s, upwards at 1 s
constexpr Wander kTimed{1.0 + kLoopOffset, 2, 1.3, 1};

struct Quality {
    double residual = NAN;
    double delay = NAN;
    long crossLo = -1;
    long crossHi = -1;
};
struct WanderQuality {
    double wander = NAN;
    double cross = NAN;
    double ratioError = NAN;
};

// Measured once per candidate (and call length, for the wandering ratio),
// however often the benchmark library runs the function.
const Quality& quality(const Candidate& candidate) {
    static std::map<std::string, Quality> cache;
    auto it = cache.find(candidate.name);
    if (it != cache.end()) return it->second;
    Quality q;
    q.residual = std::max(residualDb(candidate, kFixedUp, kQualityChunk, false),
                          residualDb(candidate, kFixedDown, kQualityChunk, false));
    q.delay = delayFrames(candidate);
    q.crossLo = crossingAllocations(candidate, -600);
    q.crossHi = crossingAllocations(candidate, +600);
    return cache.emplace(candidate.name, q).first->second;
}

const WanderQuality& wanderQuality(const Candidate& candidate, long chunk) {
    static std::map<std::pair<std::string, long>, WanderQuality> cache;
    const auto key = std::make_pair(candidate.name, chunk);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    WanderQuality q;
    q.wander = std::max(residualDb(candidate, kWanderUp, chunk, true),
                        residualDb(candidate, kWanderDown, chunk, true));
    q.cross = residualDb(candidate, kAcrossOne, chunk, true);
    const Pass pass = runPass(candidate, kAcrossOne, chunk);
    if (pass.ok) q.ratioError = pass.worstGap * 1e6;
    return cache.emplace(key, q).first->second;
}

// ---- Benchmarks ----------------------------------------------------------------

const std::vector<float>& timingSource() {
    static const std::vector<float> source = stereoTone(1 << 18);
    return source;
}

void setNsPerFrame(benchmark::State& state, long frames) {
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(frames) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void Resample(benchmark::State& state, const Candidate& candidate) {
    const long frames = long(state.range(0));
    const Quality& q = quality(candidate);
    const WanderQuality& w = wanderQuality(candidate, frames);
    auto resampler = candidate.make();
    if (!resampler) {
        state.SkipWithError("the library did not make a state");
        return;
    }
    Feeder feeder(timingSource(), true);
    RatioWander wander(kTimed, frames);
    std::vector<float> out(std::size_t(frames) * kChannels);
    resampler->setRatio(kTimed.center);

    bool failed = false;
    const long before = rt::allocations();
    const long refusedBefore = resampler->refusals();
    for (auto _ : state) {
        const double ratio = wander.next();
        {
            rt::Counting counting;
            resampler->setRatio(ratio);
            failed |= !feeder.pull(*resampler, out.data(), frames, ratio);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const long allocations = rt::allocations() - before;
    if (failed) {
        state.SkipWithError("the resampler failed or stalled");
        return;
    }
    setNsPerFrame(state, frames);
    state.counters["allocs"] = double(allocations);
    state.counters["rate_errors"] = double(resampler->refusals() - refusedBefore);
    state.counters["allocs_x_lo"] = double(q.crossLo);
    state.counters["allocs_x_hi"] = double(q.crossHi);
    state.counters["residual_dB"] = q.residual;
    state.counters["residual_wander_dB"] = w.wander;
    state.counters["residual_cross_dB"] = w.cross;
    state.counters["ratio_error_ppm"] = w.ratioError;
    state.counters["delay_frames"] = q.delay;
}

// The same loop around an interleaved copy of N frames scaled by a constant.
void Resample_Baseline(benchmark::State& state) {
    const long frames = long(state.range(0));
    const std::vector<float>& source = timingSource();
    const long sourceFrames = long(source.size()) / kChannels;
    RatioWander wander(kTimed, frames);
    std::vector<float> out(std::size_t(frames) * kChannels);
    long position = 0;
    const long before = rt::allocations();
    for (auto _ : state) {
        const double ratio = wander.next();
        benchmark::DoNotOptimize(ratio);
        {
            rt::Counting counting;
            if (position + frames > sourceFrames) position = 0;
            const float* in = source.data() + position * kChannels;
            for (long i = 0; i < frames * kChannels; ++i) out[std::size_t(i)] = in[i] * 0.5f;
            position += frames;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setNsPerFrame(state, frames);
    state.counters["allocs"] = double(rt::allocations() - before);
}

// ---- Table ---------------------------------------------------------------------

constexpr const char* kBaselineSuffix = "_Baseline";

// The console output, then one row per candidate and N beside the baseline of
// the same N; the ratio is of CPU time per frame, as ns_per_frame is.
class Table : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            if (aggregate) medians_ = true;
            std::map<std::string, double> values;
            for (const auto& [name, counter] : run.counters) values[name] = counter.value;
            const std::string function = run.run_name.function_name;
            const std::string n = run.run_name.args;
            const std::size_t cut = function.rfind(kBaselineSuffix);
            if (cut != std::string::npos &&
                cut + std::string(kBaselineSuffix).size() == function.size()) {
                (aggregate ? baseMedian_ : baseIteration_)[n] = values["ns_per_frame"];
                continue;
            }
            const std::string key = function + "/" + n;
            auto& rows = aggregate ? byMedian_ : byIteration_;
            if (!rows.count(key)) order_.push_back({key, n});
            rows[key] = values;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto& rows = medians_ ? byMedian_ : byIteration_;
        const auto& base = medians_ ? baseMedian_ : baseIteration_;
        std::printf("\n%-28s %9s %8s %6s %6s %5s %5s %8s %8s %8s %8s %7s\n", "benchmark",
                    "ns/frame", "ratio", "allocs", "rate_e", "x_lo", "x_hi", "resid_dB", "wand_dB",
                    "cross_dB", "err_ppm", "delay");
        std::vector<std::string> printed;
        for (const auto& [key, n] : order_) {
            if (std::find(printed.begin(), printed.end(), key) != printed.end()) continue;
            printed.push_back(key);
            auto row = rows.find(key);
            if (row == rows.end()) continue;
            auto v = row->second;
            auto b = base.find(n);
            const double ratio =
                b != base.end() && b->second > 0 ? v["ns_per_frame"] / b->second : NAN;
            std::printf("%-28s %9.2f %8.1f %6.0f %6.0f %5.0f %5.0f %8.1f %8.1f %8.1f %8.3f %7.1f\n",
                        key.c_str(), v["ns_per_frame"], ratio, v["allocs"], v["rate_errors"],
                        v["allocs_x_lo"], v["allocs_x_hi"], v["residual_dB"],
                        v["residual_wander_dB"], v["residual_cross_dB"], v["ratio_error_ppm"],
                        v["delay_frames"]);
        }
        std::vector<std::pair<long, std::string>> lengths;
        for (const auto& entry : base) lengths.push_back({std::stol(entry.first), entry.first});
        std::sort(lengths.begin(), lengths.end());
        for (const auto& [frames, n] : lengths)
            std::printf("%-28s %9.2f\n", ("Resample_Baseline/" + n).c_str(), base.at(n));
        std::fflush(stdout);
    }

private:
    std::map<std::string, std::map<std::string, double>> byIteration_, byMedian_;
    std::map<std::string, double> baseIteration_, baseMedian_;
    std::vector<std::pair<std::string, std::string>> order_;
    bool medians_ = false;
};

// Allocations made while creating a state of each library: shows that the
// hooks see the libraries' own calls to malloc and calloc.
void reportHooks() {
    long lsr = 0, speex = 0;
    {
        const long before = rt::allocations();
        rt::Counting counting;
        int error = 0;
        if (SRC_STATE* state = src_new(SRC_SINC_FASTEST, kChannels, &error)) src_delete(state);
        lsr = rt::allocations() - before;
    }
    {
        const long before = rt::allocations();
        rt::Counting counting;
        int error = 0;
        if (auto* state = speex_resampler_init(kChannels, 48000, 48000, 5, &error))
            speex_resampler_destroy(state);
        speex = rt::allocations() - before;
    }
    std::printf("allocations counted while making a state: src_new %ld, speex_resampler_init %ld%s\n",
                lsr, speex, lsr > 0 && speex > 0 ? "" : " (the hooks miss C allocations here)");
}

}  // namespace

int main(int argc, char** argv) {
    static const std::vector<Candidate> all = candidates();
    for (const Candidate& candidate : all)
        benchmark::RegisterBenchmark(("Resample/" + candidate.name).c_str(), Resample, candidate)
            ->Arg(64)
            ->Arg(256)
            ->Arg(1024);
    benchmark::RegisterBenchmark("Resample_Baseline", Resample_Baseline)
        ->Arg(64)
        ->Arg(256)
        ->Arg(1024);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    reportHooks();
    Table table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}
