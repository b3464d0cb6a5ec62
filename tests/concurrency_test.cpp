// Tests that the plug-in holds together when its host-facing entry points are
// called from several threads at once while the worker, the host's audio thread
// and the device's I/O thread all run: every thread finishes, ThreadSanitizer
// finds no race, and once everything has come to rest the state is the one the
// last writes asked for.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugin_fixture.h"
#include "tests/worker_gate.h"

namespace {

using fake::Op;
using testhost::Host;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;          // every wait gives up after this and fails
constexpr int kIterations = 6000;     // calls per hammering thread
constexpr int kBlockFrames = 512;     // per process call
constexpr UInt32 kSliceFrames = 256;  // per input callback; two per process call at most
constexpr long kSliceLead = 64;       // slices the I/O thread may run ahead of the audio thread

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using testhost::Gate;  // holds the worker inside one platform call (see drain())

// Threads that must all end; a wait for them that runs out aborts the run
// instead of hanging it, since a thread still running cannot be joined.
class Threads {
public:
    ~Threads() { joinAll(); }
    void start(std::function<void()> body) {
        threads.emplace_back([this, body = std::move(body)] {
            body();
            std::lock_guard<std::mutex> lock(mutex);
            ++finished;
            changed.notify_all();
        });
    }
    void joinAll() {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!changed.wait_for(lock, kBound, [&] { return finished == int(threads.size()); })) {
                std::fprintf(stderr, "%d of %zu threads never finished: deadlock\n",
                             int(threads.size()) - finished, threads.size());
                std::abort();
            }
        }
        for (std::thread& t : threads) t.join();
        threads.clear();
        finished = 0;
    }

private:
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
};

fake::Device dev(AudioObjectID id, std::string name, std::vector<UInt32> streams,
                 Float64 rate = 48000.0) {
    return testhost::device(id, std::move(name), std::move(streams), "", rate);
}

struct Case {
    const char* name;
    std::vector<fake::Device> devices;  // fixed for the whole test
    bool finalOn;                       // processing at the end
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Alpha streams stereo, Bravo has two pairs, Charlie is mono at another rate,
// so that the hammering meets good opens, pair changes and refused opens.
const std::vector<fake::Device> kDevices = {dev(11, "Alpha", {2}), dev(12, "Bravo", {4}),
                                            dev(13, "Charlie", {1}, 44100.0)};
constexpr AudioDeviceID kBravo = 12;
constexpr UInt32 kMostChannels = 4;

class Concurrency : public testhost::PluginTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        // Installed before the worker's first platform call and never changed while it runs.
        fake::platform().onCall = [this](Op op) { gate.onCall(op); };
    }
    void TearDown() override {
        gate.release();
        PluginTest::TearDown();
    }

    // Brings the worker to rest with every request raised so far carried out.
    // The first pass held at an enumeration has taken a batch; the refresh
    // raised while it is held guarantees one more pass, held again, which takes
    // whatever is left, since no other thread raises anything by now. Once that
    // pass has sent its display update the worker has nothing to do.
    void drain() {
        gate.arm(Op::DeviceListSize);
        plugin->requestRefresh();
        ASSERT_TRUE(gate.waitUntilHeld());
        plugin->requestRefresh();
        gate.release(Op::DeviceListSize);
        ASSERT_TRUE(gate.waitUntilHeld());
        const int updates = Host::instance().updates();
        gate.release();
        ASSERT_TRUE(Host::instance().waitForUpdates(updates + 1));
    }

    void setParameter(int index, float value) { effect->setParameter(effect, index, value); }

    Gate gate;
};

