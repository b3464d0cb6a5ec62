// The host side of the VST 2.4 interface: loads a plug-in's shared object with
// dlopen, answers its host callback, and drives it only through its effect
// record, as a DAW does.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/BridgeReport.h"
#include "plugin/vst2.h"

namespace host {

// A device as a host learns it from the plug-in's parameters.
struct DeviceChoice {
    std::string name;
    int pairs = 1;      // stereo pairs offered (channels 1-2, 3-4, ...)
    bool mono = false;  // one channel, played on both sides
};

class PluginHost {
public:
    // Loads the plug-in and creates one instance; null with `error` set when
    // the file is no VST 2.4 plug-in or its entry point creates nothing.
    static std::unique_ptr<PluginHost> load(const std::string& path, std::string& error);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    vst2::VstIntPtr dispatch(vst2::VstInt32 opcode, vst2::VstInt32 index = 0,
                             vst2::VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f);
    std::string text(vst2::VstInt32 opcode, vst2::VstInt32 index = 0);
    std::string parameterName(int index) { return text(vst2::effGetParamName, index); }
    std::string parameterLabel(int index) { return text(vst2::effGetParamLabel, index); }
    std::string parameterDisplay(int index) { return text(vst2::effGetParamDisplay, index); }
    bool parameterProperties(int index, vst2::VstParameterProperties& properties);
    float getParameter(int index);
    void setParameter(int index, float value);

    // Display updates the plug-in has asked for so far, and a bounded wait.
    int displayUpdates();
    bool waitForDisplayUpdates(int count, int milliseconds);
    // Runs `change`, then waits for the display update it leads to.
    template <typename Change>
    bool andWait(Change change, int milliseconds = 10000) {
        const int before = displayUpdates();
        change();
        return waitForDisplayUpdates(before + 1, milliseconds);
    }

    // Quorvel's parameters, as any host may use them.
    bool refreshDevices();
    std::vector<DeviceChoice> devices();
    bool selectDevice(int position, int count);
    bool selectPair(int pair, int count);
    void setSampleRate(double rate) { dispatch(vst2::effSetSampleRate, 0, 0, nullptr, float(rate)); }
    bool setProcessing(bool on);

    void process(float* left, float* right, int frames);
    vst2::AEffect* effect() const { return instance; }
    // The plug-in's clock-bridge figures; false when it gives none.
    bool bridgeReport(quorvel::BridgeReport& report) {
        return instance != nullptr && quorvel::askBridgeReport(instance, report);
    }

private:
    PluginHost() = default;
    bool moveTo(int index, int k, int count);
    static vst2::VstIntPtr callback(vst2::AEffect* effect, vst2::VstInt32 opcode,
                                    vst2::VstInt32 index, vst2::VstIntPtr value, void* ptr,
                                    float opt);

    void* module = nullptr;
    vst2::AEffect* instance = nullptr;
    std::mutex mutex;
    std::condition_variable updated;
    int updates = 0;  // guarded by mutex
};

// The plug-in when none is named: the first Quorvel.so beside the
// executable, in ../lib/vst from it (where a package or cmake --install puts
// it), in ~/.vst, /usr/local/lib/vst or /usr/lib/vst. Empty, with an error
// that names every place looked in, when there is none.
std::string findPlugin(std::string& error);

}  // namespace host
