// Lets a test make the next thread creation in the process fail, as the thread
// library does when the system has no thread left to give.
#pragma once

#include <atomic>

namespace threadfail {
// When set, the next pthread_create returns EAGAIN (and clears it).
extern std::atomic<bool> failNext;
}  // namespace threadfail
