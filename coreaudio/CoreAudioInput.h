// The capture engine: the catalogue of input devices, the input stream on the
// hardware output unit in input mode, and the capture FIFO between the device's
// I/O thread and the host's audio thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/CoreAudio.h"

// One catalogue entry.
struct AudioDeviceInfo {
    AudioDeviceID id = 0;
    std::string uid;   // persistent identifier, UTF-8; empty when the device reports none
    std::string name;  // UTF-8, never empty in the catalogue
    std::uint32_t inputChannels = 0;  // sum over all input streams, at least 1 in the catalogue
};

// Threads and contracts:
//  - refreshDevices, listDevices, adoptDevices, open, close, streamEnded and
//    openFailure: the control worker only (close also on the destroying
//    thread once the worker has ended). They own `unit`, the scratch arrays
//    and the last open's failure, which therefore need no lock.
//  - devices, lastError, setError: any thread; they take engineMutex, which
//    guards deviceList and errorText and nothing else, and is never held across
//    a platform call.
//  - capture (through inputCallback): the single producer of the FIFO, on the
//    device's I/O thread, only between a successful start and the next stop.
//  - read: the single consumer of the FIFO, on the host's audio thread.
//  Both FIFO sides are real-time: no lock, no allocation, no blocking call.
class CoreAudioInput {
public:
    static constexpr std::uint64_t kFifoFrames = 262144;  // 2^18 frames per channel
    static constexpr std::uint64_t kFifoMask = kFifoFrames - 1;
    static constexpr UInt32 kScratchFrames = 4096;  // least size of each scratch array

    CoreAudioInput();
    ~CoreAudioInput();
    CoreAudioInput(const CoreAudioInput&) = delete;
    CoreAudioInput& operator=(const CoreAudioInput&) = delete;

    // Catalogue.
    std::vector<AudioDeviceInfo> refreshDevices();
    std::vector<AudioDeviceInfo> devices() const;
    // The devices the platform lists now, in catalogue order, into `found`,
    // leaving the catalogue and the error text alone: the worker's look for a
    // lost device. The status of the failed device-list query, else noErr.
    // (The platform's own list of what is there is renewed as by any
    // enumeration; on Linux that list is shared by the instances of a process.)
    OSStatus listDevices(std::vector<AudioDeviceInfo>& found) const;
    // Makes `found` the catalogue and, as a refresh does, clears the last
    // error text, unless `keepError` (the worker's own reopen of a device it
    // followed: the text says why nothing streams until the stream does).
    void adoptDevices(const std::vector<AudioDeviceInfo>& found, bool keepError = false);

    // Input stream.
    bool open(std::uint64_t deviceIndex, std::uint32_t firstChannel, double sampleRate);
    void close();
    void setError(const std::string& text);
    std::string lastError() const;
    // The control worker's: the open stream has ended on its own (its device
    // or the sound server went away, another process took the device to
    // itself, the device stopped abnormally or changed its rate or layout)
    // and is still to be closed.
    // Any thread: the status texts say so from the platform's word on.
    bool streamEnded() const { return deviceStopped.load(); }
    // The status of the platform step at which the last open failed; noErr
    // when it succeeded or failed on the catalogue, the pair or the rate.
    OSStatus openFailure() const { return failedWith; }
    // The device's rate that the last open refused because the host runs at
    // another; 0 when it did not fail on the rate. The control worker's.
    Float64 refusedRate() const { return rateRefused; }
    // The nominal rate that `device` runs at now, 0 when it cannot be read.
    // The control worker's: a rate refused is tried again once it changes.
    static Float64 nominalRate(AudioDeviceID device);
    // Blocks the input callback has captured since the engine was made, those
    // the FIFO had no room for included (a host that stopped reading leaves
    // the source streaming): the worker's measure of a stream the platform
    // stopped calling. Any thread.
    std::uint64_t blocksCaptured() const { return capturedBlocks.load(std::memory_order_relaxed); }
    // The largest block the input callback was asked for that the scratch
    // arrays could not hold (it was refused, its frames lost), 0 for none
    // since the last open. The worker reopens the stream with arrays that
    // hold it. Any thread.
    UInt32 oversizedBlock() const { return largestRefused.load(std::memory_order_relaxed); }

