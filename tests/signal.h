// Test signals through the clock bridge and what judges them: the fake
// devices' sines, the best-fitting sine of what came out, and the two figures
// of a series the timing tests report (its least-squares slope, its median).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsignal {

constexpr double kPi = 3.14159265358979323846;

// One channel of a fake device: a sine well inside the resampler's passband,
// so that what comes out can be judged against it although it is not the
// same samples.
struct Tone {
    double hertz;
    double amplitude;
    double phase;
    float at(std::uint64_t frame, double rate) const {
        return float(amplitude * std::sin(2.0 * kPi * hertz * double(frame) / rate + phase));
    }
};

// The stereo device: each side its own frequency and amplitude.
constexpr Tone kStereo[2] = {{997.0, 0.5, 0.0}, {1499.0, 0.25, 1.0}};

struct SineFit {
    double amplitude = 0.0;
    double residualDecibels = 0.0;  // what the sine leaves, against the sine's power
};

// Least squares in cos and sin at `cycles` per frame. No offset is fitted, so
// a constant under the sine (an output added to, not overwritten) shows in the
// residual.
inline SineFit fitAt(const std::vector<float>& x, std::size_t from, double cycles) {
    double cc = 0, cs = 0, ss = 0, xc = 0, xs = 0;
    for (std::size_t i = from; i < x.size(); ++i) {
        const double c = std::cos(2.0 * kPi * cycles * double(i));
        const double s = std::sin(2.0 * kPi * cycles * double(i));
        cc += c * c;
        cs += c * s;
        ss += s * s;
        xc += double(x[i]) * c;
        xs += double(x[i]) * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det;
    const double b = (xs * cc - xc * cs) / det;
    double residual = 0, power = 0;
    for (std::size_t i = from; i < x.size(); ++i) {
        const double fitted = a * std::cos(2.0 * kPi * cycles * double(i)) +
                              b * std::sin(2.0 * kPi * cycles * double(i));
        residual += (double(x[i]) - fitted) * (double(x[i]) - fitted);
        power += fitted * fitted;
    }
    return {std::hypot(a, b), 10.0 * std::log10(residual / power)};
}

// The best-fitting sine within 2000 ppm of `hertz` (the bridge's ratio stays
// within 1000 ppm of 1): a scan in steps finer than the fit's main lobe, then
// a golden-section search around the best step.
inline SineFit fitSine(const std::vector<float>& x, std::size_t from, double hertz, double rate) {
    const double nominal = hertz / rate;
    const double step = 0.25 / double(x.size() - from);
    double best = nominal;
    SineFit bestFit = fitAt(x, from, nominal);
    for (double f = nominal * (1 - 2e-3); f <= nominal * (1 + 2e-3); f += step) {
        const SineFit fit = fitAt(x, from, f);
        if (fit.residualDecibels < bestFit.residualDecibels) {
            best = f;
            bestFit = fit;
        }
    }
    const double g = (std::sqrt(5.0) - 1) / 2;
    double lo = best - step, hi = best + step;
    for (int i = 0; i < 40; ++i) {
        const double c = hi - g * (hi - lo), d = lo + g * (hi - lo);
        if (fitAt(x, from, c).residualDecibels < fitAt(x, from, d).residualDecibels)
            hi = d;
        else
            lo = c;
    }
    const SineFit refined = fitAt(x, from, (lo + hi) / 2);
    return refined.residualDecibels < bestFit.residualDecibels ? refined : bestFit;
}

// The least-squares slope of y against x.
inline double slope(const std::vector<double>& x, const std::vector<double>& y) {
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= double(x.size());
    my /= double(y.size());
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxx > 0 ? sxy / sxx : 0.0;
}

// The median; NaN of none.
inline double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The level of a recorded tone on channel `channel` of `channels`
// interleaved ones, from frame `from` on: the median of the peaks of
// 2048-frame windows. Where the clock bridge primed again after a late
// delivery, its resampler starts from silence and overshoots for a few
// frames; that touches a window or two, never the median. 0 when no whole
// window is there.
inline float toneLevel(const std::vector<float>& interleaved, std::size_t channels,
                       std::size_t channel, std::size_t from) {
    constexpr std::size_t kWindow = 2048;
    const std::size_t frames = channels == 0 ? 0 : interleaved.size() / channels;
    std::vector<double> peaks;
    for (std::size_t at = from; at + kWindow <= frames; at += kWindow) {
        float most = 0.0f;
        for (std::size_t f = at; f < at + kWindow; ++f)
            most = std::max(most, std::fabs(interleaved[f * channels + channel]));
        peaks.push_back(most);
    }
    return peaks.empty() ? 0.0f : float(median(peaks));
}

}  // namespace testsignal
