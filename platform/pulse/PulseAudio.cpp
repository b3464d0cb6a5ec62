// The audio platform operations on PulseAudio's client library, which also
// speaks to PipeWire's pulse server. Devices are the server's sources (sink
// monitors included); a unit is one record stream of 32-bit floats at the
// source's own rate and channel count, on a threaded main loop of its own.
//
// libpulse reports errors through return values and context/stream states; every
// wait below is bounded, so a server that stops answering ends in a status, not
// a hang.
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/CoreAudio.h"
#include "platform/pulse/PulseUnit.h"

struct CFStringOpaque {
    std::string utf8;
};

struct OpaqueAudioComponent {
    int unused = 0;
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kServerTimeout = std::chrono::seconds(3);
constexpr OSStatus kBadPropertySize = OSStatus(fourCC("!siz"));
constexpr const char* kClientName = "Quorvel";

OpaqueAudioComponent halOutput;

// ---- Device liveness ------------------------------------------------------------

// The properties a listener may watch here, and what the server tells of
// them: a source's liveness, and its rate and its channels (a change of its
// sample spec). A source that stops abnormally, changes its structure
// otherwise, or is taken by another process has no counterpart on a sound
// server; those listeners are kept and never called.
bool listenable(const AudioObjectPropertyAddress& address) {
    switch (address.mSelector) {
        case kAudioDevicePropertyDeviceIsAlive:
        case kAudioDevicePropertyIOStoppedAbnormally:
        case kAudioDevicePropertyNominalSampleRate:
        case kAudioDevicePropertyDeviceHasChanged:
        case kAudioDevicePropertyHogMode:
            return true;
        case kAudioDevicePropertyStreamConfiguration:
            return address.mScope == kAudioDevicePropertyScopeInput;
        default:
            return false;
    }
}

// kAudioDevicePropertyDeviceIsAlive and its listeners. A source reads as gone
// from the moment the server says it was removed while a stream recorded it,
// or a stream from it ended because the server went away, until an
// enumeration lists it again or a stream from it is ready again. (A stream
// that alone was ended, its source still there, tells only its own engine,
// through the render call.) The streams' I/O threads mark
// sources and call the listeners, so both tables are fixed arrays of atomics:
// nothing there locks or allocates. Adding and removing listeners, on the
// control threads, take a lock among themselves only.
constexpr std::size_t kLivenessSlots = 64;
// An engine listens to six properties of its device: room for 64 streams.
constexpr std::size_t kListenerSlots = 6 * 64;

struct ListenerSlot {
    std::atomic<AudioObjectID> object{0};  // 0: a free slot
    std::atomic<AudioObjectPropertySelector> selector{0};
    std::atomic<AudioObjectPropertyScope> scope{0};
    std::atomic<AudioObjectPropertyListenerProc> proc{nullptr};
    std::atomic<void*> data{nullptr};
    std::atomic<int> calling{0};  // threads inside notify() on this slot
};

struct Liveness {
    ListenerSlot listeners[kListenerSlots];
    std::mutex changing;  // serialises adds and removes; never taken on an I/O thread
    std::atomic<AudioObjectID> gone[kLivenessSlots] = {};
    std::atomic<unsigned> nextEvicted{0};

