// The control side per call: a catalogue refresh over 256 fake devices, beside
// the same platform queries made directly into a sorted list (what any
// enumeration on this platform must pay), and each parameter text through the
// dispatcher with those 256 devices in the catalogue, beside formatting the
// same text straight into the host's buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "bench/fake_rig.h"

namespace {

constexpr int kDevices = 256;

// ---- Catalogue refresh ------------------------------------------------------------

void CatalogueRefresh(benchmark::State& state) {
    fake::platform().reset();
    fake::platform().devices = rig::devices(kDevices);
    auto input = std::make_unique<CoreAudioInput>();
    std::size_t found = 0;
    for (auto _ : state) {
        found = input->refreshDevices().size();
        benchmark::DoNotOptimize(found);
        // The fake records every call; its log must not grow without bound.
        state.PauseTiming();
        fake::platform().clearCalls();
        state.ResumeTiming();
    }
    if (found != kDevices) state.SkipWithError("the catalogue lost devices");
    fake::platform().reset();
}

std::string stringProperty(AudioObjectID id, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = {selector, kAudioObjectPropertyScopeGlobal,
                                                kQVPropertyElementMain};
    CFStringRef string = nullptr;
    UInt32 size = sizeof(string);
    if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &string) != noErr) return {};
    char text[256];
    std::string result;
    if (CFStringGetCString(string, text, sizeof(text), kCFStringEncodingUTF8)) result = text;
    CFRelease(string);
    return result;
}

void CatalogueRefresh_Baseline(benchmark::State& state) {
    fake::platform().reset();
    fake::platform().devices = rig::devices(kDevices);
    std::size_t found = 0;
    for (auto _ : state) {
        const AudioObjectPropertyAddress list = {kAudioHardwarePropertyDevices,
                                                 kAudioObjectPropertyScopeGlobal,
                                                 kQVPropertyElementMain};
        UInt32 size = 0;
        AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size);
        std::vector<AudioDeviceID> ids(size / sizeof(AudioDeviceID));
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, ids.data());
        std::vector<AudioDeviceInfo> catalogue;
        catalogue.reserve(ids.size());
        for (AudioDeviceID id : ids) {
            const AudioObjectPropertyAddress config = {kAudioDevicePropertyStreamConfiguration,
                                                       kAudioDevicePropertyScopeInput,
                                                       kQVPropertyElementMain};
            UInt32 bytes = 0;
            AudioObjectGetPropertyDataSize(id, &config, 0, nullptr, &bytes);
            AudioBuffer buffers[8] = {};
            bytes = std::min<UInt32>(bytes, sizeof(buffers));
            AudioObjectGetPropertyData(id, &config, 0, nullptr, &bytes, buffers);
            const auto* streams = reinterpret_cast<const AudioBufferList*>(buffers);
            UInt32 channels = 0;
            for (UInt32 s = 0; s < streams->mNumberBuffers; ++s)
                channels += streams->mBuffers[s].mNumberChannels;
            catalogue.push_back({id, stringProperty(id, kAudioDevicePropertyDeviceUID),
                                 stringProperty(id, kAudioObjectPropertyName), channels});
        }
        std::sort(
            catalogue.begin(), catalogue.end(),
            [](const AudioDeviceInfo& a, const AudioDeviceInfo& b) { return a.name < b.name; });
        found = catalogue.size();
        benchmark::DoNotOptimize(catalogue.data());
        state.PauseTiming();
        fake::platform().clearCalls();
        state.ResumeTiming();
    }
    if (found != kDevices) state.SkipWithError("the direct enumeration lost devices");
    fake::platform().reset();
}

BENCHMARK(CatalogueRefresh)->Arg(kDevices);
BENCHMARK(CatalogueRefresh_Baseline)->Arg(kDevices);

// ---- Parameter texts ----------------------------------------------------------------

std::string textLabel(vst2::VstInt32 opcode, int index) {
    static const char* const parameters[] = {"Device", "Refresh", "Input Pair", "Gain"};
    const char* what = opcode == vst2::effGetParamDisplay ? "display"
                       : opcode == vst2::effGetParamName  ? "name"
                       : opcode == vst2::effGetParamLabel ? "label"
                                                          : "properties";
    return std::string(what) + " " + (index >= 0 ? parameters[index] : "each in turn");
}

