// The render path: the host's audio thread moves what the capture FIFO holds
// into the two outputs, pads with silence and applies the gain.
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
    // Real-time: the FIFO's read side, one acquire load of Gain, one exponential.
    if (outputs == nullptr) return;
    float* left = outputs[0];
    if (left == nullptr) return;
    if (sampleFrames < 1) return;
    float* right = outputs[1];
    if (right == nullptr) return;

    const auto frames = std::uint64_t(sampleFrames);
    const std::uint64_t n = input.read(left, right, frames);
    for (std::uint64_t i = n; i < frames; ++i) {
        left[i] = 0.0f;
        right[i] = 0.0f;
    }
    // acquire: pairs with the setter's release store; one value for the whole block.
    const float g = params[kParamGain].load(std::memory_order_acquire);
    const float decibels = g * 72.0f - 60.0f;
    const float factor = exp10f(decibels / 20.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        left[i] *= factor;
        right[i] *= factor;
    }
}
