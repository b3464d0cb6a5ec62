// Real-time scheduling for the threads of an end-to-end test that stand in
// for a device's driver and a host's audio thread, which run at real-time
// priority on a real system: on a loaded machine a thread at normal priority
// may wake several milliseconds late, which a device would not. Where the
// system does not allow it the thread stays as it was, and the test says so.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace e2e {

// Below the sound server's own real-time threads (PulseAudio asks for 5 by
// default on a scale from 1), so that the test's threads never hold it up.
constexpr int kTestRealTimePriority = 3;

// The calling thread at SCHED_FIFO `priority` for as long as this lives.
class RealTimeScope {
public:
    explicit RealTimeScope(int priority = kTestRealTimePriority) {
        granted = pthread_getschedparam(pthread_self(), &oldPolicy, &oldParam) == 0;
        sched_param param{};
        param.sched_priority = priority;
        granted = granted && pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    ~RealTimeScope() {
        if (granted) pthread_setschedparam(pthread_self(), oldPolicy, &oldParam);
    }
    RealTimeScope(const RealTimeScope&) = delete;
    RealTimeScope& operator=(const RealTimeScope&) = delete;
    bool realTime() const { return granted; }

private:
    int oldPolicy = SCHED_OTHER;
    sched_param oldParam{};
    bool granted = false;
};

}  // namespace e2e
