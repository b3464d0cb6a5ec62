#include "editor/QVEditorController.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/HostText.h"
#include "plugin/Quorvel.h"

namespace {

constexpr const char* kNoDevicesTitle = "No stereo input devices";
// The arrow (U+2192) and the en dash (U+2013) spelled as their UTF-8 bytes, so
// that the titles do not depend on the compiler's execution character set.
constexpr const char* kMonoPairTitle = "1 mono \xE2\x86\x92 stereo";
constexpr const char* kEnDash = "\xE2\x80\x93";
constexpr const char* kFirstPairTitle =
    "1\xE2\x80\x93"
    "2";

// Devices with up to three channels offer the first pair alone (channel 3 has
// no partner); from four channels on every full pair is offered and the menu
// can be used.
constexpr std::uint32_t kMostChannelsForOnePair = 3;
constexpr std::uint32_t kLeastChannelsForPairChoice = 4;

constexpr float kGainFloorDecibels = -60.0f;
constexpr float kGainSpanDecibels = 72.0f;

std::string deviceString(const AudioDeviceInfo& device) {
    return device.name + " (" + std::to_string(device.inputChannels) + " ch)";
}

std::uint32_t pairItemCount(std::uint32_t channels) {
    return channels <= kMostChannelsForOnePair ? 1 : channels / 2;
}

std::string pairTitle(std::uint32_t channels, std::uint32_t pair) {
    if (channels == 1) return kMonoPairTitle;
    return std::to_string(2 * pair + 1) + kEnDash + std::to_string(2 * pair + 2);
}

// "%.1f dB", with the decimal point whatever locale the host has set.
std::string decibelText(float decibels) {
    return fixedOneDecimal(decibels) + " dB";
}

// Item k of `choices` items as a normalised value: the first at 0, the last at
// 1; 0 when there is no choice to make.
float positionValue(long item, std::uint64_t choices) {
    return choices < 2 ? 0.0f : float(item) / float(choices - 1);
}

void fillDeviceMenu(ui::PopUpButton& menu, const std::vector<AudioDeviceInfo>& devices,
                    const Quorvel& plugin) {
    menu.removeAllItems();
    if (devices.empty()) {
        menu.addItem(kNoDevicesTitle);
        menu.setEnabled(false);
        return;
    }
    for (const AudioDeviceInfo& device : devices) menu.addItem(deviceString(device));
    menu.setEnabled(true);
    const std::uint64_t last = devices.size() - 1;
    menu.selectItemAtIndex(long(std::min<std::uint64_t>(last, plugin.selectedDeviceIndex())));
}

void fillPairMenu(ui::PopUpButton& menu, const std::vector<AudioDeviceInfo>& devices,
                  const Quorvel& plugin) {
    menu.removeAllItems();
    const std::uint64_t selected = plugin.selectedDeviceIndex();
    if (selected >= devices.size()) {  // no device, or the list changed under us
        menu.addItem(kFirstPairTitle);
        menu.setEnabled(false);
        return;
    }
    const std::uint32_t channels = devices[selected].inputChannels;
    const std::uint32_t pairs = pairItemCount(channels);
    for (std::uint32_t pair = 0; pair < pairs; ++pair) menu.addItem(pairTitle(channels, pair));
    menu.selectItemAtIndex(long(plugin.selectedFirstChannel() / 2));
    menu.setEnabled(channels >= kLeastChannelsForPairChoice);
}

}  // namespace

void QVEditorController::refreshUI() {
    if (plugin_ == nullptr) return;
    // One copy for the whole call, while the worker may replace the list.
    const std::vector<AudioDeviceInfo> devices = plugin_->audioInput().devices();
    if (devicePopup_) fillDeviceMenu(*devicePopup_, devices, *plugin_);
    if (pairPopup_) fillPairMenu(*pairPopup_, devices, *plugin_);
    const float gain = plugin_->gainDecibels();
    if (gainSlider_) gainSlider_->setFloatValue(gain);
    if (gainValue_) gainValue_->setStringValue(decibelText(gain));
    // Only the text: the status line keeps the colour the editor gave it.
    if (statusLabel_) statusLabel_->setStringValue(plugin_->statusText());
}

void QVEditorController::refreshDevices(ui::Control& /*sender*/) {
    if (plugin_ == nullptr) return;
    // The list returned is the one from before the refresh; the worker posts a
    // refresh of the controls when it has the new one.
    plugin_->refreshDevices();
    refreshUI();
}

void QVEditorController::deviceChanged(ui::Control& /*sender*/) {
    if (plugin_ == nullptr || !devicePopup_) return;
    const std::size_t devices = plugin_->audioInput().devices().size();
    const float value = positionValue(devicePopup_->indexOfSelectedItem(), devices);
    // The plug-in resets the pair to the first one when the device changes.
    plugin_->setParameter(kParamDevice, value);
    refreshUI();
}

void QVEditorController::pairChanged(ui::Control& /*sender*/) {
    if (plugin_ == nullptr || !pairPopup_) return;
    const std::vector<AudioDeviceInfo> devices = plugin_->audioInput().devices();
    const std::uint64_t selected = plugin_->selectedDeviceIndex();
    float value = 0.0f;
    if (selected < devices.size() &&
        devices[selected].inputChannels >= kLeastChannelsForPairChoice) {
        const std::uint32_t pairs = devices[selected].inputChannels / 2;
        value = positionValue(pairPopup_->indexOfSelectedItem(), pairs);
    }
    plugin_->setParameter(kParamInputPair, value);
    refreshUI();  // shows the pair the plug-in settled on, which may not be the one picked
}

void QVEditorController::gainChanged(ui::Control& /*sender*/) {
    if (plugin_ == nullptr || !gainSlider_) return;
    const float decibels = gainSlider_->floatValue();
    plugin_->setParameter(kParamGain, (decibels - kGainFloorDecibels) / kGainSpanDecibels);
    // No refreshUI: the refresh the parameter setter posts updates the rest.
    if (gainValue_) gainValue_->setStringValue(decibelText(decibels));
}
