// The two operations of our own that the engine calls beside the system's
// frameworks, as a Mac provides them.
#include <dlfcn.h>

#include "platform/audio/CoreAudio.h"

namespace {

// The host's authorisation to record, as AVFoundation tells it:
// +[AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio]. The
// framework and the Objective-C runtime are looked up when first asked, not
// linked: a host that never opens an input does not load AVFoundation, and
// the bundle depends on nothing beyond the audio frameworks. Null when the
// system has no such call (it came with macOS 10.14).
struct AccessQuery {
    using GetClass = void* (*)(const char*);
    using RegisterName = void* (*)(const char*);
    using StatusFor = long (*)(void* receiver, void* selector, void* mediaType);
    using PoolPush = void* (*)();
    using PoolPop = void (*)(void*);

    AccessQuery() {
        void* framework = dlopen("/System/Library/Frameworks/AVFoundation.framework/AVFoundation",
                                 RTLD_LAZY | RTLD_LOCAL);
        if (framework == nullptr) return;
        auto* audioType = static_cast<void* const*>(dlsym(framework, "AVMediaTypeAudio"));
        auto getClass = reinterpret_cast<GetClass>(dlsym(RTLD_DEFAULT, "objc_getClass"));
        auto registerName = reinterpret_cast<RegisterName>(dlsym(RTLD_DEFAULT, "sel_registerName"));
        auto send = reinterpret_cast<StatusFor>(dlsym(RTLD_DEFAULT, "objc_msgSend"));
        auto push = reinterpret_cast<PoolPush>(dlsym(RTLD_DEFAULT, "objc_autoreleasePoolPush"));
        auto pop = reinterpret_cast<PoolPop>(dlsym(RTLD_DEFAULT, "objc_autoreleasePoolPop"));
        if (audioType == nullptr || getClass == nullptr || registerName == nullptr ||
            send == nullptr || push == nullptr || pop == nullptr)
            return;
        poolPush = push;
        poolPop = pop;
        captureDevice = getClass("AVCaptureDevice");
        selector = registerName("authorizationStatusForMediaType:");
        mediaType = *audioType;
        statusFor = send;
    }

    bool usable() const {
        return captureDevice != nullptr && selector != nullptr && mediaType != nullptr &&
               statusFor != nullptr;
    }

    void* captureDevice = nullptr;
    void* selector = nullptr;
    void* mediaType = nullptr;
    StatusFor statusFor = nullptr;
    // The worker asks twice a second and has no pool of its own: whatever
    // the call autoreleases goes with a pool around it.
    PoolPush poolPush = nullptr;
    PoolPop poolPop = nullptr;
};

}  // namespace

void QVAbandonWaitsWhen(const std::atomic<bool>*) {
    // Nothing to cut short: the HAL's calls to its server end within bounds
    // of their own, and it offers no way to end one sooner.
}

UInt32 QVCaptureAccess() {
    static const AccessQuery query;
    if (!query.usable()) return kQVCaptureAccessAuthorized;
    void* pool = query.poolPush();
    const long status = query.statusFor(query.captureDevice, query.selector, query.mediaType);
    query.poolPop(pool);
    switch (status) {
        case long(kQVCaptureAccessNotDetermined):
        case long(kQVCaptureAccessRestricted):
        case long(kQVCaptureAccessDenied):
        case long(kQVCaptureAccessAuthorized):
            return UInt32(status);
        default:
            // A status this code does not know: not a refusal it can name.
            return kQVCaptureAccessAuthorized;
    }
}
