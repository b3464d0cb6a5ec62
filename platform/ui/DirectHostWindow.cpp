// A host window for programs that draw nothing: the opaque handle is already
// the address of a live ParentView (ui::ParentView::handle()), which the
// caller owns. Events and drawing are the caller's business.
#include "platform/ui/HostWindow.h"

namespace ui {
namespace {

class DirectHostWindow final : public HostWindow {
public:
    explicit DirectHostWindow(ParentView& parent) : parent(parent) {}
    ParentView& parentView() override { return parent; }
    void processEvents() override {}
    void redraw() override {}

private:
    ParentView& parent;
};

}  // namespace

std::unique_ptr<HostWindow> wrapHostWindow(void* nativeParent, Rect) {
    ParentView* parent = ParentView::fromHandle(nativeParent);
    if (parent == nullptr) return nullptr;
    return std::make_unique<DirectHostWindow>(*parent);
}

bool hasRenderer() {
    return true;
}

}  // namespace ui
