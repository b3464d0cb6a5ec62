// The host window where the plug-in has no renderer of its own yet (macOS,
// until the AppKit one comes): no host window is ever wrapped, so effEditOpen
// answers 0 and the host shows its own view of the parameters instead.
#include "platform/ui/HostWindow.h"

namespace ui {

std::unique_ptr<HostWindow> wrapHostWindow(void*, Rect) {
    return nullptr;
}

}  // namespace ui
