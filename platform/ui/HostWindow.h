// The host's native editor window as the toolkit sees it. effEditOpen hands the
// plug-in an opaque handle for the host's window; wrapHostWindow turns it into
// a ParentView the editor can build into, and keeps drawing that view and
// reporting the user's input to its controls. Which implementation a binary
// gets is decided at link time: the X11 renderer in the Linux plug-in, the
// AppKit renderer (an NSView* handle) in the Mac's and in Linux's appkit build,
// none in the cross-built Mac bundle, a plain wrapper of a ParentView handle in
// the unit tests.
//
// Threads: the host's editor thread only (the main thread).
#pragma once

#include <memory>

#include "platform/ui/Toolkit.h"

namespace ui {

class HostWindow {
public:
    virtual ~HostWindow() = default;
    // The view the editor's root view goes into, of the size asked for.
    virtual ParentView& parentView() = 0;
    // Handles the window events that are waiting, without blocking: clicks,
    // drags and keys become the controls' user*() operations.
    virtual void processEvents() = 0;
    // Draws what changed since the last call (and what was exposed).
    virtual void redraw() = 0;
};

// Wraps the host's window `nativeParent` in a view of `size`; null when the
// handle names no usable window (or no display can be reached).
std::unique_ptr<HostWindow> wrapHostWindow(void* nativeParent, Rect size);

}  // namespace ui
