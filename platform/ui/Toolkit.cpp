/*
 * Keeps a tree of views and turns the user's input into calls on target objects. A parent holds
 * shared references to its subviews, and each subview points back with a plain pointer that is
 * cleared when either side lets go. The user*() methods change a control's state first and then
 * send its action, while the programmatic setters change state silently. Parent views also enter
 * their addresses in a locked, process-wide set, which is how an opaque handle is turned back into
 * a view.
 */
#include "platform/ui/Toolkit.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

namespace ui {

namespace {

// The live parent views, so that a handle can be checked without being
// dereferenced.
struct ParentRegistry {
    std::mutex mutex;
    std::unordered_set<const void*> handles;  // guarded by mutex
};

// Built on first use, inside the first ParentView's constructor, so it also outlives parent views
// with static storage.
ParentRegistry& parentRegistry() {
    static ParentRegistry registry;
    return registry;
}

}  // namespace

// ---- View ---------------------------------------------------------------------

View::View(Rect frame) : frame_(frame) {}

// A child that someone else still holds outlives this view, so its back pointer must not dangle.
View::~View() {
    for (const std::shared_ptr<View>& child : subviews_) child->superview_ = nullptr;
}

// Walks upwards from this view: true when `view` is this one or lies above it.
bool View::isAncestorOrSelf(const View* view) const {
    for (const View* v = this; v != nullptr; v = v->superview_)
        if (v == view) return true;
    return false;
}

void View::addSubview(std::shared_ptr<View> child) {
    // Adding a view to itself or to its own descendant would close a cycle of shared references
    // that never frees.
    if (child == nullptr || isAncestorOrSelf(child.get())) return;
    // A view has one parent at most; adding a present child again moves it to the end.
    child->removeFromSuperview();  // `child` keeps it alive meanwhile
    child->superview_ = this;
    subviews_.push_back(std::move(child));
}

void View::removeFromSuperview() {
    if (superview_ == nullptr) return;
    std::vector<std::shared_ptr<View>>& siblings = superview_->subviews_;
    const auto it =
        std::find_if(siblings.begin(), siblings.end(),
                     [this](const std::shared_ptr<View>& v) { return v.get() == this; });
    // Held until the end of the call: the parent's reference may be the last.
    std::shared_ptr<View> self;
    if (it != siblings.end()) {
        self = std::move(*it);
        siblings.erase(it);
    }
    // Writes to this view after the parent's reference is gone, which is why `self` is still held.
    superview_ = nullptr;
}

// ---- ParentView -----------------------------------------------------------------

ParentView::ParentView(Rect frame) : View(frame) {
    ParentRegistry& registry = parentRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.handles.insert(static_cast<const void*>(this));
}

ParentView::~ParentView() {
    ParentRegistry& registry = parentRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.handles.erase(static_cast<const void*>(this));
}

ParentView* ParentView::fromHandle(void* handle) {
    if (handle == nullptr) return nullptr;
    ParentRegistry& registry = parentRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.handles.count(handle) != 0 ? static_cast<ParentView*>(handle) : nullptr;
}

// ---- Object and Control ---------------------------------------------------------

Object::Object() : self_(std::make_shared<Object* const>(this)) {}

Object::~Object() = default;

void Control::setTarget(Object* target) {
    if (target == nullptr)
        target_.reset();
    else
        target_ = target->self_;
}

Object* Control::target() const {
    const std::shared_ptr<Object* const> target = target_.lock();
    return target ? *target : nullptr;
}

void Control::sendAction() {
    // The lock fails once the target is destroyed, so a control may outlive its target.
    const std::shared_ptr<Object* const> target = target_.lock();
    if (!target || action_ == nullptr) return;
    ((*target)->*action_)(*this);
}

// ---- PopUpButton ------------------------------------------------------------------

void PopUpButton::removeAllItems() {
    items_.clear();
    selected_ = kNoSelection;
}

void PopUpButton::addItem(std::string title) {
    items_.push_back(std::move(title));
    // Only the first item selects itself; a selection cleared later stays cleared as items are
    // added.
    if (selected_ == kNoSelection && items_.size() == 1) selected_ = 0;
}

void PopUpButton::selectItemAtIndex(long index) {
    const bool inRange = index >= 0 && std::size_t(index) < items_.size();
    selected_ = inRange ? index : kNoSelection;
}

std::string PopUpButton::titleOfSelectedItem() const {
    return selected_ == kNoSelection ? std::string() : items_[std::size_t(selected_)];
}

void PopUpButton::userSelects(long index) {
    if (!isEnabled() || index < 0 || std::size_t(index) >= items_.size()) return;
    selectItemAtIndex(index);
    sendAction();
}

// ---- Button -----------------------------------------------------------------------

void Button::userClicks() {
    if (isEnabled()) sendAction();
}

// ---- Slider -----------------------------------------------------------------------

void Slider::clampValue() {
    // The lower bound wins while the bounds are crossed: with 0 to 1, setting the minimum to 5
    // makes the value 5 at once.
    value_ = std::fmax(min_, std::fmin(value_, max_));
}

void Slider::setMinValue(double value) {
    min_ = value;
    clampValue();
}

void Slider::setMaxValue(double value) {
    max_ = value;
    clampValue();
}

void Slider::setFloatValue(float value) {
    // fmin ignores a NaN, so clamping would turn it into the maximum.
    if (std::isnan(value)) return;
    value_ = value;
    clampValue();
}

void Slider::userDrags(double value) {
    if (!isEnabled() || std::isnan(value)) return;
    value_ = value;
    clampValue();
    // Otherwise the value still follows the drag, and the target hears of it on release.
    if (continuous_) sendAction();
}

void Slider::userReleases() {
    if (isEnabled()) sendAction();
}

}  // namespace ui
