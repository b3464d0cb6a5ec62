#include "tests/fakes/FakeAudioPlatform.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

struct CFStringOpaque {
    std::string utf8;
    bool conversionFails = false;
};

struct OpaqueAudioComponent {
    int unused = 0;
};

struct ComponentInstanceRecord {
    AudioDeviceID device = 0;
    SInt32 map[2] = {0, 1};
    AURenderCallbackStruct callback = {nullptr, nullptr};
    bool initialized = false;
    bool disposed = false;
    UInt32 deviceChannels = 0;  // of the attached device, fixed before the start
    Float64 deviceRate = 0.0;   // likewise
    UInt32 clientChannels = 0;  // of the client format set on the output side, 0 before one
    Float64 sampleTime = 0.0;   // the device's frames delivered: the I/O thread's
};

namespace fake {
namespace {

OpaqueAudioComponent halOutputComponent;

// What the delivering thread asks the next render call to produce.
thread_local const float* tPendingInput = nullptr;
thread_local OSStatus tPendingFailure = noErr;

const Device* findDevice(const Platform& p, AudioObjectID id) {
    for (const Device& d : p.devices)
        if (d.id == id) return &d;
    return nullptr;
}

std::string fourCharText(UInt32 code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text += char((code >> shift) & 0xFF);
    return text;
}

std::size_t utf16Length(const std::string& utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

}  // namespace

Platform& platform() {
    static Platform instance;
    return instance;
}

UInt32 Device::inputChannels() const {
    UInt32 sum = 0;
    for (UInt32 c : inputStreams) sum += c;
    return sum;
}

// Units the engine never disposed of go with the platform at exit.
Platform::~Platform() {
    for (ComponentInstanceRecord* unit : units) delete unit;
}

void Platform::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    devices.clear();
    unfilledDeviceIds = 0;
    maxFramesPerSlice = 1024;
    instanceNewGivesNull = false;
    hostTime = 0;
    acquisitionStamps = false;
    safetyOffsetFrames = 0;
    onCall = nullptr;
    afterStart = nullptr;
    std::fill(std::begin(failures), std::end(failures), noErr);
    callLog.clear();
    propertyLog.clear();
    for (ComponentInstanceRecord* unit : units) delete unit;
    units.clear();
    stringsOut = 0;
    startedUnit.store(nullptr);
    listeners.clear();
    removedListeners.clear();
    goneDevices.clear();
    captureAccess = kQVCaptureAccessAuthorized;
}

void Platform::deviceGone(AudioObjectID id) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        goneDevices.push_back(id);
    }
    notify(id);
}

void Platform::notify(AudioObjectID id, UInt32 count, bool removedToo) {
    std::vector<Listener> toCall;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::vector<Listener>* list : {&listeners, &removedListeners}) {
            if (list == &removedListeners && !removedToo) continue;
            for (const Listener& l : *list)
                if (l.object == id && l.address.mSelector == kAudioDevicePropertyDeviceIsAlive)
                    toCall.push_back(l);
        }
    }
    const AudioObjectPropertyAddress changed[2] = {
        {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
         kQVPropertyElementMain},
        {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
         kQVPropertyElementMain}};
    for (const Listener& l : toCall) l.proc(id, std::min<UInt32>(count, 2), changed, l.data);
}

void Platform::notifyProperty(AudioObjectID id, AudioObjectPropertySelector selector) {
    std::vector<Listener> toCall;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Listener& l : listeners)
            if (l.object == id && l.address.mSelector == selector) toCall.push_back(l);
    }
    for (const Listener& l : toCall) l.proc(id, 1, &l.address, l.data);
}

int Platform::liveListeners() const {
    std::lock_guard<std::mutex> lock(mutex);
    return int(listeners.size());
}

void Platform::failWith(Op op, OSStatus status) {
    std::lock_guard<std::mutex> lock(mutex);
    failures[int(op)] = status == noErr ? kAudioHardwareUnspecifiedError : status;
}

void Platform::succeed(Op op) {
    std::lock_guard<std::mutex> lock(mutex);
    failures[int(op)] = noErr;
}

OSStatus Platform::enter(Op op) {
    if (onCall) onCall(op);
    std::lock_guard<std::mutex> lock(mutex);
    return failures[int(op)];
}

void Platform::record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    callLog.push_back(std::move(call));
}

