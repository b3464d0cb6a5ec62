// The allocation and lock hooks behind rt_hooks.h.
#include "tests/rt_hooks.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Per thread, so a count takes in just the work of threads that hold a Counting, not that of
// others running at the same time. It has a constant initial value, so the hooks can read it even
// before main.
thread_local bool tCounting = false;
std::atomic<long> allocations{0};
std::atomic<long> locks{0};

void countAllocation() {
    // Relaxed order is enough: the counter is a lone number and no other data is published through
    // it.
    if (tCounting) allocations.fetch_add(1, std::memory_order_relaxed);
}
void countLock() {
    if (tCounting) locks.fetch_add(1, std::memory_order_relaxed);
}


template <typename F>
F next(const char* name) {
    // RTLD_NEXT finds the definition after this one in the search order. Calling the function by
    // its plain name would land in the hook again and recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// ---- Allocation hooks ----------------------------------------------------------
// The replacements pair operator new with malloc and delete with free on
// purpose; the compiler cannot see that and would warn at every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    countAllocation();
    // malloc(0) may return null, which would look like a failure, so size 0 asks for 1 byte. In
    // the plain build this call also passes the malloc hook below, so one new adds 2 to the count
    // there, and 1 under a sanitizer.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Leaves the counting to the scalar form; counting here as well would count one array twice.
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
    // posix_memalign accepts no alignment below the size of a pointer, so with 8-byte pointers an
    // alignment of 4 is raised to 8. It reports failure by a nonzero result.
    if (posix_memalign(&p, std::max<std::size_t>(std::size_t(align), sizeof(void*)), size ? size : 1))
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// Memory from malloc and from posix_memalign both goes back through free, so the delete forms need
// neither size nor alignment. Releases are not counted.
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
// Forwards to the C library's own entry point instead of looking it up with dlsym, which may
// itself allocate and so come back into this hook.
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
    // Looked up at the first call and kept, so later calls cost no search.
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
    // Counted as a lock because the wait gives up the mutex and takes it again before it returns.
    countLock();
    return real(condition, mutex);
}

namespace rt {
// The leading :: is needed: inside rt the bare name means this function, not the counter.
long allocations() { return ::allocations.load(); }
long locks() { return ::locks.load(); }
void resetCounts() {
    ::allocations = 0;
    ::locks = 0;
}
// A flag, not a depth: when an inner Counting ends, counting stops for an outer one on the same
// thread too. The counters are not cleared here; that is left to resetCounts.
Counting::Counting() { tCounting = true; }
Counting::~Counting() { tCounting = false; }
}  // namespace rt
