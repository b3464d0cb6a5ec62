// The operations of our own that the engine calls beside the system's
// frameworks, as a Mac provides them.
#include <dlfcn.h>

#include "platform/audio/CoreAudio.h"

#if !__has_include(<CoreAudio/CoreAudio.h>)
// The cross build has no SDK, so the Core Foundation calls that only this
// file makes are declared here, as Apple documents them (on a Mac the SDK's
// headers, which platform/audio/CoreAudio.h includes, declare them).
struct CFAllocatorOpaque;
struct CFBundleOpaque;
using CFAllocatorRef = const CFAllocatorOpaque*;
using CFBundleRef = CFBundleOpaque*;
extern "C" {
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* string,
                                      CFStringEncoding encoding);
CFBundleRef CFBundleGetMainBundle();
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
}
#endif

namespace {

// Whether the host application's Info.plist has NSMicrophoneUsageDescription,
// the text the system shows when it asks the user. Without it the host is
// never listed in System Settings, and a request for access fails or stops
// the process. Not told (no main bundle, no memory for the key) counts as
// missing: a request is then never made.
bool hostDescribesMicrophoneUse() {
    CFStringRef key =
        CFStringCreateWithCString(nullptr, "NSMicrophoneUsageDescription", kCFStringEncodingUTF8);
    if (key == nullptr) return false;
    CFBundleRef host = CFBundleGetMainBundle();
    const bool described =
        host != nullptr && CFBundleGetValueForInfoDictionaryKey(host, key) != nullptr;
    CFRelease(key);
    return described;
}

// The completion handler that requestAccessForMediaType:completionHandler:
// takes, a block of type void (^)(BOOL granted). This file is plain C++,
// without the blocks extension, so the block is laid out by hand as the Block
// ABI lays out a global block: no captured variables and no copy or dispose
// helpers, so that the runtime's copy of it is the block itself and it is
// never freed. It does nothing: the worker reads the answer through
// authorizationStatusForMediaType: at its next look.
#if defined(__aarch64__)
using ObjCBool = bool;  // BOOL is bool on arm64, signed char on x86_64
constexpr char kHandlerSignature[] = "v12@?0B8";
#else
using ObjCBool = signed char;
constexpr char kHandlerSignature[] = "v12@?0c8";
#endif
struct BlockDescriptor {
    unsigned long reserved;  // 0
    unsigned long size;      // of the block literal
    const char* signature;   // the Objective-C type encoding of the block's call
};
struct BlockLiteral {
    void* isa;  // &_NSConcreteGlobalBlock
    int flags;
    int reserved;
    void (*invoke)(BlockLiteral* block, ObjCBool granted);
    const BlockDescriptor* descriptor;
};
constexpr int kBlockIsGlobal = 1 << 28;
constexpr int kBlockHasSignature = 1 << 30;
constexpr BlockDescriptor kHandlerDescriptor = {0, sizeof(BlockLiteral), kHandlerSignature};

void accessAnswered(BlockLiteral*, ObjCBool) {}

// The host's authorisation to record, as AVFoundation tells it:
// +[AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio], and
// the request for it, +[AVCaptureDevice
// requestAccessForMediaType:completionHandler:]. The framework and the
// Objective-C runtime are looked up when first asked, not linked: a host that
// never opens an input does not load AVFoundation, and the bundle depends on
// nothing beyond the audio frameworks. Not usable when the system has no such
// calls (they came with macOS 10.14).
struct AccessQuery {
    using GetClass = void* (*)(const char*);
    using RegisterName = void* (*)(const char*);
    using StatusFor = long (*)(void* receiver, void* selector, void* mediaType);
    using RequestFor = void (*)(void* receiver, void* selector, void* mediaType, void* handler);
    using PoolPush = void* (*)();
    using PoolPop = void (*)(void*);