void Platform::recordProperty(PropertyCall call) {
    std::lock_guard<std::mutex> lock(mutex);
    propertyLog.push_back(std::move(call));
}

std::vector<std::string> Platform::calls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return callLog;
}

std::size_t Platform::count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::size_t(std::count(callLog.begin(), callLog.end(), call));
}

void Platform::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    callLog.clear();
    propertyLog.clear();
}

std::vector<PropertyCall> Platform::properties() const {
    std::lock_guard<std::mutex> lock(mutex);
    return propertyLog;
}

std::vector<unsigned char> Platform::lastSet(AudioUnitPropertyID id, AudioUnitScope scope,
                                             AudioUnitElement element) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = propertyLog.rbegin(); it != propertyLog.rend(); ++it)
        if (it->set && it->id == id && it->scope == scope && it->element == element)
            return it->data;
    return {};
}

std::vector<SInt32> Platform::lastChannelMap() const {
    const std::vector<unsigned char> bytes =
        lastSet(kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Output, 1);
    std::vector<SInt32> map(bytes.size() / sizeof(SInt32));
    if (!map.empty()) std::memcpy(map.data(), bytes.data(), map.size() * sizeof(SInt32));
    return map;
}

AudioStreamBasicDescription Platform::lastClientFormat() const {
    AudioStreamBasicDescription format{};
    const std::vector<unsigned char> bytes =
        lastSet(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1);
    if (bytes.size() == sizeof(format)) std::memcpy(&format, bytes.data(), sizeof(format));
    return format;
}

int Platform::liveUnits() const {
    std::lock_guard<std::mutex> lock(mutex);
    return int(std::count_if(units.begin(), units.end(),
                             [](const ComponentInstanceRecord* u) { return !u->disposed; }));
}

int Platform::liveStrings() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stringsOut;
}

bool Platform::started() const {
    return startedUnit.load() != nullptr;
}

OSStatus Platform::deliver(UInt32 frames, const float* interleaved) {
    // seq_cst on inCallback and startedUnit: pairs with AudioOutputUnitStop,
    // which clears startedUnit and then waits for inCallback to drain, so a
    // callback never runs on a stopped unit.
    inCallback.fetch_add(1);
    OSStatus status = kNotStarted;
    if (ComponentInstanceRecord* unit = startedUnit.load()) {
        tPendingInput = interleaved;
        tPendingFailure = noErr;
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp time{};
        time.mHostTime = AudioGetCurrentHostTime();
        if (acquisitionStamps.load(std::memory_order_relaxed) && unit->deviceRate > 0.0) {
            const double before = double(frames + safetyOffsetFrames.load()) / unit->deviceRate;
            time.mHostTime -= std::min<UInt64>(time.mHostTime, UInt64(before * 1e9));
        }
        time.mSampleTime = unit->sampleTime;
        time.mFlags = kAudioTimeStampHostTimeValid | kAudioTimeStampSampleTimeValid;
        unit->sampleTime += Float64(frames);
        status = unit->callback.inputProc(unit->callback.inputProcRefCon, &flags, &time, 1, frames,
                                          nullptr);
        tPendingInput = nullptr;
    }
    inCallback.fetch_sub(1);
    return status;
}

OSStatus Platform::deliverFailingRender(UInt32 frames, OSStatus failure) {
    inCallback.fetch_add(1);
    OSStatus status = kNotStarted;
    if (ComponentInstanceRecord* unit = startedUnit.load()) {
        tPendingInput = nullptr;
        tPendingFailure = failure;
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp time{};
        status = unit->callback.inputProc(unit->callback.inputProcRefCon, &flags, &time, 1, frames,
                                          nullptr);
        tPendingFailure = noErr;
    }
    inCallback.fetch_sub(1);
    return status;
}

std::vector<float> interleavedSignal(UInt32 frames, UInt32 channels,
                                     const std::function<float(UInt32, UInt32)>& f) {
    std::vector<float> samples(std::size_t(frames) * channels);
    for (UInt32 i = 0; i < frames; ++i)
        for (UInt32 c = 0; c < channels; ++c) samples[std::size_t(i) * channels + c] = f(i, c);
    return samples;
}

}  // namespace fake

using fake::Op;
using fake::platform;

