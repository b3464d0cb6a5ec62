#include "coreaudio/CoreAudioInput.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <thread>

namespace {

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kQVPropertyElementMain};
}

// A string property of an audio object as UTF-8, or empty text on any failure.
std::string deviceString(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = globalAddress(selector);
    CFStringRef string = nullptr;
    UInt32 size = sizeof(CFStringRef);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &string) != noErr ||
        string == nullptr)
        return {};
    const CFIndex most =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8);
    std::vector<char> buffer(most == kCFNotFound ? 0 : std::size_t(most) + 1, '\0');
    std::string result;
    if (CFStringGetCString(string, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8) &&
        !buffer.empty())
        result.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    CFRelease(string);
    return result;
}

// Total input channels over the device's input streams; 0 when the
// configuration cannot be read or holds no input.
std::uint32_t inputChannelCount(AudioDeviceID device) {
    const AudioObjectPropertyAddress address = {kAudioDevicePropertyStreamConfiguration,
                                                kAudioDevicePropertyScopeInput,
                                                kQVPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != noErr || size == 0)
        return 0;
    // Whole AudioBuffer records, so that the list is aligned as the platform expects.
    std::vector<AudioBuffer> storage((size + sizeof(AudioBuffer) - 1) / sizeof(AudioBuffer),
                                     AudioBuffer{0, 0, nullptr});
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, storage.data()) != noErr)
        return 0;
    // Trust the count only as far as the returned bytes hold whole buffers.
    constexpr std::size_t kHeader = offsetof(AudioBufferList, mBuffers);
    if (size < sizeof(UInt32)) return 0;
    const auto* list = reinterpret_cast<const AudioBufferList*>(storage.data());
    const std::size_t fits = size < kHeader ? 0 : (size - kHeader) / sizeof(AudioBuffer);
    const std::size_t count = std::min<std::size_t>(list->mNumberBuffers, fits);
    const AudioBuffer* buffers = list->mBuffers;
    std::uint32_t channels = 0;
    for (std::size_t i = 0; i < count; ++i) channels += buffers[i].mNumberChannels;
    return channels;
}

// The most frames the device's I/O buffer may hold, 0 when that cannot be read.
std::size_t largestBuffer(AudioDeviceID device) {
    const AudioObjectPropertyAddress address =
        globalAddress(kAudioDevicePropertyBufferFrameSizeRange);
    AudioValueRange range{0.0, 0.0};
    UInt32 size = sizeof(range);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &range) != noErr ||
        size != sizeof(range) || !(range.mMaximum >= 1.0 && range.mMaximum <= 1048576.0))
        return 0;
    return std::size_t(range.mMaximum);
}

bool nameBefore(const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
    const std::size_t shorter = std::min(a.name.size(), b.name.size());
    const int order = std::memcmp(a.name.data(), b.name.data(), shorter);  // unsigned bytes
    return order != 0 ? order < 0 : a.name.size() < b.name.size();
}

bool printable(OSStatus status) {
    const auto bits = std::uint32_t(status);
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned byte = (bits >> shift) & 0xFF;
        if (byte < 0x20 || byte > 0x7E) return false;
    }
    return true;
}

}  // namespace

std::string rateRefusedText(Float64 deviceRate) {
    std::ostringstream text;
    text.imbue(std::locale::classic());  // the host may have set a global locale with grouping
    text << "Set Lumerra sample rate to " << std::fixed << std::setprecision(0) << deviceRate
         << " Hz";
    return text.str();
}

std::string statusStepText(const char* step, OSStatus status) {
    std::string text = std::string(step) + ": " + std::to_string(status);
    if (printable(status)) {
        const auto bits = std::uint32_t(status);
        text += " ('";
        for (int shift = 24; shift >= 0; shift -= 8) text += char((bits >> shift) & 0xFF);
        text += "')";
    }
    return text;
}

CoreAudioInput::CoreAudioInput() = default;

CoreAudioInput::~CoreAudioInput() {
    close();
}

// ---- Catalogue --------------------------------------------------------------

