#include "plugin/Quorvel.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

#include "editor/QuorvelEditor.h"
#include "platform/ui/HostWindow.h"
#include "platform/ui/MainQueue.h"
#include "plugin/BridgeReport.h"
#include "plugin/HostText.h"
#include "quorvel/version.h"

using namespace vst2;

namespace {

constexpr VstInt32 kUniqueId = fourChars("QRVL");
constexpr VstInt32 kVendorVersion = quorvel::kVersionNumber;  // 1007 for 1.0.7
constexpr VstIntPtr kVstVersion = 2400;
constexpr const char* kPluginName = "Quorvel";
constexpr const char* kProgramName = "Default";
constexpr ui::Rect kEditorSize = {0, 0, 520, 210};

float defaultGain() {
    float gain;
    std::memcpy(&gain, &kDefaultGainBits, sizeof(gain));
    return gain;
}

Quorvel* instanceOf(AEffect* effect) {
    return effect == nullptr ? nullptr : static_cast<Quorvel*>(effect->object);
}

}  // namespace

// The host as a display update posted to the main queue reaches it. The task
// keeps its own reference to the link, as an editor refresh keeps its own to
// the controller, and ~Quorvel detaches the link once the worker (the only
// poster) has ended, as closing the editor detaches the controller: a task
// that runs after effClose then finds nothing to do and touches nothing of the
// freed plug-in. Detached on effClose's thread and read on the main thread,
// which Mac hosts send effClose on as well.
struct Quorvel::HostLink {
    HostLink(AEffect* record, audioMasterCallback host) : effect(record), callback(host) {}

    AEffect* const effect;
    const audioMasterCallback callback;
    // Held across the check and the call, and by the detach in ~Quorvel: a
    // host that closes the plug-in on another thread while the main thread
    // tells it of an update waits for that call to end, and no task hands
    // the host the record once it is detached. Recursive, as a host may close
    // the plug-in from inside the call itself. Never on an audio thread.
    mutable std::recursive_mutex mutex;
    bool detached = false;  // guarded by mutex

    void updateDisplay() const {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (detached) return;
        callback(effect, audioMasterUpdateDisplay, 0, 0, nullptr, 0.0f);
    }
    void detach() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        detached = true;
    }
};