namespace {

Op unitSetOp(AudioUnitPropertyID id, AudioUnitScope scope) {
    switch (id) {
        case kAudioOutputUnitProperty_EnableIO:
            return scope == kAudioUnitScope_Input ? Op::EnableInput : Op::DisableOutput;
        case kAudioOutputUnitProperty_CurrentDevice:
            return Op::CurrentDevice;
        case kAudioOutputUnitProperty_ChannelMap:
            return Op::ChannelMap;
        case kAudioUnitProperty_StreamFormat:
            return Op::ClientFormat;
        case kAudioOutputUnitProperty_SetInputCallback:
            return Op::InputCallback;
        default:
            return Op::Count;
    }
}

std::string unitCall(const char* name, AudioUnitPropertyID id, AudioUnitScope scope,
                     AudioUnitElement element) {
    return std::string(name) + " " + std::to_string(id) + "/" + std::to_string(scope) + "/" +
           std::to_string(element);
}

CFStringRef makeString(const std::string& text, bool conversionFails) {
    auto* string = new CFStringOpaque{text, conversionFails};
    std::lock_guard<std::mutex> lock(platform().mutex);
    ++platform().stringsOut;
    return string;
}

}  // namespace

extern "C" {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* outSize) {
    fake::Platform& p = platform();
    if (address == nullptr || outSize == nullptr) return kAudio_ParamError;
    p.record("AudioObjectGetPropertyDataSize " + std::to_string(object) + " " +
             fake::fourCharText(address->mSelector));
    if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyDevices) {
        if (OSStatus s = p.enter(Op::DeviceListSize)) return s;
        *outSize = UInt32((p.devices.size() + p.unfilledDeviceIds) * sizeof(AudioDeviceID));
        return noErr;
    }
    const fake::Device* device = fake::findDevice(p, object);
    if (device == nullptr) return kAudioHardwareBadObjectError;
    if (address->mSelector != kAudioDevicePropertyStreamConfiguration)
        return kAudioHardwareUnknownPropertyError;
    if (address->mScope != kAudioDevicePropertyScopeInput)
        return kAudioHardwareUnknownPropertyError;
    if (OSStatus s = p.enter(Op::StreamConfigSize)) return s;
    *outSize = device->configSizeZero ? 0
                                      : UInt32(offsetof(AudioBufferList, mBuffers) +
                                               device->inputStreams.size() * sizeof(AudioBuffer));
    return noErr;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32, const void*, UInt32* ioSize, void* outData) {
    fake::Platform& p = platform();
    if (address == nullptr || ioSize == nullptr) return kAudio_ParamError;
    p.record("AudioObjectGetPropertyData " + std::to_string(object) + " " +
             fake::fourCharText(address->mSelector));
    if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyDevices) {
        if (OSStatus s = p.enter(Op::DeviceListData)) return s;
        const std::size_t room = *ioSize / sizeof(AudioDeviceID);
        const std::size_t filled = std::min(room, p.devices.size());
        auto* ids = static_cast<AudioDeviceID*>(outData);
        for (std::size_t i = 0; i < filled; ++i) ids[i] = p.devices[i].id;
        *ioSize = UInt32(filled * sizeof(AudioDeviceID));
        return noErr;
    }
    const fake::Device* device = fake::findDevice(p, object);
    if (device == nullptr) return kAudioHardwareBadObjectError;
    switch (address->mSelector) {
        case kAudioDevicePropertyStreamConfiguration: {
            if (address->mScope != kAudioDevicePropertyScopeInput)
                return kAudioHardwareUnknownPropertyError;
            if (OSStatus s = p.enter(Op::StreamConfigData)) return s;
            if (device->configFails) return kAudioHardwareUnspecifiedError;
            const std::size_t needed = offsetof(AudioBufferList, mBuffers) +
                                       device->inputStreams.size() * sizeof(AudioBuffer);
            if (*ioSize < needed) return OSStatus(fourCC("!siz"));
            auto* list = static_cast<AudioBufferList*>(outData);
            list->mNumberBuffers = UInt32(device->inputStreams.size());
            AudioBuffer* buffers = list->mBuffers;
            for (std::size_t i = 0; i < device->inputStreams.size(); ++i)
                buffers[i] = AudioBuffer{device->inputStreams[i], 0, nullptr};
            *ioSize = UInt32(needed);
            return noErr;
        }
        case kAudioDevicePropertyDeviceIsAlive: {
            if (device->aliveFails) return kAudioHardwareUnspecifiedError;
            if (*ioSize != sizeof(UInt32) || outData == nullptr) return OSStatus(fourCC("!siz"));
            std::lock_guard<std::mutex> lock(p.mutex);
            const bool gone = std::find(p.goneDevices.begin(), p.goneDevices.end(), object) !=
                              p.goneDevices.end();
            *static_cast<UInt32*>(outData) = gone ? 0 : 1;
            return noErr;
        }
        case kAudioDevicePropertyNominalSampleRate:
            if (*ioSize != sizeof(Float64) || outData == nullptr) return OSStatus(fourCC("!siz"));
            std::memcpy(outData, &device->sampleRate, sizeof(Float64));
            return noErr;
        case kAudioDevicePropertyHogMode:
            if (*ioSize != sizeof(std::int32_t) || outData == nullptr)
                return OSStatus(fourCC("!siz"));
            std::memcpy(outData, &device->hogOwner, sizeof(std::int32_t));
            return noErr;
        case kAudioDevicePropertyBufferFrameSizeRange:
            if (device->bufferFrames.mMaximum == 0.0) return kAudioHardwareUnknownPropertyError;
            if (*ioSize != sizeof(AudioValueRange) || outData == nullptr)
                return OSStatus(fourCC("!siz"));
            std::memcpy(outData, &device->bufferFrames, sizeof(AudioValueRange));
            return noErr;
        case kAudioDevicePropertyDeviceUID:
        case kAudioObjectPropertyName: {
            const bool isName = address->mSelector == kAudioObjectPropertyName;
            if (isName ? device->nameFails : device->uidFails)
                return kAudioHardwareUnknownPropertyError;
            if (*ioSize != sizeof(CFStringRef)) return OSStatus(fourCC("!siz"));
            const CFStringRef string = makeString(isName ? device->name : device->uid,
                                                  isName && device->nameConversionFails);
            std::memcpy(outData, &string, sizeof(string));
            return noErr;
        }
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

CFIndex CFStringGetLength(CFStringRef string) {
    return string == nullptr ? 0 : CFIndex(fake::utf16Length(string->utf8));
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (encoding != kCFStringEncodingUTF8) return kCFNotFound;
    return length * 3;  // each UTF-16 unit needs at most three UTF-8 bytes
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    if (string == nullptr || buffer == nullptr || encoding != kCFStringEncodingUTF8) return 0;
    if (string->conversionFails) return 0;
    if (bufferSize < 0 || std::size_t(bufferSize) < string->utf8.size() + 1) return 0;
    std::memcpy(buffer, string->utf8.c_str(), string->utf8.size() + 1);
    return 1;
}

void CFRelease(CFTypeRef object) {
    if (object == nullptr) return;
    delete static_cast<const CFStringOpaque*>(object);
    std::lock_guard<std::mutex> lock(platform().mutex);
    --platform().stringsOut;
}

AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription* description) {
    fake::Platform& p = platform();
    p.record("AudioComponentFindNext");
    if (p.enter(Op::FindComponent) != noErr) return nullptr;
    if (inComponent != nullptr || description == nullptr) return nullptr;
    if (description->componentType != kAudioUnitType_Output ||
        description->componentSubType != kAudioUnitSubType_HALOutput ||
        description->componentManufacturer != kAudioUnitManufacturer_Apple)
        return nullptr;
    return &fake::halOutputComponent;
}

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* outInstance) {
    fake::Platform& p = platform();
    p.record("AudioComponentInstanceNew");
    if (OSStatus s = p.enter(Op::InstanceNew)) return s;
    if (component != &fake::halOutputComponent || outInstance == nullptr) return kAudio_ParamError;
    if (p.instanceNewGivesNull) {
        *outInstance = nullptr;
        return noErr;
    }
    auto* unit = new ComponentInstanceRecord;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.units.push_back(unit);
    }
    *outInstance = unit;
    return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance unit) {
    fake::Platform& p = platform();
    p.record("AudioComponentInstanceDispose");
    if (unit == nullptr) return kAudio_ParamError;
    std::lock_guard<std::mutex> lock(p.mutex);
    unit->disposed = true;
    return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const void* data, UInt32 size) {
    fake::Platform& p = platform();
    p.record(unitCall("AudioUnitSetProperty", id, scope, element));
    fake::PropertyCall call{true, id, scope, element, size, {}};
    if (data != nullptr)
        call.data.assign(static_cast<const unsigned char*>(data),
                         static_cast<const unsigned char*>(data) + size);
    p.recordProperty(call);
    if (unit == nullptr || data == nullptr) return kAudio_ParamError;
    const Op op = unitSetOp(id, scope);
    if (op == Op::Count) return kAudioUnitErr_InvalidProperty;
    if (OSStatus s = p.enter(op)) return s;
    switch (id) {
        case kAudioOutputUnitProperty_CurrentDevice: {
            if (size != sizeof(AudioDeviceID)) return kAudio_ParamError;
            AudioDeviceID device;
            std::memcpy(&device, data, sizeof(device));
            const fake::Device* found = fake::findDevice(p, device);
            if (found == nullptr) return kAudioHardwareBadDeviceError;
            unit->device = device;
            unit->deviceChannels = found->inputChannels();
            unit->deviceRate = found->sampleRate;
            return noErr;
        }
        case kAudioOutputUnitProperty_ChannelMap: {
            // As the HAL unit: one entry per channel of the output side,
            // which has the device's channels until a client format is set.
            const UInt32 destination =
                unit->clientChannels != 0 ? unit->clientChannels : unit->deviceChannels;
            if (size != 2 * sizeof(SInt32) || destination != 2) return kAudio_ParamError;
            std::memcpy(unit->map, data, sizeof(unit->map));
            return noErr;
        }
        case kAudioUnitProperty_StreamFormat: {
            if (size != sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
            AudioStreamBasicDescription format;
            std::memcpy(&format, data, sizeof(format));
            // A new format on the output side puts the channel map back to
            // the first channels.
            unit->clientChannels = format.mChannelsPerFrame;
            unit->map[0] = 0;
            unit->map[1] = 1;
            return noErr;
        }
        case kAudioOutputUnitProperty_SetInputCallback:
            if (size != sizeof(AURenderCallbackStruct)) return kAudio_ParamError;
            std::memcpy(&unit->callback, data, sizeof(unit->callback));
            return noErr;
        default:
            return noErr;
    }
}

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, void* data, UInt32* size) {
    fake::Platform& p = platform();
    p.record(unitCall("AudioUnitGetProperty", id, scope, element));
    if (unit == nullptr || data == nullptr || size == nullptr) return kAudio_ParamError;
    OSStatus status = kAudioUnitErr_InvalidProperty;
    if (id == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Input && element == 1) {
        status = p.enter(Op::ReadStreamFormat);
        if (status == noErr) {
            if (*size != sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
            const fake::Device* device = fake::findDevice(p, unit->device);
            AudioStreamBasicDescription format{};
            format.mSampleRate = device ? device->sampleRate : 0.0;
            format.mFormatID = kAudioFormatLinearPCM;
            format.mChannelsPerFrame = device ? device->inputChannels() : 0;
            std::memcpy(data, &format, sizeof(format));
        }
    } else if (id == kAudioUnitProperty_MaximumFramesPerSlice) {
        status = p.enter(Op::MaxFramesPerSlice);
        if (status == noErr) {
            if (*size != sizeof(UInt32)) return kAudio_ParamError;
            std::memcpy(data, &p.maxFramesPerSlice, sizeof(UInt32));
        }
    }
    fake::PropertyCall call{false, id, scope, element, *size, {}};
    if (status == noErr)
        call.data.assign(static_cast<unsigned char*>(data),
                         static_cast<unsigned char*>(data) + *size);
    p.recordProperty(call);
    return status;
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
    fake::Platform& p = platform();
    p.record("AudioUnitInitialize");
    if (unit == nullptr) return kAudio_ParamError;
    if (OSStatus s = p.enter(Op::Initialize)) return s;
    unit->initialized = true;
    return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
    platform().record("AudioUnitUninitialize");
    if (unit == nullptr) return kAudio_ParamError;
    unit->initialized = false;
    return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
    fake::Platform& p = platform();
    p.record("AudioOutputUnitStart");
    if (unit == nullptr) return kAudio_ParamError;
    if (OSStatus s = p.enter(Op::Start)) return s;
    if (!unit->initialized) return kAudioUnitErr_Uninitialized;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        const fake::Device* device = fake::findDevice(p, unit->device);
        if (device != nullptr && device->hogOwner != -1 && device->hogOwner != int(getpid()))
            return kAudioDevicePermissionsError;
    }
    p.startedUnit.store(unit);  // seq_cst, see deliver()
    if (p.afterStart) p.afterStart();
    return noErr;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener,
                                        void* clientData) {
    fake::Platform& p = platform();
    if (address == nullptr || listener == nullptr) return kAudio_ParamError;
    p.record("AudioObjectAddPropertyListener " + std::to_string(object) + " " +
             fake::fourCharText(address->mSelector));
    if (OSStatus s = p.enter(Op::AddListener)) return s;
    std::lock_guard<std::mutex> lock(p.mutex);
    if (fake::findDevice(p, object) == nullptr) return kAudioHardwareBadObjectError;
    p.listeners.push_back({object, *address, listener, clientData});
    return noErr;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object,
                                           const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener,
                                           void* clientData) {
    fake::Platform& p = platform();
    if (address == nullptr || listener == nullptr) return kAudio_ParamError;
    p.record("AudioObjectRemovePropertyListener " + std::to_string(object) + " " +
             fake::fourCharText(address->mSelector));
    std::lock_guard<std::mutex> lock(p.mutex);
    for (auto it = p.listeners.begin(); it != p.listeners.end(); ++it) {
        if (it->object == object && it->address.mSelector == address->mSelector &&
            it->address.mScope == address->mScope && it->proc == listener &&
            it->data == clientData) {
            p.removedListeners.push_back(*it);
            p.listeners.erase(it);
            return noErr;
        }
    }
    return kAudioHardwareIllegalOperationError;  // no such listener
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
    fake::Platform& p = platform();
    p.record("AudioOutputUnitStop");
    if (unit == nullptr) return kAudio_ParamError;
    ComponentInstanceRecord* expected = unit;
    // As on the real platform, a stop returns only once no callback is running.
    if (p.startedUnit.compare_exchange_strong(expected, nullptr))
        while (p.inCallback.load() != 0) std::this_thread::yield();
    return noErr;
}

}  // extern "C"

