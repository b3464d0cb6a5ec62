// Tests that the editor builds its nine controls at their places with their
// texts, settings, targets and actions, shows the plug-in's state as soon as it
// opens, keeps at most one view in the host's parent, posts one refresh task
// per call that holds its own controller and is harmless after close, sets the
// status line on idle, and that the dispatcher's editor opcodes (with the pump
// on effEditIdle) and effClose drive it, also while other threads refresh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "editor/QVEditorController.h"
#include "editor/QuorvelEditor.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/Toolkit.h"
#include "tests/plugin_fixture.h"
#include "tests/worker_gate.h"

namespace ui {
// GoogleTest finds this by argument-dependent lookup, so it must sit in namespace ui beside Rect.
// A failed frame comparison then prints as {20, 164, 100, 22} rather than as raw bytes.
void PrintTo(const Rect& r, std::ostream* out) {
    *out << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}
}  // namespace ui

namespace {

using testhost::device;

constexpr ui::Rect kRootFrame{0, 0, 520, 210};

// The host's window, and the editor's view in it.
class EditorFixture : public testhost::PluginTest {
protected:
    // The base runs first because it sets up the plug-in. The queue outlives a single test, and
    // the tests compare pendingCount() with absolute numbers, so it has to start empty.
    void SetUp() override {
        PluginTest::SetUp();
        ui::mainQueue().runPending();  // nothing left over from another test
    }
    // onCall goes first: a test may have hooked it to a Gate in its own body, which no longer
    // exists here. The queue is run last, so tasks posted while the base tears down do not reach
    // the next test.
    void TearDown() override {
        fake::platform().onCall = nullptr;
        PluginTest::TearDown();
        ui::mainQueue().runPending();
    }
    // Null for an empty parent and also for one with two or more views, so a non-null result
    // itself shows that the parent holds exactly one.
    std::shared_ptr<ui::View> root() const {
        return parent->subviews().size() == 1 ? parent->subviews()[0] : nullptr;
    }
    // Row `row` of the tree, counted from 1 as in the layout table.
    template <typename T>
    std::shared_ptr<T> control(std::size_t row) const {
        const std::shared_ptr<ui::View> r = root();
        // Row 0 is turned away before row - 1 could wrap around. Row 2 reads subviews()[1], the
        // device menu; a view of another type at that place comes back null from the cast.
        if (!r || row == 0 || row > r->subviews().size()) return nullptr;
        return std::dynamic_pointer_cast<T>(r->subviews()[row - 1]);
    }
    // The row numbers follow rows[] below, where 1, 4 and 6 are the captions. Each call looks the
    // control up afresh, so after a reopen it finds the control in the new view.
    std::shared_ptr<ui::PopUpButton> deviceMenu() const { return control<ui::PopUpButton>(2); }
    std::shared_ptr<ui::Button> refreshButton() const { return control<ui::Button>(3); }
    std::shared_ptr<ui::PopUpButton> pairMenu() const { return control<ui::PopUpButton>(5); }
    std::shared_ptr<ui::Slider> gainSlider() const { return control<ui::Slider>(7); }
    std::shared_ptr<ui::TextField> gainValue() const { return control<ui::TextField>(8); }
    std::shared_ptr<ui::TextField> statusLine() const { return control<ui::TextField>(9); }

