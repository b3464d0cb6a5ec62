// The editor's controller: keeps the device menu, the input-pair menu, the gain
// slider, the gain value and the status line in step with the plug-in, and
// turns what the user does with them into parameter changes and requests.
#pragma once

#include <memory>
#include <utility>

#include "platform/ui/Toolkit.h"

class Quorvel;

// Main thread only, like the controls it holds. A controller whose plugin is
// null is detached: refreshUI and the four actions then do nothing. It keeps
// no state of its own between calls: every refreshUI starts from a fresh copy
// of the device list and the plug-in's present parameter values.
//
// Menu items and the plug-in's state:
//  - device menu: item i is entry i of the device list, also when two entries
//    have the same title; an empty list gives one disabled placeholder item;
//  - pair menu: item k is input pair k, channels 2k+1 and 2k+2 counted from 1;
//    a one-channel device has the single mono item.
class QVEditorController : public ui::Object {
public:
    // Rebuilds and refills all five controls from the plug-in's state.
    void refreshUI();

    // Actions, sent by the controls; `sender` is not used, the controls are
    // read through the properties. Each sets the plug-in's state first and
    // updates the controls after it. An action whose own control (the menu or
    // slider it reads) is not set does nothing.
    void refreshDevices(ui::Control& sender);  // Refresh button
    void deviceChanged(ui::Control& sender);   // device menu
    void pairChanged(ui::Control& sender);     // pair menu
    void gainChanged(ui::Control& sender);     // gain slider, at every movement

    // Not owned.
    Quorvel* plugin() const { return plugin_; }
    void setPlugin(Quorvel* plugin) { plugin_ = plugin; }

    // Shared references to the controls; a null one is left alone.
    const std::shared_ptr<ui::PopUpButton>& devicePopup() const { return devicePopup_; }
    void setDevicePopup(std::shared_ptr<ui::PopUpButton> popup) { devicePopup_ = std::move(popup); }
    const std::shared_ptr<ui::PopUpButton>& pairPopup() const { return pairPopup_; }
    void setPairPopup(std::shared_ptr<ui::PopUpButton> popup) { pairPopup_ = std::move(popup); }
    const std::shared_ptr<ui::Slider>& gainSlider() const { return gainSlider_; }
    void setGainSlider(std::shared_ptr<ui::Slider> slider) { gainSlider_ = std::move(slider); }
    const std::shared_ptr<ui::TextField>& gainValue() const { return gainValue_; }
    void setGainValue(std::shared_ptr<ui::TextField> field) { gainValue_ = std::move(field); }
    const std::shared_ptr<ui::TextField>& statusLabel() const { return statusLabel_; }
    void setStatusLabel(std::shared_ptr<ui::TextField> field) { statusLabel_ = std::move(field); }

private:
    Quorvel* plugin_ = nullptr;
    std::shared_ptr<ui::PopUpButton> devicePopup_;
    std::shared_ptr<ui::PopUpButton> pairPopup_;
    std::shared_ptr<ui::Slider> gainSlider_;
    std::shared_ptr<ui::TextField> gainValue_;
    std::shared_ptr<ui::TextField> statusLabel_;
};
