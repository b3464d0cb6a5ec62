// A small VST 2.4 host for end-to-end tests: loads the built Quorvel.so with
// dlopen and drives it only through its effect record, as a DAW would.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/vst2.h"

namespace e2e {

using EntryPoint = vst2::AEffect* (*)(vst2::audioMasterCallback);

// The host callback's record of display updates, per effect record.
struct HostLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<const vst2::AEffect*, int> updates;

    static HostLog& instance() {
        static HostLog log;
        return log;
    }
    static vst2::VstIntPtr callback(vst2::AEffect* effect, vst2::VstInt32 opcode, vst2::VstInt32,
                                    vst2::VstIntPtr, void*, float) {
        if (opcode == vst2::audioMasterVersion) return 2400;
        if (opcode == vst2::audioMasterUpdateDisplay) {
            HostLog& log = instance();
            {
                std::lock_guard<std::mutex> lock(log.mutex);
                ++log.updates[effect];
            }
            log.changed.notify_all();
        }
        return 0;
    }
};

// One loaded copy of the shared object.
struct Module {
    explicit Module(const char* path = QUORVEL_MODULE_PATH)
        : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Module() {
        if (handle != nullptr) dlclose(handle);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    EntryPoint entry(const char* name = "VSTPluginMain") const {
        return handle ? reinterpret_cast<EntryPoint>(dlsym(handle, name)) : nullptr;
    }
    void* handle;
};

// One plug-in instance.
class Instance {
public:
    explicit Instance(const Module& module) : effect(module.entry()(&HostLog::callback)) {}
    ~Instance() { close(); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    void close() {
        if (effect != nullptr) dispatch(vst2::effClose);
        effect = nullptr;
    }
    vst2::VstIntPtr dispatch(vst2::VstInt32 opcode, vst2::VstInt32 index = 0,
                             vst2::VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f) {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    int updates() {
        HostLog& log = HostLog::instance();
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.updates[effect];
    }
    bool waitForUpdates(int count, std::chrono::seconds bound = std::chrono::seconds(20)) {
        HostLog& log = HostLog::instance();
        std::unique_lock<std::mutex> lock(log.mutex);
        return log.changed.wait_for(lock, bound, [&] { return log.updates[effect] >= count; });
    }
    // Runs `change` and waits for the worker pass it causes.
    template <typename Change>
    bool andWait(Change change) {
        const int before = updates();
        change();
        return waitForUpdates(before + 1);
    }
    bool refresh() {
        return andWait([&] { effect->setParameter(effect, 1, 1.0f); });
    }
    bool processing(bool on) {
        return andWait([&] { dispatch(vst2::effMainsChanged, 0, on ? 1 : 0); });
    }
    void setSampleRate(float rate) { dispatch(vst2::effSetSampleRate, 0, 0, nullptr, rate); }
    // As a host starts a take: effOpen, its rate and block, a refresh, and
    // processing on; true once the plug-in streams the first device listed,
    // which is `device`.
    bool startStreaming(const std::string& device, float rate, int block) {
        dispatch(vst2::effOpen);
        setSampleRate(rate);
        dispatch(vst2::effSetBlockSize, 0, block);
        return refresh() && display(0) == device && processing(true) && display(1) == "Streaming";
    }
    std::string display(int index) {
        char text[64] = {};
        dispatch(vst2::effGetParamDisplay, index, 0, text);
        return text;
    }
    int deviceCount() {
        vst2::VstParameterProperties properties{};
        dispatch(vst2::effGetParameterProperties, 0, 0, &properties);
        return display(0) == "No device" ? 0 : properties.maxInteger + 1;
    }
    // Selects device position k (of n) the way a host's menu would.
    bool selectDevice(int k) { return select(0, k, deviceCount()); }
    // The device names as a host learns them: selecting each in turn.
    std::vector<std::string> deviceNames() {
        std::vector<std::string> names;
        const int n = deviceCount();
        for (int k = 0; k < n; ++k) {
            selectDevice(k);
            names.push_back(display(0));
        }
        return names;
    }
    int positionOf(const std::string& name) {
        const std::vector<std::string> names = deviceNames();
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) return int(k);
        return -1;
    }
    bool selectPair(int pair) {
        vst2::VstParameterProperties properties{};
        dispatch(vst2::effGetParameterProperties, 2, 0, &properties);
        return select(2, pair, properties.maxInteger + 1);
    }
    // Sets parameter `index` to choice k of n; waits for the worker's pass
    // when the choice changes (an unchanged choice raises nothing).
    bool select(int index, int k, int n) {
        const float current = effect->getParameter(effect, index);
        if (n < 2 || std::lround(current * float(n - 1)) == k) {
            effect->setParameter(effect, index, n > 1 ? float(k) / float(n - 1) : 0.0f);
            return true;
        }
        return andWait([&] { effect->setParameter(effect, index, float(k) / float(n - 1)); });
    }
    // One process call of `frames` frames, appended to left and right.
    void process(int frames, std::vector<float>& left, std::vector<float>& right) {
        std::vector<float> l(std::size_t(frames), 99.0f), r(std::size_t(frames), 99.0f);
        float* outputs[2] = {l.data(), r.data()};
        effect->processReplacing(effect, nullptr, outputs, frames);
        left.insert(left.end(), l.begin(), l.end());
        right.insert(right.end(), r.begin(), r.end());
    }
    // Calls process at about the real-time pace of `rate` for `seconds`.
    void stream(double seconds, double rate, int block, std::vector<float>& left,
                std::vector<float>& right) {
        const auto period = std::chrono::duration<double>(block / rate);
        auto next = std::chrono::steady_clock::now();
        const int blocks = int(seconds * rate / block);
        for (int i = 0; i < blocks; ++i) {
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(next);
            process(block, left, right);
        }
    }

    vst2::AEffect* effect;
};

// A host's editor-side thread: reads parameter `index`'s display every
// `poll` until stopped, as a host redraws its parameter view, and notes what
// it read and how many display updates the host had been sent by then each
// time either changed.
class DisplayWatch {
public:
    using Clock = std::chrono::steady_clock;
    struct Reading {
        Clock::time_point when;
        std::string text;
        int updates;
    };

    DisplayWatch(Instance& plugin, int index,
                 std::chrono::milliseconds poll = std::chrono::milliseconds(5))
        : plugin(plugin), index(index), poll(poll), thread([this] { watch(); }) {}
    ~DisplayWatch() { stop(); }
    DisplayWatch(const DisplayWatch&) = delete;
    DisplayWatch& operator=(const DisplayWatch&) = delete;
    // The readings; the thread has ended once this returns.
    const std::vector<Reading>& stop() {
        done = true;
        if (thread.joinable()) thread.join();
        return readings;
    }

private:
    void watch() {
        while (!done) {
            std::string text = plugin.display(index);
            const int updates = plugin.updates();
            if (readings.empty() || readings.back().text != text ||
                readings.back().updates != updates)
                readings.push_back({Clock::now(), std::move(text), updates});
            std::this_thread::sleep_for(poll);
        }
    }

    Instance& plugin;
    int index;
    std::chrono::milliseconds poll;
    std::vector<Reading> readings;  // the thread's own until it has ended
    std::atomic<bool> done{false};
    std::thread thread;
};

}  // namespace e2e