    std::unique_ptr<ui::ParentView> parent =
        std::make_unique<ui::ParentView>(ui::Rect{0, 0, 800, 600});
};

// An editor of its own on the fixture's plug-in, driven directly. The plug-in's
// parameter setter refreshes the plug-in's own editor, which stays closed, so
// the tasks on the queue are this editor's alone.
class EditorView : public EditorFixture {
protected:
    // The editor is built from *plugin, so the base set-up has to run first; the optional lets
    // construction wait until then.
    void SetUp() override {
        EditorFixture::SetUp();
        editor.emplace(*plugin);
    }
    void TearDown() override {
        editor.reset();
        EditorFixture::TearDown();
    }
    std::optional<QuorvelEditor> editor;
};

// ---- The view tree ---------------------------------------------------------------------

enum class Held { None, DevicePopup, PairPopup, GainSlider, GainValue, StatusLabel };

// Lets a loop ask for each of the controller's five views. Without a default case, compilers can
// warn about a Held value left out.
const ui::View* heldBy(const QVEditorController& c, Held held) {
    switch (held) {
        case Held::DevicePopup:
            return c.devicePopup().get();
        case Held::PairPopup:
            return c.pairPopup().get();
        case Held::GainSlider:
            return c.gainSlider().get();
        case Held::GainValue:
            return c.gainValue().get();
        case Held::StatusLabel:
            return c.statusLabel().get();
        case Held::None:
            break;
    }
    return nullptr;
}

struct Row {
    const char* what;
    // A pointer, since type_info cannot be copied. The test compares the objects themselves and so
    // demands the exact type, not a base.
    const std::type_info* type;
    ui::Rect frame;
    std::string text;   // a field's text, the button's title, a menu's shown item
    ui::Action action;  // sent to the controller; null: no target, no action
    Held held;
    ui::Color color = ui::Color::label();  // text fields only
    ui::TextAlignment alignment = ui::TextAlignment::Natural;
};

// The digits 1 and 2 joined by an en dash, in UTF-8. The literal is split because a hex escape
// takes in every hex digit that follows: unsplit, the last byte would read as \x932.
const std::string kFirstPair =
    "1\xE2\x80\x93"
    "2";

// As the tree stands right after open() with no devices and the default gain.
const Row rows[] = {
    {"device caption",
     &typeid(ui::TextField),
     {20, 164, 100, 22},
     "Audio Device",
     nullptr,
     Held::None},
    {"device menu",
     &typeid(ui::PopUpButton),
     {120, 160, 280, 28},
     "No stereo input devices",
     ui::action(&QVEditorController::deviceChanged),
     Held::DevicePopup},
    {"Refresh button",
     &typeid(ui::Button),
     {410, 160, 90, 28},
     "Refresh",
     ui::action(&QVEditorController::refreshDevices),
     Held::None},
    {"pair caption", &typeid(ui::TextField), {20, 119, 100, 22}, "Input Pair", nullptr, Held::None},
    {"pair menu",
     &typeid(ui::PopUpButton),
     {120, 115, 130, 28},
     kFirstPair,
     ui::action(&QVEditorController::pairChanged),
     Held::PairPopup},
    {"gain caption", &typeid(ui::TextField), {20, 74, 100, 22}, "Gain", nullptr, Held::None},
    {"gain slider",
     &typeid(ui::Slider),
     {120, 73, 280, 24},
     "",
     ui::action(&QVEditorController::gainChanged),
     Held::GainSlider},
    {"gain value",
     &typeid(ui::TextField),
     {410, 74, 90, 22},
     "0.0 dB",
     nullptr,
     Held::GainValue,
     ui::Color::label(),
     ui::TextAlignment::Right},
    {"status line",
     &typeid(ui::TextField),
     {20, 25, 480, 22},
     "Stopped",
     nullptr,
     Held::StatusLabel,
     ui::Color::secondaryLabel()},
};

// The dynamic type picks the checks. A view of some other type passes through without a check here
// and is caught by the caller's typeid comparison.
void expectSettings(const Row& row, const ui::View& view) {
    if (auto* field = dynamic_cast<const ui::TextField*>(&view)) {
        EXPECT_EQ(field->stringValue(), row.text);
        EXPECT_FALSE(field->isEditable());
        EXPECT_FALSE(field->isBordered());
        EXPECT_FALSE(field->drawsBackground());
        EXPECT_EQ(field->textColor(), row.color);
        EXPECT_EQ(field->alignment(), row.alignment);
    } else if (auto* button = dynamic_cast<const ui::Button*>(&view)) {
        EXPECT_EQ(button->title(), row.text);
        EXPECT_EQ(button->bezelStyle(), ui::BezelStyle::Push);
    } else if (auto* slider = dynamic_cast<const ui::Slider*>(&view)) {
        // The range is 72 dB wide. The values expected in these tests fit -60 + 72 * p for a gain
        // parameter p: 0 gives -60, 0.25 gives -42, 5/6 gives 0 and 1 gives 12.
        EXPECT_EQ(slider->minValue(), -60.0);
        EXPECT_EQ(slider->maxValue(), 12.0);
        EXPECT_TRUE(slider->isContinuous());
        EXPECT_EQ(slider->floatValue(), 0.0f);
    } else if (auto* menu = dynamic_cast<const ui::PopUpButton*>(&view)) {
        EXPECT_EQ(menu->numberOfItems(), 1u);
        EXPECT_EQ(menu->titleOfSelectedItem(), row.text);
    }
}

// Runs without devices and at the default gain, as the texts in rows[] assume. The tree is read
// through the parent, not the controller, so that the two can be checked against each other.
TEST_F(EditorView, TheViewTreeHoldsTheNineControlsInOrder) {
    ASSERT_TRUE(editor->open(parent->handle()));
    const std::shared_ptr<QVEditorController> controller = editor->currentController();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->plugin(), plugin);

