// A plug-in instance created through the entry point with a recording host
// callback, on the fake audio platform, and the means to wait for the worker.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/Quorvel.h"
#include "tests/fakes/FakeAudioPlatform.h"

namespace testhost {

// Every wait for something that must happen gives up after this, so that a
// hang fails its test instead of stalling the run; no timing is asserted.
constexpr auto kBound = std::chrono::seconds(20);

// The fake's call records that show what the worker did to the input.
inline const std::string kEnumerate = "AudioObjectGetPropertyDataSize 1 dev#";
inline const std::string kCreate = "AudioComponentInstanceNew";
inline const std::string kDispose = "AudioComponentInstanceDispose";
inline const std::string kStart = "AudioOutputUnitStart";
inline const std::string kStop = "AudioOutputUnitStop";

// Polls `done` every millisecond until it holds; false once kBound has passed.
template <typename Predicate>
bool eventually(Predicate done) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the host callback saw. The worker thread sends the display updates.
struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    int displayUpdates = 0;
    std::vector<vst2::VstInt32> opcodes;
    vst2::AEffect* updatedEffect = nullptr;

    static Host& instance() {
        static Host host;
        return host;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        displayUpdates = 0;
        opcodes.clear();
        updatedEffect = nullptr;
    }
    int updates() {
        std::lock_guard<std::mutex> lock(mutex);
        return displayUpdates;
    }
    // Waits until at least `count` display updates have arrived; false after a
    // generous bound, so that a hang fails the test instead of stalling it.
    bool waitForUpdates(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kBound,
                                [&] { return displayUpdates >= count; });
    }
};

inline vst2::VstIntPtr hostCallback(vst2::AEffect* effect, vst2::VstInt32 opcode, vst2::VstInt32,
                                    vst2::VstIntPtr, void*, float) {
    Host& host = Host::instance();
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.opcodes.push_back(opcode);
        if (opcode == vst2::audioMasterUpdateDisplay) {
            ++host.displayUpdates;
            host.updatedEffect = effect;
        }
    }
    host.changed.notify_all();
    return opcode == vst2::audioMasterVersion ? 2400 : 0;
}

inline fake::Device device(AudioObjectID id, std::string name, std::vector<UInt32> streams = {2},
                           std::string uid = "", Float64 rate = 48000.0) {
    fake::Device d;
    d.id = id;
    d.name = std::move(name);
    d.uid = uid.empty() ? "uid-" + std::to_string(id) : std::move(uid);
    d.inputStreams = std::move(streams);
    d.sampleRate = rate;
    return d;
}

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::platform().reset();
        Host::instance().reset();
        effect = createQuorvel(&hostCallback);
        ASSERT_NE(effect, nullptr);
        plugin = static_cast<Quorvel*>(effect->object);
    }
    void TearDown() override { close(); }
    void close() {
        if (effect != nullptr) effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
        effect = nullptr;
        plugin = nullptr;
    }
    vst2::VstIntPtr dispatch(vst2::VstInt32 opcode, vst2::VstInt32 index = 0,
                             vst2::VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f) {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    // Raises one request through `raise` and waits for the pass it causes.
    template <typename Raise>
    void andWait(Raise raise) {
        const int before = Host::instance().updates();
        raise();
        ASSERT_TRUE(Host::instance().waitForUpdates(before + 1)) << "the worker made no pass";
    }
    // Replaces the fake's devices and refreshes through the Refresh parameter.
    void refreshWith(std::vector<fake::Device> devices) {
        fake::platform().devices = std::move(devices);
        andWait([&] { effect->setParameter(effect, kParamRefresh, 1.0f); });
    }
    // A stereo device, refreshed and streaming at the host's rate.
    void streamStereo() {
        refreshWith({device(1, "Stereo")});
        processing(true);
        ASSERT_TRUE(fake::platform().started()) << plugin->statusText();
    }
    void processing(bool on) {
        andWait([&] { dispatch(vst2::effMainsChanged, 0, on ? 1 : 0); });
    }
    std::string display(int index) {
        char text[kDisplayBytes] = {};
        dispatch(vst2::effGetParamDisplay, index, 0, text);
        return text;
    }

    vst2::AEffect* effect = nullptr;
    Quorvel* plugin = nullptr;
};

}  // namespace testhost
