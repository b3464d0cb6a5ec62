// Tests that the editor's controller fills the menus, the slider and the texts
// from the plug-in's state (device titles, pair items with their en dash and
// arrow, enabled states, selections, gain text), that its actions send the
// mapped values to the plug-in's parameters and then show what the plug-in
// settled on, and that a detached controller does nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "editor/QVEditorController.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/Toolkit.h"
#include "tests/plugin_fixture.h"
#include "tests/worker_gate.h"

namespace {

using testhost::device;

// The exact bytes of the titles: U+2013 EN DASH and U+2192 RIGHTWARDS ARROW.
const std::string kDash = "\xE2\x80\x93";
// A hex escape runs on for as long as hex digits follow it, so the space after the last one is
// what ends it; a title with a letter from a to f or a digit there would have to split the
// literal.
const std::string kMono = "1 mono \xE2\x86\x92 stereo";
const std::string kNoDevices = "No stereo input devices";

// Channels count from 1 in the titles: pair(1) is channels 1 and 2, pair(7) is 7 and 8.
std::string pair(int first) {
    return std::to_string(first) + kDash + std::to_string(first + 1);
}

// Item k of the menu starts at channel 2k + 1, so pairTitles(2) holds the titles of 1-2 and 3-4,
// and the last of 32 pairs is 63-64.
std::vector<std::string> pairTitles(int pairs) {
    std::vector<std::string> titles;
    for (int k = 0; k < pairs; ++k) titles.push_back(pair(2 * k + 1));
    return titles;
}

// A controller with its five controls wired to it, as the editor wires them,
// attached to the fixture's plug-in.
class ControllerTest : public testhost::PluginTest {
protected:
    // The base fixture goes first because the plug-in handed over at the end comes from it. Tasks
    // already waiting on the main queue are run before the controller exists, so they cannot act
    // on this test's controls. The plug-in is attached last, once every control is in place.
    void SetUp() override {
        PluginTest::SetUp();
        ui::mainQueue().runPending();
        controller = std::make_shared<QVEditorController>();
        wire(*devices, &QVEditorController::deviceChanged);
        wire(*pairs, &QVEditorController::pairChanged);
        wire(*slider, &QVEditorController::gainChanged);
        wire(*refreshButton, &QVEditorController::refreshDevices);
        slider->setMinValue(-60.0);
        slider->setMaxValue(12.0);
        slider->setContinuous(true);
        status->setTextColor(ui::Color::secondaryLabel());
        controller->setDevicePopup(devices);
        controller->setPairPopup(pairs);
        controller->setGainSlider(slider);
        controller->setGainValue(gainText);
        controller->setStatusLabel(status);
        controller->setPlugin(plugin);
    }
    // The hook set by the refresh button test refers to a Gate on that test's stack, which is gone
    // by now. It is cleared before the base teardown, so that platform calls made there do not
    // reach it.
    void TearDown() override {
        fake::platform().onCall = nullptr;
        PluginTest::TearDown();
    }
    // Target and action together are what lets userSelects, userDrags and userClicks in the tests
    // end up in the controller's method.
    void wire(ui::Control& control, void (QVEditorController::*method)(ui::Control&)) {
        control.setTarget(controller.get());
        control.setAction(ui::action(method));
    }
    // Reads the value back through the effect's own entry point, so the tests compare what the
    // plug-in holds and not what the controller meant to send.
    float parameter(int index) { return effect->getParameter(effect, index); }