OSStatus CoreAudioInput::listDevices(std::vector<AudioDeviceInfo>& found) const {
    found.clear();
    const AudioObjectPropertyAddress devicesAddress = globalAddress(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (OSStatus s = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devicesAddress, 0,
                                                    nullptr, &size))
        return s;
    std::vector<AudioDeviceID> ids(size / sizeof(AudioDeviceID), 0);
    UInt32 bytes = UInt32(ids.size() * sizeof(AudioDeviceID));
    if (OSStatus s = AudioObjectGetPropertyData(kAudioObjectSystemObject, &devicesAddress, 0,
                                                nullptr, &bytes, ids.data()))
        return s;
    for (AudioDeviceID id : ids) {
        const std::uint32_t channels = inputChannelCount(id);
        if (channels == 0) continue;
        std::string uid = deviceString(id, kAudioDevicePropertyDeviceUID);
        std::string name = deviceString(id, kAudioObjectPropertyName);
        if (name.empty()) continue;
        found.push_back({id, std::move(uid), std::move(name), channels});
    }
    std::sort(found.begin(), found.end(), nameBefore);
    return noErr;
}

void CoreAudioInput::adoptDevices(const std::vector<AudioDeviceInfo>& found, bool keepError) {
    std::lock_guard<std::mutex> lock(engineMutex);
    deviceList = found;
    if (!keepError) errorText.clear();
}

std::vector<AudioDeviceInfo> CoreAudioInput::refreshDevices() {
    // A list that cannot be read is an empty catalogue.
    std::vector<AudioDeviceInfo> found;
    if (listDevices(found) != noErr) found.clear();
    adoptDevices(found);
    return found;
}

std::vector<AudioDeviceInfo> CoreAudioInput::devices() const {
    std::lock_guard<std::mutex> lock(engineMutex);
    return deviceList;
}

// ---- Input stream -----------------------------------------------------------

void CoreAudioInput::setError(const std::string& text) {
    std::lock_guard<std::mutex> lock(engineMutex);
    errorText = text;
}

std::string CoreAudioInput::lastError() const {
    std::lock_guard<std::mutex> lock(engineMutex);
    return errorText;
}

namespace {
constexpr AudioObjectPropertyAddress kIsAliveAddress = {
    kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, kQVPropertyElementMain};
constexpr AudioObjectPropertyAddress kHogModeAddress = {
    kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeGlobal, kQVPropertyElementMain};

// What tells that the HAL has stopped calling the open stream while its
// device may still be there: the device went away; it stopped its I/O
// abnormally; its rate or its input layout changed (Audio MIDI Setup, another
// application sharing it), after which the unit's formats no longer hold;
// its structure changed; another process took it to itself (hog mode).
constexpr AudioObjectPropertyAddress kWatchedProperties[] = {
    kIsAliveAddress,
    {kAudioDevicePropertyIOStoppedAbnormally, kAudioObjectPropertyScopeGlobal,
     kQVPropertyElementMain},
    {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
     kQVPropertyElementMain},
    {kAudioDevicePropertyStreamConfiguration, kAudioDevicePropertyScopeInput,
     kQVPropertyElementMain},
    {kAudioDevicePropertyDeviceHasChanged, kAudioObjectPropertyScopeGlobal, kQVPropertyElementMain},
    kHogModeAddress,
};
static_assert(std::size(kWatchedProperties) <= 32, "one bit each in listenedTo");

// The engines whose device is listened to. The listener's client data is a
// slot here, not the engine: nothing promises that the platform makes no
// call after the listener's removal, and a late call finds the slot empty
// (or another engine in it, which checks the device) instead of an engine
// that is gone. The removal waits for the calls under way.
struct ListenSlot {
    std::atomic<CoreAudioInput*> engine{nullptr};
    std::atomic<int> calling{0};
};
constexpr std::size_t kListenSlots = 256;
ListenSlot listenSlots[kListenSlots];
}  // namespace

