// Tests, as a libFuzzer target, that the plug-in keeps its word under any
// sequence of host calls: each input scripts a set of fake devices and failing
// platform calls, then drives one instance through its effect record with
// dispatcher calls (every opcode but effClose, the buffers a host would pass,
// fenced), parameter sets of any float, process calls of any length, blocks
// from the fake device's I/O thread and waits for the worker. It aborts when a
// buffer is written outside its size, a text is not terminated, a parameter
// reads outside [0, 1], an output is not overwritten, not finite or louder
// than the input times the gain allows, an answer differs from the fixed one,
// or when the instance leaves a unit or a string behind after effClose.
//
// Build and run: scripts/fuzz [SECONDS] (a clang tree in build/fuzz).
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/Quorvel.h"
#include "tests/fakes/FakeAudioPlatform.h"
#include "tests/host_checks.h"

using namespace vst2;
using namespace hostcheck;

namespace {

// The input samples lie in [-1, 1]; the gain is +12 dB at most.
constexpr float kLoudest = 3.9811f * 1.001f;
constexpr int kMostActions = 200;
constexpr UInt32 kMostChannels = 16;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "fuzz: %s\n", what.c_str());
    std::abort();
}

// The host: answers the version query as the input says, counts display updates.
struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    int updates = 0;
    VstIntPtr versionAnswer = 2400;

    static Host& instance() {
        static Host host;
        return host;
    }
    static VstIntPtr callback(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
        Host& host = instance();
        if (opcode == audioMasterVersion) return host.versionAnswer;
        if (opcode != audioMasterUpdateDisplay) fault("host opcode " + std::to_string(opcode));
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            ++host.updates;
        }
        host.changed.notify_all();
        return 0;
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex);
        return updates;
    }
    // A worker pass after `before`; a worker that makes none in 5 s hangs.
    void waitPast(int before) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return updates > before; }))
            fault("the worker made no pass in 5 s");
    }
};

float anyFloat(FuzzedDataProvider& in) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: {
            const float special[] = {std::nanf(""), inf,      -inf,     0.0f,     -0.0f, 1.0f,
                                     1e-40f,        44100.0f, 48000.0f, 96000.0f, 0.5f,  0.05f};
            return special[in.ConsumeIntegralInRange<std::size_t>(0, std::size(special) - 1)];
        }
        case 1:
            return in.ConsumeFloatingPointInRange(-0.2f, 1.2f);
        default:
            return in.ConsumeFloatingPoint<float>();
    }
}

// A device name as the platform hands it over: UTF-8 (the platform's strings
// are Unicode), of one- to four-byte characters, long enough at times to be cut.
std::string deviceName(FuzzedDataProvider& in) {
    static const char* const pieces[] = {
        "a", "Z", " ", "-", "0", "\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x8e\xa4", "\xe6\xbc\xa2"};
    std::string name;
    const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 80);
    for (std::size_t i = 0; i < length; ++i)
        name += pieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(pieces) - 1)];
    return name;
}

void scriptDevices(FuzzedDataProvider& in) {
    fake::Platform& p = fake::platform();
    const int count = in.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < count; ++i) {
        fake::Device d;
        d.id = AudioObjectID(in.ConsumeIntegralInRange(1, 8));  // repeated IDs included
        d.name = deviceName(in);
        d.uid = in.ConsumeBool() ? "uid-" + std::to_string(i) : std::string();
        d.inputStreams.clear();
        const int streams = in.ConsumeIntegralInRange(0, 3);
        for (int s = 0; s < streams; ++s)
            d.inputStreams.push_back(in.ConsumeIntegralInRange<UInt32>(0, kMostChannels / 3));
        const Float64 rates[] = {48000.0, 44100.0, 96000.0, 0.0, -1.0, 48000.25};
        d.sampleRate = rates[in.ConsumeIntegralInRange<std::size_t>(0, std::size(rates) - 1)];
        const auto flags = in.ConsumeIntegral<std::uint8_t>();
        d.uidFails = flags & 1;
        d.nameFails = (flags & 6) == 6;
        d.nameConversionFails = (flags & 24) == 24;
        d.configFails = (flags & 96) == 96;
        d.configSizeZero = (flags & 0x80) && (flags & 1);
        p.devices.push_back(d);
    }
    p.unfilledDeviceIds = in.ConsumeIntegralInRange<UInt32>(0, 2) == 2 ? 1 : 0;
    const UInt32 slices[] = {256, 1024, 4096, 8192};
    p.maxFramesPerSlice = slices[in.ConsumeIntegralInRange<std::size_t>(0, std::size(slices) - 1)];
    p.instanceNewGivesNull = in.ConsumeIntegralInRange(0, 15) == 0;
}

