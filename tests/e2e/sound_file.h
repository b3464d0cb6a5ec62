// A recording read back with libsndfile, for the tests of quorvel-host's
// files: its rate, channels, interleaved samples and the tone's level.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/signal.h"

namespace e2e {

struct Sound {
    bool ok = false;  // opened and read whole
    int rate = 0, channels = 0;
    std::vector<float> samples;  // interleaved
    std::size_t frames() const { return channels ? samples.size() / std::size_t(channels) : 0; }
    // The tone's level on `channel` from `fromFrame` to the end (testsignal::toneLevel).
    float level(int channel, std::size_t fromFrame = 0) const {
        return testsignal::toneLevel(samples, std::size_t(channels), std::size_t(channel),
                                     fromFrame);
    }
};

inline Sound readSound(const std::string& path) {
    Sound s;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return s;
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.samples.resize(std::size_t(info.frames) * std::size_t(info.channels));
    s.ok = sf_readf_float(file, s.samples.data(), info.frames) == info.frames;
    sf_close(file);
    return s;
}

}  // namespace e2e