    AccessQuery() : describedUse(hostDescribesMicrophoneUse()) {
        void* framework = dlopen("/System/Library/Frameworks/AVFoundation.framework/AVFoundation",
                                 RTLD_LAZY | RTLD_LOCAL);
        if (framework == nullptr) return;
        auto* audioType = static_cast<void* const*>(dlsym(framework, "AVMediaTypeAudio"));
        auto getClass = reinterpret_cast<GetClass>(dlsym(RTLD_DEFAULT, "objc_getClass"));
        auto registerName = reinterpret_cast<RegisterName>(dlsym(RTLD_DEFAULT, "sel_registerName"));
        void* send = dlsym(RTLD_DEFAULT, "objc_msgSend");
        auto push = reinterpret_cast<PoolPush>(dlsym(RTLD_DEFAULT, "objc_autoreleasePoolPush"));
        auto pop = reinterpret_cast<PoolPop>(dlsym(RTLD_DEFAULT, "objc_autoreleasePoolPop"));
        void* globalBlock = dlsym(RTLD_DEFAULT, "_NSConcreteGlobalBlock");
        if (audioType == nullptr || getClass == nullptr || registerName == nullptr ||
            send == nullptr || push == nullptr || pop == nullptr)
            return;
        poolPush = push;
        poolPop = pop;
        captureDevice = getClass("AVCaptureDevice");
        statusSelector = registerName("authorizationStatusForMediaType:");
        mediaType = *audioType;
        // objc_msgSend is called through a pointer of each method's own type.
        statusFor = reinterpret_cast<StatusFor>(send);
        if (globalBlock != nullptr) {
            requestSelector = registerName("requestAccessForMediaType:completionHandler:");
            requestFor = reinterpret_cast<RequestFor>(send);
            handler = {globalBlock, kBlockIsGlobal | kBlockHasSignature, 0, &accessAnswered,
                       &kHandlerDescriptor};
        }
    }

    bool usable() const {
        return captureDevice != nullptr && statusSelector != nullptr && mediaType != nullptr &&
               statusFor != nullptr;
    }
    bool canRequest() const {
        return usable() && requestSelector != nullptr && requestFor != nullptr;
    }

    const bool describedUse;
    void* captureDevice = nullptr;
    void* statusSelector = nullptr;
    void* requestSelector = nullptr;
    void* mediaType = nullptr;
    StatusFor statusFor = nullptr;
    RequestFor requestFor = nullptr;
    // The process's one completion handler, in static storage for the
    // process's life (a global block is never freed); mutable, since the
    // runtime takes it by a pointer that is not const.
    mutable BlockLiteral handler{};
    // The worker asks twice a second and has no pool of its own: whatever
    // the calls autorelease goes with a pool around each.
    PoolPush poolPush = nullptr;
    PoolPop poolPop = nullptr;
};

const AccessQuery& accessQuery() {
    static const AccessQuery query;
    return query;
}

}  // namespace

void QVAbandonWaitsWhen(const std::atomic<bool>*) {
    // Nothing to cut short: the HAL's calls to its server end within bounds
    // of their own, and it offers no way to end one sooner.
}

UInt32 QVCaptureAccess() {
    const AccessQuery& query = accessQuery();
    if (!query.usable()) return kQVCaptureAccessAuthorized;
    void* pool = query.poolPush();
    const long status = query.statusFor(query.captureDevice, query.statusSelector, query.mediaType);
    query.poolPop(pool);
    switch (status) {
        case long(kQVCaptureAccessAuthorized):
            // Granted, usage description or not (a command-line host records
            // under its terminal's grant).
            return kQVCaptureAccessAuthorized;
        case long(kQVCaptureAccessNotDetermined):
        case long(kQVCaptureAccessRestricted):
        case long(kQVCaptureAccessDenied):
            // A host without the description is in no list the user could
            // change, and is never asked.
            return query.describedUse ? UInt32(status) : kQVCaptureAccessNoUsageDescription;
        default:
            // A status this code does not know: not a refusal it can name.
            return kQVCaptureAccessAuthorized;
    }
}

void QVRequestCaptureAccess() {
    const AccessQuery& query = accessQuery();
    if (!query.canRequest()) return;
    // One request per process: the system asks the user once for the host
    // application, however many instances stream in it.
    static std::atomic<bool> requested{false};
    if (QVCaptureAccess() != kQVCaptureAccessNotDetermined) return;
    // relaxed: only which caller comes first matters; nothing is published.
    if (requested.exchange(true, std::memory_order_relaxed)) return;
    void* pool = query.poolPush();
    query.requestFor(query.captureDevice, query.requestSelector, query.mediaType, &query.handler);
    query.poolPop(pool);
}
