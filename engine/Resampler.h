// The variable-ratio resampler of the clock bridge: one small type in front
// of the library, so that the library can be swapped without touching the
// bridge. Stereo, interleaved, 32-bit float.
#pragma once

#include <cstddef>

class Resampler {
public:
    // Makes the library's state once, here and nowhere else; throws
    // std::bad_alloc when the library cannot.
    Resampler();
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    struct Result {
        std::size_t used = 0;       // input frames taken
        std::size_t generated = 0;  // output frames written
    };

    // Real-time: clears the filter's history and the ratio it glides from.
    // Allocates nothing.
    void reset();
    // Real-time: converts up to `inFrames` interleaved stereo frames at `ratio`
    // (output rate over input rate) into at most `outFrames` frames. From the
    // ratio of the previous call the library glides to this one across the
    // output, so a new ratio every call is heard as no step. Allocates nothing.
    Result process(const float* in, std::size_t inFrames, float* out, std::size_t outFrames,
                   double ratio);

private:
    struct State;
    State* state;
};