TEST_P(Concurrency, HammeredEntryPointsEndInTheLastWrittenState) {
    const Case& c = GetParam();
    refreshWith(c.devices);

    std::atomic<bool> audioRunning{true};
    std::atomic<long> processCalls{0};
    std::atomic<int> badSamples{0};
    std::atomic<int> badDeliveries{0};

    Threads audio;
    audio.start([&] {  // the host's audio thread
        std::array<float, kBlockFrames> left{}, right{};
        float* outputs[2] = {left.data(), right.data()};
        while (audioRunning.load(std::memory_order_acquire)) {
            effect->processReplacing(effect, nullptr, outputs, kBlockFrames);
            // The input stays within 0.15 and the gain below +12 dB, whatever was set.
            for (int i = 0; i < kBlockFrames; ++i)
                if (!(std::fabs(left[i]) < 1.0f) || !(std::fabs(right[i]) < 1.0f))
                    badSamples.fetch_add(1);
            // release: pairs with the I/O thread's acquire load, which paces it.
            processCalls.fetch_add(1, std::memory_order_release);
        }
    });
    audio.start([&] {  // the device's I/O thread
        const std::vector<float> signal = fake::interleavedSignal(
            kSliceFrames, kMostChannels,
            [](UInt32 i, UInt32 ch) { return 0.001f * float(i % 97) - 0.05f * float(ch); });
        long delivered = 0;
        while (audioRunning.load(std::memory_order_acquire)) {
            // Paced by the reader: the FIFO never comes near full, so a block can
            // never wrap onto frames a read may still be copying, even when an
            // emptying lets the writer start over.
            if (delivered >= processCalls.load(std::memory_order_acquire) * 2 + kSliceLead) {
                std::this_thread::yield();
                continue;
            }
            const OSStatus s = fake::platform().deliver(kSliceFrames, signal.data());
            if (s != noErr && s != fake::kNotStarted) badDeliveries.fetch_add(1);
            ++delivered;
        }
    });

    Threads hammer;
    const float values[] = {kNaN, kInf, -kInf, -0.5f, 0.0f, 0.05f, 0.45f, 0.5f, 0.55f, 1.0f, 1.5f};
    for (unsigned seed = 1; seed <= 3; ++seed) {
        hammer.start([&, seed] {
            std::mt19937 random(seed);
            std::uniform_real_distribution<float> any(0.0f, 1.0f);
            for (int i = 0; i < kIterations; ++i) {
                const int index = int(random() % (kNumParams + 2)) - 1;  // -1 and 4 as well
                const float value =
                    random() % 2 ? values[random() % std::size(values)] : any(random);
                setParameter(index, value);
            }
        });
    }
    hammer.start([&] {
        std::mt19937 random(7);
        for (int i = 0; i < kIterations; ++i)
            dispatch(vst2::effMainsChanged, 0, vst2::VstIntPtr(random() % 2));
    });
    hammer.start([&] {
        const float rates[] = {48000.0f, 44100.0f, 48000.25f, 96000.0f, 0.0f, -1.0f, kNaN};
        std::mt19937 random(11);
        for (int i = 0; i < kIterations; ++i)
            dispatch(vst2::effSetSampleRate, 0, 0, nullptr, rates[random() % std::size(rates)]);
    });
    hammer.start([&] {  // a host thread that shows everything, as an editor or a mixer would
        for (int i = 0; i < kIterations; ++i) {
            for (int index = 0; index < kNumParams; ++index) {
                (void)effect->getParameter(effect, index);
                (void)display(index);
            }
            (void)plugin->statusText();
        }
    });
    hammer.joinAll();
    audioRunning.store(false, std::memory_order_release);
    audio.joinAll();

    // The last writes, with only this thread left.
    dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 48000.0f);
    dispatch(vst2::effMainsChanged, 0, c.finalOn ? 1 : 0);
    ASSERT_NO_FATAL_FAILURE(drain());
    // Two writes each, so that the small-move step rule cannot depend on the
    // value the hammering left behind.
    setParameter(kParamDevice, 0.0f);
    setParameter(kParamDevice, 0.5f);  // Bravo
    setParameter(kParamInputPair, 0.0f);
    setParameter(kParamInputPair, 1.0f);  // channels 3-4
    setParameter(kParamGain, 0.25f);
    setParameter(kParamRefresh, 1.0f);
    ASSERT_NO_FATAL_FAILURE(drain());

    const bool devices = !c.devices.empty();
    const bool streaming = c.finalOn && devices;
    // With fewer than two devices a refresh stores 0 for Device.
    EXPECT_EQ(effect->getParameter(effect, kParamDevice), devices ? 0.5f : 0.0f);
    EXPECT_EQ(effect->getParameter(effect, kParamInputPair), 1.0f);
    EXPECT_EQ(effect->getParameter(effect, kParamGain), 0.25f);
    EXPECT_EQ(effect->getParameter(effect, kParamRefresh), 0.0f);
    EXPECT_EQ(plugin->processingOn(), c.finalOn);
    EXPECT_EQ(plugin->hostSampleRate(), 48000.0);
    EXPECT_EQ(plugin->audioInput().running.load(), streaming);
    EXPECT_EQ(fake::platform().started(), streaming);
    EXPECT_EQ(fake::platform().liveUnits(), streaming ? 1 : 0);
    EXPECT_EQ(plugin->statusText(), streaming ? "Streaming stereo audio" : "Stopped");
    if (streaming) {
        AudioDeviceID opened = 0;
        const std::vector<unsigned char> bytes = fake::platform().lastSet(
            kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0);
        ASSERT_EQ(bytes.size(), sizeof(opened));
        std::memcpy(&opened, bytes.data(), sizeof(opened));
        EXPECT_EQ(opened, kBravo);
        EXPECT_EQ(fake::platform().lastChannelMap(), (std::vector<SInt32>{2, 3}));
        EXPECT_EQ(fake::platform().lastClientFormat().mSampleRate, 48000.0);
    }
    EXPECT_EQ(badSamples.load(), 0) << "the process call produced samples out of range";
    EXPECT_EQ(badDeliveries.load(), 0) << "the input callback failed while started";
}

INSTANTIATE_TEST_SUITE_P(Concurrency, Concurrency,
                         ::testing::Values(Case{"DevicesProcessingOn", kDevices, true},
                                           Case{"DevicesProcessingOff", kDevices, false},
                                           Case{"NoDevicesProcessingOn", {}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
