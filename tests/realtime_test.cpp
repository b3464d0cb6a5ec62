// Tests that the two real-time paths, the host's process call and the device's
// input callback, allocate nothing and take no lock, with the capture FIFO
// empty, partly full and full. The test binary replaces operator new (and, in
// the plain build, malloc) and interposes the mutex and condition calls; each
// counts while the calling thread has counting switched on.
#include <gtest/gtest.h>
#include <pthread.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "tests/plugin_fixture.h"

namespace {

thread_local bool tCounting = false;
std::atomic<long> allocations{0};
std::atomic<long> locks{0};

void countAllocation() {
    if (tCounting) allocations.fetch_add(1, std::memory_order_relaxed);
}
void countLock() {
    if (tCounting) locks.fetch_add(1, std::memory_order_relaxed);
}

// Switches counting on for the calling thread while it lives.
struct Counting {
    Counting() { tCounting = true; }
    ~Counting() { tCounting = false; }
};

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// ---- Allocation hooks ----------------------------------------------------------
// The replacements pair operator new with malloc and delete with free on
// purpose; the compiler cannot see that and would warn at every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    countAllocation();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    countAllocation();
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t align) {
    countAllocation();
    void* p = nullptr;
    if (posix_memalign(&p, std::max<std::size_t>(std::size_t(align), sizeof(void*)), size ? size : 1))
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers own malloc; in the plain build C allocations are counted too.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* malloc(std::size_t size) {
    countAllocation();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    countAllocation();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
    countAllocation();
    return __libc_realloc(p, size);
}
#endif

// ---- Lock hooks ----------------------------------------------------------------

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    static const auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    countLock();
    return real(mutex);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    static const auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    countLock();
    return real(mutex);
}
extern "C" int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
    static const auto real =
        next<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
    countLock();
    return real(condition, mutex);
}

namespace {

constexpr UInt32 kChannels = 4;
constexpr int kBlock = 256;

class RealTime : public testhost::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        refreshWith({testhost::device(7, "Interface", {kChannels})});
        processing(true);
        ASSERT_TRUE(plugin->audioInput().running.load());
        signal = fake::interleavedSignal(4096, kChannels,
                                         [](UInt32 i, UInt32 c) { return float(i % 100) + c; });
        allocations = 0;
        locks = 0;
    }
    void process(int blocks) {
        float* outputs[2] = {left, right};
        for (int i = 0; i < blocks; ++i) effect->processReplacing(effect, nullptr, outputs, kBlock);
    }
    void deliver(int blocks, UInt32 frames) {
        for (int i = 0; i < blocks; ++i) fake::platform().deliver(frames, signal.data());
    }
    float left[kBlock];
    float right[kBlock];
    std::vector<float> signal;
};

TEST_F(RealTime, TheCountersSeeAnAllocationAndALock) {
    // Without this the zero counts below would prove nothing.
    std::mutex mutex;
    {
        Counting counting;
        void* p = ::operator new(16);  // a direct call, which the compiler may not elide
        ::operator delete(p);
        mutex.lock();
        mutex.unlock();
    }
    EXPECT_GE(allocations.load(), 1);
    EXPECT_GE(locks.load(), 1);
}

TEST_F(RealTime, ProcessOnAnEmptyFifo) {
    {
        Counting counting;
        process(4000);
    }
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(locks.load(), 0);
}

TEST_F(RealTime, CaptureAndProcessWithTheFifoPartlyFull) {
    {
        Counting counting;
        for (int i = 0; i < 4000; ++i) {
            deliver(1, 512);  // the FIFO grows by 256 frames a round
            process(1);
        }
    }
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(locks.load(), 0);
    EXPECT_GT(plugin->audioInput().fillLevel(), 0u);
    EXPECT_LT(plugin->audioInput().fillLevel(), CoreAudioInput::kFifoFrames);
}

TEST_F(RealTime, CaptureDropsAndProcessReadsWithTheFifoFull) {
    {
        Counting counting;
        deliver(int(CoreAudioInput::kFifoFrames / 1024) + 200, 1024);  // fills, then drops
        process(2000);
        deliver(2000, 256);
    }
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(locks.load(), 0);
    EXPECT_GT(plugin->audioInput().droppedBlocks(), 0u);
}

TEST_F(RealTime, BothThreadsAtOnce) {
    std::atomic<bool> done{false};
    std::thread io([&] {
        Counting counting;
        while (!done.load(std::memory_order_acquire)) deliver(1, 256);
    });
    {
        Counting counting;
        process(20000);
    }
    done.store(true, std::memory_order_release);
    io.join();
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(locks.load(), 0);
}

}  // namespace
