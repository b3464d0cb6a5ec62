// The host's native editor window as the toolkit sees it. effEditOpen hands the
// plug-in an opaque handle for the host's window; wrapHostWindow turns it into
// a ParentView the editor can build into, and keeps drawing that view and
// reporting the user's input to its controls. Which implementation a binary
// gets is decided at link time: the X11 renderer in the Linux plug-in, the
// AppKit renderer (an NSView* handle) in the Mac's and in Linux's appkit build,
// none in the cross-built Mac bundle, a plain wrapper of a ParentView handle in
// the unit tests.
//
// Threads: the host's editor thread only (the main thread), but for
// onItsThread and stop.
#pragma once

#include <functional>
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
    // The editor's idle work (its status line), which a window with a timer
    // of its own (AppKit's) runs on every tick, for hosts that send no
    // effEditIdle; the others leave it to effEditIdle.
    virtual void setIdleWork(std::function<void()> work) { (void)work; }
    // Any thread. Whether the calling thread may drive the window and the
    // editor's views in it. A renderer that lives on the system's main thread
    // (AppKit's) answers no on any other; the plug-in then leaves the views
    // alone there, and the renderer's own timer keeps them current.
    virtual bool onItsThread() const { return true; }
    // Any thread. From its return on, nothing of the window reads the
    // editor's views (its timers and the controls' actions included), so
    // that a close on another thread may take them down. The window is
    // destroyed next.
    virtual void stop() {}
};

// Wraps the host's window `nativeParent` in a view of `size`; null when the
// handle names no usable window (or no display can be reached).
std::unique_ptr<HostWindow> wrapHostWindow(void* nativeParent, Rect size);

// Whether this binary has a renderer at all. One without (the cross-built Mac
// bundle) says in its effect record that it has no editor, so that hosts
// show their own view of the parameters instead of a window that stays empty.
bool hasRenderer();

}  // namespace ui