    bool isGone(AudioObjectID id) const {
        for (const auto& slot : gone)
            if (slot.load(std::memory_order_acquire) == id) return true;
        return false;
    }
    void markGone(AudioObjectID id) {
        if (id == 0 || isGone(id)) return;
        for (auto& slot : gone) {
            AudioObjectID expected = 0;
            if (slot.compare_exchange_strong(expected, id, std::memory_order_acq_rel)) return;
        }
        // All slots taken (sources removed for good stay marked): the mark
        // replaces one of them, the oldest on the whole.
        gone[nextEvicted.fetch_add(1, std::memory_order_relaxed) % kLivenessSlots].store(
            id, std::memory_order_release);
    }
    void markThere(AudioObjectID id) {
        for (auto& slot : gone) {
            AudioObjectID expected = id;
            slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
        }
    }
    // Real-time safe: the listeners of `id`'s `selector`, called on this thread.
    void notify(AudioObjectID id, AudioObjectPropertySelector selector) {
        for (ListenerSlot& slot : listeners) {
            // seq_cst, with the remover's store and load: either this sees
            // the slot cleared, or the remover waits for this call to end.
            slot.calling.fetch_add(1);
            if (slot.object.load() == id &&
                slot.selector.load(std::memory_order_relaxed) == selector) {
                const AudioObjectPropertyAddress changed = {
                    selector, slot.scope.load(std::memory_order_relaxed), kQVPropertyElementMain};
                const auto proc = slot.proc.load(std::memory_order_relaxed);
                void* data = slot.data.load(std::memory_order_relaxed);
                if (proc != nullptr) proc(id, 1, &changed, data);
            }
            slot.calling.fetch_sub(1, std::memory_order_release);
        }
    }
};

Liveness& liveness() {
    static Liveness instance;
    return instance;
}

// ---- Sources ----------------------------------------------------------------

// Every source this process has seen, by name, with a number that stays the
// same for the life of the process, and the sources of the last enumeration.
class Registry {
public:
    void replace(std::vector<pulse::Source> found) {
        std::lock_guard<std::mutex> lock(mutex);
        current.clear();
        for (pulse::Source& source : found) {
            auto [it, added] = numbers.try_emplace(source.name, nextNumber);
            if (added) ++nextNumber;
            source.id = it->second;
            liveness().markThere(source.id);  // listed, so it is there
            current.push_back(std::move(source));
        }
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        current.clear();
    }
    std::vector<AudioObjectID> ids() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<AudioObjectID> result;
        for (const pulse::Source& source : current) result.push_back(source.id);
        return result;
    }
    bool find(AudioObjectID id, pulse::Source& out) const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const pulse::Source& source : current) {
            if (source.id == id) {
                out = source;
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex mutex;
    std::map<std::string, AudioObjectID> numbers;
    AudioObjectID nextNumber = 0x100;  // clear of the system object's ID
    std::vector<pulse::Source> current;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextRelease {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

// The calling thread's flag that ends its waits on the server early; see
// QVAbandonWaitsWhen.
thread_local const std::atomic<bool>* tAbandonWaits = nullptr;

bool waitsAbandoned() {
    return tAbandonWaits != nullptr && tAbandonWaits->load(std::memory_order_acquire);
}

// Runs `loop` until `done()` holds; false when the loop fails, time runs out
// or the thread's waits are abandoned.
template <typename Done>
bool runUntil(pa_mainloop* loop, Done done) {
    const auto deadline = Clock::now() + kServerTimeout;
    while (!done()) {
        if (Clock::now() > deadline || waitsAbandoned()) return false;
        if (pa_mainloop_prepare(loop, 20000) < 0 || pa_mainloop_poll(loop) < 0 ||
            pa_mainloop_dispatch(loop) < 0)
            return false;
    }
    return true;
}

struct SourceList {
    std::vector<pulse::Source> sources;
    bool done = false;
    bool failed = false;  // the server ended the list with an error
};

void collectSource(pa_context*, const pa_source_info* info, int last, void* userdata) {
    auto* list = static_cast<SourceList*>(userdata);
    if (last != 0 || info == nullptr) {
        list->failed = last < 0;
        list->done = true;
        return;
    }
    if (info->sample_spec.channels == 0 || info->name == nullptr) return;
    pulse::Source source;
    source.name = info->name;
    source.description = info->description != nullptr ? info->description : "";
    source.channels = info->sample_spec.channels;
    source.rate = info->sample_spec.rate;
    source.map = info->channel_map;
    list->sources.push_back(std::move(source));
}

// Asks the server for its sources; false when no server answers.
bool enumerateSources(std::vector<pulse::Source>& out) {
    std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop) return false;
    std::unique_ptr<pa_context, ContextRelease> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), kClientName));
    if (!context) return false;
    // No autospawn: a plug-in must not start a sound server behind the user's back.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    const bool ready = runUntil(loop.get(), [&] {
        const pa_context_state_t state = pa_context_get_state(context.get());
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ready || pa_context_get_state(context.get()) != PA_CONTEXT_READY) return false;
    SourceList list;
    pa_operation* operation = pa_context_get_source_info_list(context.get(), collectSource, &list);
    if (operation == nullptr) return false;
    const bool listed = runUntil(loop.get(), [&] {
        return list.done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get()));
    });
    pa_operation_cancel(operation);  // harmless when done; stops a late callback otherwise
    pa_operation_unref(operation);
    if (!listed || !list.done || list.failed) return false;  // a part of a list is no list
    out = std::move(list.sources);
    return true;
}

CFStringRef makeString(const std::string& text) {
    return new (std::nothrow) CFStringOpaque{text};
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

// ---- Units --------------------------------------------------------------------

// Waits, with the loop's lock held, until `done()` holds, time runs out or
// the thread's waits are abandoned.
template <typename Done>
bool waitLocked(pa_threaded_mainloop* loop, Done done) {
    const auto deadline = Clock::now() + kServerTimeout;
    while (!done()) {
        if (Clock::now() > deadline || waitsAbandoned()) return false;
        // The state callbacks signal; the timed re-check covers a missed one.
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pa_threaded_mainloop_lock(loop);
    }
    return true;
}

void signalLoop(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<AudioUnit>(userdata)->loop, 0);
}