void CoreAudioInput::watchDevice(AudioDeviceID device) {
    // A property that cannot be listened to leaves the others; a device none
    // of whose can still streams, and its end then shows through the render
    // call and the worker's watch over the blocks that come.
    for (ListenSlot& slot : listenSlots) {
        CoreAudioInput* none = nullptr;
        if (!slot.engine.compare_exchange_strong(none, this)) continue;
        watchedDevice.store(device);
        listenedTo = 0;
        for (std::size_t k = 0; k < std::size(kWatchedProperties); ++k)
            if (AudioObjectAddPropertyListener(device, &kWatchedProperties[k],
                                               &CoreAudioInput::deviceListener, &slot) == noErr)
                listenedTo |= 1u << k;
        if (listenedTo != 0) {
            listenSlot = &slot;
            return;
        }
        watchedDevice.store(0);
        slot.engine.store(nullptr);
        return;
    }
}

void CoreAudioInput::unwatchDevice() {
    if (listenSlot == nullptr) return;
    auto* slot = static_cast<ListenSlot*>(listenSlot);
    const AudioDeviceID device = watchedDevice.exchange(0);
    for (std::size_t k = 0; k < std::size(kWatchedProperties); ++k)
        if ((listenedTo & (1u << k)) != 0)
            AudioObjectRemovePropertyListener(device, &kWatchedProperties[k],
                                              &CoreAudioInput::deviceListener, slot);
    listenedTo = 0;
    // seq_cst, store then load, as the listener does its increment then its
    // load: either a call sees the slot empty, or this waits for it to end.
    slot->engine.store(nullptr);
    while (slot->calling.load() != 0) std::this_thread::yield();
    listenSlot = nullptr;
}

void CoreAudioInput::markStopped() {
    // seq_cst, as the stores and loads of open(): one of the two sees the other.
    deviceStopped.store(true);
    running.store(false);
}

OSStatus CoreAudioInput::deviceListener(AudioObjectID object, UInt32 count,
                                        const AudioObjectPropertyAddress* addresses,
                                        void* clientData) {
    auto* slot = static_cast<ListenSlot*>(clientData);
    if (slot == nullptr) return noErr;
    slot->calling.fetch_add(1);
    if (CoreAudioInput* engine = slot->engine.load())
        engine->deviceChanged(object, count, addresses);
    slot->calling.fetch_sub(1, std::memory_order_release);
    return noErr;
}

void CoreAudioInput::deviceChanged(AudioObjectID object, UInt32 count,
                                   const AudioObjectPropertyAddress* addresses) {
    // A call about another device than the open one is not about the stream.
    if (addresses == nullptr || object == 0 || object != watchedDevice.load()) return;
    for (UInt32 i = 0; i < count; ++i) {
        switch (addresses[i].mSelector) {
            case kAudioDevicePropertyDeviceIsAlive: {
                UInt32 alive = 0;
                UInt32 size = sizeof(alive);
                const OSStatus s =
                    AudioObjectGetPropertyData(object, &kIsAliveAddress, 0, nullptr, &size, &alive);
                // A device that can no longer say whether it is there is not.
                if (s != noErr || size != sizeof(alive) || alive == 0) markStopped();
                break;
            }
            case kAudioDevicePropertyHogMode: {
                // The device is free again (-1), or ours: the stream goes on.
                // Another owner's I/O is all the device does: ours has ended.
                std::int32_t owner = -1;
                UInt32 size = sizeof(owner);
                const OSStatus s =
                    AudioObjectGetPropertyData(object, &kHogModeAddress, 0, nullptr, &size, &owner);
                if (s != noErr || size != sizeof(owner) ||
                    (owner != -1 && owner != ownProcess.load(std::memory_order_relaxed)))
                    markStopped();
                break;
            }
            case kAudioDevicePropertyIOStoppedAbnormally:
            case kAudioDevicePropertyNominalSampleRate:
            case kAudioDevicePropertyStreamConfiguration:
            case kAudioDevicePropertyDeviceHasChanged:
                // A rate or layout changed back before the worker reopens
                // costs one reopen at the same rate, which succeeds.
                markStopped();
                break;
            default:
                break;
        }
    }
}

Float64 CoreAudioInput::nominalRate(AudioDeviceID device) {
    const AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyNominalSampleRate);
    Float64 rate = 0.0;
    UInt32 size = sizeof(rate);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate) != noErr ||
        size != sizeof(rate) || !(rate > 0.0))
        return 0.0;
    return rate;
}

