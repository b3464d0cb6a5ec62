// The resampler on libsamplerate: its fastest band-limited (sinc) converter,
// whose ratio is a field of every call.
#include "engine/Resampler.h"

#include <samplerate.h>

#include <new>

struct Resampler::State {
    SRC_STATE* converter;
};

Resampler::Resampler() : state(nullptr) {
    int error = 0;
    SRC_STATE* converter = src_new(SRC_SINC_FASTEST, 2, &error);
    if (converter == nullptr) throw std::bad_alloc();
    state = new (std::nothrow) State{converter};
    if (state == nullptr) {
        src_delete(converter);
        throw std::bad_alloc();
    }
}

Resampler::~Resampler() {
    src_delete(state->converter);
    delete state;
}

void Resampler::reset() {
    // Real-time: src_reset only clears the converter's buffers and counters.
    src_reset(state->converter);
}

Resampler::Result Resampler::process(const float* in, std::size_t inFrames, float* out,
                                     std::size_t outFrames, double ratio) {
    // Real-time: src_process works in the converter's own buffers.
    SRC_DATA data{};
    data.data_in = in;
    data.data_out = out;
    data.input_frames = long(inFrames);
    data.output_frames = long(outFrames);
    data.end_of_input = 0;
    data.src_ratio = ratio;
    if (src_process(state->converter, &data) != 0) return {};
    return {std::size_t(data.input_frames_used), std::size_t(data.output_frames_gen)};
}