// Real-time safe, on the unit's I/O thread: the recorded source is gone. Its
// liveness reads 0 from now on and its listeners are told, on this thread.
void sourceGone(AudioUnit unit) {
    liveness().markGone(unit->source.id);
    liveness().notify(unit->source.id, kAudioDevicePropertyDeviceIsAlive);
}

// On the unit's I/O thread: the recorded source as the server has it now,
// after it said the source changed. A new rate or a new channel count is
// said as a Mac says it of a device (the stream itself goes on, at the
// rate it was made with: the server converts). It reads only this thread's
// state and the source, fixed before the thread started: an answer that
// comes after the stream was stopped finds its engine's listeners removed.
void sourceChanged(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* unit = static_cast<AudioUnit>(userdata);
    if (eol != 0 || info == nullptr || !unit->streamed) return;
    if (info->sample_spec.rate != unit->source.rate)
        liveness().notify(unit->source.id, kAudioDevicePropertyNominalSampleRate);
    if (info->sample_spec.channels != unit->source.channels)
        liveness().notify(unit->source.id, kAudioDevicePropertyStreamConfiguration);
}

// On the unit's I/O thread: the server's news of its sources. The removal of
// the one a stream records is that device going away; a change of it may be
// a new sample spec, which the server is asked for.
void sourceEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                 void* userdata) {
    auto* unit = static_cast<AudioUnit>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto change = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SOURCE || !unit->streamed || index != unit->sourceIndex ||
        index == PA_INVALID_INDEX)
        return;
    if (change == PA_SUBSCRIPTION_EVENT_REMOVE) {
        sourceGone(unit);
    } else if (change == PA_SUBSCRIPTION_EVENT_CHANGE) {
        // A server that cannot answer leaves the stream as it is.
        if (pa_operation* o =
                pa_context_get_source_info_by_index(context, index, sourceChanged, unit))
            pa_operation_unref(o);
    }
}

void streamStateChanged(pa_stream* stream, void* userdata) {
    // On the I/O thread (for PA_STREAM_CREATING, on the thread that connects).
    // A stream that is ready starts its I/O-thread state over: it is this
    // thread's alone, so the control thread never writes it while the thread
    // runs. A stream that fails or ends while running (the server stopped, the
    // source went away) tells the input callback once, through a render call
    // that reports the device as not running.
    auto* unit = static_cast<AudioUnit>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        unit->streamDied = false;
        unit->sampleTime = 0.0;
        unit->streamed = true;
        unit->sourceIndex = pa_stream_get_device_index(stream);
        liveness().markThere(unit->source.id);
    }
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !unit->streamDied &&
        unit->callback.inputProc != nullptr) {
        unit->streamDied = true;
        // A server that went away took the source with it: said as a Mac
        // says that a device went away. Then, as a second signal (and the
        // only one for a stream that alone was ended), the render call.
        if (unit->streamed &&
            pa_context_get_state(pa_stream_get_context(stream)) != PA_CONTEXT_READY)
            sourceGone(unit);
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp time{};
        time.mSampleTime = unit->sampleTime;
        time.mFlags = kAudioTimeStampSampleTimeValid;
        unit->callback.inputProc(unit->callback.inputProcRefCon, &flags, &time, 1, 0, nullptr);
    }
    pa_threaded_mainloop_signal(unit->loop, 0);
}

void streamReadable(pa_stream* stream, std::size_t, void* userdata) {
    // Real-time: the unit's I/O thread. No lock of ours, no allocation.
    auto* unit = static_cast<AudioUnit>(userdata);
    const std::size_t frameBytes = std::size_t(unit->source.channels) * sizeof(float);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        if (data != nullptr)  // null data is a hole in the stream: nothing to deliver
            pulse::deliverFrames(unit, static_cast<const unsigned char*>(data), bytes / frameBytes);
        pa_stream_drop(stream);
    }
}

void stopStream(AudioUnit unit) {
    if (unit->stream == nullptr) return;
    pa_threaded_mainloop_lock(unit->loop);
    // Holding the lock, no callback of the stream runs; none runs after this.
    pa_stream_set_state_callback(unit->stream, nullptr, nullptr);
    pa_stream_set_read_callback(unit->stream, nullptr, nullptr);
    pa_stream_disconnect(unit->stream);
    pa_stream_unref(unit->stream);
    unit->stream = nullptr;
    pa_threaded_mainloop_unlock(unit->loop);
}

