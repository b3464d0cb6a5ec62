// A watchdog for tests that call into a plug-in: each call is marked on the
// calling thread's slot, and a thread of the watchdog aborts the process with
// the call's name when one has not returned within the bound. A hang thus
// ends the test with a message instead of stalling it until the runner's
// timeout, and no call is timed by an assertion.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace e2e {

class Watchdog {
public:
    static constexpr std::chrono::seconds kBound{10};
    static constexpr int kSlots = 64;

    static Watchdog& instance() {
        // Never destroyed: its thread reads the slots until the process ends.
        static Watchdog* watchdog = new Watchdog;
        return *watchdog;
    }

private:
    struct Slot {
        std::atomic<bool> taken{false};
        std::atomic<std::int64_t> since{0};  // steady-clock nanoseconds; 0 while no call runs
        std::atomic<const char*> what{nullptr};
        std::atomic<long> detail{0};
    };

public:
    // Marks one call on the calling thread for as long as it lives.
    class Call {
    public:
        explicit Call(const char* what, long detail = 0) : slot(Watchdog::instance().slot()) {
            if (slot == nullptr) return;
            slot->what.store(what, std::memory_order_relaxed);
            slot->detail.store(detail, std::memory_order_relaxed);
            // release: the watchdog that sees the start time also sees the name.
            slot->since.store(now(), std::memory_order_release);
        }
        ~Call() {
            if (slot != nullptr) slot->since.store(0, std::memory_order_release);
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Slot* slot;
    };

private:
    // The calling thread's slot, claimed on its first call and given back
    // when the thread ends; null when every slot is taken (then unwatched).
    Slot* slot() {
        struct Claim {
            Slot* slot = nullptr;
            ~Claim() {
                if (slot != nullptr) slot->taken.store(false, std::memory_order_release);
            }
        };
        thread_local Claim claim;
        if (claim.slot == nullptr) {
            for (Slot& s : slots) {
                bool expected = false;
                if (s.taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
                    claim.slot = &s;
                    break;
                }
            }
        }
        return claim.slot;
    }

    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    Watchdog() {
        // Detached: it lives as long as the process and only reads the slots.
        std::thread([this] { watch(); }).detach();
    }

    [[noreturn]] void watch() {
        const std::int64_t bound = std::chrono::nanoseconds(kBound).count();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::int64_t t = now();
            for (Slot& s : slots) {
                // acquire: pairs with the release store of the start time.
                const std::int64_t since = s.since.load(std::memory_order_acquire);
                if (since != 0 && t - since > bound) {
                    const char* what = s.what.load(std::memory_order_relaxed);
                    std::fprintf(stderr,
                                 "watchdog: %s (%ld) has not returned after %lld s; aborting\n",
                                 what ? what : "a call", s.detail.load(std::memory_order_relaxed),
                                 static_cast<long long>(kBound.count()));
                    std::fflush(stderr);
                    std::abort();
                }
            }
        }
    }

    Slot slots[kSlots];
};

}  // namespace e2e