void CoreAudioInput::disposeUnit() {
    if (unit == nullptr) return;
    unwatchDevice();
    AudioOutputUnitStop(unit);
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
    unit = nullptr;
}

void CoreAudioInput::close() {
    running.store(false, std::memory_order_release);  // pairs with the status texts' acquire loads
    disposeUnit();
    emptyFifo();
    // No unit runs: the end it marked is the worker's to say from here on.
    deviceStopped.store(false);
    failedWith = noErr;
    rateRefused = 0.0;
}

bool CoreAudioInput::fail(const char* step, OSStatus status) {
    setError(statusStepText(step, status));
    close();
    failedWith = status;
    return false;
}

bool CoreAudioInput::open(std::uint64_t deviceIndex, std::uint32_t firstChannel,
                          double sampleRate) {
    running.store(false, std::memory_order_release);  // pairs with the status texts' acquire loads
    disposeUnit();
    emptyFifo();
    deviceStopped.store(false);  // no unit runs: an end marked before is said or gone
    failedWith = noErr;          // until a platform step fails below
    rateRefused = 0.0;
    // relaxed: no unit runs; its start orders this before the writer's loads.
    streamRate.store(sampleRate > 0.0 ? sampleRate : 48000.0, std::memory_order_relaxed);

    const std::vector<AudioDeviceInfo> catalogue = devices();
    if (deviceIndex >= catalogue.size()) {
        setError("No input device selected");
        return false;
    }
    const AudioDeviceInfo& device = catalogue[deviceIndex];
    const std::uint32_t channels = device.inputChannels;
    if (firstChannel >= channels || (channels != 1 && firstChannel + 1 >= channels)) {
        setError("Selected stereo pair is not available");
        return false;
    }

    const AudioComponentDescription description = {
        kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = AudioComponentFindNext(nullptr, &description);
    if (component == nullptr || AudioComponentInstanceNew(component, &unit) != noErr ||
        unit == nullptr) {
        unit = nullptr;
        setError("Unable to create the CoreAudio HAL unit");
        return false;
    }

    const UInt32 enable = 1;
    if (OSStatus s = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO,
                                          kAudioUnitScope_Input, 1, &enable, sizeof(enable)))
        return fail("Enable input", s);
    const UInt32 disable = 0;
    if (OSStatus s = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO,
                                          kAudioUnitScope_Output, 0, &disable, sizeof(disable)))
        return fail("Disable output", s);
    const AudioDeviceID deviceId = device.id;
    if (OSStatus s = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                          kAudioUnitScope_Global, 0, &deviceId, sizeof(deviceId)))
        return fail("Open selected device", s);

    AudioStreamBasicDescription deviceFormat{};
    UInt32 formatSize = sizeof(deviceFormat);
    if (OSStatus s = AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat,
                                          kAudioUnitScope_Input, 1, &deviceFormat, &formatSize))
        return fail("Read device stream format", s);
    const Float64 deviceRate = deviceFormat.mSampleRate;
    if (deviceRate <= 0.0) {
        setError("The selected device reports an invalid sample rate");
        close();
        return false;
    }
    if (sampleRate > 0.0 && std::fabs(sampleRate - deviceRate) >= 0.5) {
        setError(rateRefusedText(deviceRate));
        close();
        rateRefused = deviceRate;
        return false;
    }

    // The stereo client format before the channel map: a map has one entry
    // per channel of the unit's output side, so a two-entry map is only
    // whole once that side has two channels; set first on a device with more
    // inputs, it would be refused or put back to the first two.
    AudioStreamBasicDescription clientFormat{};
    clientFormat.mSampleRate = deviceRate;
    clientFormat.mFormatID = kAudioFormatLinearPCM;
    clientFormat.mFormatFlags =
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    clientFormat.mBytesPerPacket = 4;
    clientFormat.mFramesPerPacket = 1;
    clientFormat.mBytesPerFrame = 4;
    clientFormat.mChannelsPerFrame = 2;
    clientFormat.mBitsPerChannel = 32;
    if (OSStatus s =
            AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                                 &clientFormat, sizeof(clientFormat)))
        return fail("Set stereo stream format", s);

    const SInt32 channelMap[2] = {SInt32(firstChannel),
                                  SInt32(channels == 1 ? firstChannel : firstChannel + 1)};
    if (OSStatus s =
            AudioUnitSetProperty(unit, kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Output,
                                 1, channelMap, sizeof(channelMap)))
        return fail("Select input channels", s);

    const AURenderCallbackStruct callback = {&CoreAudioInput::inputCallback, this};
    if (OSStatus s = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback,
                                          kAudioUnitScope_Global, 0, &callback, sizeof(callback)))
        return fail("Install input callback", s);

    // What the callback may be asked for: the unit's slice, or the device's
    // largest buffer where that is more (a device with variable buffer sizes,
    // or one whose size is changed while it runs), or the block it last
    // refused. A query that fails leaves the others.
    UInt32 maxFrames = kScratchFrames;
    UInt32 maxFramesSize = sizeof(maxFrames);
    AudioUnitGetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                         &maxFrames, &maxFramesSize);
    const std::size_t scratch =
        std::max({std::size_t(maxFrames), std::size_t(kScratchFrames), largestBuffer(deviceId),
                  std::size_t(largestRefused.load(std::memory_order_relaxed))});
    scratchLeft.assign(scratch, 0.0f);
    scratchRight.assign(scratch, 0.0f);
    largestRefused.store(0, std::memory_order_relaxed);  // no unit runs yet

    if (OSStatus s = AudioUnitInitialize(unit)) return fail("Initialize input", s);
    emptyFifo();
    deviceStopped.store(false);  // before the start: no block can come yet
    ownProcess.store(int(getpid()), std::memory_order_relaxed);  // the listener's, before it
    // Listened to from before the start, so that no end of the device falls
    // between the two.
    watchDevice(deviceId);
    if (OSStatus s = AudioOutputUnitStart(unit)) return fail("Start input", s);

    // seq_cst (also for the status texts' acquire loads): a device that stopped
    // for good right after the start, before this store, is seen below and
    // does not leave the status saying that capture streams.
    running.store(true);
    if (deviceStopped.load()) running.store(false);
    setError(std::string());
    return true;
}

