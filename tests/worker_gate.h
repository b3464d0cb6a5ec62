// A gate on the fake platform's calls: it holds the worker inside one chosen
// platform call, so that a test raises requests while a pass is running and
// knows which pass takes them. Install it with
// fake::platform().onCall = [&](fake::Op op) { gate.onCall(op); }.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "tests/fakes/FakeAudioPlatform.h"

namespace testhost {

class Gate {
public:
    using Op = fake::Op;
    static constexpr auto kBound = std::chrono::seconds(20);  // a hold gives up after this

    // The next platform call at `op` blocks until release().
    void arm(Op op) {
        std::lock_guard<std::mutex> lock(mutex);
        armed = op;
    }
    // Waits until a call is held; false after kBound.
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kBound, [&] { return holds > leaves; });
    }
    // Lets the held call go on and returns once it has left the gate. With
    // `next`, the gate is armed again in the same step, before the worker can
    // reach its next call.
    void release(std::optional<Op> next = std::nullopt) {
        std::unique_lock<std::mutex> lock(mutex);
        armed = next;
        const int target = holds;
        letGo = true;
        changed.notify_all();
        changed.wait_for(lock, kBound, [&] { return leaves >= target; });
    }
    // From now on nothing is held (the end of a test).
    void open() { release(); }

    // The fake's onCall hook, on the thread that makes the call.
    void onCall(Op op) {
        std::unique_lock<std::mutex> lock(mutex);
        callers.insert(std::this_thread::get_id());
        if (armed != op) return;
        armed.reset();
        ++holds;
        letGo = false;
        changed.notify_all();
        // Bounded: a test that fails before releasing must not hang the worker.
        changed.wait_for(lock, kBound, [&] { return letGo; });
        ++leaves;
        changed.notify_all();
    }
    // How many calls the gate has held so far.
    int held() {
        std::lock_guard<std::mutex> lock(mutex);
        return holds;
    }
    std::set<std::thread::id> callingThreads() {
        std::lock_guard<std::mutex> lock(mutex);
        return callers;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Op> armed;
    int holds = 0;
    int leaves = 0;
    bool letGo = false;
    std::set<std::thread::id> callers;
};

}  // namespace testhost
