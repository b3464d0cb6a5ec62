#include "platform/ui/MainQueue.h"

#include <utility>

namespace ui {

void MainQueue::post(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
}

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