    // FIFO reader, real-time: copies up to `frames` frames, returns how many.
    std::uint64_t read(float* left, float* right, std::uint64_t frames);
    // FIFO reader, real-time: drops up to `frames` of the oldest frames
    // unread, returns how many (the clock bridge's skip after a host stall).
    std::uint64_t discard(std::uint64_t frames);
    // Frames held, real-time on either side: the clock bridge's measure.
    std::uint64_t fillLevel() const;
    // What the source delivers at a time: of its recent deliveries (the last
    // kRecentDeliveries, those that came at its pace where there are any:
    // lastDeliveryPaced) that are not far above their median, the size that
    // all but the largest eighth stay at or under. So a burst or a catch-up
    // after a stall, what the server had queued before the start (the first
    // delivery, left out once there is a second), or two deliveries that came
    // late together now and then do not count as the source's delivery size;
    // blocks that arrive together count as one delivery. And how many
    // deliveries there were since the FIFO was last emptied. Any thread.
    static constexpr std::size_t kRecentDeliveries = 32;
    static constexpr std::uint64_t kOutlierFactor = 4;
    std::uint64_t deliverySize() const;
    // The size of the last delivery, or of the one being appended. Any thread.
    std::uint64_t lastDelivery() const { return deliveryFrames.load(std::memory_order_relaxed); }
    // Whether the last delivery came at the source's pace: it began at least
    // half the time the one before lasted after that one began. The
    // deliveries of a source catching up after a stall come faster. Any thread.
    bool lastDeliveryPaced() const;
    // How late the last delivery came against the source's pace, in seconds:
    // what each delivery came later than the one before it lasted, added up
    // while the source falls behind, less what it caught up since, and
    // forgotten over a second. 0 for a source on time; falling back towards 0
    // as a source catches up on a backlog. Any thread.
    double lateness() const { return behindNanos.load(std::memory_order_relaxed) * 1e-9; }
    // Whether the last delivery came at the source's pace: it began at least
    // nine tenths of the time the one before lasted after that one began. The
    // pieces of a server's catch-up on a backlog come earlier than that, one
    // after another, even where each is paced by lastDeliveryPaced. Any thread.
    bool lastDeliveryOnPace() const;
    std::uint64_t deliveries() const;
    // The reader, real-time: the last block appended, dated by the host clock
    // when it reached the FIFO. `framesAhead` is the write position after it
    // less the read position (negative once the reader has passed it),
    // `microsAgo` how long before `nowMicros` (the host time in microseconds)
    // it came. False when no block has come since the FIFO was last emptied.
    bool lastArrival(std::uint64_t nowMicros, std::int64_t* framesAhead,
                     std::uint32_t* microsAgo) const;

    // The listener of the open device's properties that tell of a stream the
    // platform stopped calling (kWatchedProperties in the source), registered
    // before the start and removed when the unit goes; clientData is the
    // engine's slot in a table of listening engines. On the platform's
    // notification thread (on Linux the stream's I/O thread): it marks the
    // stream ended as a render call that reports the device as not running
    // does, when the device is gone (or its liveness cannot be read), another
    // process has taken it to itself, or it stopped, changed its rate or its
    // layout. Atomics only; a call for a device that is no longer the open
    // one, or one that comes after the removal, does nothing.
    static OSStatus deviceListener(AudioObjectID object, UInt32 count,
                                   const AudioObjectPropertyAddress* addresses, void* clientData);

    // The render callback installed on the unit; refCon is the engine.
    static OSStatus inputCallback(void* refCon, AudioUnitRenderActionFlags* ioActionFlags,
                                  const AudioTimeStamp* timeStamp, UInt32 busNumber,
                                  UInt32 frameCount, AudioBufferList* ioData);
    // FIFO writer, real-time.
    OSStatus capture(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp,
                     UInt32 frames);

    // Read-only views for tests and benchmarks; none is used by the audio paths.
    std::uint64_t droppedBlocks() const;
    bool hasUnit() const { return unit != nullptr; }
    std::size_t scratchFrames() const { return scratchLeft.size(); }

private:
    void emptyFifo();
    // The reader's position: its own, or where the FIFO was last emptied,
    // whichever is further. acquire: the reader's own stores, and emptyFifo's.
    std::uint64_t readPosition() const {
        return std::max(framesRead.load(std::memory_order_acquire),
                        flushedTo.load(std::memory_order_acquire));
    }
    std::uint64_t typicalOfRecent(std::uint64_t count) const;
    void disposeUnit();
    void watchDevice(AudioDeviceID device);
    void unwatchDevice();
    void markStopped();
    void deviceChanged(AudioObjectID object, UInt32 count,
                       const AudioObjectPropertyAddress* addresses);
    bool fail(const char* step, OSStatus status);