vst2::AEffect* createQuorvel(audioMasterCallback hostCallback) {
    if (hostCallback == nullptr) return nullptr;
    if (hostCallback(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
    // No exception may reach the host: a worker thread that cannot start (or a
    // failed allocation) unwinds the half-built object, which frees everything,
    // and the host is told that no plug-in was created.
    try {
        return (new Quorvel(hostCallback))->effectRecord();
    } catch (...) {
        return nullptr;
    }
}

Quorvel::Quorvel(audioMasterCallback callback)
    : effect{},
      hostLink(std::make_shared<HostLink>(&effect, callback)),
      input(),
      bridge(),
      params{0.0f, 0.0f, 0.0f, 0.0f},
      sampleRate(48000.0),
      active(false),
      worker(),
      quitRequested(false),
      refreshRequested(false),
      reconfigureRequested(false),
      stopRequested(false),
      editor(nullptr),
      editorRect{0, 0, 210, 520},
      hostWindow(nullptr) {
    fillEffectRecord();
    params[kParamDevice].store(0.0f, std::memory_order_release);
    params[kParamRefresh].store(0.0f, std::memory_order_release);
    params[kParamInputPair].store(0.0f, std::memory_order_release);
    params[kParamGain].store(defaultGain(), std::memory_order_release);
    editor = std::make_unique<QuorvelEditor>(*this);
    // Last: the worker touches the flags, the engine and the editor object.
    worker = std::thread(&Quorvel::workerLoop, this);
}

Quorvel::~Quorvel() {
    closeEditor();
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        quitRequested = true;
        // Whatever the worker waits for on the server now ends at once.
        abandonWaits.store(true, std::memory_order_release);
    }
    requestCondition.notify_one();
    if (worker.joinable()) worker.join();
    // Display updates still queued for the main thread now do nothing.
    hostLink->detach();
    input.close();
    editor.reset();
}

void Quorvel::fillEffectRecord() {
    std::memset(&effect, 0, sizeof(effect));
    effect.magic = kEffectMagic;
    effect.dispatcher = &Quorvel::dispatcher;
    effect.process = &Quorvel::processCallback;  // overwrites, as processReplacing does
    effect.setParameter = &Quorvel::setParameterCallback;
    effect.getParameter = &Quorvel::getParameterCallback;
    effect.numPrograms = 1;
    effect.numParams = kNumParams;
    effect.numInputs = 0;
    effect.numOutputs = 2;
    effect.flags =
        (ui::hasRenderer() ? effFlagsHasEditor : 0) | effFlagsCanReplacing | effFlagsIsSynth;
    effect.object = this;
    effect.uniqueID = kUniqueId;
    effect.version = kVendorVersion;
    effect.processReplacing = &Quorvel::processCallback;
}

// ---- Dispatcher ---------------------------------------------------------------

VstIntPtr Quorvel::dispatcher(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                              void* ptr, float opt) {
    Quorvel* self = instanceOf(effect);
    return self == nullptr ? 0 : self->dispatch(opcode, index, value, ptr, opt);
}

VstIntPtr Quorvel::dispatch(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                            float opt) {
    char* text = static_cast<char*>(ptr);
    switch (opcode) {
        case effOpen:
            return 1;
        case effClose:
            delete this;  // nothing of the object is touched after this
            return 1;
        case effSetProgramName:
            return 1;
        case effGetProgramName:
            writeHostText(text, kProgramName, std::strlen(kProgramName) + 1);
            return 1;
        case effGetParamLabel:
        case effGetParamDisplay:
        case effGetParamName:
            return parameterText(opcode, index, text);
        case effSetSampleRate:
            setSampleRate(opt);
            return 1;
        case effSetBlockSize:
            return 1;  // any block length is rendered
        case effMainsChanged:
            setProcessing(value);
            return 1;
        case effEditGetRect:
            if (ptr != nullptr) *static_cast<ERect**>(ptr) = &editorRect;
            return 1;
        case effEditOpen:  // ptr: the host's parent, an opaque handle (ui::ParentView)
            return openEditor(ptr) ? 1 : 0;
        case effEditClose:
            closeEditor();
            return 1;
        case effEditIdle:
            pumpEditor();
            return 1;
        case effCanBeAutomated:
            return index == kParamGain ? 1 : 0;
        case effGetPlugCategory:
            return kPlugCategGenerator;
        case effGetEffectName:
        case effGetVendorString:
        case effGetProductString:
            writeHostText(text, kPluginName, std::strlen(kPluginName) + 1);
            return 1;
        case effGetVendorVersion:
            return kVendorVersion;
        case effVendorSpecific:
            return vendorSpecific(index, value, ptr);
        case effCanDo:
            if (text == nullptr) return 0;
            return std::strcmp(text, "receiveVstEvents") == 0 ||
                           std::strcmp(text, "receiveVstMidiEvent") == 0
                       ? 1
                       : 0;
        case effGetParameterProperties:
            return parameterProperties(index, static_cast<VstParameterProperties*>(ptr));
        case effGetVstVersion:
            return kVstVersion;
        default:
            return 0;
    }
}

VstIntPtr Quorvel::vendorSpecific(VstInt32 index, VstIntPtr value, void* ptr) const {
    // Hosts send vendor-specific calls of their own; only ours, with a record
    // of our size, is answered.
    if (index != quorvel::kBridgeReportIndex || value != quorvel::kBridgeReportValue) return 0;
    auto* report = static_cast<quorvel::BridgeReport*>(ptr);
    if (report == nullptr || report->size != sizeof(quorvel::BridgeReport)) return 0;
    *report = bridgeFigures();
    return 1;
}

quorvel::BridgeReport Quorvel::bridgeFigures() const {
    quorvel::BridgeReport report{};
    report.size = sizeof report;
    bridge.figures(report);
    report.sampleRate = sampleRate.load(std::memory_order_acquire);
    return report;
}

void Quorvel::setSampleRate(float opt) {
    // Zero, negative or NaN rates fall back to 48 kHz (NaN fails `opt > 0`).
    const double rate = opt > 0.0f ? double(opt) : 48000.0;
    // acq_rel: the worker's acquire load at its next open sees this rate.
    const double old = sampleRate.exchange(rate, std::memory_order_acq_rel);
    if (active.load(std::memory_order_acquire) && std::fabs(old - rate) >= 0.5)
        requestReconfigure();
}

void Quorvel::setProcessing(VstIntPtr value) {
    const bool on = value != 0;
    // acq_rel: stored before the request is raised, so the worker's pass sees it.
    const bool was = active.exchange(on, std::memory_order_acq_rel);
    if (was == on) return;
    if (on)
        requestReconfigure();
    else
        requestStopCapture();
}

// ---- Editor forwarding ----------------------------------------------------------

bool Quorvel::openEditor(void* parent) {
    if (!editor) return false;
    // The host's parent is a native window; the renderer wraps it in a view.
    std::unique_ptr<ui::HostWindow> window = ui::wrapHostWindow(parent, kEditorSize);
    if (!window || !editor->open(window->parentView().handle())) return false;
    hostWindow = std::move(window);  // the editor left the previous window first
    hostWindow->setIdleWork([this] { editorIdle(); });
    hostWindow->redraw();
    return true;
}

void Quorvel::closeEditor() {
    // A close from a thread the window does not live on (a Mac host's other
    // thread): the window stops reading the editor's views before they are
    // taken down here.
    if (hostWindow && !hostWindow->onItsThread()) hostWindow->stop();
    if (editor) editor->close();
    hostWindow.reset();
}

// effEditIdle is the host's regular call on its editor thread, the thread that
// plays the main thread, so it drives the main thread's work: the window's
// events, the tasks posted to the main queue (editor refreshes from the worker
// and from parameter changes, of every instance in the process), the editor's
// idle tick, and last the drawing of what all that changed.
void Quorvel::pumpEditor() {
    // From a thread the window does not live on it does nothing: the views
    // are the window's thread's, and its own timer keeps them current.
    if (hostWindow && !hostWindow->onItsThread()) return;
    if (hostWindow) hostWindow->processEvents();
    ui::mainQueue().runPending();
    editorIdle();
    if (hostWindow) hostWindow->redraw();
}

void Quorvel::editorIdle() {
    if (editor) editor->idle();
}

// ---- Requests -------------------------------------------------------------------

void Quorvel::raise(bool Quorvel::*flag) {
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        this->*flag = true;
        // A request wins over a look under way: its waits on the server end.
        if (looking) abandonWaits.store(true, std::memory_order_release);
    }
    requestCondition.notify_one();  // after the unlock: the worker wakes to a free mutex
}

void Quorvel::requestRefresh() {
    raise(&Quorvel::refreshRequested);
}
void Quorvel::requestReconfigure() {
    raise(&Quorvel::reconfigureRequested);
}
void Quorvel::requestStopCapture() {
    raise(&Quorvel::stopRequested);
}

std::vector<AudioDeviceInfo> Quorvel::refreshDevices() {
    requestRefresh();
    return input.devices();
}

void Quorvel::updateHostDisplay() {
    try {
        ui::callHost([link = hostLink] { link->updateDisplay(); });
    } catch (...) {
        // Out of memory: this update is lost, the next pass's tells the host.
        // Nothing may be thrown at the worker.
    }
}
