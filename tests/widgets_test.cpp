// Tests that the toolkit's widgets keep what the editor relies on: pop-up menus
// append every item and report -1 with none selected, setFloatValue moves the
// slider without an action, the user* operations change the control before the
// action goes out (and not at all when disabled), views hold their subviews and
// let go of them, targets are not owned, and only live parent views pass as a
// host's handle.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Toolkit.h"

namespace {

using ui::PopUpButton;

// A target that records every action it receives and, through `observe`, what
// the sender showed at that moment.
struct Recorder : ui::Object {
    int calls = 0;
    // The tests only compare this address with that of the control they made; they do not
    // dereference it.
    ui::Control* lastSender = nullptr;
    std::function<void(ui::Control&)> observe;

    void act(ui::Control& sender) {
        ++calls;
        lastSender = &sender;
        // Calling an empty std::function throws, and most tests set no observer.
        if (observe) observe(sender);
    }
    // Same signature as act but leaves no trace, so a test can point a control away from act and
    // see the count stand still.
    void other(ui::Control&) {}
};

// Builds a control that already sends act to the recorder. The recorder stays the caller's, since
// only its address is handed over.
template <typename T>
std::shared_ptr<T> wired(Recorder& recorder) {
    auto control = std::make_shared<T>(ui::Rect{1, 2, 3, 4});
    control->setTarget(&recorder);
    control->setAction(ui::action(&Recorder::act));
    return control;
}

// Takes the titles by value so that each string can be moved into the menu. No target is set, so
// these menus are for tests of state, not of actions.
std::shared_ptr<PopUpButton> menuOf(std::vector<std::string> titles) {
    auto menu = std::make_shared<PopUpButton>();
    for (std::string& title : titles) menu->addItem(std::move(title));
    return menu;
}

// ---- Pop-up menus ---------------------------------------------------------------

TEST(WidgetPopUp, AMenuWithoutItemsHasNoSelectedItem) {
    PopUpButton fresh;
    EXPECT_EQ(fresh.numberOfItems(), 0u);
    EXPECT_EQ(fresh.indexOfSelectedItem(), -1);
    EXPECT_EQ(fresh.titleOfSelectedItem(), "");

    auto emptied = menuOf({"a", "b"});
    // Selecting item 1 first makes sure that emptying the menu has a selection to clear; a stale 1
    // would point past the end.
    emptied->selectItemAtIndex(1);
    emptied->removeAllItems();
    EXPECT_EQ(emptied->numberOfItems(), 0u);
    EXPECT_EQ(emptied->indexOfSelectedItem(), -1);
}

TEST(WidgetPopUp, AddItemAlwaysAppendsAlsoDuplicates) {
    auto menu = menuOf({"Twin (2 ch)", "Twin (2 ch)", "Other"});
    EXPECT_EQ(menu->itemTitles(),
              (std::vector<std::string>{"Twin (2 ch)", "Twin (2 ch)", "Other"}));
    // The first item of an empty menu is the one it shows; later ones change
    // nothing about the selection.
    EXPECT_EQ(menu->indexOfSelectedItem(), 0);
    menu->selectItemAtIndex(1);
    // Adds the title that is selected at this moment. A menu that replaced an equal title instead
    // of appending would not reach four items.
    menu->addItem("Twin (2 ch)");
    EXPECT_EQ(menu->numberOfItems(), 4u);
    EXPECT_EQ(menu->indexOfSelectedItem(), 1);
}

TEST(WidgetPopUp, SelectItemAtIndexSelectsOnlyItemsThatExist) {
    struct Case {
        long index;
        long selected;
    };
    // A missing index clears the selection rather than keeping the old one; 3 is the first index
    // past three items. The extreme values catch narrowing: where long has 64 bits, LONG_MIN cut
    // to 32 bits would become 0 and select "a".
    const Case cases[] = {{0, 0}, {2, 2}, {-1, -1}, {3, -1}, {LONG_MAX, -1}, {LONG_MIN, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        auto menu = menuOf({"a", "b", "c"});
        // No case expects 1, so a selectItemAtIndex that did nothing would fail in each of them.
        menu->selectItemAtIndex(1);
        menu->selectItemAtIndex(c.index);
        EXPECT_EQ(menu->indexOfSelectedItem(), c.selected);
        EXPECT_EQ(menu->numberOfItems(), 3u);  // selecting never adds or removes
    }
}

TEST(WidgetPopUp, UserSelectsChangesTheSelectionBeforeTheAction) {
    Recorder recorder;
    // Neither an index nor the -1 of an empty selection, so it shows if the observer never ran.
    long seen = -2;
    recorder.observe = [&](ui::Control& sender) {
        seen = static_cast<PopUpButton&>(sender).indexOfSelectedItem();
    };
    auto menu = wired<PopUpButton>(recorder);
    // The first title added becomes the selection, so picking index 2 below is a real change from
    // 0.
    for (const char* title : {"a", "b", "c"}) menu->addItem(title);

    menu->userSelects(2);
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.lastSender, menu.get());
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(menu->titleOfSelectedItem(), "c");

    // No item there: the user cannot pick it.
    menu->userSelects(3);
    menu->userSelects(-1);
    EXPECT_EQ(recorder.calls, 1);
    // Here the user's way differs from selectItemAtIndex: an index of 3 or -1 would clear the
    // selection there, while userSelects leaves it at 2.
    EXPECT_EQ(menu->indexOfSelectedItem(), 2);
}

// ---- What the user does with a disabled control ------------------------------------

TEST(WidgetControl, ADisabledControlIgnoresTheUserAndSendsNothing) {
    // One row per user operation: `make` builds the wired control, `use` performs the operation,
    // which sends one action when enabled, and `unchanged` checks the state after the disabled
    // try. The casts in a row rely on `make` of the same row having built that type.
    struct Case {
        const char* what;
        std::function<std::shared_ptr<ui::Control>(Recorder&)> make;
        std::function<void(ui::Control&)> use;
        std::function<void(const ui::Control&)> unchanged;
    };
    const Case cases[] = {
        {"pop-up",
         [](Recorder& r) {
             auto menu = wired<PopUpButton>(r);
             // "a" is selected on being added, so a pick of index 1 that slipped through would
             // show.
             menu->addItem("a");
             menu->addItem("b");
             return menu;
         },
         [](ui::Control& c) { static_cast<PopUpButton&>(c).userSelects(1); },
         [](const ui::Control& c) {
             EXPECT_EQ(static_cast<const PopUpButton&>(c).indexOfSelectedItem(), 0);
         }},
        {"button", [](Recorder& r) { return wired<ui::Button>(r); },
         [](ui::Control& c) { static_cast<ui::Button&>(c).userClicks(); },
         [](const ui::Control&) {}},
        {"slider drag",
         [](Recorder& r) {
             auto slider = wired<ui::Slider>(r);
             // Without this a drag sends nothing even when enabled, and the second half of the
             // test expects one action.
             slider->setContinuous(true);
             return slider;
         },
         [](ui::Control& c) { static_cast<ui::Slider&>(c).userDrags(0.75); },
         [](const ui::Control& c) {
             // A new slider stands at 0 in a range of 0 to 1, so 0.75 would be a visible move.
             EXPECT_EQ(static_cast<const ui::Slider&>(c).doubleValue(), 0.0);
         }},
        {"slider release", [](Recorder& r) { return wired<ui::Slider>(r); },
         [](ui::Control& c) { static_cast<ui::Slider&>(c).userReleases(); },
         [](const ui::Control&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the control and so destroyed after it, which keeps the target alive as
        // long as its sender.
        Recorder recorder;
        std::shared_ptr<ui::Control> control = c.make(recorder);
        EXPECT_TRUE(control->isEnabled());  // controls start enabled
        control->setEnabled(false);
        c.use(*control);
        EXPECT_EQ(recorder.calls, 0);
        c.unchanged(*control);

        // The counterpart that gives the zero above its meaning: the same operation on the same
        // control now sends. Exactly 1 also shows that the disabled try was dropped, not stored up
        // to be sent later.
        control->setEnabled(true);
        c.use(*control);
        EXPECT_EQ(recorder.calls, 1);
    }
}

// ---- Slider ---------------------------------------------------------------------------

std::shared_ptr<ui::Slider> gainLikeSlider(Recorder& recorder) {
    // The minimum goes first: the range runs from 0..1 to -60..1 to -60..12, so it is never upside
    // down, and the starting value 0 stays inside it throughout.
    auto slider = wired<ui::Slider>(recorder);
    slider->setMinValue(-60.0);
    slider->setMaxValue(12.0);
    return slider;
}

TEST(WidgetSlider, SetFloatValueMovesTheKnobWithinTheRangeAndSendsNoAction) {
    struct Case {
        float value;
        float shown;
    };
    // The cases run in order on one slider. The last, -INFINITY, is clamped to -60, and the NaN
    // check after the loop expects to find that value, so a new last case would change what is
    // expected there.
    const Case cases[] = {{3.5f, 3.5f},     {-60.0f, -60.0f}, {12.0f, 12.0f},
                          {-61.0f, -60.0f}, {100.0f, 12.0f},  {-INFINITY, -60.0f}};
    Recorder recorder;
    auto slider = gainLikeSlider(recorder);
    // In this mode each movement by the user sends an action, so silence below is due to
    // setFloatValue itself.
    slider->setContinuous(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        slider->setFloatValue(c.value);
        EXPECT_EQ(slider->floatValue(), c.shown);
    }
    slider->setFloatValue(NAN);  // ignored
    EXPECT_EQ(slider->floatValue(), -60.0f);
    EXPECT_EQ(recorder.calls, 0);
}

TEST(WidgetSlider, ADragSendsAtEveryMovementOnlyWhenContinuous) {
    struct Case {
        bool continuous;
        int afterDrags;    // actions after three movements
        int afterRelease;  // and after letting go
    };
    // Continuous: three drags send 3 actions and the release a fourth. Otherwise the drags send 0
    // and the release the only one.
    const Case cases[] = {{true, 3, 4}, {false, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.continuous);
        Recorder recorder;
        auto slider = gainLikeSlider(recorder);
        slider->setContinuous(c.continuous);
        for (double value : {-30.0, -20.0, -10.0}) slider->userDrags(value);
        EXPECT_EQ(recorder.calls, c.afterDrags);
        EXPECT_EQ(slider->floatValue(), -10.0f);  // the knob follows either way
        slider->userReleases();
        EXPECT_EQ(recorder.calls, c.afterRelease);
    }
}

TEST(WidgetSlider, ADragIsClampedToTheRangeBeforeTheAction) {
    Recorder recorder;
    float seen = 0.0f;
    // Reads the knob while the action is being delivered; a slider that clamped only afterwards
    // would show -1000 here instead of -60.
    recorder.observe = [&](ui::Control& c) { seen = static_cast<ui::Slider&>(c).floatValue(); };
    auto slider = gainLikeSlider(recorder);
    slider->setContinuous(true);
    slider->userDrags(-1000.0);
    EXPECT_EQ(seen, -60.0f);
    slider->userDrags(40.0);
    EXPECT_EQ(seen, 12.0f);
    slider->userDrags(NAN);  // no position to go to: nothing happens
    // The two drags beyond the range each sent an action, at the clamped value; the one to NaN
    // added none.
    EXPECT_EQ(recorder.calls, 2);
    EXPECT_EQ(slider->floatValue(), 12.0f);
}

TEST(WidgetSlider, ChangingTheRangeKeepsTheValueInIt) {
    ui::Slider slider;
    EXPECT_EQ(slider.minValue(), 0.0);
    EXPECT_EQ(slider.maxValue(), 1.0);
    slider.setFloatValue(1.0f);
    // The value stood at the old maximum of 1, so lowering the maximum to 0.5 has to pull it down.
    slider.setMaxValue(0.5);
    EXPECT_EQ(slider.doubleValue(), 0.5);
    // This minimum lies above the maximum of 0.5 just set. The test asks only that the value is
    // not left below the minimum and does not fix what the maximum becomes.
    slider.setMinValue(0.75);
    EXPECT_GE(slider.doubleValue(), slider.minValue());
}

// ---- Targets and actions -----------------------------------------------------------

TEST(WidgetTarget, AnActionCallsTheNamedMethodOfTheTarget) {
    Recorder recorder;
    auto button = wired<ui::Button>(recorder);
    EXPECT_EQ(button->target(), &recorder);
    // Actions made from the same method compare equal and those from different methods do not, so
    // code can ask which one a control carries.
    EXPECT_EQ(button->action(), ui::action(&Recorder::act));
    EXPECT_NE(button->action(), ui::action(&Recorder::other));
    button->userClicks();
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.lastSender, button.get());

    button->setAction(ui::action(&Recorder::other));
    button->userClicks();
    // Still 1 after a second click: the new action has replaced act and was not added beside it.
    EXPECT_EQ(recorder.calls, 1);
    button->setAction(nullptr);
    button->userClicks();  // no action: nothing is sent
    EXPECT_EQ(recorder.calls, 1);
}

TEST(WidgetTarget, AControlDoesNotOwnItsTargetAndForgetsADestroyedOne) {
    auto recorder = std::make_shared<Recorder>();
    auto button = wired<ui::Button>(*recorder);
    EXPECT_EQ(recorder.use_count(), 1);  // the control added no owner

    // Proves that the recorder is really gone after the reset; were it still alive somewhere, the
    // checks below would say nothing about a destroyed target.
    std::weak_ptr<Recorder> watch = recorder;
    recorder.reset();
    EXPECT_TRUE(watch.expired());
    // The control must learn of the destruction, as the bare address it was given would otherwise
    // dangle.
    EXPECT_EQ(button->target(), nullptr);
    // With the recorder gone there is no count to read, so the check is that the click returns
    // without touching freed memory.
    button->userClicks();  // must not reach the destroyed target
}

// ---- Views ---------------------------------------------------------------------------

TEST(WidgetView, SubviewsAreHeldInTheOrderTheyWereAdded) {
    ui::View parent(ui::Rect{0, 0, 100, 50});
    std::vector<std::weak_ptr<ui::View>> watches;
    for (int i = 0; i < 3; ++i) {
        // The local pointer ends with each round, which leaves the parent as the only owner. The x
        // of 0, 1 and 2 marks the order of adding.
        auto child = std::make_shared<ui::View>(ui::Rect{double(i), 0, 10, 10});
        watches.push_back(child);
        parent.addSubview(child);
    }
    // ASSERT rather than EXPECT, because the loop below indexes the list and would run past the
    // end of a shorter one.
    ASSERT_EQ(parent.subviews().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(watches[i].expired()) << "the parent holds child " << i;
        EXPECT_EQ(parent.subviews()[i]->frame().x, double(i));
        EXPECT_EQ(parent.subviews()[i]->superview(), &parent);
    }
}

TEST(WidgetView, RemoveFromSuperviewDropsTheParentsReference) {
    ui::View parent;
    auto first = std::make_shared<ui::View>();
    auto middle = std::make_shared<ui::View>();
    auto last = std::make_shared<ui::View>();
    // The braces copy the three pointers, but the copies end with the loop, so they do not keep
    // `middle` alive later.
    for (const auto& v : {first, middle, last}) parent.addSubview(v);
    std::weak_ptr<ui::View> watch = middle;

    // Needed to reach the view once `middle` has let go. The call two lines down destroys the view
    // it is made on, so `raw` must not be used after it.
    ui::View* raw = middle.get();
    middle.reset();
    raw->removeFromSuperview();  // the parent's reference was the last one
    EXPECT_TRUE(watch.expired());
    ASSERT_EQ(parent.subviews().size(), 2u);
    EXPECT_EQ(parent.subviews()[0], first);
    EXPECT_EQ(parent.subviews()[1], last);

    // The test still holds `last`, so the second call is made on a live view that merely has no
    // parent.
    last->removeFromSuperview();
    last->removeFromSuperview();  // no parent any more: nothing happens
    EXPECT_EQ(last->superview(), nullptr);
    EXPECT_EQ(parent.subviews().size(), 1u);
}

TEST(WidgetView, AddingAViewToAnotherParentMovesIt) {
    ui::View a;
    ui::View b;
    auto child = std::make_shared<ui::View>();
    auto other = std::make_shared<ui::View>();
    a.addSubview(child);
    b.addSubview(other);
    // The child is still in `a` at this point; adding it to `b` has to take it out there, or two
    // parents would list one view.
    b.addSubview(child);
    EXPECT_TRUE(a.subviews().empty());
    ASSERT_EQ(b.subviews().size(), 2u);
    EXPECT_EQ(b.subviews()[1], child);
    EXPECT_EQ(child->superview(), &b);

    // The order goes from other, child to child, other, while the size stays 2.
    b.addSubview(other);  // again into the same parent: on top, held once
    ASSERT_EQ(b.subviews().size(), 2u);
    EXPECT_EQ(b.subviews()[1], other);
}

TEST(WidgetView, AViewCannotContainItselfOrAnAncestor) {
    auto top = std::make_shared<ui::View>();
    auto inner = std::make_shared<ui::View>();
    top->addSubview(inner);
    // Accepting this would close a ring of owning pointers, in which the two views keep each other
    // alive for good, and a walk up the parents would never end.
    inner->addSubview(top);
    inner->addSubview(inner);
    inner->addSubview(nullptr);
    EXPECT_TRUE(inner->subviews().empty());
    EXPECT_EQ(top->superview(), nullptr);
    // The refused calls must also leave the existing link alone: `inner` is still under `top`.
    EXPECT_EQ(inner->superview(), top.get());
}

TEST(WidgetView, SubviewsThatOutliveTheirParentHaveNoParent) {
    auto child = std::make_shared<ui::View>();
    {
        // Only the parent dies at the end of this block; the child has a second owner in the test.
        auto parent = std::make_shared<ui::View>();
        parent->addSubview(child);
    }
    EXPECT_EQ(child->superview(), nullptr);
    child->removeFromSuperview();  // must not touch the destroyed parent
}

TEST(WidgetParentView, OnlyALiveParentViewPassesAsAHandle) {
    // Held by unique_ptr so that the test can end the parent's life at a chosen point and keep the
    // handle.
    auto parent = std::make_unique<ui::ParentView>(ui::Rect{0, 0, 640, 480});
    void* handle = parent->handle();
    EXPECT_EQ(ui::ParentView::fromHandle(handle), parent.get());

    ui::View plain;
    // Neither this nor the plain view is a ParentView, so fromHandle has to turn both down by
    // something other than trusting a cast.
    int notAView = 0;
    EXPECT_EQ(ui::ParentView::fromHandle(nullptr), nullptr);
    EXPECT_EQ(ui::ParentView::fromHandle(&plain), nullptr);
    EXPECT_EQ(ui::ParentView::fromHandle(&notAView), nullptr);
    // What a host passes for its native window: a number, never dereferenced.
    EXPECT_EQ(ui::ParentView::fromHandle(reinterpret_cast<void*>(std::uintptr_t{0x3a00007})),
              nullptr);

    parent.reset();
    // The handle now names freed memory, so it has to be refused without reading what it points
    // to.
    EXPECT_EQ(ui::ParentView::fromHandle(handle), nullptr);
}

}  // namespace
