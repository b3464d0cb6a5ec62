// The plug-in's own editor view inside the host's window: one fixed view of
// 520 by 210 points, built when the host opens the editor and torn down when it
// closes it.
#pragma once

#include <memory>
#include <mutex>

class Quorvel;
class QVEditorController;
namespace ui {
class View;
}

// One per plug-in, for the plug-in's whole life. Closed (no controller, no root
// view) or open (both set, the root view in the host's parent view, the
// controller attached to the plug-in). Every operation is safe in either state.
//
// Threads: open, close, idle and the destructor run on the main thread, the
// host's editor thread, the only one that touches views. refresh may run on
// any thread.
class QuorvelEditor {
public:
    explicit QuorvelEditor(Quorvel& owner) : owner(owner) {}
    ~QuorvelEditor();  // as close()
    QuorvelEditor(const QuorvelEditor&) = delete;
    QuorvelEditor& operator=(const QuorvelEditor&) = delete;

    // Builds the view into the host's parent, given as the opaque handle of
    // effEditOpen (see ui::ParentView), tearing down a view that is still open
    // first. False, with nothing changed, when the handle is null or names no
    // parent view.
    bool open(void* parent);
    // Removes the view from the host's parent and detaches the controller.
    void close();
    // Sets the status line from the plug-in's status text.
    void idle();
    // Posts one task to the main queue that brings every control up to date;
    // the task keeps its own reference to the controller of the moment. Never
    // waits; does nothing while closed. Any thread.
    void refresh();

    // The controller of the open view, or null. Any thread.
    std::shared_ptr<QVEditorController> currentController() const;

private:
    Quorvel& owner;  // not owned
    // Guards `controller` alone: open and close write it on the main thread
    // while refresh reads it on other threads. Never held while calling out.
    mutable std::mutex controllerMutex;
    std::shared_ptr<QVEditorController> controller;
    std::shared_ptr<ui::View> rootView;  // main thread only
};
