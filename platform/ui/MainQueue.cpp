#include "platform/ui/MainQueue.h"

#include <memory>
#include <utility>

#ifdef __APPLE__
#include <dispatch/dispatch.h>
#include <dlfcn.h>
#endif

namespace ui {

void keepImageLoaded() {
#ifdef __APPLE__
    // Once: the handle is kept, on purpose, for the life of the process.
    static const bool kept = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<const void*>(&keepImageLoaded), &info) == 0 ||
            info.dli_fname == nullptr)
            return false;
        return dlopen(info.dli_fname, RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    (void)kept;
#endif
}

#ifdef __APPLE__
namespace {

// Runs one task handed to libdispatch, on the main thread, and destroys it
// there. As in runPending, an exception ends that task alone.
void runDispatched(void* context) noexcept {
    std::unique_ptr<MainQueue::Task> task(static_cast<MainQueue::Task*>(context));
    try {
        if (*task) (*task)();
    } catch (...) {
        // Abandoned: the host's run loop must not see the exception.
    }
}

}  // namespace

// The system's main queue: tasks run on the main thread from the host's run
// loop, in posting order, whether or not the host sends effEditIdle.
// dispatch_async_f is dispatch_async with a function and its argument in
// place of a block, so plain C++ posts without the blocks extension.
void MainQueue::post(Task task) {
    keepImageLoaded();
    dispatch_async_f(dispatch_get_main_queue(), new Task(std::move(task)), &runDispatched);
}
#else
void MainQueue::post(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
}
#endif

std::size_t MainQueue::runPending() noexcept {
    std::deque<Task> batch;
    {
        // The lock is not held while tasks run: they, and other threads, post.
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(tasks_);
    }
    for (Task& task : batch) {
        try {
            if (task) task();
        } catch (...) {
            // Abandoned: the host's thread must not see the exception.
        }
        task = nullptr;  // releases what the task held, here on the main thread
    }
    return batch.size();
}

std::size_t MainQueue::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

MainQueue& mainQueue() {
    static MainQueue queue;
    return queue;
}

}  // namespace ui
