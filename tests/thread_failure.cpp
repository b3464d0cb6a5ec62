// Interposes pthread_create for the test executable: std::thread (in the
// plug-in's code or in the loaded module) reaches the thread library through
// this definition, which forwards to the next one unless told to fail.
#include "tests/thread_failure.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

namespace threadfail {
std::atomic<bool> failNext{false};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (threadfail::failNext.exchange(false)) return EAGAIN;
    return next(thread, attributes, start, argument);
}
