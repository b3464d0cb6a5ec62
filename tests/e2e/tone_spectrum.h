// Spectra of stretches of output, for end-to-end tests whose sound went
// through the clock bridge: no longer the input's samples but the input's
// tones, delayed, band-limited and at a ratio within a per mille of 1 that
// the bridge's loop moves while it settles. A tone's energy stays within a few
// hertz of it however the ratio moves, so each tone is measured over a band
// around it, and everything outside the tones' bands (a gap, a click, a
// neighbour's channel, distortion) shows as the rest.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace e2e {

// In-place radix-2 transform; the size is a power of two.
inline void fourier(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const std::complex<double> turn = std::polar(1.0, -2.0 * M_PI / double(length));
        for (std::size_t i = 0; i < n; i += length) {
            std::complex<double> w = 1.0;
            for (std::size_t k = 0; k < length / 2; ++k, w *= turn) {
                const std::complex<double> u = a[i + k], v = a[i + k + length / 2] * w;
                a[i + k] = u + v;
                a[i + k + length / 2] = u - v;
            }
        }
    }
}

class ToneSpectrum {
public:
    // Frames per spectrum: 5.9 Hz per bin at 48 kHz.
    static constexpr std::size_t kFrames = 8192;
    // A tone's band: the window's main lobe (4 bins each side), a ratio that
    // moves by up to 1000 ppm, and what leaks from a step of the ratio (the
    // resampler glides to a new ratio over one host block, which spreads a
    // tone of 3 kHz by less than -60 dB beyond this). Tones measured in one
    // spectrum are at least twice this apart.
    static constexpr double kBandHz = 150.0;

    // The spectrum of x[0..kFrames) through a four-term Blackman-Harris window,
    // whose leakage outside its main lobe is below -92 dB.
    ToneSpectrum(const float* x, double rate) : rate(rate), power(kFrames / 2 + 1) {
        std::vector<std::complex<double>> a(kFrames);
        for (std::size_t t = 0; t < kFrames; ++t) {
            const double p = 2.0 * M_PI * double(t) / double(kFrames);
            const double w = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) -
                             0.01168 * std::cos(3 * p);
            a[t] = double(x[t]) * w;
            windowSquares += w * w;
        }
        fourier(a);
        for (std::size_t k = 0; k < power.size(); ++k) power[k] = std::norm(a[k]);
    }

    struct Tone {
        double amplitude = 0.0;  // of the sine whose energy the band holds
        double hz = 0.0;         // the band's centre of energy
    };
    Tone tone(double hz) const {
        Tone t;
        double energy = 0.0, moment = 0.0;
        for (std::size_t k = first(hz); k <= last(hz); ++k) {
            energy += power[k];
            moment += power[k] * double(k);
        }
        // Parseval: one side's energy of a sine of amplitude A through the
        // window is N * A^2 / 4 * sum(w^2).
        t.amplitude = std::sqrt(4.0 * energy / (double(kFrames) * windowSquares));
        t.hz = energy > 0.0 ? moment / energy * binHz() : 0.0;
        return t;
    }
    // The amplitude of a sine with the energy of everything outside the bands
    // of `tones`.
    double restAmplitude(const std::vector<double>& tones) const {
        double energy = 0.0;
        for (std::size_t k = 0; k < power.size(); ++k) {
            bool inBand = false;
            for (double hz : tones) inBand = inBand || (k >= first(hz) && k <= last(hz));
            if (!inBand) energy += power[k];
        }
        return std::sqrt(4.0 * energy / (double(kFrames) * windowSquares));
    }

private:
    double binHz() const { return rate / double(kFrames); }
    std::size_t first(double hz) const {
        return std::size_t(std::max(0.0, std::ceil((hz - kBandHz) / binHz())));
    }
    std::size_t last(double hz) const {
        return std::min(power.size() - 1, std::size_t(std::floor((hz + kBandHz) / binHz())));
    }

    double rate;
    double windowSquares = 0.0;
    std::vector<double> power;  // |X_k|^2 for k in [0, kFrames / 2]
};

// Decibels of a ratio of amplitudes.
inline double decibels(double ratio) {
    return 20.0 * std::log10(std::max(ratio, 1e-30));
}

}  // namespace e2e
