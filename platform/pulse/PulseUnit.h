// The unit of the audio platform on PulseAudio: one record stream from one
// source, with its own threaded main loop and connection. Internal to
// platform/pulse; the tests include it to drive the I/O-thread path directly.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>
#include <vector>

#include "platform/audio/CoreAudio.h"

namespace pulse {

// A source as the last enumeration saw it.
struct Source {
    AudioObjectID id = 0;
    std::string name;         // the UID: stable across server restarts
    std::string description;  // the name users see
    UInt32 channels = 0;
    UInt32 rate = 0;
    pa_channel_map map{};
};

// The unit's I/O thread, as thread lists show it, and the real-time priority
// it runs at (SCHED_FIFO) where the process may. A Mac runs a device's I/O on
// a real-time thread; at normal priority the thread waits behind whatever
// else the machine runs, and a block that reaches the FIFO late makes the
// host's side run dry. The priority is low, below the sound servers' own
// threads (PulseAudio asks for 5, PipeWire for 88). Where the process may
// not, the thread stays as it was and streams.
constexpr const char* kIoThreadName = "quorvel-input";
constexpr int kIoThreadPriority = 4;

// Frames handed to the input callback at most per call.
constexpr UInt32 kMaxFramesPerSlice = 1024;

// The fragment the server delivers at a time lasts at least this long.
constexpr pa_usec_t kFragmentMicroseconds = 10000;

// The fragment, in frames of a source at `rate`: the fewest frames, a power of
// two, that last kFragmentMicroseconds (512 at 44.1 and 48 kHz, 1024 at 96 kHz;
// 1 for a rate of 0). PipeWire's pulse server takes a record stream's fragment
// as its node's latency and runs the graph on the largest power of two of
// frames that fits in it, so a fragment of exactly that many frames is one
// cycle: every cycle delivers one whole fragment. The 480 frames of 10 ms at
// 48 kHz ran the graph on 256-frame cycles of 5.3 ms instead, and each wake-up
// of the server's thread later than its cycle lost a quantum of the stream.
UInt32 fragmentFrames(UInt32 rate);

// Real-time, on the unit's I/O thread: cuts `frames` interleaved frames of the
// source into slices, picks the two mapped channels of each into the unit's
// slice buffers and calls the input callback once per slice. `bytes` points at
// frames x channels 32-bit floats, possibly unaligned.
void deliverFrames(AudioUnit unit, const unsigned char* bytes, std::size_t frames);

}  // namespace pulse

struct ComponentInstanceRecord {
    // Configuration, written on the control thread while no stream runs.
    bool inputEnabled = false;
    bool hasDevice = false;
    pulse::Source source;
    SInt32 map[2] = {0, 1};
    AURenderCallbackStruct callback = {nullptr, nullptr};
    bool initialized = false;

    // The connection, owned by the unit.
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;

    // I/O thread state; the buffers are sized by AudioUnitInitialize, the
    // rest starts over when a stream becomes ready, on the I/O thread.
    std::vector<float> sliceLeft;
    std::vector<float> sliceRight;
    UInt32 pendingFrames = 0;  // frames AudioUnitRender may copy, inside a callback only
    bool streamDied = false;   // the server ended the stream
    bool streamed = false;     // the stream has been ready since the start
    UInt32 sourceIndex = PA_INVALID_INDEX;  // the server's index of the source recorded
    Float64 sampleTime = 0.0;
};
