// The host window where the plug-in is built without a renderer: the macOS
// bundle cross-built on Linux, which has no AppKit headers to compile the
// AppKit renderer against. No host window is ever wrapped, so effEditOpen
// answers 0; the effect record says there is no editor, and the host shows
// its own view of the parameters instead.
#include "platform/ui/HostWindow.h"

namespace ui {

std::unique_ptr<HostWindow> wrapHostWindow(void*, Rect) {
    return nullptr;
}

bool hasRenderer() {
    return false;
}

}  // namespace ui