namespace {
thread_local const std::atomic<bool>* tAbandonFlag = nullptr;
}  // namespace

void QVAbandonWaitsWhen(const std::atomic<bool>* flag) {
    tAbandonFlag = flag;
}

UInt32 QVCaptureAccess() {
    fake::platform().record("QVCaptureAccess");
    return fake::platform().captureAccess.load();
}

void QVRequestCaptureAccess() {
    // Recorded only: the test answers for the user through captureAccess.
    fake::platform().record("QVRequestCaptureAccess");
}

bool fake::waitsAbandoned() {
    return tAbandonFlag != nullptr && tAbandonFlag->load(std::memory_order_acquire);
}

extern "C" {

UInt64 AudioGetCurrentHostTime(void) {
    // Real-time: an atomic load, or the vDSO's clock.
    if (const UInt64 simulated = fake::platform().hostTime.load(std::memory_order_relaxed))
        return simulated;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return UInt64(now.tv_sec) * 1000000000u + UInt64(now.tv_nsec);
}

UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime) {
    return inHostTime;
}

OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                         UInt32 bus, UInt32 frames, AudioBufferList* ioData) {
    // Real-time: runs inside the input callback; no lock, no allocation.
    if (fake::tPendingFailure != noErr) return fake::tPendingFailure;
    if (unit == nullptr || ioData == nullptr || bus != 1) return kAudio_ParamError;
    if (ioData->mNumberBuffers != 2) return kAudio_ParamError;
    AudioBuffer* buffers = ioData->mBuffers;
    for (int k = 0; k < 2; ++k) {
        if (buffers[k].mNumberChannels != 1 || buffers[k].mDataByteSize < frames * sizeof(float) ||
            (frames > 0 && buffers[k].mData == nullptr))
            return kAudio_ParamError;
    }
    const float* source = fake::tPendingInput;
    const UInt32 channels = unit->deviceChannels;
    for (int k = 0; k < 2; ++k) {
        auto* out = static_cast<float*>(buffers[k].mData);
        const auto channel = UInt32(unit->map[k]);
        for (UInt32 i = 0; i < frames; ++i)
            out[i] = (source != nullptr && channel < channels)
                         ? source[std::size_t(i) * channels + channel]
                         : 0.0f;
    }
    return noErr;
}

}  // extern "C"