// One dispatcher call with what a host would pass for the opcode.
void dispatchOne(AEffect* effect, FuzzedDataProvider& in) {
    VstInt32 opcode = in.ConsumeIntegralInRange<VstInt32>(0, kLastOpcode);
    if (opcode == effClose) opcode = effOpen;  // it ends the instance; the input's end does that
    const VstInt32 index = in.ConsumeBool() ? in.ConsumeIntegralInRange<VstInt32>(-1, 5)
                                            : in.ConsumeIntegral<VstInt32>();
    VstIntPtr value = in.ConsumeBool() ? in.ConsumeIntegralInRange<VstIntPtr>(-1, 2)
                                       : in.ConsumeIntegral<VstIntPtr>();
    const float opt = anyFloat(in);
    static GuardedBuffer buffer, text, second;
    const unsigned char fill = in.ConsumeBool() ? 0x5A : 0xFF;
    buffer.arm(fill);
    text.arm(fill);
    second.arm(0);
    void* ptr = buffer.body();
    switch (opcode) {
        case effEditOpen:
            ptr = nullptr;  // a window handle or none; there is no window here
            break;
        case effCanDo:
        case effString2Parameter: {
            const std::string words = in.ConsumeRandomLengthString(40);
            std::memcpy(text.body(), words.c_str(), words.size() + 1);
            text.seal();
            ptr = text.body();
            break;
        }
        case effProcessEvents:
            buffer.arm(0);  // a VstEvents record holding no event
            break;
        case effSetChunk:
            value = in.ConsumeIntegralInRange<VstIntPtr>(0, GuardedBuffer::kBody);
            break;
        case effSetSpeakerArrangement:
        case effGetSpeakerArrangement:
            value = reinterpret_cast<VstIntPtr>(second.body());
            break;
        default:
            break;
    }
    const VstIntPtr answer = effect->dispatcher(effect, opcode, index, value, ptr, opt);
    const std::string where =
        "opcode " + std::to_string(opcode) + " index " + std::to_string(index);
    const Writes writes = writesOf(opcode);
    for (const std::string& f : {buffer.check(writes.bytes, writes.text), text.check(0, false),
                                 second.check(0, false), recordFault(opcode, answer, buffer)})
        if (!f.empty()) fault(where + ": " + f);
    if (const auto expected = fixedAnswer(opcode, index, ptr); expected && answer != *expected)
        fault(where + ": answered " + std::to_string(answer));
    if (opcode == effCanDo && answer != (canDoAccepted(text.body()) ? 1 : 0))
        fault("effCanDo answered " + std::to_string(answer));
}

void processOne(AEffect* effect, FuzzedDataProvider& in) {
    static std::vector<float> left(8192), right(8192);
    const int frames = in.ConsumeIntegralInRange(-2, 8192);
    std::fill(left.begin(), left.end(), kSentinel);
    std::fill(right.begin(), right.end(), kSentinel);
    float* outputs[2] = {left.data(), right.data()};
    (in.ConsumeBool() ? effect->process : effect->processReplacing)(effect, nullptr, outputs,
                                                                    frames);
    if (frames < 1) {
        if (left[0] != kSentinel || right[0] != kSentinel) fault("a block of no frames wrote");
        return;
    }
    if (const std::string f = outputFault(left.data(), right.data(), frames, kLoudest); !f.empty())
        fault(f);
}