    const std::shared_ptr<ui::View> r = root();
    ASSERT_NE(r, nullptr) << "the parent holds exactly the root view";
    EXPECT_EQ(typeid(*r), typeid(ui::View));
    EXPECT_EQ(r->frame(), kRootFrame);
    EXPECT_EQ(r->backgroundColor(), ui::Color::windowBackground());
    ASSERT_EQ(r->subviews().size(), std::size(rows));

    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const ui::View& view = *r->subviews()[i];
        EXPECT_EQ(typeid(view), *row.type);
        EXPECT_EQ(view.frame(), row.frame);
        EXPECT_TRUE(view.subviews().empty());
        expectSettings(row, view);

        const auto* control = dynamic_cast<const ui::Control*>(&view);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->target(), row.action ? controller.get() : nullptr);
        EXPECT_EQ(control->action(), row.action);
        if (typeid(view) != typeid(ui::PopUpButton)) {
            EXPECT_TRUE(control->isEnabled());
        }

        // Compares in both directions: the getter named by the row must return this view, and the
        // other four must not. For a caption, whose held is None, all five comparisons must come
        // out false.
        for (Held held : {Held::DevicePopup, Held::PairPopup, Held::GainSlider, Held::GainValue,
                          Held::StatusLabel})
            EXPECT_EQ(heldBy(*controller, held) == &view, held == row.held);
    }
}

// Devices and gain are set while the editor is closed, and this test does not run the queue after
// open(), so the values must have come from open() itself.
TEST_F(EditorView, OpenShowsThePlugInsStateBeforeItReturns) {
    refreshWith({device(1, "Interface", {8}), device(2, "Mic", {1})});
    effect->setParameter(effect, kParamGain, 1.0f);
    ASSERT_TRUE(editor->open(parent->handle()));
    EXPECT_EQ(gainValue()->stringValue(), "12.0 dB");
    EXPECT_EQ(gainSlider()->floatValue(), 12.0f);
    EXPECT_EQ(deviceMenu()->itemTitles(),
              (std::vector<std::string>{"Interface (8 ch)", "Mic (1 ch)"}));
    EXPECT_TRUE(deviceMenu()->isEnabled());
    EXPECT_EQ(pairMenu()->numberOfItems(), 4u);
    EXPECT_EQ(statusLine()->stringValue(), plugin->statusText());
}

