// A scriptable, recording stand-in for the audio platform, linked into the unit
// tests in place of the real implementation. A test describes the devices,
// makes any call fail with a chosen status, reads back what the engine asked
// for, and plays the device's I/O thread by delivering blocks of samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/CoreAudio.h"

namespace fake {

struct Device {
    AudioObjectID id = 0;
    std::string uid;
    bool uidFails = false;  // the UID query returns an error
    std::string name;
    bool nameFails = false;  // the name query returns an error
    bool nameConversionFails = false;
    std::vector<UInt32> inputStreams = {2};  // channels per input stream
    bool configFails = false;                // the stream configuration cannot be read
    bool configSizeZero = false;             // the configuration's size reads as 0
    bool aliveFails = false;  // its liveness (kAudioDevicePropertyDeviceIsAlive) cannot be read
    Float64 sampleRate = 48000.0;  // its stream format's and its nominal rate
    // kAudioDevicePropertyBufferFrameSizeRange; unreadable while its maximum is 0.
    AudioValueRange bufferFrames = {64.0, 4096.0};
    // kAudioDevicePropertyHogMode: the process that has the device to itself,
    // -1 for none. While another has it, starting a unit on it fails with
    // kAudioDevicePermissionsError, as on a Mac.
    std::int32_t hogOwner = -1;

    UInt32 inputChannels() const;
};

// Every platform call the fake can be told to fail.
enum class Op {
    DeviceListSize,
    DeviceListData,
    StreamConfigSize,
    StreamConfigData,
    FindComponent,  // fails by finding no component; the status is unused
    InstanceNew,
    EnableInput,
    DisableOutput,
    CurrentDevice,
    ReadStreamFormat,
    ChannelMap,
    ClientFormat,
    InputCallback,
    MaxFramesPerSlice,
    Initialize,
    Start,
    AddListener,  // AudioObjectAddPropertyListener
    Count,
};

struct PropertyCall {
    bool set = false;  // AudioUnitSetProperty or AudioUnitGetProperty
    AudioUnitPropertyID id = 0;
    AudioUnitScope scope = 0;
    AudioUnitElement element = 0;
    UInt32 size = 0;
    std::vector<unsigned char> data;  // the value passed in (set) or written out (get)
};

// Returned by deliver() when no unit is started.
constexpr OSStatus kNotStarted = kAudioHardwareNotRunningError;

class Platform {
public:
    ~Platform();
    void reset();

    // ---- Scripting (call while no other thread uses the platform) ----
    std::vector<Device> devices;
    UInt32 unfilledDeviceIds = 0;  // the list's size claims this many more IDs than it fills
    UInt32 maxFramesPerSlice = 1024;
    bool instanceNewGivesNull = false;  // InstanceNew succeeds but hands back no unit
    void failWith(Op op, OSStatus status);
    void succeed(Op op);
    // Called (outside the fake's lock) at the start of every scripted-failure
    // point, on the calling thread; a test may block here to hold a call.
    std::function<void(Op)> onCall;
    // Called on the starting thread right after a unit has started, as if its
    // I/O thread ran at once.
    std::function<void()> afterStart;
    // What QVCaptureAccess answers: whether the host may record. A call of
    // QVRequestCaptureAccess is only recorded: the test gives the user's
    // answer by storing a new value here.
    std::atomic<UInt32> captureAccess{kQVCaptureAccessAuthorized};
    // The device goes away as a Mac's does: its kAudioDevicePropertyDeviceIsAlive
    // reads 0 from now on (until reset) and the listeners registered on it are
    // called on this thread, outside the fake's lock. No render fails: the
    // device's thread simply delivers nothing more.
    void deviceGone(AudioObjectID id);
    // Calls the liveness listeners registered on `id` with `count` copies of
    // the liveness address, as a notification that changes nothing; with
    // `removedToo`, also those removed since the last reset, as a platform
    // whose call comes after the removal.
    void notify(AudioObjectID id, UInt32 count = 1, bool removedToo = false);
    // Calls the listeners registered on `id` for `selector` with their own
    // address, as the HAL does after the property changed (a test changes
    // the scripted value first, while no other thread uses the platform).
    void notifyProperty(AudioObjectID id, AudioObjectPropertySelector selector);

    // ---- Recordings (safe from any thread) ----
    std::vector<std::string> calls() const;
    std::size_t count(const std::string& call) const;
    std::vector<PropertyCall> properties() const;
    // The last value set for a unit property, or empty when never set.
    std::vector<unsigned char> lastSet(AudioUnitPropertyID id, AudioUnitScope scope,
                                       AudioUnitElement element) const;
    std::vector<SInt32> lastChannelMap() const;
    AudioStreamBasicDescription lastClientFormat() const;
    int liveUnits() const;      // created and not yet disposed
    int liveStrings() const;    // handed out and not yet released
    int liveListeners() const;  // property listeners added and not yet removed
    void clearCalls();

    // ---- Playing the I/O thread (real-time safe: no lock, no allocation) ----
    // Calls the started unit's input callback for `frames` frames. `interleaved`
    // holds frames x the device's channel count samples; the unit's render call
    // copies the mapped channels out of it. Returns the callback's status, or
    // kNotStarted when no unit is started.
    OSStatus deliver(UInt32 frames, const float* interleaved);
    // The same, with a render call that fails with `status`.
    OSStatus deliverFailingRender(UInt32 frames, OSStatus status);
    bool started() const;
    // The host clock, in nanoseconds: the real monotonic clock while 0; a test
    // that simulates time sets it.
    std::atomic<UInt64> hostTime{0};
    // How deliver() stamps a block's mHostTime. By default with the host clock
    // at the call, as our Linux layer does. With acquisitionStamps, as a Mac's
    // HAL does: when the block's first frame was acquired from the hardware,
    // the block's length and safetyOffsetFrames (at the device's rate) before
    // the call, with mSampleTime counting the device's frames.
    std::atomic<bool> acquisitionStamps{false};
    std::atomic<UInt32> safetyOffsetFrames{0};

    // Internal to the fake's platform functions.
    OSStatus enter(Op op);
    void record(std::string call);
    void recordProperty(PropertyCall call);
    mutable std::mutex mutex;
    OSStatus failures[int(Op::Count)] = {};
    std::vector<std::string> callLog;
    std::vector<PropertyCall> propertyLog;
    std::vector<ComponentInstanceRecord*> units;
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        AudioObjectPropertyListenerProc proc;
        void* data;
    };
    std::vector<Listener> listeners;
    std::vector<Listener> removedListeners;
    std::vector<AudioObjectID> goneDevices;
    int stringsOut = 0;
    std::atomic<ComponentInstanceRecord*> startedUnit{nullptr};
    std::atomic<int> inCallback{0};
};

Platform& platform();

// Whether the calling thread's waits are to end now (the flag it registered
// with QVAbandonWaitsWhen reads true): a test that holds a call
// to play a server that does not answer lets it go then.
bool waitsAbandoned();

// Interleaved test signal: sample of device channel c in frame i.
std::vector<float> interleavedSignal(UInt32 frames, UInt32 channels,
                                     const std::function<float(UInt32 frame, UInt32 channel)>& f);

}  // namespace fake