// One text call per iteration, through the dispatcher, with a 256-device
// catalogue; range(0) names the opcode, range(1) the parameter (or -1 for the
// four in turn).
void ParameterText(benchmark::State& state) {
    const auto opcode = vst2::VstInt32(state.range(0));
    const auto only = int(state.range(1));
    state.SetLabel(textLabel(opcode, only));
    rig::StreamingPlugin rig(kDevices);
    if (!rig.ready) {
        state.SkipWithError("the refresh of the fake devices did not finish");
        return;
    }
    vst2::AEffect* effect = rig.effect;
    effect->setParameter(effect, kParamDevice, 0.5f);
    vst2::VstParameterProperties buffer{};
    int turn = 0;
    for (auto _ : state) {
        const int index = only >= 0 ? only : (turn++ & 3);
        benchmark::DoNotOptimize(effect->dispatcher(effect, opcode, index, 0, &buffer, 0.0f));
        benchmark::ClobberMemory();
    }
    fake::platform().clearCalls();
}

// The least a text can cost: the known text copied into the buffer, numbers
// formatted with to_chars.
void copyText(char* destination, std::string_view text, std::size_t limit) {
    const std::size_t n = std::min(text.size(), limit - 1);
    std::memcpy(destination, text.data(), n);
    destination[n] = '\0';
}

char* formatted(char* at, char* end, double value) {
    return std::to_chars(at, end, value, std::chars_format::fixed, 1).ptr;
}

void ParameterText_Baseline(benchmark::State& state) {
    const auto opcode = vst2::VstInt32(state.range(0));
    const auto only = int(state.range(1));
    // The texts a host would read, with the catalogue already in hand.
    const std::vector<fake::Device> catalogue = rig::devices(kDevices);
    std::vector<std::string> names;
    for (const fake::Device& d : catalogue) names.push_back(d.name);
    std::sort(names.begin(), names.end());
    const std::string& selected = names[kDevices / 2];
    static const char* const parameterNames[] = {"Device", "Refresh", "Input Pair", "Gain"};
    const float decibels = 0.8333333f * 72.0f - 60.0f;
    state.SetLabel(textLabel(opcode, only));

    vst2::VstParameterProperties buffer{};
    char* text = reinterpret_cast<char*>(&buffer);
    char* const end = text + kDisplayBytes - 1;
    int turn = 0;
    for (auto _ : state) {
        const int index = only >= 0 ? only : (turn++ & 3);
        switch (opcode) {
            case vst2::effGetParamName:
                copyText(text, parameterNames[index], kNameBytes);
                break;
            case vst2::effGetParamLabel:
                copyText(text, index == kParamGain ? "dB" : "", kNameBytes);
                break;
            case vst2::effGetParamDisplay:
                switch (index) {
                    case kParamDevice:
                        copyText(text, selected, kDisplayBytes);
                        break;
                    case kParamRefresh: {
                        char* at = std::to_chars(text, end, kDevices).ptr;
                        copyText(at, " devices", std::size_t(end - at) + 1);
                        break;
                    }
                    case kParamInputPair: {
                        char* at = std::to_chars(text, end, 1).ptr;
                        *at++ = '-';
                        *std::to_chars(at, end, 2).ptr = '\0';
                        break;
                    }
                    default:
                        *formatted(text, end, double(decibels)) = '\0';
                        break;
                }
                break;
            case vst2::effGetParameterProperties:
                std::memset(&buffer, 0, sizeof(buffer));
                if (index != kParamGain) {
                    buffer.flags =
                        vst2::kVstParameterUsesIntegerMinMax | vst2::kVstParameterUsesIntStep;
                    buffer.maxInteger =
                        index == kParamDevice ? kDevices - 1 : index == kParamRefresh;
                    buffer.stepInteger = buffer.largeStepInteger = 1;
                    if (index == kParamRefresh) {
                        buffer.flags |= vst2::kVstParameterIsSwitch;
                        copyText(buffer.label, "Refresh", sizeof(buffer.label));
                        copyText(buffer.shortLabel, "Refresh", sizeof(buffer.shortLabel));
                    }
                }
                break;
        }
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
    }
}

void textCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"opcode", "index"});
    for (int index = 0; index < kNumParams; ++index) b->Args({vst2::effGetParamDisplay, index});
    b->Args({vst2::effGetParamName, -1});
    b->Args({vst2::effGetParamLabel, -1});
    b->Args({vst2::effGetParameterProperties, -1});
}

BENCHMARK(ParameterText)->Apply(textCases);
BENCHMARK(ParameterText_Baseline)->Apply(textCases);

}  // namespace