// Handles that name no live parent view.
struct BadHandle {
    const char* what;
    // Captureless lambdas convert to this plain function pointer. A case takes what it needs:
    // plain is a live view of the wrong kind, gone a parent view that it may destroy.
    void* (*make)(ui::View& plain, std::unique_ptr<ui::ParentView>& gone);
};
const BadHandle badHandles[] = {
    {"null", [](ui::View&, std::unique_ptr<ui::ParentView>&) -> void* { return nullptr; }},
    {"a view that is not a parent view",
     [](ui::View& plain, std::unique_ptr<ui::ParentView>&) -> void* { return &plain; }},
    {"a native window number",
     [](ui::View&, std::unique_ptr<ui::ParentView>&) -> void* {
         // This is a number and not the address of an object, so open() has to reject it without
         // reading memory through it.
         return reinterpret_cast<void*>(std::uintptr_t{0x3a00007});
     }},
    {"a destroyed parent view",
     [](ui::View&, std::unique_ptr<ui::ParentView>& gone) -> void* {
         void* handle = gone->handle();
         gone.reset();
         return handle;
     }},
};

// Each handle is tried twice, with the editor closed and with a view open. In the second half the
// failed open() must leave the view, its controller and its texts alone rather than close them
// first.
TEST_F(EditorView, OpenWithoutAParentViewAnswersFalseAndChangesNothing) {
    for (const BadHandle& bad : badHandles) {
        SCOPED_TRACE(bad.what);
        ui::View plain;
        auto gone = std::make_unique<ui::ParentView>();
        void* handle = bad.make(plain, gone);

        editor->close();
        EXPECT_FALSE(editor->open(handle));
        EXPECT_EQ(editor->currentController(), nullptr);
        EXPECT_TRUE(plain.subviews().empty());

        ASSERT_TRUE(editor->open(parent->handle()));
        const std::shared_ptr<ui::View> before = root();
        const std::shared_ptr<QVEditorController> controller = editor->currentController();
        // A marker: a refresh would overwrite it with the gain text, so finding it again shows
        // that none ran. With pendingCount() at 0, none is waiting either.
        gainValue()->setStringValue("untouched");
        EXPECT_FALSE(editor->open(handle));
        EXPECT_EQ(root(), before);
        EXPECT_EQ(editor->currentController(), controller);
        EXPECT_EQ(controller->plugin(), plugin);
        EXPECT_EQ(gainValue()->stringValue(), "untouched");
        EXPECT_EQ(ui::mainQueue().pendingCount(), 0u);
    }
}

TEST_F(EditorView, OpeningAgainReplacesTheViewAndDetachesTheFirstController) {
    for (bool sameParent : {true, false}) {
        SCOPED_TRACE(sameParent ? "same parent" : "another parent");
        ui::ParentView other;
        ASSERT_TRUE(editor->open(parent->handle()));
        const std::shared_ptr<QVEditorController> first = editor->currentController();
        // Weak, so that the test itself does not keep the first view alive and spoil the expired()
        // check. The controller is held on purpose, to be asked for its plug-in after the
        // replacement.
        const std::weak_ptr<ui::View> firstRoot = root();

        effect->setParameter(effect, kParamGain, 0.0f);
        ASSERT_TRUE(editor->open(sameParent ? parent->handle() : other.handle()));
        const std::shared_ptr<QVEditorController> second = editor->currentController();
        EXPECT_EQ(first->plugin(), nullptr);
        ASSERT_NE(second, first);
        EXPECT_EQ(second->plugin(), plugin);
        EXPECT_EQ(second->gainValue()->stringValue(), "-60.0 dB") << "the new view is refreshed";
        EXPECT_TRUE(firstRoot.expired()) << "the first view is gone";

        ui::View& holder = sameParent ? static_cast<ui::View&>(*parent) : other;
        ASSERT_EQ(holder.subviews().size(), 1u);
        EXPECT_EQ(holder.subviews()[0].get(), second->gainValue()->superview());
        if (!sameParent) {
            EXPECT_TRUE(parent->subviews().empty());
        }
        // Takes the view out before other is destroyed at the end of the round. The gain then
        // returns to 0.0 dB, since -60 + 72 * 5/6 = 0.
        editor->close();
        effect->setParameter(effect, kParamGain, 5.0f / 6.0f);
    }
}

