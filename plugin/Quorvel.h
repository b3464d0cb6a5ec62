// The plug-in object: one per instance the host creates. The host reaches it
// only through the callbacks of `effect`; every static callback resolves the
// object from the record's `object` field and tolerates a null record or object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio/CoreAudioInput.h"
#include "engine/ClockBridge.h"
#include "plugin/vst2.h"

class QuorvelEditor;
namespace ui {
class HostWindow;
}

enum : int {
    kParamDevice = 0,
    kParamRefresh = 1,
    kParamInputPair = 2,
    kParamGain = 3,
    kNumParams = 4,
};

// The Gain default: the float nearest 5/6, which reads 0 dB.
constexpr std::uint32_t kDefaultGainBits = 0x3F555555;

// Most bytes written into host text buffers, terminating NUL included.
constexpr std::size_t kNameBytes = 16;
constexpr std::size_t kDisplayBytes = 64;

// fminf with 1, then fmaxf with 0: NaN comes out as 1.
float clamp01(float value);

// The statuses while the host may not record, or may not yet: on a Mac its
// input is then silence, with no error anywhere, so the status says what
// stands in the way. Each has a short form for the host's display of
// Refresh, which holds 63 bytes. The user said no, or a policy did: where the
// user allows it.
inline constexpr const char* kAllowMicrophoneText =
    "Allow microphone access: System Settings \u203A Privacy & Security \u203A Microphone";
inline constexpr const char* kAllowMicrophoneShort = "Allow microphone access";
// The host's Info.plist has no NSMicrophoneUsageDescription: the system never
// asks the user, and the host is in no list the user could change.
inline constexpr const char* kNoMicrophoneInHostText =
    "No microphone access in this host: its maker must add NSMicrophoneUsageDescription";
inline constexpr const char* kNoMicrophoneInHostShort = "No microphone access in this host";
// The user was never asked: the system's prompt is out, not yet answered.
inline constexpr const char* kWaitingForMicrophoneText =
    "Waiting for microphone access: answer macOS's prompt";
inline constexpr const char* kWaitingForMicrophoneShort = "Waiting for microphone access";

// The status of a stream that ended on its own (its device or server went
// away, or the platform stopped calling it) until it streams again.
std::string lostStreamText();

class Quorvel {
public:
    explicit Quorvel(vst2::audioMasterCallback hostCallback);
    ~Quorvel();
    Quorvel(const Quorvel&) = delete;
    Quorvel& operator=(const Quorvel&) = delete;

    // Effect-record callbacks.
    static vst2::VstIntPtr dispatcher(vst2::AEffect* effect, vst2::VstInt32 opcode,
                                      vst2::VstInt32 index, vst2::VstIntPtr value, void* ptr,
                                      float opt);
    static void setParameterCallback(vst2::AEffect* effect, vst2::VstInt32 index, float value);
    static float getParameterCallback(vst2::AEffect* effect, vst2::VstInt32 index);
    static void processCallback(vst2::AEffect* effect, float** inputs, float** outputs,
                                vst2::VstInt32 sampleFrames);

    vst2::VstIntPtr dispatch(vst2::VstInt32 opcode, vst2::VstInt32 index, vst2::VstIntPtr value,
                             void* ptr, float opt);
    vst2::AEffect* effectRecord() { return &effect; }

    // Editor forwarding: no-ops (false) while there is no editor object.
    bool openEditor(void* parent);
    void closeEditor();
    void editorIdle();
    // effEditIdle: window events, then the main queue's tasks, then the
    // editor's idle, then drawing what changed.
    void pumpEditor();

    // Requests to the worker: one lock, one store, one unlock, one wake-up.
    void requestRefresh();
    void requestReconfigure();
    void requestStopCapture();
    // The editor's Refresh button: raises a refresh and returns the catalogue as
    // it stands now (not waiting for the refresh).
    std::vector<AudioDeviceInfo> refreshDevices();
    // Tells the host that the parameters' texts changed
    // (audioMasterUpdateDisplay), on the thread its platform's hosts take it
    // on (ui::callHost): at once on Linux, from the main queue on a Mac. Worker.
    void updateHostDisplay();

    // Parameter model.
    void setParameter(int index, float value);
    float getParameter(int index) const;
    std::uint64_t selectedDeviceIndex() const;
    std::uint32_t pairCountForSelectedDevice() const;
    std::uint32_t selectedFirstChannel() const;
    float gainDecibels() const;

    // "Streaming stereo audio" (or what streamingNote() says instead), the
    // last error text, or "Stopped". Any thread.
    std::string statusText() const;
    // While streaming with the host's clock further from the device's than
    // the clock bridge corrects, the text that says by how much
    // ("Follow host clock: 1.5% slower than the device"); else empty. Any thread.
    std::string clockStatus() const;
    // While streaming, what the status says in place of "Streaming stereo
    // audio": what keeps the host from recording (captureNote), else the
    // clock status; empty when neither. Any thread.
    std::string streamingNote() const;
    // What keeps the host from recording, as the worker last heard it
    // (kAllowMicrophoneText, kNoMicrophoneInHostText or
    // kWaitingForMicrophoneText, or their short forms); null while it may
    // record. Any thread.
    const char* captureNote(bool shortForm) const;
    // Whether a stream that a look brought back has had no block yet. Any thread.
    bool awaitingFirstBlock() const;

    // Render path, on the host's audio thread.
    void process(float** outputs, int sampleFrames);

