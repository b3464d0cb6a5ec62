// Counting this process's threads, to show that nothing of the plug-in's is
// left running once its instances are closed.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace e2e {

// Calls `each` with the id of every thread of this process until it answers
// true; whether one did.
template <typename Each>
bool anyThread(Each each) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.' && each(pid_t(std::stol(entry->d_name)))) {
            found = true;
            break;
        }
    closedir(tasks);
    return found;
}

inline int threadCount() {
    int count = 0;
    anyThread([&](pid_t) {
        ++count;
        return false;
    });
    return count;
}

// The scheduling policy and priority of this process's thread called `name`;
// false if it has none.
inline bool threadScheduling(const std::string& name, int* policy, int* priority) {
    return anyThread([&](pid_t tid) {
        std::string comm;
        std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), comm);
        if (comm != name) return false;
        sched_param param{};
        *policy = sched_getscheduler(tid);
        *priority = sched_getparam(tid, &param) == 0 ? param.sched_priority : -1;
        return *policy >= 0;
    });
}

// Waits for the thread count to fall back to `count`: a thread ends in the
// kernel's view shortly after its join returns. False after a generous bound.
inline bool threadsBackTo(int count) {
    for (int i = 0; i < 500; ++i) {
        if (threadCount() <= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace e2e