TEST_F(EditorView, CloseTakesTheViewOutAndReleasesItAndTheController) {
    ASSERT_TRUE(editor->open(parent->handle()));
    const std::weak_ptr<ui::View> rootWatch = root();
    // The weak pointer counts the owners at the end; kept is the one owner allowed, and lets the
    // test question the controller after close().
    std::weak_ptr<QVEditorController> controllerWatch = editor->currentController();
    const std::shared_ptr<QVEditorController> kept = editor->currentController();

    editor->close();
    EXPECT_TRUE(parent->subviews().empty());
    EXPECT_TRUE(rootWatch.expired());
    EXPECT_EQ(kept->plugin(), nullptr);
    EXPECT_EQ(editor->currentController(), nullptr);

    editor->close();  // closed already: nothing happens
    editor->idle();
    editor->refresh();
    EXPECT_EQ(ui::mainQueue().pendingCount(), 0u);
    EXPECT_TRUE(parent->subviews().empty());
    // Only this test still holds the controller; the editor let go of it.
    EXPECT_EQ(controllerWatch.use_count(), 1);
}

// ---- Refresh tasks ----------------------------------------------------------------------

TEST_F(EditorView, EachRefreshPostsOneTaskThatRunsInPostingOrder) {
    ASSERT_TRUE(editor->open(parent->handle()));
    std::vector<std::string> seen;
    const auto record = [&] { seen.push_back(gainValue()->stringValue()); };
    const auto setGain = [&](float value) { effect->setParameter(effect, kParamGain, value); };

    // Six tasks alternate refresh and record. The first refresh shows -60.0 dB, which is recorded
    // before the gain goes to 1; the second shows 12.0 dB and the third finds the same gain. The
    // last 0.5, which would be -24.0 dB, has no refresh behind it and stays unseen.
    setGain(0.0f);
    ui::MainQueue& queue = ui::mainQueue();
    editor->refresh();
    queue.post([&] {
        record();
        setGain(1.0f);
    });
    editor->refresh();
    queue.post(record);
    editor->refresh();
    queue.post([&] {
        record();
        setGain(0.5f);
    });
    EXPECT_EQ(queue.pendingCount(), 6u) << "one task per refresh() call, none merged";
    EXPECT_EQ(gainValue()->stringValue(), "0.0 dB") << "refresh() runs nothing itself";

    EXPECT_EQ(queue.runPending(), 6u);
    EXPECT_EQ(seen, (std::vector<std::string>{"-60.0 dB", "12.0 dB", "12.0 dB"}));
    EXPECT_EQ(gainValue()->stringValue(), "12.0 dB") << "no refresh ran after the last change";
}

TEST_F(EditorView, ARefreshTaskThatRunsAfterCloseChangesNothingAndLetsGo) {
    ASSERT_TRUE(editor->open(parent->handle()));
    const std::shared_ptr<ui::TextField> gain = gainValue();
    const std::shared_ptr<ui::PopUpButton> devices = deviceMenu();
    std::weak_ptr<QVEditorController> watch = editor->currentController();

    editor->refresh();
    editor->close();
    EXPECT_FALSE(watch.expired()) << "the task holds its own reference";
    // Both changes come after close(), so a task that still wrote to the view would show 12.0 dB
    // and Mic there.
    effect->setParameter(effect, kParamGain, 1.0f);
    refreshWith({device(1, "Mic", {2})});

    // The count is 1 because close() does not withdraw the task; it still runs, on a detached
    // controller, and drops the last reference.
    EXPECT_EQ(ui::mainQueue().runPending(), 1u);
    EXPECT_EQ(gain->stringValue(), "0.0 dB");
    EXPECT_EQ(devices->titleOfSelectedItem(), "No stereo input devices");
    EXPECT_TRUE(watch.expired()) << "released when the task ended";
}

// ---- Idle -------------------------------------------------------------------------------

