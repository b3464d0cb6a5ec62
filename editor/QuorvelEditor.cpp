#include "editor/QuorvelEditor.h"

#include <string>
#include <utility>

#include "editor/QVEditorController.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/Toolkit.h"
#include "plugin/Quorvel.h"

namespace {

// The layout, in points, origin at the root view's bottom-left corner, y up.
// It is fixed: nothing moves or resizes after the view is built. A 20-point
// margin on both sides.
constexpr ui::Rect kRootFrame{0, 0, 520, 210};
constexpr ui::Rect kDeviceCaptionFrame{20, 164, 100, 22};
constexpr ui::Rect kDeviceMenuFrame{120, 160, 280, 28};
constexpr ui::Rect kRefreshButtonFrame{410, 160, 90, 28};
constexpr ui::Rect kPairCaptionFrame{20, 119, 100, 22};
constexpr ui::Rect kPairMenuFrame{120, 115, 130, 28};
constexpr ui::Rect kGainCaptionFrame{20, 74, 100, 22};
constexpr ui::Rect kGainSliderFrame{120, 73, 280, 24};
constexpr ui::Rect kGainValueFrame{410, 74, 90, 22};
constexpr ui::Rect kStatusFrame{20, 25, 480, 22};

// The slider shows the gain in decibels, not the normalised parameter value.
constexpr double kGainMinDecibels = -60.0;
constexpr double kGainMaxDecibels = 12.0;

// Placeholders that refreshUI replaces before open() returns.
constexpr const char* kGainPlaceholder = "0.0 dB";
constexpr const char* kStatusPlaceholder = "Stopped";

// A static, borderless, transparent text in the label colour. The caller adds
// it to a view, which then holds it.
std::shared_ptr<ui::TextField> label(std::string text, ui::Rect frame) {
    auto field = std::make_shared<ui::TextField>(frame);
    field->setStringValue(std::move(text));
    field->setEditable(false);
    field->setBordered(false);
    field->setDrawsBackground(false);
    field->setTextColor(ui::Color::label());
    return field;
}

template <typename Target>
void wire(ui::Control& control, Target& target, void (Target::*method)(ui::Control&)) {
    control.setTarget(&target);
    control.setAction(ui::action(method));
}

// The nine controls in the order they are created and stacked; five of them
// are handed to the controller.
std::shared_ptr<ui::View> buildViewTree(QVEditorController& controller) {
    auto root = std::make_shared<ui::View>(kRootFrame);
    root->setBackgroundColor(ui::Color::windowBackground());

    root->addSubview(label("Audio Device", kDeviceCaptionFrame));

    auto deviceMenu = std::make_shared<ui::PopUpButton>(kDeviceMenuFrame);
    wire(*deviceMenu, controller, &QVEditorController::deviceChanged);
    root->addSubview(deviceMenu);
    controller.setDevicePopup(deviceMenu);

    auto refreshButton = std::make_shared<ui::Button>(kRefreshButtonFrame);
    refreshButton->setTitle("Refresh");
    refreshButton->setBezelStyle(ui::BezelStyle::Push);
    wire(*refreshButton, controller, &QVEditorController::refreshDevices);
    root->addSubview(refreshButton);  // the root view alone holds it

    root->addSubview(label("Input Pair", kPairCaptionFrame));

    auto pairMenu = std::make_shared<ui::PopUpButton>(kPairMenuFrame);
    wire(*pairMenu, controller, &QVEditorController::pairChanged);
    root->addSubview(pairMenu);
    controller.setPairPopup(pairMenu);

    root->addSubview(label("Gain", kGainCaptionFrame));

    auto gainSlider = std::make_shared<ui::Slider>(kGainSliderFrame);
    gainSlider->setMinValue(kGainMinDecibels);
    gainSlider->setMaxValue(kGainMaxDecibels);
    gainSlider->setContinuous(true);  // the gain follows the knob during a drag
    wire(*gainSlider, controller, &QVEditorController::gainChanged);
    root->addSubview(gainSlider);
    controller.setGainSlider(gainSlider);

    auto gainValue = label(kGainPlaceholder, kGainValueFrame);
    gainValue->setAlignment(ui::TextAlignment::Right);
    root->addSubview(gainValue);
    controller.setGainValue(gainValue);

    auto status = label(kStatusPlaceholder, kStatusFrame);
    status->setTextColor(ui::Color::secondaryLabel());
    root->addSubview(status);
    controller.setStatusLabel(status);
    return root;
}

}  // namespace

QuorvelEditor::~QuorvelEditor() {
    close();
}

bool QuorvelEditor::open(void* parent) {
    ui::ParentView* parentView = ui::ParentView::fromHandle(parent);
    if (parentView == nullptr) return false;  // an open view stays as it is
    close();                                  // never more than one view of this editor in a window

    auto newController = std::make_shared<QVEditorController>();
    newController->setPlugin(&owner);
    std::shared_ptr<ui::View> newRoot = buildViewTree(*newController);
    parentView->addSubview(newRoot);
    {
        std::lock_guard<std::mutex> lock(controllerMutex);
        controller = newController;
    }
    rootView = std::move(newRoot);
    newController->refreshUI();  // the placeholders give way to the plug-in's state
    return true;
}

void QuorvelEditor::close() {
    if (rootView) {
        rootView->removeFromSuperview();
        rootView.reset();
    }
    std::shared_ptr<QVEditorController> old;
    {
        std::lock_guard<std::mutex> lock(controllerMutex);
        old = std::move(controller);
        controller = nullptr;
    }
    // Detached: a refresh task still holding it finds nothing to do. The last
    // reference may be dropped here, outside the lock.
    if (old) old->setPlugin(nullptr);
}

void QuorvelEditor::idle() {
    const std::shared_ptr<QVEditorController> current = currentController();
    if (!current || !current->statusLabel()) return;
    current->statusLabel()->setStringValue(owner.statusText());
}

void QuorvelEditor::refresh() {
    std::shared_ptr<QVEditorController> current = currentController();
    if (!current) return;
    try {
        ui::mainQueue().post([current = std::move(current)] { current->refreshUI(); });
    } catch (...) {
        // Out of memory: this refresh is lost, a later one or the next open
        // brings the controls up to date. The worker and the host's threads
        // call this, and nothing may be thrown at them.
    }
}

std::shared_ptr<QVEditorController> QuorvelEditor::currentController() const {
    std::lock_guard<std::mutex> lock(controllerMutex);
    return controller;
}
