// The four host parameters: storage, the selection derived from them, the
// setter with its step rule, and every parameter text handed to the host.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "editor/QuorvelEditor.h"
#include "plugin/HostText.h"
#include "plugin/Quorvel.h"

using namespace vst2;

namespace {

constexpr const char* names[kNumParams] = {"Device", "Refresh", "Input Pair", "Gain"};
constexpr float kStepWindow = 0.1f;  // moves this small step once among discrete choices

bool validIndex(int index) {
    return index >= 0 && index < kNumParams;
}

// A small move from `old` becomes one step up or down among m + 1 choices.
float stepped(float value, float old, std::uint32_t m) {
    if (value == old || std::fabs(value - old) > kStepWindow) return value;
    long k = lroundf(old * float(m));
    k += value > old ? 1 : -1;
    k = std::min<long>(std::max<long>(k, 0), long(m));
    return float(k) / float(m);
}

}  // namespace

float clamp01(float value) {
    return std::fmax(std::fmin(value, 1.0f), 0.0f);
}

// ---- Storage and derived values ---------------------------------------------------

void Quorvel::setParameterCallback(AEffect* effect, VstInt32 index, float value) {
    if (effect == nullptr || effect->object == nullptr) return;
    static_cast<Quorvel*>(effect->object)->setParameter(index, value);
}

float Quorvel::getParameterCallback(AEffect* effect, VstInt32 index) {
    if (effect == nullptr || effect->object == nullptr) return 0.0f;
    return static_cast<Quorvel*>(effect->object)->getParameter(index);
}

float Quorvel::getParameter(int index) const {
    return validIndex(index) ? params[index].load(std::memory_order_acquire) : 0.0f;
}

std::uint64_t Quorvel::selectedPosition(const std::vector<AudioDeviceInfo>& catalogue) const {
    const std::uint64_t n = catalogue.size();
    if (n <= 1) return 0;
    const float d = params[kParamDevice].load(std::memory_order_acquire);
    const long position = lroundf(d * float(n - 1));
    return std::min<std::uint64_t>(n - 1, std::uint64_t(std::max<long>(position, 0)));
}

std::uint32_t Quorvel::pairCount(const std::vector<AudioDeviceInfo>& catalogue,
                                 std::uint64_t position) const {
    if (position >= catalogue.size()) return 0;
    const std::uint32_t pairs = catalogue[position].inputChannels / 2;
    return pairs > 1 ? pairs : 1;
}

std::uint32_t Quorvel::firstChannel(std::uint32_t pairs) const {
    if (pairs < 2) return 0;
    const float q = params[kParamInputPair].load(std::memory_order_acquire);
    const long pair = std::max<long>(lroundf(q * float(pairs - 1)), 0);
    return 2 * std::min<std::uint32_t>(std::uint32_t(pair), pairs - 1);
}

std::uint64_t Quorvel::selectedDeviceIndex() const {
    return selectedPosition(input.devices());
}

std::uint32_t Quorvel::pairCountForSelectedDevice() const {
    const std::vector<AudioDeviceInfo> catalogue = input.devices();
    return pairCount(catalogue, selectedPosition(catalogue));
}

std::uint32_t Quorvel::selectedFirstChannel() const {
    return firstChannel(pairCountForSelectedDevice());
}

float Quorvel::gainDecibels() const {
    return params[kParamGain].load(std::memory_order_acquire) * 72.0f - 60.0f;
}

// ---- Setter -------------------------------------------------------------------------

void Quorvel::stepAndStore(int index, float value, std::uint32_t choices) {
    const float old = params[index].load(std::memory_order_acquire);
    float v = clamp01(value);
    if (choices >= 2) v = stepped(v, old, choices - 1);
    params[index].store(v, std::memory_order_release);
}