    // Members are destroyed in reverse order, so the fixture lets go of the controls, whose target
    // was set from a raw pointer to the controller, before it lets go of the controller.
    std::shared_ptr<QVEditorController> controller;
    std::shared_ptr<ui::PopUpButton> devices = std::make_shared<ui::PopUpButton>();
    std::shared_ptr<ui::PopUpButton> pairs = std::make_shared<ui::PopUpButton>();
    std::shared_ptr<ui::Slider> slider = std::make_shared<ui::Slider>();
    std::shared_ptr<ui::TextField> gainText = std::make_shared<ui::TextField>();
    std::shared_ptr<ui::TextField> status = std::make_shared<ui::TextField>();
    std::shared_ptr<ui::Button> refreshButton = std::make_shared<ui::Button>();
};

// ---- refreshUI: the menus -----------------------------------------------------------

struct MenuCase {
    const char* what;
    std::vector<fake::Device> devices;
    float deviceValue;  // the Device and Input Pair parameters before refreshUI
    // Both values run from 0 to 1 over the positions of their menu, whatever its length.
    float pairValue;
    std::vector<std::string> deviceItems;
    bool deviceEnabled;
    long deviceSelected;
    std::vector<std::string> pairItems;
    bool pairEnabled;
    long pairSelected;
};

// A value stands for the position value * (items - 1): 0.5 among three devices is item 1, and 1
// among the 32 pairs of 64 channels is item 31. The numbers in a device's braces add up to the
// channel count in its title, as {2, 1} gives 3 ch. One device is enough to enable the device
// menu, while the pair menu needs at least two pairs. With no device at all, both menus still show
// one item, disabled.
const MenuCase menuCases[] = {
    {"NoDevices", {}, 0, 0, {kNoDevices}, false, 0, {pair(1)}, false, 0},
    {"OneChannel", {device(1, "Mic", {1})}, 0, 0, {"Mic (1 ch)"}, true, 0, {kMono}, false, 0},
    {"TwoChannels", {device(1, "Duo", {2})}, 0, 0, {"Duo (2 ch)"}, true, 0, {pair(1)}, false, 0},
    // Channel 3 has no partner and cannot be chosen.
    {"ThreeChannels",
     {device(1, "Tri", {2, 1})},
     0,
     0,
     {"Tri (3 ch)"},
     true,
     0,
     {pair(1)},
     false,
     0},
    {"FiveChannels",
     {device(1, "Five", {5})},
     0,
     1,
     {"Five (5 ch)"},
     true,
     0,
     pairTitles(2),
     true,
     1},
    {"EightChannels",
     {device(1, "Oct", {8})},
     0,
     0,
     {"Oct (8 ch)"},
     true,
     0,
     pairTitles(4),
     true,
     0},
    {"SixtyFourChannels",
     {device(1, "Big", {64})},
     0,
     1,
     {"Big (64 ch)"},
     true,
     0,
     pairTitles(32),
     true,
     31},
    {"DuplicateNames",
     {device(1, "Twin", {2}), device(2, "Twin", {2})},
     1,
     0,
     {"Twin (2 ch)", "Twin (2 ch)"},
     true,
     1,
     {pair(1)},
     false,
     0},
    {"NonAsciiName",
     {device(1, "B\xC3\xBCro \xE2\x80\x93 Mikrofon \xE2\x86\x92 A", {1})},
     0,
     0,
     {"B\xC3\xBCro \xE2\x80\x93 Mikrofon \xE2\x86\x92 A (1 ch)"},
     true,
     0,
     {kMono},
     false,
     0},
    // The pair menu follows the selected device, not the first one.
    {"SecondOfThree",
     {device(1, "A", {2}), device(2, "B", {8}), device(3, "C", {1})},
     0.5f,
     1,
     {"A (2 ch)", "B (8 ch)", "C (1 ch)"},
     true,
     1,
     pairTitles(4),
     true,
     3},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MenuCase; without it a failure would print the struct as raw bytes.
void PrintTo(const MenuCase& c, std::ostream* out) {
    *out << c.what;
}

// ControllerTest already brings in the googletest fixture base, so only the parameter interface is
// added here. Each case gets a fresh fixture, with its own controller and controls.
class ControllerMenus : public ControllerTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(ControllerMenus, RefreshUIFillsBothMenusFromThePlugInsState) {
    const MenuCase& c = GetParam();
    refreshWith(c.devices);
    // The device is set before the pair: a change of device takes the pair back to the first one,
    // as a later test checks, and would undo a pair value set earlier.
    effect->setParameter(effect, kParamDevice, c.deviceValue);
    effect->setParameter(effect, kParamInputPair, c.pairValue);
    // Stale contents that refreshUI must replace, not add to.
    devices->addItem("stale");
    pairs->addItem("stale");

    controller->refreshUI();
    // The whole list is compared, so a leftover stale item, a missing duplicate or a changed order
    // fails here.
    EXPECT_EQ(devices->itemTitles(), c.deviceItems);
    EXPECT_EQ(devices->isEnabled(), c.deviceEnabled);
    EXPECT_EQ(devices->indexOfSelectedItem(), c.deviceSelected);
    EXPECT_EQ(pairs->itemTitles(), c.pairItems);
    EXPECT_EQ(pairs->isEnabled(), c.pairEnabled);
    EXPECT_EQ(pairs->indexOfSelectedItem(), c.pairSelected);
    // Never disabled.
    EXPECT_TRUE(slider->isEnabled());
    EXPECT_TRUE(refreshButton->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(EditorController, ControllerMenus, ::testing::ValuesIn(menuCases),
                         [](const ::testing::TestParamInfo<MenuCase>& info) {
                             // The name becomes part of the test's name, so each `what` must be
                             // unique in its table and made of letters, digits and underscores
                             // only.
                             return std::string(info.param.what);
                         });

// ---- refreshUI: gain and status ------------------------------------------------------

TEST_F(ControllerTest, RefreshUIShowsTheGainInDecibelsOnTheSliderAndInTheText) {
    struct Case {
        float parameter;
        float sliderDecibels;
        const char* text;
    };
    // The gain is linear in decibels over the slider's range of 72 dB: -60 + 72 * value. A value
    // of 0.25 gives -60 + 18 = -42, and 5/6 gives -60 + 60 = 0.
    const Case cases[] = {
        {0.0f, -60.0f, "-60.0 dB"},  {1.0f, 12.0f, "12.0 dB"},      {0.5f, -24.0f, "-24.0 dB"},
        {0.25f, -42.0f, "-42.0 dB"}, {5.0f / 6.0f, 0.0f, "0.0 dB"},  // the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        effect->setParameter(effect, kParamGain, c.parameter);
        controller->refreshUI();
        // The tolerance is four units in the last place, which is next to nothing around zero, so
        // the default has to come out as 0 dB practically exactly.
        EXPECT_FLOAT_EQ(slider->floatValue(), c.sliderDecibels);
        EXPECT_EQ(gainText->stringValue(), c.text);
    }
}

TEST_F(ControllerTest, RefreshUISetsTheStatusTextAndLeavesItsColour) {
    controller->refreshUI();
    EXPECT_EQ(status->stringValue(), "Stopped");

    refreshWith({device(1, "Mic", {2})});
    // The failure is set up before processing is switched on, since it is the start of the device
    // that has to fail.
    fake::platform().failWith(fake::Op::Start, kAudioHardwareUnspecifiedError);
    processing(true);
    const std::string error = plugin->statusText();
    // Guards the check below: if the failure left the text at "Stopped", the label would match
    // without having been updated.
    ASSERT_NE(error, "Stopped");
    controller->refreshUI();
    EXPECT_EQ(status->stringValue(), error);
    // The colour was set in SetUp, so this shows that an error changes the text alone.
    EXPECT_EQ(status->textColor(), ui::Color::secondaryLabel());
}

// ---- Actions ---------------------------------------------------------------------------

std::vector<fake::Device> eightDevices() {
    // Eight devices put the menu positions 1/7 apart. The ids start at 1, so the device at
    // position k has the id k + 1.
    std::vector<fake::Device> list;
    for (int i = 1; i <= 8; ++i) list.push_back(device(i, "Device " + std::to_string(i), {8}));
    return list;
}

TEST_F(ControllerTest, PickingADeviceSendsItsPositionAndShowsThePlugInsChoice) {
    refreshWith(eightDevices());
    controller->refreshUI();
    struct Case {
        long item;
        float value;
    };
    // In this order, so that no pick lies within a nudge of the one before.
    const Case cases[] = {{3, 3.0f / 7.0f}, {7, 1.0f}, {0, 0.0f}};
    // The picks move from 0 to 3/7, then to 1, then back to 0, so the shortest step is 3/7 of the
    // range.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        devices->userSelects(c.item);
        // Compared without a tolerance: the value sent for item 3 must be the very float that 3.0f
        // / 7.0f gives.
        EXPECT_EQ(parameter(kParamDevice), c.value);
        EXPECT_EQ(plugin->selectedDeviceIndex(), std::uint64_t(c.item));
        EXPECT_EQ(devices->indexOfSelectedItem(), c.item);
        // The count stays at eight only if showing the plug-in's choice replaces the items instead
        // of adding them again.
        EXPECT_EQ(devices->numberOfItems(), 8u);
    }
}

TEST_F(ControllerTest, PickingAnotherDeviceBringsThePairMenuBackToItsFirstItem) {
    // Both devices have four pairs, so item 3 would exist on the second one too. The return to
    // item 0 is thus a reset and not a value cut down to a shorter menu.
    refreshWith({device(1, "A", {8}), device(2, "B", {8})});
    controller->refreshUI();
    pairs->userSelects(3);
    // Item 3 of four is 3/3 = 1. Without this starting point the zero expected below could be one
    // that had been there all along.
    ASSERT_EQ(parameter(kParamInputPair), 1.0f);

    devices->userSelects(1);
    EXPECT_EQ(parameter(kParamInputPair), 0.0f);
    EXPECT_EQ(pairs->indexOfSelectedItem(), 0);
    EXPECT_EQ(pairs->itemTitles(), pairTitles(4));
}

TEST_F(ControllerTest, PickingTheSecondOfTwoSameTitlesSelectsTheSecondDevice) {
    refreshWith({device(1, "Twin", {2}, "uid-a"), device(2, "Twin", {2}, "uid-b")});
    controller->refreshUI();
    devices->userSelects(1);
    EXPECT_EQ(parameter(kParamDevice), 1.0f);
    // The titles are the same, so only the position can tell the devices apart; the uid proves
    // which of them the plug-in took.
    EXPECT_EQ(plugin->audioInput().devices()[plugin->selectedDeviceIndex()].uid, "uid-b");
    EXPECT_EQ(devices->indexOfSelectedItem(), 1);
}

struct PairCase {
    const char* what;
    // Two channels make a pair and an odd last one is left out, so 5 channels give two pairs and
    // 64 give 32.
    UInt32 channels;
    long item;    // picked with the first pair selected
    float value;  // what the plug-in settles on
    long shown;   // the item the menu then shows
    std::string title;
};

void PrintTo(const PairCase& c, std::ostream* out) {
    *out << c.what;
}

// A pick sends item / (pairs - 1): item 1 of four pairs is 1/3, while item 1 of the two pairs on
// five channels is already 1.
const PairCase pairCases[] = {
    {"LastOfFour", 8, 3, 1.0f, 3, pair(7)},
    {"SecondOfFour", 8, 1, 1.0f / 3.0f, 1, pair(3)},
    {"SecondOfTwoOnFiveChannels", 5, 1, 1.0f, 1, pair(3)},
    // 3/31 is within a nudge of 0: the plug-in moves one pair, to 3-4.
    {"NudgeOnSixtyFourChannels", 64, 3, 1.0f / 31.0f, 1, pair(3)},
};

// A plug-in of its own per case: no worker pass of another case is in flight.
class ControllerPairs : public ControllerTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(ControllerPairs, PickingAPairSendsItsPositionAndShowsThePlugInsChoice) {
    const PairCase& c = GetParam();
    refreshWith({device(1, "Interface", {c.channels})});
    controller->refreshUI();
    // The starting pair matters because a nudge is judged by its distance from the present value;
    // from another pair the 64-channel case would expect something else.
    ASSERT_EQ(pairs->indexOfSelectedItem(), 0);
    pairs->userSelects(c.item);
    EXPECT_FLOAT_EQ(parameter(kParamInputPair), c.value);
    // The menu has to be read back from the plug-in after the pick. With 64 channels the user
    // picks item 3 but must then see item 1, so a menu that simply kept the pick fails.
    EXPECT_EQ(pairs->indexOfSelectedItem(), c.shown);
    EXPECT_EQ(pairs->titleOfSelectedItem(), c.title);
}

INSTANTIATE_TEST_SUITE_P(EditorController, ControllerPairs, ::testing::ValuesIn(pairCases),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                             return std::string(info.param.what);
                         });

TEST_F(ControllerTest, MovingTheSliderSendsTheGainAndShowsItsText) {
    struct Case {
        double dragTo;
        float value;
        const char* text;
    };
    // The value is (decibels + 60) / 72, so -4.25 gives 55.75 / 72. The text is made from the gain
    // after the slider's limits have applied, which is why a drag to -100 reads -60.0 dB.
    const Case cases[] = {
        {-60.0, 0.0f, "-60.0 dB"},          {12.0, 1.0f, "12.0 dB"},
        {-100.0, 0.0f, "-60.0 dB"},          // the slider stops at its end
        {-4.25, 55.75f / 72.0f, "-4.2 dB"},  // an exact tie rounds as printf's %.1f does
        {-6.0, 54.0f / 72.0f, "-6.0 dB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        slider->userDrags(c.dragTo);
        EXPECT_FLOAT_EQ(parameter(kParamGain), c.value);
        EXPECT_EQ(gainText->stringValue(), c.text);
    }
    // The last drag leaves 54/72 = 0.75, which a float holds exactly, so no tolerance is needed.
    EXPECT_EQ(parameter(kParamGain), 54.0f / 72.0f);
}


TEST_F(ControllerTest, TheRefreshButtonShowsTheOldListUntilTheWorkerHasTheNewOne) {
    refreshWith({device(1, "Old", {2})});
    controller->refreshUI();
    // Only the platform's list changes here; the plug-in keeps the old one until its worker
    // enumerates the devices again.
    fake::platform().devices = {device(2, "New A", {2}), device(3, "New B", {2})};
    testhost::Gate gate;  // holds the worker in its next enumeration
    gate.arm(fake::Op::DeviceListSize);
    fake::platform().onCall = [&gate](fake::Op op) { gate.onCall(op); };

    // Read before the click, so that the update the click leads to is counted from here and cannot
    // slip in ahead of the count.
    const int before = testhost::Host::instance().updates();
    refreshButton->userClicks();
    // The worker is still held at the gate, so this check does not depend on how fast the new list
    // would arrive.
    EXPECT_EQ(devices->itemTitles(), (std::vector<std::string>{"Old (2 ch)"}));
    // The gate must open before the wait below, since the awaited update comes from the worker it
    // holds.
    gate.release();
    ASSERT_TRUE(testhost::Host::instance().waitForUpdates(before + 1));

    controller->refreshUI();  // what the refresh task the worker posts does
    EXPECT_EQ(devices->itemTitles(), (std::vector<std::string>{"New A (2 ch)", "New B (2 ch)"}));
}

// ---- Detached -------------------------------------------------------------------------

TEST_F(ControllerTest, ADetachedControllerTouchesNeitherControlsNorThePlugIn) {
    refreshWith(eightDevices());
    // Fills the menus while the plug-in is still attached, so that the picks made after detaching
    // have real items to land on.
    controller->refreshUI();
    controller->setPlugin(nullptr);
    devices->addItem("marker");
    gainText->setStringValue("marker");
    status->setStringValue("marker");
    // Changes the plug-in behind the controller's back: a refresh that still read it would replace
    // the marker in the gain text with -42.0 dB.
    effect->setParameter(effect, kParamGain, 0.25f);

    controller->refreshUI();
    // The eight devices plus the marker; a refilled menu would be back at eight.
    EXPECT_EQ(devices->numberOfItems(), 9u);
    EXPECT_EQ(gainText->stringValue(), "marker");
    EXPECT_EQ(status->stringValue(), "marker");

    const int updates = testhost::Host::instance().updates();
    // Every action here asks for a value other than the present one: a later device, the last
    // pair, and a gain of 1 instead of 0.25. Any that still got through would show in the
    // parameters below.
    devices->userSelects(5);
    pairs->userSelects(pairs->numberOfItems() - 1);
    slider->userDrags(12.0);
    refreshButton->userClicks();
    EXPECT_EQ(parameter(kParamDevice), 0.0f);
    EXPECT_EQ(parameter(kParamInputPair), 0.0f);
    EXPECT_EQ(parameter(kParamGain), 0.25f);
    EXPECT_EQ(gainText->stringValue(), "marker");
    // No refresh was requested: a further request is the only pass the worker makes.
    andWait([&] { plugin->requestRefresh(); });
    EXPECT_EQ(testhost::Host::instance().updates(), updates + 1);
}

}  // namespace
