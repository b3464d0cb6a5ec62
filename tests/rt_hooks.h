// Counters for the real-time tests: the test binary that links rt_hooks.cpp
// replaces operator new (and, in the plain build, malloc) and interposes the
// mutex and condition-variable calls; each counts while the calling thread has
// counting switched on.
#pragma once

namespace rt {

long allocations();
long locks();
void resetCounts();

// Switches counting on for the calling thread while it lives.
struct Counting {
    Counting();
    ~Counting();
};

}  // namespace rt