// ---- Capture FIFO -----------------------------------------------------------

namespace {
// Blocks that arrive this close to each other are one delivery of the source.
constexpr UInt64 kTogetherNanos = 500000;
// How long the source's lateness is remembered, as a time constant.
constexpr double kBehindForgetNanos = 1e9;
// A delivery began this share of the one before's length after that one
// began, at least: paced (not the piece of a burst) and on pace (not the
// piece of a catch-up).
constexpr double kPacedShare = 0.5;
constexpr double kOnPaceShare = 0.9;
// The delivery size: the size that all but the largest eighth stay at or under.
constexpr std::size_t kUsualShare = 7;
constexpr std::size_t kUsualShareOf = 8;
}  // namespace

bool CoreAudioInput::lastDeliveryPaced() const {
    return paceShare.load(std::memory_order_relaxed) >= kPacedShare;
}

bool CoreAudioInput::lastDeliveryOnPace() const {
    return paceShare.load(std::memory_order_relaxed) >= kOnPaceShare;
}

std::uint64_t CoreAudioInput::typicalOfRecent(std::uint64_t count) const {
    // Real-time, the writer's: a copy of at most kRecentDeliveries sizes, a
    // median and a maximum. Deliveries 2 to `count` are in the slots. Those
    // that came faster than the source's pace (the pieces of a catch-up
    // after a stall) are left out while any other is there.
    const std::size_t n = std::size_t(std::min<std::uint64_t>(count - 1, kRecentDeliveries));
    std::array<std::uint64_t, kRecentDeliveries> sizes{};
    std::size_t m = 0;
    for (const bool onlyPaced : {true, false}) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t slot = std::size_t((count - i) % kRecentDeliveries);
            if (onlyPaced && !recentPaced[slot].load(std::memory_order_relaxed)) continue;
            sizes[m++] = recentBlocks[slot].load(std::memory_order_relaxed);
        }
        if (m > 0) break;
    }
    std::nth_element(sizes.begin(), sizes.begin() + m / 2, sizes.begin() + m);
    const std::uint64_t median = sizes[m / 2];
    // Of those not far above the median, the one an eighth of them reach: the
    // size the source keeps coming back to, not the odd pair of blocks that
    // came late together (one such pair in the last 32 would double it).
    // With fewer than eight to go by, the largest.
    const auto kept = std::size_t(
        std::partition(sizes.begin(), sizes.begin() + m,
                       [median](std::uint64_t size) { return size <= kOutlierFactor * median; }) -
        sizes.begin());
    const std::size_t rank = (kept * kUsualShare + kUsualShareOf - 1) / kUsualShareOf - 1;
    std::nth_element(sizes.begin(), sizes.begin() + rank, sizes.begin() + kept);
    return sizes[rank];
}

