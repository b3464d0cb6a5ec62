// The main queue: tasks posted from any thread and run, in posting order, on
// the main thread (the host's editor thread) when it drains the queue, which
// the plug-in does on every effEditIdle. There is one queue per process: all
// plug-in instances in a host share it, as they share the host's editor thread.
// On Apple's systems post hands each task to the system's main dispatch queue
// instead, which the host's run loop drains; runPending then finds none.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ui {

class MainQueue {
public:
    using Task = std::function<void()>;

    // Any thread. Appends `task` and returns at once; never runs it here.
    void post(Task task);

    // Main thread only. Runs the tasks that were pending when the call began,
    // in posting order, and destroys each right after it has run, on this
    // thread. Tasks posted while it runs (by a task, or by another thread) wait
    // for the next call, so one call always ends. A task that throws is
    // abandoned at that point and the rest still run: nothing escapes to the
    // host. Returns how many tasks were taken.
    std::size_t runPending() noexcept;

    // Any thread: tasks posted and not yet taken by runPending.
    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;  // guarded by mutex_; oldest first
};

MainQueue& mainQueue();

// Keeps the image that holds this code loaded for the rest of the process,
// from the first call on: tasks posted to the system's main queue, and the
// Objective-C class made at run time for the editor's view, run this image's
// code after the call that made them has returned, and a host that unloads
// the bundle after effClose must not leave them pointing at code that is
// gone. On a Mac it loads the image once more with RTLD_NODELETE; on Linux
// the plug-in is linked not to be unloaded (-z nodelete), and it does
// nothing. Any thread but the real-time ones.
void keepImageLoaded();

// Runs `call`, a call into the host that the plug-in makes from its worker
// (audioMasterUpdateDisplay), on the thread this platform's hosts take it on.
// Which is decided at link time:
//  - HostCallsHere.cpp (the Linux plug-in, and the unit tests): at once, on
//    the calling thread. Linux hosts take it from any thread, and the main
//    queue there runs only on effEditIdle, which a host with the editor
//    closed never sends.
//  - HostCallsOnMainQueue.cpp (the Mac bundle): posted to the main queue,
//    since Mac hosts may touch AppKit in it. A unit test links this one to
//    run the Mac's path on the queue above.
// The call must stay harmless when it runs after its plug-in is gone (see
// Quorvel::updateHostDisplay). Any thread but the real-time ones; may throw
// std::bad_alloc.
void callHost(MainQueue::Task call);

}  // namespace ui
