// The widget toolkit the editor is built from: plain objects that hold all the
// state a renderer needs to draw them (frame, items, selection, value and range,
// texts, colours, alignment, bezel, enabled), and the operations the editor and
// its controller call on them. Nothing is drawn here. A renderer walks the view
// tree from the host's parent view (ParentView below), draws what it finds, and
// reports what the user does through the user*() operations, which act as the
// platform does: change the control first, then send its action.
//
// Threads: everything here runs on the main thread (the host's editor thread)
// and is not thread-safe, except ParentView::fromHandle and ParentView's
// constructor and destructor, which may run on any thread.
//
// Ownership: views are shared (std::shared_ptr). A view holds references to its
// subviews; the subview's link back to its parent is not owning. A control's
// target is not owned either: the control forgets a target that is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ui {

// A frame in points in the parent's coordinates: origin at the parent's
// bottom-left corner, x to the right, y upwards.
struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Red, green, blue and alpha in [0, 1], and the platform's named colours.
struct Color {
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
    float alpha = 1.0f;
    friend bool operator==(const Color&, const Color&) = default;

    static constexpr Color windowBackground() { return {0.925f, 0.925f, 0.925f, 1.0f}; }
    static constexpr Color label() { return {0.0f, 0.0f, 0.0f, 0.85f}; }
    static constexpr Color secondaryLabel() { return {0.0f, 0.0f, 0.0f, 0.5f}; }
};

class View {
public:
    explicit View(Rect frame = {});
    virtual ~View();  // the subviews that outlive it are left without a parent
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    Rect frame() const { return frame_; }

    // Painted behind the subviews; none (transparent) until set.
    void setBackgroundColor(Color color) { background_ = color; }
    const std::optional<Color>& backgroundColor() const { return background_; }

    // Shows `child` inside this view, above the subviews added before it, and
    // keeps a reference to it. A child that is in another view leaves it first.
    // A null child, this view itself or one of its ancestors is refused: the
    // tree stays a tree.
    void addSubview(std::shared_ptr<View> child);
    // Leaves the parent, which drops its reference. That may be the last one,
    // in which case the view is destroyed as this call returns. Nothing happens
    // when the view has no parent.
    void removeFromSuperview();

    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }  // null when not in a view

private:
    bool isAncestorOrSelf(const View* view) const;

    Rect frame_;
    std::optional<Color> background_;
    std::vector<std::shared_ptr<View>> subviews_;  // bottom to top
    View* superview_ = nullptr;                    // not owned
};

// The host's window as the toolkit sees it: the view the plug-in's root view is
// added to. effEditOpen hands the plug-in an opaque handle for the host's
// window; in this build that handle is the address of a live ParentView
// (handle()), which the renderer makes for the host's window (the X11 renderer
// wraps the host's X window in one). fromHandle accepts only such addresses:
// any other handle, such as a native window that no renderer has wrapped,
// gives null, so the editor declines to open rather than dereference it.
class ParentView : public View {
public:
    explicit ParentView(Rect frame = {});
    ~ParentView() override;

    void* handle() { return this; }
    // The live ParentView whose handle this is, or null. Any thread.
    static ParentView* fromHandle(void* handle);
};

class Control;

// The root of objects that can be the target of a control's action.
class Object {
public:
    Object();
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

private:
    friend class Control;
    // Controls hold weak references to this token, not to the object, so a
    // target never stays alive because of a control and a destroyed one is seen.
    std::shared_ptr<Object* const> self_;
};

// An action: a method of the target, called with the control that sent it.
using Action = void (Object::*)(Control& sender);

// The Action for a method of a class derived from Object.
template <typename Target>
constexpr Action action(void (Target::*method)(Control&)) {
    static_assert(std::is_base_of_v<Object, Target>, "an action's target derives from ui::Object");
    return static_cast<Action>(method);
}

class Control : public View {
public:
    using View::View;

    // Whether the user can operate the control. Controls start enabled.
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool isEnabled() const { return enabled_; }

    // Not owned: the control keeps no reference that would keep `target`
    // alive, and reads null once `target` has been destroyed.
    void setTarget(Object* target);
    Object* target() const;
    void setAction(Action action) { action_ = action; }
    Action action() const { return action_; }

protected:
    // Calls the action on the target with this control, when both are set and
    // the target is alive. The action may drop the last reference to this
    // control: callers touch nothing of it afterwards.
    void sendAction();

private:
    bool enabled_ = true;
    std::weak_ptr<Object* const> target_;
    Action action_ = nullptr;
};