    mutable std::mutex engineMutex;
    std::vector<AudioDeviceInfo> deviceList;  // guarded by engineMutex
    std::string errorText;                    // guarded by engineMutex
    AudioUnit unit = nullptr;
    OSStatus failedWith = noErr;  // the worker's, as `unit` is
    float ringLeft[kFifoFrames] = {};
    float ringRight[kFifoFrames] = {};
    std::atomic<std::uint64_t> framesRead{0};  // stored by the reader only
    // Where emptyFifo dropped everything before: stored by emptyFifo (no unit
    // runs then), only ever forward. The reader's position is the larger of
    // the two; the writer frees slots only as framesRead passes them.
    std::atomic<std::uint64_t> flushedTo{0};
    std::atomic<std::uint64_t> framesWritten{0};  // stored by the writer only
    std::atomic<std::uint64_t> overflowCount{0};  // written by the writer only
    // The delivery size as deliverySize() tells it, and the first delivery's:
    // stored by the writer, and by emptyFifo while no unit runs.
    std::atomic<std::uint64_t> typicalBlock{0};
    std::atomic<std::uint64_t> firstBlock{0};
    // The sizes of the recent deliveries, the one being appended among them,
    // delivery k in slot k mod kRecentDeliveries; stored as typicalBlock is.
    std::atomic<std::uint64_t> recentBlocks[kRecentDeliveries] = {};
    // And whether each came at the source's pace; stored as typicalBlock is.
    std::atomic<bool> recentPaced[kRecentDeliveries] = {};
    // The delivery being appended: its frames so far, and the host time in
    // nanoseconds at which its last block was appended. The writer's own,
    // stored as typicalBlock is.
    std::atomic<std::uint64_t> deliveryFrames{0};
    std::atomic<UInt64> deliveryTime{0};
    std::atomic<UInt64> deliveryStart{0};  // host time of its first block, ns
    std::atomic<std::uint64_t> deliveryCount{0};
    // When the last delivery began after the one before, as a share of what
    // that one lasted (infinity where either had no time): what
    // lastDeliveryPaced and lastDeliveryOnPace tell. Stored as typicalBlock is.
    std::atomic<double> paceShare{std::numeric_limits<double>::infinity()};
    std::atomic<double> behindNanos{0.0};     // lateness(), stored as typicalBlock is
    std::atomic<double> streamRate{48000.0};  // stored by open before the start
    // The last block: the low 32 bits of the write position after it, above
    // the low 32 bits of the host time in microseconds when it was appended. One word, so
    // that the reader never sees the half of one block with the half of
    // another; 0 is none. Stored as typicalBlock is.
    std::atomic<std::uint64_t> arrival{0};
    std::vector<float> scratchLeft;
    std::vector<float> scratchRight;
    // Set by the writer or the device's listener when the device stopped for
    // good; lets open() see an end that came between the start and its
    // storing of `running`.
    std::atomic<bool> deviceStopped{false};
    // The device whose liveness is listened to, 0 for none: stored by the
    // worker around the listener's registration, loaded by the listener.
    std::atomic<AudioDeviceID> watchedDevice{0};
    void* listenSlot = nullptr;    // the worker's, as `unit`: the slot while listened to
    std::uint32_t listenedTo = 0;  // the worker's: bit k, kWatchedProperties[k] is
    Float64 rateRefused = 0.0;     // the worker's, as failedWith
    // The host process's ID, for the hog-mode owner: stored by open before
    // the listener is registered.
    std::atomic<int> ownProcess{0};
    // Stored by the writer only (a load and a store: one writer).
    std::atomic<std::uint64_t> capturedBlocks{0};
    // Stored by the writer; cleared by open before the start.
    std::atomic<UInt32> largestRefused{0};

public:
    // Capture is streaming: stored (release) by open/close, loaded with acquire
    // by the status texts.
    std::atomic<bool> running{false};
};

// The text of an open that the device's rate refused: the host runs at
// another, which the user must set to `deviceRate`.
std::string rateRefusedText(Float64 deviceRate);

// The text of a failed platform step: "<step>: <status>" and, when all four
// bytes of the status are printable ASCII, " ('<four characters>')".
std::string statusStepText(const char* step, OSStatus status);
