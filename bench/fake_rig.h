// What the benchmarks on the fake audio platform share: a plug-in instance
// created through the entry point and streaming from a fake device, a capture
// engine of its own opened on one, and the catalogue of fake devices.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio/CoreAudioInput.h"
#include "plugin/Quorvel.h"
#include "tests/fakes/FakeAudioPlatform.h"

namespace rig {

// The largest block the fake unit delivers, and the largest the benchmarks use.
constexpr UInt32 kSliceFrames = 4096;

inline std::atomic<int> displayUpdates{0};

inline vst2::VstIntPtr hostCallback(vst2::AEffect*, vst2::VstInt32 opcode, vst2::VstInt32,
                                    vst2::VstIntPtr, void*, float) {
    if (opcode == vst2::audioMasterUpdateDisplay) displayUpdates.fetch_add(1);
    return opcode == vst2::audioMasterVersion ? 2400 : 0;
}

// Polls `done` for up to five seconds.
template <typename Done>
bool waitFor(Done done) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// `count` stereo devices named "Input 000" ... whose IDs run in another order
// than their names, so that the catalogue's sort has work to do.
inline std::vector<fake::Device> devices(int count) {
    std::vector<fake::Device> list;
    for (int i = 0; i < count; ++i) {
        fake::Device d;
        d.id = AudioObjectID(1000 + (i * 7919) % count);
        char name[32];
        std::snprintf(name, sizeof(name), "Input %03d", i);
        d.name = name;
        d.uid = "uid-" + std::to_string(d.id);
        d.inputStreams = {2};
        list.push_back(d);
    }
    std::reverse(list.begin(), list.end());
    return list;
}

// Interleaved stereo: a 997 Hz sine at 48 kHz on the left, its negation on the right.
inline std::vector<float> stereoSignal(UInt32 frames) {
    return fake::interleavedSignal(frames, 2, [](UInt32 i, UInt32 c) {
        const float s = 0.5f * float(std::sin(2.0 * M_PI * 997.0 * double(i) / 48000.0));
        return c == 0 ? s : -s;
    });
}

// A plug-in instance streaming from one fake stereo device, its FIFO filled
// by playing the device's I/O thread on the calling thread.
class StreamingPlugin {
public:
    explicit StreamingPlugin(int deviceCount = 1) : signal(stereoSignal(kSliceFrames)) {
        fake::platform().reset();
        fake::platform().devices = devices(deviceCount);
        fake::platform().maxFramesPerSlice = kSliceFrames;
        effect = createQuorvel(&hostCallback);
        if (effect == nullptr) return;
        plugin = static_cast<Quorvel*>(effect->object);
        const int before = displayUpdates.load();
        effect->setParameter(effect, kParamRefresh, 1.0f);
        ready = waitFor([&] { return displayUpdates.load() > before; });
    }
    ~StreamingPlugin() {
        if (effect != nullptr) effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
        fake::platform().reset();
    }
    StreamingPlugin(const StreamingPlugin&) = delete;
    StreamingPlugin& operator=(const StreamingPlugin&) = delete;

    // Switches processing on and waits for the unit to start.
    bool stream() {
        if (!ready) return false;
        effect->dispatcher(effect, vst2::effSetSampleRate, 0, 0, nullptr, 48000.0f);
        effect->dispatcher(effect, vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
        return waitFor([] { return fake::platform().started(); });
    }
    // Delivers whole slices until the FIFO holds at least `least` frames;
    // returns the fill level.
    std::uint64_t topUp(std::uint64_t least) {
        const CoreAudioInput& input = plugin->audioInput();
        while (input.fillLevel() < least &&
               input.fillLevel() + kSliceFrames <= CoreAudioInput::kFifoFrames)
            fake::platform().deliver(kSliceFrames, signal.data());
        return input.fillLevel();
    }

    // Delivers 480-frame pieces, as a source with a 10 ms fragment does, each
    // 10 ms after the one before on the platform's host clock (so that the
    // bridge takes them as deliveries of their own), until the FIFO holds at
    // least `least` frames; returns the fill level.
    std::uint64_t topUpInPieces(std::uint64_t least) {
        const CoreAudioInput& input = plugin->audioInput();
        while (input.fillLevel() < least) {
            clockNanos += 10000000;
            fake::platform().hostTime.store(clockNanos);
            fake::platform().deliver(kPieceFrames, signal.data());
        }
        return input.fillLevel();
    }
    std::uint64_t clockNanos = 1000000000;
    static constexpr UInt32 kPieceFrames = 480;

    vst2::AEffect* effect = nullptr;
    Quorvel* plugin = nullptr;
    bool ready = false;

private:
    std::vector<float> signal;
};

}  // namespace rig