// A pop-up menu (never a pull-down menu): a list of item titles, of which one
// or none is selected and shown.
class PopUpButton : public Control {
public:
    static constexpr long kNoSelection = -1;

    using Control::Control;

    // No items and no selected item.
    void removeAllItems();
    // Appends one item, also when an item with that title is already there. The
    // first item added to an empty menu becomes the selected one, as the menu
    // always shows an item when it has one.
    void addItem(std::string title);
    // Selects item `index`; an index outside the items leaves none selected.
    void selectItemAtIndex(long index);
    long indexOfSelectedItem() const { return selected_; }  // kNoSelection when none

    std::size_t numberOfItems() const { return items_.size(); }
    const std::vector<std::string>& itemTitles() const { return items_; }
    std::string titleOfSelectedItem() const;  // empty when none is selected

    // The user picks item `index`: when enabled and the index names an item, it
    // is selected, then the action is sent.
    void userSelects(long index);

private:
    std::vector<std::string> items_;
    long selected_ = kNoSelection;
};

// A push button.
enum class BezelStyle {
    None = 0,  // borderless: the title alone
    Push = 1,  // a rounded push button
};

class Button : public Control {
public:
    using Control::Control;

    void setTitle(std::string title) { title_ = std::move(title); }
    const std::string& title() const { return title_; }
    void setBezelStyle(BezelStyle style) { bezel_ = style; }
    BezelStyle bezelStyle() const { return bezel_; }

    // The user clicks the button: when enabled, the action is sent.
    void userClicks();

private:
    std::string title_;
    BezelStyle bezel_ = BezelStyle::None;
};

// A horizontal slider. Its value always lies in [minValue, maxValue]; the
// range starts as [0, 1] with the value at 0, and the slider starts not
// continuous.
class Slider : public Control {
public:
    using Control::Control;

    void setMinValue(double value);  // both keep the present value in the range
    void setMaxValue(double value);
    double minValue() const { return min_; }
    double maxValue() const { return max_; }

    // Moves the knob to `value`, clamped to the range; no action is sent. NaN
    // is ignored.
    void setFloatValue(float value);
    float floatValue() const { return float(value_); }
    double doubleValue() const { return value_; }

    // Continuous: the action is sent at every movement of a drag, not only on
    // release.
    void setContinuous(bool continuous) { continuous_ = continuous; }
    bool isContinuous() const { return continuous_; }

    // The user drags the knob to `value`: when enabled, the value is clamped
    // to the range and set, then the action is sent if the slider is
    // continuous. NaN is ignored.
    void userDrags(double value);
    // The user lets go of the knob: when enabled, the action is sent.
    void userReleases();

private:
    void clampValue();

    double min_ = 0.0;
    double max_ = 1.0;
    double value_ = 0.0;
    bool continuous_ = false;
};

enum class TextAlignment { Natural, Left, Center, Right };

// A one-line text. It starts editable, selectable, bordered and with a
// background, in the label colour, naturally aligned.
class TextField : public Control {
public:
    using Control::Control;

    void setStringValue(std::string text) { text_ = std::move(text); }  // UTF-8
    const std::string& stringValue() const { return text_; }

    void setEditable(bool editable) { editable_ = editable; }
    bool isEditable() const { return editable_; }
    void setSelectable(bool selectable) { selectable_ = selectable; }
    bool isSelectable() const { return selectable_; }
    void setBordered(bool bordered) { bordered_ = bordered; }
    bool isBordered() const { return bordered_; }
    void setDrawsBackground(bool draws) { drawsBackground_ = draws; }
    bool drawsBackground() const { return drawsBackground_; }
    void setTextColor(Color color) { textColor_ = color; }
    Color textColor() const { return textColor_; }
    void setAlignment(TextAlignment alignment) { alignment_ = alignment; }
    TextAlignment alignment() const { return alignment_; }

private:
    std::string text_;
    bool editable_ = true;
    bool selectable_ = true;
    bool bordered_ = true;
    bool drawsBackground_ = true;
    Color textColor_ = Color::label();
    TextAlignment alignment_ = TextAlignment::Natural;
};

}  // namespace ui