void Quorvel::setParameter(int index, float value) {
    if (!validIndex(index)) return;
    switch (index) {
        case kParamRefresh:
            // A momentary trigger: reads 0 at rest. NaN fails the test and does nothing.
            if (value > 0.0f) {
                params[kParamRefresh].store(1.0f, std::memory_order_release);
                params[kParamRefresh].store(0.0f, std::memory_order_release);
                requestRefresh();
            }
            return;
        case kParamDevice: {
            const std::uint64_t previous = selectedDeviceIndex();
            stepAndStore(kParamDevice, value, std::uint32_t(input.devices().size()));
            if (selectedDeviceIndex() != previous) {
                params[kParamInputPair].store(0.0f, std::memory_order_release);
                requestReconfigure();
            }
            break;
        }
        case kParamInputPair: {
            const std::uint32_t previousFirst = selectedFirstChannel();
            stepAndStore(kParamInputPair, value, pairCountForSelectedDevice());
            if (selectedFirstChannel() != previousFirst) requestReconfigure();
            break;
        }
        case kParamGain:
            params[kParamGain].store(clamp01(value), std::memory_order_release);
            break;
    }
    if (editor) editor->refresh();
}

// ---- Texts ----------------------------------------------------------------------------

std::string Quorvel::displayText(int index) const {
    if (index == kParamGain) return fixedOneDecimal(gainDecibels());  // needs no catalogue
    const std::vector<AudioDeviceInfo> catalogue = input.devices();
    const std::uint64_t position = selectedPosition(catalogue);
    const bool selected = position < catalogue.size();
    switch (index) {
        case kParamDevice:
            return selected ? catalogue[position].name : "No device";
        case kParamRefresh: {
            if (input.running.load(std::memory_order_acquire)) {
                // A stream brought back says that it streams once sound comes.
                if (awaitingFirstBlock()) return "Error: " + lostStreamText();
                if (const char* note = captureNote(true)) return note;
                std::string clock = clockStatus();
                return clock.empty() ? std::string("Streaming") : clock;
            }
            const std::string error = input.streamEnded() ? lostStreamText() : input.lastError();
            if (!error.empty()) return "Error: " + std::string(utf8Prefix(error, 48));
            const std::size_t n = catalogue.size();
            return std::to_string(n) + (n == 1 ? " device" : " devices");
        }
        case kParamInputPair: {
            if (selected && catalogue[position].inputChannels == 1) return "1 mono";
            const std::uint32_t first = firstChannel(pairCount(catalogue, position));
            return std::to_string(first + 1) + "-" + std::to_string(first + 2);
        }
        case kParamGain:
            return fixedOneDecimal(gainDecibels());
    }
    return {};
}

VstIntPtr Quorvel::parameterText(VstInt32 opcode, VstInt32 index, char* text) const {
    switch (opcode) {
        case effGetParamName:
            if (validIndex(index)) writeHostText(text, names[index], kNameBytes);
            break;
        case effGetParamLabel:
            writeHostText(text, index == kParamGain ? "dB" : "", kNameBytes);
            break;
        case effGetParamDisplay:
            if (validIndex(index)) writeHostText(text, displayText(index), kDisplayBytes);
            break;
    }
    return 1;
}

VstIntPtr Quorvel::parameterProperties(VstInt32 index, VstParameterProperties* properties) const {
    if (properties == nullptr || !validIndex(index)) return 0;
    std::memset(properties, 0, sizeof(*properties));
    const auto integerChoices = [properties](VstInt32 most) {
        properties->flags = kVstParameterUsesIntegerMinMax | kVstParameterUsesIntStep;
        properties->minInteger = 0;
        properties->maxInteger = most;
        properties->stepInteger = 1;
        properties->largeStepInteger = 1;
    };
    switch (index) {
        case kParamDevice: {
            const std::size_t n = input.devices().size();
            integerChoices(n == 0 ? 0 : VstInt32(n - 1));
            return 1;
        }
        case kParamRefresh:
            integerChoices(1);
            properties->flags |= kVstParameterIsSwitch;
            writeHostText(properties->label, "Refresh", sizeof(properties->label));
            writeHostText(properties->shortLabel, "Refresh", sizeof(properties->shortLabel));
            return 1;
        case kParamInputPair: {
            const std::uint32_t pairs = pairCountForSelectedDevice();
            integerChoices(pairs == 0 ? 0 : VstInt32(pairs - 1));
            return 1;
        }
        default:
            return 0;  // Gain: the record stays all zero
    }
}