TEST_F(EditorView, IdleSetsTheStatusLineFromTheStatusTextAndNothingElse) {
    ASSERT_TRUE(editor->open(parent->handle()));
    refreshWith({device(1, "Mic", {2})});
    struct Step {
        const char* what;
        bool failStart;
        bool processingOn;
    };
    const Step steps[] = {
        {"streaming", false, true}, {"stopped", false, false}, {"an error", true, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.failStart)
            fake::platform().failWith(fake::Op::Start, kAudioHardwareUnspecifiedError);
        processing(step.processingOn);
        // Without this marker, a round whose text equals the previous one would pass even if
        // idle() wrote nothing.
        statusLine()->setStringValue("stale");
        editor->idle();
        EXPECT_EQ(statusLine()->stringValue(), plugin->statusText());
        EXPECT_EQ(statusLine()->textColor(), ui::Color::secondaryLabel());
    }
    // Comparing with statusText() alone would also pass if the failed start had left the text at
    // "Stopped"; this shows that an error text was there.
    EXPECT_NE(statusLine()->stringValue(), "Stopped");
    // The menus change only with refreshUI.
    EXPECT_EQ(deviceMenu()->titleOfSelectedItem(), "No stereo input devices");
}

// ---- Through the dispatcher ------------------------------------------------------------

using EditorDispatch = EditorFixture;

TEST_F(EditorDispatch, EditOpenAnswersOneOnlyForAParentView) {
    for (const BadHandle& bad : badHandles) {
        SCOPED_TRACE(bad.what);
        ui::View plain;
        auto gone = std::make_unique<ui::ParentView>();
        EXPECT_EQ(dispatch(vst2::effEditOpen, 0, 0, bad.make(plain, gone)), 0);
    }
    EXPECT_TRUE(parent->subviews().empty());
    EXPECT_EQ(dispatch(vst2::effEditOpen, 0, 0, parent->handle()), 1);
    ASSERT_NE(root(), nullptr);
    EXPECT_EQ(root()->frame(), kRootFrame);
    EXPECT_EQ(root()->subviews().size(), 9u);
    EXPECT_EQ(dispatch(vst2::effEditClose), 1);
    EXPECT_TRUE(parent->subviews().empty());
}

TEST_F(EditorDispatch, EditIdleRunsThePendingRefreshesAndSetsTheStatus) {
    refreshWith({device(1, "Mic", {2})});
    ASSERT_EQ(dispatch(vst2::effEditOpen, 0, 0, parent->handle()), 1);
    // A drag posts one refresh per movement, through the parameter setter.
    for (double decibels : {-30.0, -20.0, -10.0}) gainSlider()->userDrags(decibels);
    // Each drag changes the field at once, while the refresh posted by the parameter setter waits.
    // That is why the text already reads -10.0 dB with three tasks pending.
    EXPECT_EQ(ui::mainQueue().pendingCount(), 3u);
    EXPECT_EQ(gainValue()->stringValue(), "-10.0 dB");

    // 0.25 is -60 + 72 * 0.25 = -42 dB. The change does not come from a control, so the view keeps
    // its old text until the queue runs.
    effect->setParameter(effect, kParamGain, 0.25f);  // as a host automating Gain
    processing(true);
    EXPECT_EQ(gainValue()->stringValue(), "-10.0 dB");
    EXPECT_EQ(statusLine()->stringValue(), "Stopped");

    EXPECT_EQ(dispatch(vst2::effEditIdle), 1);
    EXPECT_EQ(ui::mainQueue().pendingCount(), 0u);
    EXPECT_EQ(gainValue()->stringValue(), "-42.0 dB");
    EXPECT_EQ(gainSlider()->floatValue(), -42.0f);
    EXPECT_EQ(statusLine()->stringValue(), "Streaming stereo audio");
}

