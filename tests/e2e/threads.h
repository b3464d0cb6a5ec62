// Counting this process's threads, to show that nothing of the plug-in's is
// left running once its instances are closed.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace e2e {

inline int threadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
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