void CoreAudioInput::emptyFifo() {
    // Every frame written so far is dropped. The reader's own position is the
    // reader's to move: it may be inside a copy of old slots right now, and a
    // position moved under it would be stored back over, or would free those
    // slots for the next stream's writer while it still copies them. So the
    // mark is where the reader goes at its next call, and what the fill level
    // counts from at once; the writer keeps to the reader's true position.
    // release: pairs with the acquire loads of the reader and the fill level.
    flushedTo.store(framesWritten.load(std::memory_order_acquire), std::memory_order_release);
    // No unit delivers now, so the writer's measure can start over for the next stream.
    typicalBlock.store(0, std::memory_order_relaxed);
    firstBlock.store(0, std::memory_order_relaxed);
    for (auto& size : recentBlocks) size.store(0, std::memory_order_relaxed);
    for (auto& flag : recentPaced) flag.store(false, std::memory_order_relaxed);
    deliveryFrames.store(0, std::memory_order_relaxed);
    deliveryTime.store(0, std::memory_order_relaxed);
    deliveryStart.store(0, std::memory_order_relaxed);
    behindNanos.store(0.0, std::memory_order_relaxed);
    deliveryCount.store(0, std::memory_order_relaxed);
    paceShare.store(std::numeric_limits<double>::infinity(), std::memory_order_relaxed);
    arrival.store(0, std::memory_order_relaxed);
}

std::uint64_t CoreAudioInput::fillLevel() const {
    // The read position first: it never passes the write position, which only
    // grows, so the difference cannot wrap even while the FIFO is being emptied.
    const std::uint64_t r = readPosition();
    return framesWritten.load(std::memory_order_acquire) - r;
}

std::uint64_t CoreAudioInput::deliveries() const {
    return deliveryCount.load(std::memory_order_relaxed);
}

std::uint64_t CoreAudioInput::deliverySize() const {
    if (deliveryCount.load(std::memory_order_relaxed) < 2)
        return firstBlock.load(std::memory_order_relaxed);
    return typicalBlock.load(std::memory_order_relaxed);
}

bool CoreAudioInput::lastArrival(std::uint64_t nowMicros, std::int64_t* framesAhead,
                                 std::uint32_t* microsAgo) const {
    // Real-time. acquire: pairs with the writer's release store of the word,
    // which it made after publishing framesWritten up to the block's end, so
    // the write position loaded next has reached it.
    const std::uint64_t word = arrival.load(std::memory_order_acquire);
    if (word == 0) return false;
    const std::uint64_t w = framesWritten.load(std::memory_order_acquire);
    const std::uint64_t r = readPosition();
    // The full values from their low halves: the block ended at most 2^32
    // frames before w, and came at most 2^32 microseconds (71 minutes) ago (a
    // block stamped just after nowMicros reads as that old).
    const std::uint64_t end = w - std::uint32_t(std::uint32_t(w) - std::uint32_t(word >> 32));
    *microsAgo = std::uint32_t(std::uint32_t(nowMicros) - std::uint32_t(word));
    *framesAhead = std::int64_t(end - r);
    return true;
}

std::uint64_t CoreAudioInput::discard(std::uint64_t frames) {
    // Real-time: the single consumer, as read() but without the copy.
    const std::uint64_t r = readPosition();
    const std::uint64_t w = framesWritten.load(std::memory_order_acquire);
    const std::uint64_t n = std::min(frames, w - r);
    // release: tells the writer's acquire load that these slots are free again.
    framesRead.store(r + n, std::memory_order_release);
    return n;
}