TEST_F(EditorDispatch, EffCloseWithTheEditorOpenLeavesTheParentEmpty) {
    ASSERT_EQ(dispatch(vst2::effEditOpen, 0, 0, parent->handle()), 1);
    const std::weak_ptr<ui::View> rootWatch = root();
    effect->setParameter(effect, kParamGain, 1.0f);  // a task still pending at effClose
    close();
    EXPECT_TRUE(parent->subviews().empty());
    // The pending task keeps the controller alive past the close but not the view, so this must
    // have expired although the task has yet to run.
    EXPECT_TRUE(rootWatch.expired());
    EXPECT_EQ(ui::mainQueue().runPending(), 1u);  // runs on a detached controller
}


TEST_F(EditorDispatch, TheRefreshButtonShowsTheNewListOnceTheWorkersTaskHasRun) {
    refreshWith({device(1, "Old", {2})});
    ASSERT_EQ(dispatch(vst2::effEditOpen, 0, 0, parent->handle()), 1);
    fake::platform().devices = {device(2, "New", {8})};
    testhost::Gate gate;  // holds the worker in its next enumeration
    gate.arm(fake::Op::DeviceListSize);
    fake::platform().onCall = [&gate](fake::Op op) { gate.onCall(op); };

    // Read before the click, so the worker's update cannot slip in uncounted.
    const int before = testhost::Host::instance().updates();
    refreshButton()->userClicks();
    EXPECT_EQ(deviceMenu()->itemTitles(), (std::vector<std::string>{"Old (2 ch)"}));
    gate.release();
    ASSERT_TRUE(testhost::Host::instance().waitForUpdates(before + 1));
    // The worker is done, but the view does not change from its thread; the new list waits on the
    // main queue for the idle below.
    EXPECT_EQ(deviceMenu()->itemTitles(), (std::vector<std::string>{"Old (2 ch)"}));

    dispatch(vst2::effEditIdle);
    EXPECT_EQ(deviceMenu()->itemTitles(), (std::vector<std::string>{"New (8 ch)"}));
    EXPECT_EQ(pairMenu()->numberOfItems(), 4u);
}

TEST_F(EditorDispatch, RefreshesFromOtherThreadsRaceOpenAndClose) {
    refreshWith({device(1, "Interface", {8})});
    std::atomic<bool> done{false};
    // A host thread automating Gain (its setter refreshes the editor) and one
    // asking for device refreshes (the worker refreshes the editor after each).
    std::thread automation([&] {
        // i % 73 runs through 0 to 72, so the gain sweeps from 0 to 1 in steps of 1 dB.
        for (int i = 0; !done.load(std::memory_order_acquire); ++i) {
            effect->setParameter(effect, kParamGain, float(i % 73) / 72.0f);
            std::this_thread::yield();
        }
    });
    std::thread refresher([&] {
        while (!done.load(std::memory_order_acquire)) {
            effect->setParameter(effect, kParamRefresh, 1.0f);
            std::this_thread::yield();
        }
    });
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        // EXPECT and not ASSERT in this loop: an early return would destroy the two threads while
        // still joinable, and that ends the process.
        EXPECT_EQ(dispatch(vst2::effEditOpen, 0, 0, parent->handle()), 1);
        dispatch(vst2::effEditIdle);
        // Rounds 0, 3, 6 and so on, 100 of the 300, stay open, so the next effEditOpen must
        // replace a live view.
        if (round % 3 != 0) dispatch(vst2::effEditClose);  // else opened over an open view
        dispatch(vst2::effEditIdle);
        EXPECT_LE(parent->subviews().size(), 1u);
    }
    // Both threads use done and the fixture's effect, so they are joined before either goes away
    // and before the final checks.
    done.store(true, std::memory_order_release);
    automation.join();
    refresher.join();

    ASSERT_EQ(dispatch(vst2::effEditOpen, 0, 0, parent->handle()), 1);
    ui::mainQueue().runPending();
    EXPECT_EQ(deviceMenu()->itemTitles(), (std::vector<std::string>{"Interface (8 ch)"}));
    dispatch(vst2::effEditClose);
    ui::mainQueue().runPending();
    EXPECT_TRUE(parent->subviews().empty());
}

}  // namespace