void disconnect(AudioUnit unit) {
    stopStream(unit);
    if (unit->loop == nullptr) return;
    if (unit->context != nullptr) {
        pa_threaded_mainloop_lock(unit->loop);
        pa_context_set_state_callback(unit->context, nullptr, nullptr);
        pa_context_set_subscribe_callback(unit->context, nullptr, nullptr);
        pa_context_disconnect(unit->context);
        pa_context_unref(unit->context);
        unit->context = nullptr;
        pa_threaded_mainloop_unlock(unit->loop);
    }
    pa_threaded_mainloop_stop(unit->loop);  // joins the I/O thread
    pa_threaded_mainloop_free(unit->loop);
    unit->loop = nullptr;
}

// On the I/O thread, once, as its loop first runs: real-time priority where
// the process may (PulseUnit.h); a refusal leaves it as it was.
void raiseIoThread(pa_mainloop_api*, void*) {
    sched_param param{};
    param.sched_priority = pulse::kIoThreadPriority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

OSStatus connect(AudioUnit unit) {
    unit->loop = pa_threaded_mainloop_new();
    if (unit->loop == nullptr) return kAudioHardwareUnspecifiedError;
    pa_threaded_mainloop_set_name(unit->loop, pulse::kIoThreadName);
    // Queued before the thread starts, so no lock is needed for it.
    pa_mainloop_api_once(pa_threaded_mainloop_get_api(unit->loop), raiseIoThread, nullptr);
    unit->context = pa_context_new(pa_threaded_mainloop_get_api(unit->loop), kClientName);
    if (unit->context == nullptr) {
        disconnect(unit);
        return kAudioHardwareUnspecifiedError;
    }
    pa_context_set_state_callback(unit->context, signalLoop, unit);
    if (pa_context_connect(unit->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        disconnect(unit);
        return kAudioHardwareNotRunningError;
    }
    if (pa_threaded_mainloop_start(unit->loop) < 0) {
        disconnect(unit);
        return kAudioHardwareUnspecifiedError;
    }
    pa_threaded_mainloop_lock(unit->loop);
    const bool settled = waitLocked(unit->loop, [&] {
        const pa_context_state_t state = pa_context_get_state(unit->context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    const bool ready = settled && pa_context_get_state(unit->context) == PA_CONTEXT_READY;
    if (ready) {
        // Told of sources removed while a stream records one; a server that
        // refuses leaves the stream's own end as the only signal.
        pa_context_set_subscribe_callback(unit->context, sourceEvent, unit);
        if (pa_operation* o =
                pa_context_subscribe(unit->context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
            pa_operation_unref(o);
    }
    pa_threaded_mainloop_unlock(unit->loop);
    if (!ready) {
        disconnect(unit);
        return kAudioHardwareNotRunningError;
    }
    return noErr;
}

OSStatus startStream(AudioUnit unit) {
    const pulse::Source& source = unit->source;
    const pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, source.rate, std::uint8_t(source.channels)};
    pa_channel_map map = source.map;
    if (!pa_channel_map_valid(&map) || map.channels != spec.channels)
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    pa_threaded_mainloop_lock(unit->loop);
    if (pa_context_get_state(unit->context) != PA_CONTEXT_READY) {
        pa_threaded_mainloop_unlock(unit->loop);
        return kAudioHardwareNotRunningError;
    }
    unit->stream = pa_stream_new(unit->context, "Quorvel input", &spec, &map);
    if (unit->stream == nullptr) {
        pa_threaded_mainloop_unlock(unit->loop);
        return kAudioDeviceUnsupportedFormatError;
    }
    pa_stream_set_state_callback(unit->stream, streamStateChanged, unit);
    pa_stream_set_read_callback(unit->stream, streamReadable, unit);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xFF, sizeof(attributes));  // (uint32_t) -1: the server's default
    // A small fragment keeps the latency low; its frames are a power of two so
    // that PipeWire's cycle is the fragment (PulseUnit.h). The rest stays at
    // the server's default: a large maxlength loses nothing while this
    // thread is held up.
    attributes.fragsize = pulse::fragmentFrames(source.rate) * std::uint32_t(pa_frame_size(&spec));
    // The source itself, at its own rate and channels: never moved to another
    // source, never remixed.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                         PA_STREAM_NO_REMAP_CHANNELS | PA_STREAM_NO_REMIX_CHANNELS);
    bool ready = false;
    if (pa_stream_connect_record(unit->stream, source.name.c_str(), &attributes, flags) == 0) {
        const bool settled = waitLocked(unit->loop, [&] {
            const pa_stream_state_t state = pa_stream_get_state(unit->stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        ready = settled && pa_stream_get_state(unit->stream) == PA_STREAM_READY;
    }
    const bool contextAlive = pa_context_get_state(unit->context) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(unit->loop);
    if (ready) return noErr;
    stopStream(unit);
    return contextAlive ? kAudioHardwareBadDeviceError : kAudioHardwareNotRunningError;
}

bool sourceProperty(const AudioObjectPropertyAddress* address, pulse::Source& source,
                    AudioObjectID object) {
    return address != nullptr && registry().find(object, source);
}

bool isClientFormat(const AudioStreamBasicDescription& f, UInt32 rate) {
    const AudioFormatFlags wanted =
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    return f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & wanted) == wanted &&
           f.mChannelsPerFrame == 2 && f.mBitsPerChannel == 32 && f.mBytesPerFrame == 4 &&
           f.mFramesPerPacket == 1 && f.mBytesPerPacket == 4 && f.mSampleRate == Float64(rate);
}

}  // namespace

UInt32 pulse::fragmentFrames(UInt32 rate) {
    // frames / rate >= kFragmentMicroseconds / 10^6, in integers: no rounding
    // puts a fragment a hair under the bound.
    std::uint64_t frames = 1;
    while (frames * 1000000u < std::uint64_t(rate) * kFragmentMicroseconds) frames *= 2;
    return UInt32(frames);
}

void pulse::deliverFrames(AudioUnit unit, const unsigned char* bytes, std::size_t frames) {
    // Real-time: no lock, no allocation; the slice buffers were sized before the start.
    const std::size_t channels = unit->source.channels;
    const std::size_t left = std::size_t(unit->map[0]);
    const std::size_t right = std::size_t(unit->map[1]);
    const UInt64 now = AudioGetCurrentHostTime();  // the blocks' arrival, for the clock bridge
    while (frames > 0) {
        const std::size_t slice = std::min<std::size_t>(frames, unit->sliceLeft.size());
        for (std::size_t i = 0; i < slice; ++i) {
            const unsigned char* frame = bytes + i * channels * sizeof(float);
            std::memcpy(&unit->sliceLeft[i], frame + left * sizeof(float), sizeof(float));
            std::memcpy(&unit->sliceRight[i], frame + right * sizeof(float), sizeof(float));
        }
        unit->pendingFrames = UInt32(slice);
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp time{};
        time.mSampleTime = unit->sampleTime;
        time.mHostTime = now;
        time.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
        unit->callback.inputProc(unit->callback.inputProcRefCon, &flags, &time, 1, UInt32(slice),
                                 nullptr);
        unit->pendingFrames = 0;
        unit->sampleTime += Float64(slice);
        bytes += slice * channels * sizeof(float);
        frames -= slice;
    }
}

extern "C" {

// ---- Hardware abstraction layer -------------------------------------------------

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* outSize) {
    if (address == nullptr || outSize == nullptr) return kAudio_ParamError;
    if (object == kAudioObjectSystemObject) {
        if (address->mSelector != kAudioHardwarePropertyDevices)
            return kAudioHardwareUnknownPropertyError;
        // Asking for the size of the device list is what starts an enumeration.
        std::vector<pulse::Source> sources;
        if (!enumerateSources(sources)) {
            registry().clear();
            return kAudioHardwareNotRunningError;
        }
        registry().replace(std::move(sources));
        *outSize = UInt32(registry().ids().size() * sizeof(AudioObjectID));
        return noErr;
    }
    pulse::Source source;
    if (!sourceProperty(address, source, object)) return kAudioHardwareBadObjectError;
    switch (address->mSelector) {
        case kAudioDevicePropertyStreamConfiguration:
            *outSize = address->mScope == kAudioDevicePropertyScopeInput
                           ? UInt32(offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer))
                           : UInt32(offsetof(AudioBufferList, mBuffers));
            return noErr;
        case kAudioDevicePropertyDeviceUID:
        case kAudioObjectPropertyName:
            *outSize = sizeof(CFStringRef);
            return noErr;
        case kAudioDevicePropertyDeviceIsAlive:
        case kAudioDevicePropertyHogMode:
            *outSize = sizeof(UInt32);
            return noErr;
        case kAudioDevicePropertyNominalSampleRate:
            *outSize = sizeof(Float64);
            return noErr;
        case kAudioDevicePropertyBufferFrameSizeRange:
            *outSize = sizeof(AudioValueRange);
            return noErr;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32, const void*, UInt32* ioSize, void* outData) {
    if (address == nullptr || ioSize == nullptr || (outData == nullptr && *ioSize > 0))
        return kAudio_ParamError;
    if (address->mSelector == kAudioDevicePropertyDeviceIsAlive &&
        object != kAudioObjectSystemObject && liveness().isGone(object)) {
        // Real-time safe: the listeners read this on a stream's I/O thread,
        // once the source is marked gone.
        if (*ioSize != sizeof(UInt32)) return kBadPropertySize;
        const UInt32 alive = 0;
        std::memcpy(outData, &alive, sizeof(alive));
        return noErr;
    }
    if (address->mSelector == kAudioDevicePropertyHogMode && object != kAudioObjectSystemObject) {
        // Real-time safe, before the registry's lock: a listener may read it
        // on a stream's I/O thread. A sound server shares every source: no
        // process has one to itself.
        if (*ioSize != sizeof(std::int32_t)) return kBadPropertySize;
        const std::int32_t owner = -1;
        std::memcpy(outData, &owner, sizeof(owner));
        return noErr;
    }
    if (object == kAudioObjectSystemObject) {
        if (address->mSelector != kAudioHardwarePropertyDevices)
            return kAudioHardwareUnknownPropertyError;
        const std::vector<AudioObjectID> ids = registry().ids();
        const std::size_t filled =
            std::min<std::size_t>(ids.size(), *ioSize / sizeof(AudioObjectID));
        if (filled > 0) std::memcpy(outData, ids.data(), filled * sizeof(AudioObjectID));
        *ioSize = UInt32(filled * sizeof(AudioObjectID));
        return noErr;
    }
    pulse::Source source;
    if (!sourceProperty(address, source, object)) return kAudioHardwareBadObjectError;
    switch (address->mSelector) {
        case kAudioDevicePropertyStreamConfiguration: {
            const bool input = address->mScope == kAudioDevicePropertyScopeInput;
            const std::size_t needed =
                offsetof(AudioBufferList, mBuffers) + (input ? sizeof(AudioBuffer) : 0);
            if (*ioSize < needed) return kBadPropertySize;
            AudioBufferList list{};
            list.mNumberBuffers = input ? 1 : 0;
            list.mBuffers[0] = AudioBuffer{source.channels, 0, nullptr};
            std::memcpy(outData, &list, needed);
            *ioSize = UInt32(needed);
            return noErr;
        }
        case kAudioDevicePropertyDeviceIsAlive: {
            if (*ioSize != sizeof(UInt32)) return kBadPropertySize;
            const UInt32 alive = 1;  // listed, and not marked gone above
            std::memcpy(outData, &alive, sizeof(alive));
            return noErr;
        }
        case kAudioDevicePropertyNominalSampleRate: {
            // As the last enumeration saw it.
            if (*ioSize != sizeof(Float64)) return kBadPropertySize;
            const Float64 rate = source.rate;
            std::memcpy(outData, &rate, sizeof(rate));
            return noErr;
        }
        case kAudioDevicePropertyBufferFrameSizeRange: {
            // The input callback is handed what the server sends, in slices
            // of at most kMaxFramesPerSlice.
            if (*ioSize != sizeof(AudioValueRange)) return kBadPropertySize;
            const AudioValueRange range = {1.0, Float64(pulse::kMaxFramesPerSlice)};
            std::memcpy(outData, &range, sizeof(range));
            return noErr;
        }
        case kAudioDevicePropertyDeviceUID:
        case kAudioObjectPropertyName: {
            if (*ioSize != sizeof(CFStringRef)) return kBadPropertySize;
            const CFStringRef string = makeString(
                address->mSelector == kAudioObjectPropertyName ? source.description : source.name);
            if (string == nullptr) return kAudioHardwareUnspecifiedError;
            std::memcpy(outData, &string, sizeof(string));
            return noErr;
        }
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener,
                                        void* clientData) {
    if (address == nullptr || listener == nullptr) return kAudio_ParamError;
    if (object == kAudioObjectSystemObject || object == 0 || !listenable(*address))
        return kAudioHardwareUnknownPropertyError;
    Liveness& live = liveness();
    std::lock_guard<std::mutex> lock(live.changing);
    for (ListenerSlot& slot : live.listeners) {
        if (slot.object.load(std::memory_order_relaxed) != 0) continue;
        slot.selector.store(address->mSelector, std::memory_order_relaxed);
        slot.scope.store(address->mScope, std::memory_order_relaxed);
        slot.proc.store(listener, std::memory_order_relaxed);
        slot.data.store(clientData, std::memory_order_relaxed);
        // release: a thread that sees the object sees the listener with it.
        slot.object.store(object, std::memory_order_release);
        return noErr;
    }
    return kAudioHardwareIllegalOperationError;  // every slot in use
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object,
                                           const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener,
                                           void* clientData) {
    if (address == nullptr || listener == nullptr) return kAudio_ParamError;
    if (!listenable(*address)) return kAudioHardwareUnknownPropertyError;
    Liveness& live = liveness();
    std::lock_guard<std::mutex> lock(live.changing);
    for (ListenerSlot& slot : live.listeners) {
        if (slot.object.load(std::memory_order_relaxed) != object ||
            slot.selector.load(std::memory_order_relaxed) != address->mSelector ||
            slot.scope.load(std::memory_order_relaxed) != address->mScope ||
            slot.proc.load(std::memory_order_relaxed) != listener ||
            slot.data.load(std::memory_order_relaxed) != clientData)
            continue;
        // Once this returns no call of the listener is under way or to come:
        // its client data may go. A listener never removes itself. seq_cst,
        // store then load, as notify() does its increment then its load.
        slot.object.store(0);
        while (slot.calling.load() != 0) std::this_thread::yield();
        return noErr;
    }
    return kAudioHardwareIllegalOperationError;  // no such listener
}

// ---- Strings ---------------------------------------------------------------------

CFIndex CFStringGetLength(CFStringRef string) {
    return string == nullptr ? 0 : CFIndex(utf16Length(string->utf8));
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (encoding != kCFStringEncodingUTF8 || length < 0) return kCFNotFound;
    return length * 3;  // one UTF-16 unit needs at most three UTF-8 bytes
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    if (string == nullptr || buffer == nullptr || encoding != kCFStringEncodingUTF8) return 0;
    if (bufferSize < 0 || std::size_t(bufferSize) < string->utf8.size() + 1) return 0;
    std::memcpy(buffer, string->utf8.c_str(), string->utf8.size() + 1);
    return 1;
}

void CFRelease(CFTypeRef object) {
    delete static_cast<const CFStringOpaque*>(object);
}

// ---- Units -----------------------------------------------------------------------

AudioComponent AudioComponentFindNext(AudioComponent after,
                                      const AudioComponentDescription* description) {
    if (after != nullptr || description == nullptr) return nullptr;
    if (description->componentType != kAudioUnitType_Output ||
        description->componentSubType != kAudioUnitSubType_HALOutput ||
        description->componentManufacturer != kAudioUnitManufacturer_Apple)
        return nullptr;
    return &halOutput;
}

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* outInstance) {
    if (outInstance == nullptr) return kAudio_ParamError;
    *outInstance = nullptr;
    if (component != &halOutput) return kAudio_ParamError;
    *outInstance = new (std::nothrow) ComponentInstanceRecord;
    return *outInstance != nullptr ? noErr : kAudioHardwareUnspecifiedError;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance unit) {
    if (unit == nullptr) return kAudio_ParamError;
    disconnect(unit);
    delete unit;
    return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const void* data, UInt32 size) {
    if (unit == nullptr || data == nullptr) return kAudio_ParamError;
    if (unit->initialized && id != kAudioOutputUnitProperty_SetInputCallback)
        return kAudioUnitErr_CannotDoInCurrentContext;
    switch (id) {
        case kAudioOutputUnitProperty_EnableIO: {
            if (size != sizeof(UInt32)) return kAudio_ParamError;
            UInt32 on;
            std::memcpy(&on, data, sizeof(on));
            if (scope == kAudioUnitScope_Input && element == 1) {
                unit->inputEnabled = on != 0;
                return noErr;
            }
            if (scope == kAudioUnitScope_Output && element == 0)
                return on == 0 ? noErr : kAudioUnitErr_InvalidProperty;  // capture only
            return kAudioUnitErr_InvalidScope;
        }
        case kAudioOutputUnitProperty_CurrentDevice: {
            if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            if (size != sizeof(AudioDeviceID)) return kAudio_ParamError;
            AudioDeviceID device;
            std::memcpy(&device, data, sizeof(device));
            pulse::Source source;
            if (!registry().find(device, source)) return kAudioHardwareBadDeviceError;
            unit->source = std::move(source);
            unit->hasDevice = true;
            return noErr;
        }
        case kAudioOutputUnitProperty_ChannelMap: {
            if (scope != kAudioUnitScope_Output || element != 1) return kAudioUnitErr_InvalidScope;
            if (size != sizeof(unit->map)) return kAudio_ParamError;
            SInt32 map[2];
            std::memcpy(map, data, sizeof(map));
            for (SInt32 channel : map)
                if (channel < 0 || (unit->hasDevice && UInt32(channel) >= unit->source.channels))
                    return kAudio_ParamError;
            std::memcpy(unit->map, map, sizeof(map));
            return noErr;
        }
        case kAudioUnitProperty_StreamFormat: {
            if (scope != kAudioUnitScope_Output || element != 1) return kAudioUnitErr_InvalidScope;
            if (size != sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
            AudioStreamBasicDescription format;
            std::memcpy(&format, data, sizeof(format));
            if (!unit->hasDevice || !isClientFormat(format, unit->source.rate))
                return kAudioUnitErr_FormatNotSupported;
            return noErr;
        }
        case kAudioOutputUnitProperty_SetInputCallback: {
            if (size != sizeof(AURenderCallbackStruct)) return kAudio_ParamError;
            if (unit->stream != nullptr) return kAudioUnitErr_CannotDoInCurrentContext;
            std::memcpy(&unit->callback, data, sizeof(unit->callback));
            return noErr;
        }
        default:
            return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, void* data, UInt32* size) {
    if (unit == nullptr || data == nullptr || size == nullptr) return kAudio_ParamError;
    switch (id) {
        case kAudioUnitProperty_StreamFormat: {
            if (scope != kAudioUnitScope_Input || element != 1) return kAudioUnitErr_InvalidScope;
            if (*size != sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
            if (!unit->hasDevice) return kAudioUnitErr_InvalidProperty;
            AudioStreamBasicDescription format{};
            format.mSampleRate = unit->source.rate;
            format.mFormatID = kAudioFormatLinearPCM;
            format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
            format.mBytesPerPacket = 4 * unit->source.channels;
            format.mFramesPerPacket = 1;
            format.mBytesPerFrame = 4 * unit->source.channels;
            format.mChannelsPerFrame = unit->source.channels;
            format.mBitsPerChannel = 32;
            std::memcpy(data, &format, sizeof(format));
            return noErr;
        }
        case kAudioUnitProperty_MaximumFramesPerSlice: {
            if (*size != sizeof(UInt32)) return kAudio_ParamError;
            const UInt32 most = pulse::kMaxFramesPerSlice;
            std::memcpy(data, &most, sizeof(most));
            return noErr;
        }
        default:
            return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
    if (unit == nullptr) return kAudio_ParamError;
    if (unit->initialized) return noErr;
    if (!unit->inputEnabled || !unit->hasDevice || unit->callback.inputProc == nullptr)
        return kAudioUnitErr_FailedInitialization;
    for (SInt32 channel : unit->map)
        if (channel < 0 || UInt32(channel) >= unit->source.channels) return kAudio_ParamError;
    unit->sliceLeft.assign(pulse::kMaxFramesPerSlice, 0.0f);
    unit->sliceRight.assign(pulse::kMaxFramesPerSlice, 0.0f);
    if (OSStatus status = connect(unit)) return status;
    unit->initialized = true;
    return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
    if (unit == nullptr) return kAudio_ParamError;
    disconnect(unit);
    unit->initialized = false;
    return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
    if (unit == nullptr) return kAudio_ParamError;
    if (!unit->initialized) return kAudioUnitErr_Uninitialized;
    if (unit->stream != nullptr) return noErr;
    return startStream(unit);
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
    if (unit == nullptr) return kAudio_ParamError;
    stopStream(unit);  // returns once no callback runs
    return noErr;
}

UInt64 AudioGetCurrentHostTime(void) {
    // Real-time: clock_gettime on the monotonic clock is a read of the vDSO's
    // page, no system call, no lock. The host time is in nanoseconds.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return UInt64(now.tv_sec) * 1000000000u + UInt64(now.tv_nsec);
}

UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime) {
    return inHostTime;
}

OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                         UInt32 bus, UInt32 frames, AudioBufferList* ioData) {
    // Real-time: called from inside the input callback on the I/O thread.
    if (unit == nullptr || ioData == nullptr || bus != 1) return kAudio_ParamError;
    if (unit->streamDied) return kAudioHardwareNotRunningError;
    if (frames > unit->pendingFrames) return kAudioUnitErr_TooManyFramesToProcess;
    if (ioData->mNumberBuffers != 2) return kAudio_ParamError;
    AudioBuffer* buffers = ioData->mBuffers;
    const float* sources[2] = {unit->sliceLeft.data(), unit->sliceRight.data()};
    for (int k = 0; k < 2; ++k) {
        if (buffers[k].mNumberChannels != 1 || buffers[k].mDataByteSize < frames * sizeof(float) ||
            (frames > 0 && buffers[k].mData == nullptr))
            return kAudio_ParamError;
        if (frames > 0) std::memcpy(buffers[k].mData, sources[k], frames * sizeof(float));
    }
    return noErr;
}

}  // extern "C"

void QVAbandonWaitsWhen(const std::atomic<bool>* flag) {
    tAbandonWaits = flag;
}

// Linux asks no one's leave to record: what the sound server lets a client
// record is its own policy, and a refusal shows as a failed stream.
UInt32 QVCaptureAccess() {
    return kQVCaptureAccessAuthorized;
}

void QVRequestCaptureAccess() {
    // Nothing to ask: access is never undetermined here.
}