// A block as the device's I/O thread delivers it, of samples in [-1, 1]
// (silence, full scale and values between); the fake's render call takes the
// channels the unit maps out of them.
void deliverOne(FuzzedDataProvider& in) {
    static const std::vector<float> interleaved = [] {
        std::vector<float> samples(std::size_t(8193) * kMostChannels);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = i % 7 == 0   ? 0.0f
                         : i % 5 == 0 ? -1.0f
                         : i % 3 == 0 ? 1.0f
                                      : float(int(i % 255) - 127) / 127.0f;
        return samples;
    }();
    const UInt32 frames = in.ConsumeIntegralInRange<UInt32>(0, 8193);
    if (in.ConsumeIntegralInRange(0, 7) == 0)
        fake::platform().deliverFailingRender(frames, in.ConsumeIntegral<OSStatus>() | 1);
    else
        fake::platform().deliver(frames, interleaved.data());
}

void checkParameters(AEffect* effect) {
    for (VstInt32 k = -1; k <= kParameters; ++k) {
        const float v = effect->getParameter(effect, k);
        if (k < 0 || k >= kParameters) {
            if (v != 0.0f) fault("getParameter(" + std::to_string(k) + ") is not 0");
        } else if (!(v >= 0.0f && v <= 1.0f)) {
            fault("parameter " + std::to_string(k) + " reads " + std::to_string(v));
        }
    }
    if (effect->getParameter(effect, 1) != 0.0f) fault("Refresh does not read 0 at rest");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    fake::platform().reset();
    // The fake's devices are scripted before the instance exists: nothing may
    // change them while its worker enumerates.
    scriptDevices(in);
    Host& host = Host::instance();
    host.versionAnswer = in.ConsumeIntegralInRange(0, 15) == 0 ? 0 : in.ConsumeBool() ? 2 : 2400;
    AEffect* effect = createQuorvel(&Host::callback);
    if (host.versionAnswer == 0) {
        if (effect != nullptr) fault("created an instance for a host that answered version 0");
        return 0;
    }
    if (effect == nullptr) fault("no instance was created");

    for (int action = 0; action < kMostActions && in.remaining_bytes() > 0; ++action) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
            case 0:
            case 1:
                dispatchOne(effect, in);
                break;
            case 2:
                effect->setParameter(effect, in.ConsumeIntegralInRange<VstInt32>(-1, 4),
                                     anyFloat(in));
                checkParameters(effect);
                break;
            case 3:
                processOne(effect, in);
                break;
            case 4:
                deliverOne(in);
                break;
            case 5: {
                // A refresh, then wait for the worker's pass (ends a batch).
                const int before = host.count();
                effect->setParameter(effect, kParamRefresh, 1.0f);
                host.waitPast(before);
                break;
            }
            case 6:
                effect->dispatcher(effect, effMainsChanged, 0, in.ConsumeBool(), nullptr, 0.0f);
                break;
            case 7: {
                const float rates[] = {48000.0f, 44100.0f, 96000.0f, 48000.3f, 0.0f};
                effect->dispatcher(
                    effect, effSetSampleRate, 0, 0, nullptr,
                    rates[in.ConsumeIntegralInRange<std::size_t>(0, std::size(rates) - 1)]);
                break;
            }
            case 8: {
                // Make one platform call fail from now on, or succeed again.
                const auto op = fake::Op(in.ConsumeIntegralInRange(0, int(fake::Op::Count) - 1));
                if (in.ConsumeBool())
                    fake::platform().failWith(op, in.ConsumeIntegral<OSStatus>());
                else
                    fake::platform().succeed(op);
                break;
            }
            default: {
                static GuardedBuffer buffer;
                for (VstInt32 opcode : {effGetParamName, effGetParamLabel, effGetParamDisplay,
                                        effGetParameterProperties}) {
                    for (VstInt32 k = -1; k <= kParameters; ++k) {
                        buffer.arm(0x5A);
                        const VstIntPtr answer =
                            effect->dispatcher(effect, opcode, k, 0, buffer.body(), 0.0f);
                        const Writes writes = writesOf(opcode);
                        std::string f = buffer.check(writes.bytes, writes.text);
                        if (f.empty()) f = recordFault(opcode, answer, buffer);
                        if (!f.empty()) fault("opcode " + std::to_string(opcode) + ": " + f);
                    }
                }
                break;
            }
        }
    }
    effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
    if (fake::platform().liveUnits() != 0) fault("effClose left an audio unit undisposed");
    if (fake::platform().liveStrings() != 0) fault("a string handed out was never released");
    return 0;
}