    const CoreAudioInput& audioInput() const { return input; }
    // The clock bridge's figures, as effVendorSpecific hands them to a host.
    quorvel::BridgeReport bridgeFigures() const;
    double hostSampleRate() const { return sampleRate.load(std::memory_order_acquire); }
    bool processingOn() const { return active.load(std::memory_order_acquire); }
    // How long the worker waits before the look that follows `attempts`
    // looks for a stream that went away.
    static std::chrono::steady_clock::duration retryDelay(unsigned attempts);

private:
    void fillEffectRecord();
    void raise(bool Quorvel::*flag);
    void workerLoop();
    void performRefresh();
    void reopenInput();
    // Looking after the input between requests (the worker's timed wake-ups):
    // noticing a stream that ended on its own and bringing it back by the
    // device's UID. True when what the host displays changed.
    bool lookAfterInput();
    bool retryLostInput();
    // How long after a look the next one comes: a device that is there, its
    // rate or its owner awaited, is looked at every second, as each look
    // reads one property of it; one that is away backs off (retryDelay).
    std::chrono::steady_clock::duration nextLookDelay() const;
    // Whether the lost stream followed (lostUid) is awaited for a rate the
    // device ran at that the host did not, not for its absence.
    bool followingRate() const;
    bool lookForLostInput();
    // Stores the Device value for position `position` of `count` devices and
    // brings an open editor up to date.
    void selectDevice(std::size_t position, std::size_t count);
    void followIfAway();
    // Asks the platform whether the host may record, stores the answer in
    // captureAccess, and has the user asked once when never asked. Worker only.
    void noteCaptureAccess();
    std::string selectedUid() const;
    // Whether the open stream has had no block for kSilentStream, by the
    // worker's clock: a stream the platform stopped calling.
    bool streamFellSilent();
    // Since the last open, counted afresh from now.
    void watchBlocksFromNow();

    // Dispatcher groups.
    vst2::VstIntPtr parameterText(vst2::VstInt32 opcode, vst2::VstInt32 index, char* text) const;
    vst2::VstIntPtr vendorSpecific(vst2::VstInt32 index, vst2::VstIntPtr value, void* ptr) const;
    vst2::VstIntPtr parameterProperties(vst2::VstInt32 index,
                                        vst2::VstParameterProperties* properties) const;
    void setSampleRate(float opt);
    void setProcessing(vst2::VstIntPtr value);
    std::string displayText(int index) const;
    std::uint32_t pairCount(const std::vector<AudioDeviceInfo>& catalogue,
                            std::uint64_t position) const;
    std::uint64_t selectedPosition(const std::vector<AudioDeviceInfo>& catalogue) const;
    std::uint32_t firstChannel(std::uint32_t pairs) const;
    void stepAndStore(int index, float value, std::uint32_t choices);

    vst2::AEffect effect;  // first member: the object's address is the record's
    // The host's callback, as display updates reach it (see updateHostDisplay).
    struct HostLink;
    std::shared_ptr<HostLink> hostLink;
    CoreAudioInput input;
    // The reader's side of the FIFO: the audio thread renders through it; the
    // worker only asks it to start over after an open or a close.
    ClockBridge bridge;
    std::atomic<float> params[kNumParams];
    std::atomic<double> sampleRate;
    std::atomic<bool> active;
    std::thread worker;
    std::mutex requestMutex;
    std::condition_variable requestCondition;
    bool quitRequested;  // guarded by requestMutex, as are the three below
    bool refreshRequested;
    bool reconfigureRequested;
    bool stopRequested;
    // Raised (under requestMutex) by effClose, and by any request while the
    // worker looks after the input on its own: the worker's waits on the
    // sound server end at once (QVAbandonWaitsWhen). Cleared by
    // the worker, under requestMutex, when it takes a batch or starts a look.
    std::atomic<bool> abandonWaits{false};
    bool looking = false;  // guarded by requestMutex: a look is under way
    // The worker's own: the UID of the device whose stream went away and is
    // being brought back (empty while nothing is), the attempts so far, and
    // when the worker next looks after the input.
    std::string lostUid;
    unsigned lostAttempts = 0;
    std::chrono::steady_clock::time_point nextLook;
    // When a look last brought a stream back (zero: not since the last
    // request), and how many looks that took.
    std::chrono::steady_clock::time_point resumedAt;
    unsigned resumedAttempts = 0;
    // The worker's own: what the status last said in place of streaming.
    std::string announcedNote;
    // The worker's own: the count of captured blocks at the last look that
    // saw it change, and when that was.
    std::uint64_t blocksSeen = 0;
    std::chrono::steady_clock::time_point blocksSeenAt;
    // A stream that a look brought back streams once its first block has come:
    // until then the count of captured blocks at its open, after it
    // kNoBlocksAwaited. Stored by the worker, loaded by the status texts;
    // relaxed, as it orders nothing.
    static constexpr std::uint64_t kNoBlocksAwaited = ~std::uint64_t(0);
    std::atomic<std::uint64_t> blocksAwaitedFrom{kNoBlocksAwaited};
    // Whether the host may record, as the worker last asked the platform:
    // after every open and at every look while a stream runs (a Mac asks the
    // user at the first start, and the answer may come later). Stored by the
    // worker (noteCaptureAccess), loaded (acquire) by the status texts.
    std::atomic<UInt32> captureAccess{kQVCaptureAccessAuthorized};
    // The worker's own: whether it has asked the platform to ask the user.
    bool captureRequested = false;
    std::unique_ptr<QuorvelEditor> editor;
    vst2::ERect editorRect;
    // The host's native window wrapped for the toolkit while the editor is
    // open (on Linux the host passes an X window, not a view); main thread only.
    std::unique_ptr<ui::HostWindow> hostWindow;
};

// The shared body of both exported entry points.
vst2::AEffect* createQuorvel(vst2::audioMasterCallback hostCallback);
