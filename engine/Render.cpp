// The render path: the host's audio thread takes the block from the capture
// FIFO through the clock bridge, pads with silence what the bridge does not
// deliver (while it primes, or after the source ran dry) and applies the gain.
#include <cmath>

#include "plugin/Quorvel.h"

void Quorvel::processCallback(vst2::AEffect* effect, float** /*inputs*/, float** outputs,
                              vst2::VstInt32 sampleFrames) {
    // Real-time: no lock, no allocation, no blocking call.
    if (effect == nullptr || outputs == nullptr) return;
    auto* self = static_cast<Quorvel*>(effect->object);
    if (self == nullptr) return;
    self->process(outputs, sampleFrames);
}

void Quorvel::process(float** outputs, int sampleFrames) {
    // Real-time: the bridge (the FIFO's read side and the resampler), one
    // acquire load of Gain, one exponential.
    if (outputs == nullptr) return;
    float* left = outputs[0];
    if (left == nullptr) return;
    if (sampleFrames < 1) return;
    float* right = outputs[1];
    if (right == nullptr) return;

    const auto frames = std::uint64_t(sampleFrames);
    // acquire: pairs with effSetSampleRate's exchange; the bridge's loop runs in its time.
    const double rate = sampleRate.load(std::memory_order_acquire);
    const std::uint64_t n = bridge.render(input, left, right, frames, rate);
    for (std::uint64_t i = n; i < frames; ++i) {
        left[i] = 0.0f;
        right[i] = 0.0f;
    }
    // acquire: pairs with the setter's release store; one value for the whole block.
    const float g = params[kParamGain].load(std::memory_order_acquire);
    const float decibels = g * 72.0f - 60.0f;
    const float factor = std::pow(10.0f, decibels / 20.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        left[i] *= factor;
        right[i] *= factor;
    }
}