std::uint64_t CoreAudioInput::droppedBlocks() const {
    return overflowCount.load(std::memory_order_relaxed);
}

OSStatus CoreAudioInput::inputCallback(void* refCon, AudioUnitRenderActionFlags* ioActionFlags,
                                       const AudioTimeStamp* timeStamp, UInt32 /*busNumber*/,
                                       UInt32 frameCount, AudioBufferList* /*ioData*/) {
    // Real-time: the device's I/O thread.
    return static_cast<CoreAudioInput*>(refCon)->capture(ioActionFlags, timeStamp, frameCount);
}

OSStatus CoreAudioInput::capture(AudioUnitRenderActionFlags* ioActionFlags,
                                 const AudioTimeStamp* timeStamp, UInt32 frames) {
    // Real-time: the single producer. No lock, no allocation.
    if (unit == nullptr) return kAudio_ParamError;
    if (frames > scratchLeft.size()) {
        // A device whose buffer grew past what the scratch arrays hold: the
        // block is lost, and the worker told, which reopens the stream with
        // arrays that hold it; a block the FIFO could never hold is no
        // device's buffer. relaxed: a figure, one writer.
        if (frames > largestRefused.load(std::memory_order_relaxed) && frames <= kFifoFrames)
            largestRefused.store(frames, std::memory_order_relaxed);
        return kAudio_ParamError;
    }

    struct {
        UInt32 mNumberBuffers;
        AudioBuffer mBuffers[2];
    } list = {2,
              {{1, UInt32(frames * sizeof(float)), scratchLeft.data()},
               {1, UInt32(frames * sizeof(float)), scratchRight.data()}}};
    static_assert(offsetof(decltype(list), mBuffers) == offsetof(AudioBufferList, mBuffers));
    if (OSStatus s = AudioUnitRender(unit, ioActionFlags, timeStamp, 1, frames,
                                     reinterpret_cast<AudioBufferList*>(&list))) {
        // The device has stopped for good (its sound server or the device itself
        // went away): no more blocks will come, so the status must not go on
        // saying that capture streams. An atomic store, safe on this thread.
        if (s == kAudioHardwareNotRunningError) markStopped();
        return s;
    }
    // relaxed: a count the worker compares with itself; this thread is its one writer.
    capturedBlocks.store(capturedBlocks.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);

    const std::uint64_t w = framesWritten.load(std::memory_order_relaxed);  // own counter
    // acquire: pairs with the reader's release of framesRead, so its copy of
    // the frames we are about to overwrite has finished.
    const std::uint64_t r = framesRead.load(std::memory_order_acquire);
    if (r - w + kFifoFrames < frames) {
        overflowCount.fetch_add(1, std::memory_order_relaxed);  // no reader orders on it
        return noErr;
    }
    // Frame k goes to slot k mod kFifoFrames: at most two runs, up to the end
    // of the ring and on from its start.
    const std::size_t at = std::size_t(w & kFifoMask);
    const std::size_t first = std::min<std::size_t>(frames, kFifoFrames - at);
    std::copy_n(scratchLeft.data(), first, ringLeft + at);
    std::copy_n(scratchRight.data(), first, ringRight + at);
    std::copy_n(scratchLeft.data() + first, frames - first, ringLeft);
    std::copy_n(scratchRight.data() + first, frames - first, ringRight);
    // release: publishes the samples stored above to the reader's acquire load.
    framesWritten.store(w + frames, std::memory_order_release);
    // relaxed: a measure of the source's delivery size for the clock bridge,
    // which orders nothing on it; only this thread stores it while a unit runs.
    // A block is dated by when it reached the FIFO: the host clock read here.
    // The platform's time stamp is not that: on a Mac, mHostTime is when the
    // block's first frame was acquired from the hardware, a device buffer and
    // the safety offset before this call, and a source whose buffer is larger
    // than the host's block would be measured that much early.
    // A block that arrives within half a millisecond of the end of the one before,
    // while what came so far is far more than the time since the first of
    // them holds, came with it (the platform slices what the server sends, and
    // a server may send seconds in pieces back to back): together they are one
    // delivery. A source that streams in small pieces at its own pace never
    // runs ahead of the time like that, so its pieces stay deliveries of their own.
    const UInt64 nanos = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());
    const UInt64 previousEnd = deliveryTime.load(std::memory_order_relaxed);
    const UInt64 start = deliveryStart.load(std::memory_order_relaxed);
    std::uint64_t delivery = deliveryFrames.load(std::memory_order_relaxed);
    const double heldNanos = double(delivery) / streamRate.load(std::memory_order_relaxed) * 1e9;
    // How much time has gone by since the delivery began, against what it
    // holds lasts: at least half of it is the source's pace.
    const double sinceNanos = double(nanos - std::min(nanos, start));
    const bool keptPace = sinceNanos >= heldNanos * kPacedShare;
    if (previousEnd != 0 && nanos <= previousEnd + kTogetherNanos && !keptPace) {
        delivery += frames;
    } else {
        // A delivery that begins less than half the one before lasted after
        // that one began came faster than the source's pace (a burst); the
        // pieces of a catch-up begin earlier than nine tenths of it, one after
        // another. Neither can be told without a time for both.
        const bool timed = start != 0;
        paceShare.store(timed && heldNanos > 0.0 ? sinceNanos / heldNanos
                                                 : std::numeric_limits<double>::infinity(),
                        std::memory_order_relaxed);
        // How far behind its pace the source has fallen: what this delivery
        // came later than the one before lasted, added up over deliveries
        // until it has caught up, and forgotten over kBehindForgetNanos (a
        // source that skipped what it missed, or that is clocked a little
        // slow, does not stay behind).
        const double behind =
            timed ? std::max(0.0, behindNanos.load(std::memory_order_relaxed) *
                                          std::exp(-sinceNanos / kBehindForgetNanos) +
                                      sinceNanos - heldNanos)
                  : 0.0;
        behindNanos.store(behind, std::memory_order_relaxed);
        delivery = frames;
        deliveryStart.store(nanos, std::memory_order_relaxed);
        deliveryCount.store(deliveryCount.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
    }
    deliveryFrames.store(delivery, std::memory_order_relaxed);
    deliveryTime.store(nanos, std::memory_order_relaxed);
    // The first delivery after a start may hold what the server had queued
    // before it; from the second on they show what the source delivers at a
    // time. Until a second comes, the first is all there is to go by.
    const std::uint64_t count = deliveryCount.load(std::memory_order_relaxed);
    if (count == 1) {
        firstBlock.store(delivery, std::memory_order_relaxed);
    } else {
        recentBlocks[count % kRecentDeliveries].store(delivery, std::memory_order_relaxed);
        recentPaced[count % kRecentDeliveries].store(lastDeliveryPaced(),
                                                     std::memory_order_relaxed);
        typicalBlock.store(typicalOfRecent(count), std::memory_order_relaxed);
    }
    // release: pairs with lastArrival's acquire; framesWritten is stored above.
    arrival.store((std::uint64_t(std::uint32_t(w + frames)) << 32) | std::uint32_t(nanos / 1000),
                  std::memory_order_release);
    return noErr;
}

std::uint64_t CoreAudioInput::read(float* left, float* right, std::uint64_t frames) {
    // Real-time: the single consumer. No lock, no allocation.
    const std::uint64_t r = readPosition();
    // acquire: pairs with the writer's release of framesWritten, so the
    // samples below it are visible.
    const std::uint64_t w = framesWritten.load(std::memory_order_acquire);
    const std::uint64_t n = std::min(frames, w - r);
    // The oldest frames first, in at most two runs of the ring.
    const std::size_t at = std::size_t(r & kFifoMask);
    const std::size_t first = std::min<std::size_t>(std::size_t(n), kFifoFrames - at);
    std::copy_n(ringLeft + at, first, left);
    std::copy_n(ringRight + at, first, right);
    std::copy_n(ringLeft, std::size_t(n) - first, left + first);
    std::copy_n(ringRight, std::size_t(n) - first, right + first);
    // release: tells the writer's acquire load that these slots are free again.
    framesRead.store(r + n, std::memory_order_release);
    return n;
}
