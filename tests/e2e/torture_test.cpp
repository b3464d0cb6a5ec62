// Tests that the built Quorvel.so, loaded with dlopen and driven only through
// its VST 2.4 interface the way strict plug-in validators drive a plug-in,
// against a private PulseAudio server, never crashes, hangs, writes outside the
// text sizes it states or puts out a sample that is not finite: through many
// open/close cycles and unloads, the host habits of real hosts, instances
// processing on several threads while others set wild parameter values, and
// every opcode from 0 to 128 in random order with guarded buffers.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef QUORVEL_TORTURE_X11
#include <X11/Xlib.h>
#if __has_include("tests/e2e/x_server.h")
#include "tests/e2e/x_server.h"
#define QUORVEL_TORTURE_XVFB 1
#endif
#endif

#include "tests/e2e/plugin_host.h"
#include "tests/e2e/sound_server.h"
#include "tests/e2e/threads.h"
#include "tests/e2e/watchdog.h"
#include "tests/host_checks.h"

using namespace vst2;

namespace {

using e2e::Watchdog;
using namespace hostcheck;

// The loudest sample: the sources play at most 0.5, times the +12 dB gain,
// times the band-limited resampler's overshoot where a stream starts or stops
// abruptly (the ringing of an ideal low-pass at a step is under 9 %).
constexpr float kLoudest = 0.5f * 3.9811f * 1.2f;

// ---- Host ------------------------------------------------------------------------

std::atomic<VstIntPtr> versionAnswer{2400};
std::atomic<int> strayHostOpcodes{0};  // opcodes the plug-in must never send

VstIntPtr hostCallback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                       float opt) {
    if (opcode == audioMasterVersion) return versionAnswer.load();
    if (opcode != audioMasterUpdateDisplay) {
        strayHostOpcodes.fetch_add(1);
        return 0;
    }
    return e2e::HostLog::callback(effect, opcode, index, value, ptr, opt);
}

using e2e::threadCount;
using e2e::threadsBackTo;

// One plug-in instance; every call into it is watched.
class Plugin {
public:
    explicit Plugin(const e2e::Module& module) {
        const e2e::EntryPoint entry = module.entry();
        if (entry == nullptr) return;
        Watchdog::Call call("VSTPluginMain");
        effect = entry(&hostCallback);
    }
    ~Plugin() { close(); }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    void close() {
        if (effect == nullptr) return;
        Watchdog::Call call("effClose");
        effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
        effect = nullptr;
    }
    VstIntPtr dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0,
                       void* ptr = nullptr, float opt = 0.0f) {
        Watchdog::Call call("dispatcher opcode", opcode);
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    void set(VstInt32 index, float value) {
        Watchdog::Call call("setParameter", index);
        effect->setParameter(effect, index, value);
    }
    float get(VstInt32 index) {
        Watchdog::Call call("getParameter", index);
        return effect->getParameter(effect, index);
    }
    // One block through processReplacing, or through process when `legacy`,
    // into buffers that hold the sentinel; empty when the outputs are sound.
    std::string process(int frames, bool legacy = false) {
        const std::size_t size = std::size_t(std::max(frames, 1));
        left.assign(size, kSentinel);
        right.assign(size, kSentinel);
        float* outputs[2] = {left.data(), right.data()};
        {
            Watchdog::Call call(legacy ? "process" : "processReplacing", frames);
            (legacy ? effect->process : effect->processReplacing)(effect, nullptr, outputs, frames);
        }
        if (frames < 1) {
            if (left[0] != kSentinel || right[0] != kSentinel)
                return "a block of " + std::to_string(frames) + " frames wrote the outputs";
            return {};
        }
        return outputFault(left.data(), right.data(), frames, kLoudest);
    }
    std::string display(VstInt32 index) {
        char text[kTextRoom] = {};
        dispatch(effGetParamDisplay, index, 0, text);
        return text;
    }
    int updates() {
        e2e::HostLog& log = e2e::HostLog::instance();
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.updates[effect];
    }
    // Waits for a worker pass after `change`; false after a generous bound.
    template <typename Change>
    bool andWait(Change change) {
        const int before = updates();
        change();
        e2e::HostLog& log = e2e::HostLog::instance();
        std::unique_lock<std::mutex> lock(log.mutex);
        return log.changed.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return log.updates[effect] > before; });
    }
    bool refresh() {
        return andWait([&] { set(1, 1.0f); });
    }
    // Waits until the worker has made no pass for 300 ms: a refresh raised
    // earlier and not waited for would otherwise come after a later choice
    // of device and put back the device it started from.
    bool settle() {
        int seen = updates();
        for (int quiet = 0, i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int now = updates();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
            if (quiet >= 6) return true;
        }
        return false;
    }
    // Switches processing on and waits until the Refresh text says it streams.
    bool stream() {
        dispatch(effMainsChanged, 0, 1);
        for (int i = 0; i < 1000; ++i) {
            if (display(1) == "Streaming") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Processes at about real-time pace until the 440 Hz tone of the Sine48
    // source comes out; false after two seconds or on a faulty block.
    bool hearsTone() {
        for (int i = 0; i < 400; ++i) {
            if (!process(256).empty()) return false;
            for (const float sample : left)
                if (std::fabs(sample) > 0.4f) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static constexpr float kSine48 = 0.5f;  // Device value of the second of three sources
    static constexpr std::size_t kTextRoom = 256;
    AEffect* effect = nullptr;
    std::vector<float> left, right;
};

// ---- Random host arguments ------------------------------------------------------------

class Chaos {
public:
    explicit Chaos(std::uint64_t seed) : random(seed) {}

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
    template <typename T>
    T pick(std::initializer_list<T> choices) {
        return *(choices.begin() + below(int(choices.size())));
    }
    VstInt32 index() {
        if (below(4) == 0) return std::uniform_int_distribution<VstInt32>()(random);
        return pick<VstInt32>({-1, 0, 1, 2, 3, 4, 5, 127, INT_MIN, INT_MAX});
    }
    VstIntPtr value() {
        if (below(4) == 0) return std::uniform_int_distribution<VstIntPtr>()(random);
        return pick<VstIntPtr>({0, 1, -1, 2, 3, 512, 4096, 48000, INTPTR_MAX, INTPTR_MIN});
    }
    // Parameter values and opt: in range, out of range, NaN, infinities, denormals.
    float wild() {
        if (below(3) == 0) return std::uniform_real_distribution<float>(0.0f, 1.0f)(random);
        constexpr float inf = std::numeric_limits<float>::infinity();
        return pick<float>({std::nanf(""), -std::nanf(""), inf, -inf, -1.0f, 0.0f, 0.05f, 0.5f,
                            1.0f, 1.5f, 1e30f, -1e-30f, 1e-40f, FLT_MAX, -FLT_MAX, 44100.0f,
                            48000.0f, 48000.25f, 96000.0f});
    }
    int frames() {
        if (below(8) == 0) return pick<int>({0, -1, -4096, INT_MIN});
        return pick<int>(
            {1, 2, 3, 7, 16, 31, 64, 100, 128, 256, 441, 512, 1000, 1024, 2048, 4096, 4097, 8192});
    }
    std::string canDoText() {
        if (below(4) == 0) {
            std::string text(std::size_t(below(40)), ' ');
            for (char& c : text) c = char(1 + below(255));
            return text;
        }
        return pick<const char*>({"receiveVstEvents", "receiveVstMidiEvent", "sendVstEvents",
                                  "sendVstMidiEvent", "receiveVstTimeInfo", "offline", "bypass",
                                  "midiProgramNames", "plugAsChannelInsert", "noRealTime",
                                  "2in2out", "receiveVstEvent", "receiveVstEventsX", ""});
    }
    std::mt19937_64 random;
};

std::uint64_t freshSeed() {
    std::random_device device;
    return (std::uint64_t(device()) << 32) | device();
}

// ---- Fixture ----------------------------------------------------------------------------

// A long UTF-8 description, so that the Device text is cut at 63 bytes in the
// middle of two-byte characters.
const std::string kLongName =
    "Torture-source-with-a-description-far-longer-than-a-display-text-"
    "\xc3\x84\xc3\x96\xc3\x9c\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x84\xc3\x96\xc3\x9c";

class Torture : public ::testing::Test {
protected:
    void SetUp() override {
        strayHostOpcodes = 0;
        versionAnswer = 2400;
        Watchdog::instance();  // its thread starts now, before any thread is counted
        ASSERT_TRUE(server.start()) << server.log();
        ASSERT_GE(server.load("module-sine-source source_name=sine48 rate=48000 frequency=440 "
                              "source_properties=device.description=Sine48"),
                  0);
        ASSERT_GE(server.load("module-sine-source source_name=sine44 rate=44100 frequency=330 "
                              "source_properties=device.description=" +
                              kLongName),
                  0);
        ASSERT_GE(server.load("module-null-sink sink_name=quiet rate=48000 "
                              "sink_properties=device.description=Quiet"),
                  0);
    }
    void TearDown() override {
        EXPECT_EQ(strayHostOpcodes.load(), 0)
            << "the plug-in sent host opcodes other than audioMasterVersion and "
               "audioMasterUpdateDisplay";
    }
    e2e::SoundServer server;
};

// ---- Open/close cycles ---------------------------------------------------------------

TEST_F(Torture, ManyOpenCloseCyclesWithUnloadsBetweenRounds) {
    const int threadsBefore = threadCount();
    constexpr int kRounds = 10;
    constexpr int kCycles = 9;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::unique_ptr<e2e::Module> loaded;
        {
            Watchdog::Call call("dlopen");
            loaded = std::make_unique<e2e::Module>();
        }
        const e2e::Module& module = *loaded;
        ASSERT_NE(module.handle, nullptr) << dlerror();
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            Plugin plugin(module);
            ASSERT_NE(plugin.effect, nullptr);
            plugin.dispatch(effOpen);
            plugin.dispatch(effSetSampleRate, 0, 0, nullptr, 48000.0f);
            plugin.dispatch(effSetBlockSize, 0, 512);
            ASSERT_TRUE(plugin.refresh());
            switch (cycle % 3) {
                case 0:  // never switched on
                    ASSERT_EQ(plugin.process(512), "");
                    break;
                case 1:  // on, streaming, off, then closed
                    plugin.set(0, Plugin::kSine48);
                    ASSERT_TRUE(plugin.stream()) << plugin.display(1);
                    ASSERT_TRUE(plugin.hearsTone());
                    plugin.dispatch(effMainsChanged, 0, 0);
                    ASSERT_EQ(plugin.process(512), "");
                    break;
                case 2:  // closed while the worker may still be opening the input
                    plugin.dispatch(effMainsChanged, 0, 1);
                    ASSERT_EQ(plugin.process(64), "");
                    break;
            }
            plugin.close();
        }
        Watchdog::Call call("dlclose");
        loaded.reset();
    }
    EXPECT_TRUE(threadsBackTo(threadsBefore))
        << threadCount() - threadsBefore << " threads left behind";
}

std::string readEveryText(Plugin& plugin, unsigned char fill);

#ifdef QUORVEL_TORTURE_X11
// A top-level window to embed the editor in, on the display the host uses:
// DISPLAY when it is set, otherwise a private Xvfb where one can be started.
struct ParentWindow {
    ParentWindow() {
#ifdef QUORVEL_TORTURE_XVFB
        if (std::getenv("DISPLAY") == nullptr && !server.start()) return;
#endif
        if (std::getenv("DISPLAY") != nullptr) display = XOpenDisplay(nullptr);
        if (display == nullptr) return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 600, 300, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~ParentWindow() {
        if (display == nullptr) return;
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
#ifdef QUORVEL_TORTURE_XVFB
    e2e::XServer server;
#endif
    Display* display = nullptr;
    Window window = 0;
};
#endif

// The editor is opened into a real X11 window, so this runs only where the
// test was built with Xlib and an X display is there (or Xvfb can start one);
// elsewhere, or when this build's editor does not open into a window, it is
// skipped and says why. Between the editor's cycles the instance streams, and
// the shared object is unloaded and loaded again between rounds.
TEST_F(Torture, EditorOpensAndClosesBetweenCycles) {
#ifndef QUORVEL_TORTURE_X11
    GTEST_SKIP() << "built without Xlib: there is no parent window to open the editor into";
#else
    ParentWindow parent;
    if (parent.display == nullptr) GTEST_SKIP() << "no X display: the editor cycles need one";
    void* handle = reinterpret_cast<void*>(parent.window);
    for (int round = 0; round < 3; ++round) {
        e2e::Module module;
        ASSERT_NE(module.handle, nullptr) << dlerror();
        for (int cycle = 0; cycle < 4; ++cycle) {
            SCOPED_TRACE("round " + std::to_string(round) + " cycle " + std::to_string(cycle));
            Plugin plugin(module);
            ASSERT_NE(plugin.effect, nullptr);
            plugin.dispatch(effOpen);
            plugin.dispatch(effSetSampleRate, 0, 0, nullptr, 48000.0f);
            if (plugin.dispatch(effEditOpen, 0, 0, handle) == 0)
                GTEST_SKIP() << "this build's editor does not open into an X11 window";
            ASSERT_TRUE(plugin.refresh());
            if (cycle % 2 == 1) {
                plugin.set(0, Plugin::kSine48);
                ASSERT_TRUE(plugin.stream());
            }
            for (int tick = 0; tick < 10; ++tick) {
                plugin.dispatch(effEditIdle);
                ASSERT_EQ(plugin.process(256), "");
                plugin.set(3, float(tick) / 10.0f);
                ASSERT_EQ(readEveryText(plugin, 0x5A), "");
            }
            plugin.dispatch(effEditClose);
            plugin.dispatch(effEditIdle);
            plugin.dispatch(effEditClose);  // twice in a row
            if (cycle >= 2) {
                // Opened again, and closed by effClose while open.
                ASSERT_EQ(plugin.dispatch(effEditOpen, 0, 0, handle), 1);
                plugin.dispatch(effEditIdle);
            }
        }
    }
#endif
}

// ---- Host habits ------------------------------------------------------------------------

TEST_F(Torture, OpcodesBeforeEffOpenAreAnswered) {
    e2e::Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    Plugin plugin(module);
    ASSERT_NE(plugin.effect, nullptr);
    // Some hosts identify, size, set the precision and ask the category first.
    EXPECT_EQ(plugin.dispatch(effIdentify), 0);
    EXPECT_EQ(plugin.dispatch(effSetBlockSizeAndSampleRate, 0, 512, nullptr, 48000.0f), 0);
    EXPECT_EQ(plugin.dispatch(effSetProcessPrecision, 0, 0), 0);
    EXPECT_EQ(plugin.dispatch(effGetPlugCategory), kPlugCategGenerator);
    EXPECT_EQ(plugin.dispatch(effOpen), 1);
    plugin.dispatch(effSetSampleRate, 0, 0, nullptr, 48000.0f);
    ASSERT_TRUE(plugin.refresh());
    EXPECT_EQ(plugin.display(1), "3 devices");
    ASSERT_TRUE(plugin.stream());
    EXPECT_EQ(plugin.process(256), "");
}

TEST_F(Torture, AHostThatAnswersTheVersionQueryWith2GetsAWorkingPlugin) {
    versionAnswer = 2;
    e2e::Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    Plugin plugin(module);
    ASSERT_NE(plugin.effect, nullptr);
    plugin.dispatch(effOpen);
    EXPECT_EQ(plugin.dispatch(effGetVstVersion), 2400);
    ASSERT_TRUE(plugin.refresh());
    plugin.set(0, Plugin::kSine48);
    ASSERT_TRUE(plugin.stream());
    EXPECT_TRUE(plugin.hearsTone());
}

TEST_F(Torture, TwoInstancesCreatedBackToBackForAScan) {
    e2e::Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    for (int scan = 0; scan < 5; ++scan) {
        auto first = std::make_unique<Plugin>(module);
        auto second = std::make_unique<Plugin>(module);
        ASSERT_NE(first->effect, nullptr);
        ASSERT_NE(second->effect, nullptr);
        ASSERT_NE(first->effect, second->effect);
        for (Plugin* plugin : {first.get(), second.get()}) {
            char name[Plugin::kTextRoom] = {};
            plugin->dispatch(effGetEffectName, 0, 0, name);
            EXPECT_STREQ(name, "Quorvel");
            EXPECT_EQ(plugin->dispatch(effGetPlugCategory), kPlugCategGenerator);
            EXPECT_EQ(plugin->effect->numParams, 4);
        }
        // Scanners close in either order, sometimes before effOpen ever came.
        if (scan % 2 == 0) {
            first->close();
            second->close();
        } else {
            second->dispatch(effOpen);
            second->close();
            first->close();
        }
    }
}

TEST_F(Torture, ProcessingAndParametersBeforeAnySampleRate) {
    e2e::Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    Plugin plugin(module);
    ASSERT_NE(plugin.effect, nullptr);
    ASSERT_EQ(plugin.process(512), "");
    EXPECT_EQ(plugin.left[0], 0.0f) << "nothing to play yet: silence";
    for (VstInt32 index = -1; index <= 4; ++index) {
        plugin.set(index, 0.25f);
        const float value = plugin.get(index);
        EXPECT_TRUE(value >= 0.0f && value <= 1.0f) << index;
    }
    EXPECT_EQ(readEveryText(plugin, 0x5A), "");
    plugin.set(3, 0.8333333f);
    // With no rate set, processing opens the 48 kHz source at the default rate.
    ASSERT_TRUE(plugin.refresh());
    ASSERT_TRUE(plugin.settle());  // the Refresh value of 0.25 above raised one too
    plugin.set(0, Plugin::kSine48);
    ASSERT_TRUE(plugin.stream()) << plugin.display(1);
    EXPECT_TRUE(plugin.hearsTone()) << plugin.display(0) << ", " << plugin.display(1);
}

// ---- Several instances on several threads -----------------------------------------------

// The first fault that any thread saw, and how many there were.
class Faults {
public:
    void add(const std::string& fault) {
        std::lock_guard<std::mutex> lock(mutex);
        if (count++ == 0) first = fault;
    }
    int total() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    std::string firstFault() {
        std::lock_guard<std::mutex> lock(mutex);
        return first;
    }

private:
    std::mutex mutex;
    int count = 0;
    std::string first;
};

// Reads every text of every parameter, in range or not, into guarded buffers.
std::string readEveryText(Plugin& plugin, unsigned char fill) {
    GuardedBuffer buffer;
    for (VstInt32 index = -1; index <= kParameters; ++index) {
        for (VstInt32 opcode : {effGetParamName, effGetParamLabel, effGetParamDisplay,
                                effGetParameterProperties, effGetProgramName}) {
            buffer.arm(fill);
            const VstIntPtr answer = plugin.dispatch(opcode, index, 0, buffer.body());
            const Writes writes = writesOf(opcode);
            std::string fault = buffer.check(writes.bytes, writes.text);
            if (fault.empty()) fault = recordFault(opcode, answer, buffer);
            if (!fault.empty())
                return "opcode " + std::to_string(opcode) + " index " + std::to_string(index) +
                       ": " + fault;
        }
    }
    return {};
}

TEST_F(Torture, InstancesProcessOnSeveralThreadsWhileOthersSetWildParameters) {
    const std::uint64_t seed = freshSeed();
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    e2e::Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();

    constexpr int kInstances = 4;
    constexpr float kRates[] = {48000.0f, 44100.0f, 96000.0f, 48000.0f};
    std::vector<std::unique_ptr<Plugin>> plugins;
    for (int i = 0; i < kInstances; ++i) {
        plugins.push_back(std::make_unique<Plugin>(module));
        Plugin& plugin = *plugins.back();
        ASSERT_NE(plugin.effect, nullptr);
        plugin.dispatch(effOpen);
        plugin.dispatch(effSetSampleRate, 0, 0, nullptr, kRates[i]);
        ASSERT_TRUE(plugin.refresh());
        plugin.dispatch(effMainsChanged, 0, 1);
    }

    Faults faults;
    std::atomic<bool> done{false};
    std::atomic<long> blocks{0}, parameterCalls{0};
    std::vector<std::thread> threads;
    // One audio thread per instance: blocks of 1 to 8192 frames, through either slot.
    for (int i = 0; i < kInstances; ++i) {
        threads.emplace_back([&, i] {
            Chaos chaos(seed + std::uint64_t(i));
            Plugin& plugin = *plugins[std::size_t(i)];
            while (!done.load()) {
                const int frames = chaos.frames();
                const std::string fault = plugin.process(frames, chaos.below(8) == 0);
                if (!fault.empty()) faults.add("instance " + std::to_string(i) + ": " + fault);
                blocks.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(100 + chaos.below(400)));
            }
        });
    }
    // Two threads that set wild values on any instance, read every text back,
    // and now and then change its rate or switch its processing.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            Chaos chaos(seed + 100 + std::uint64_t(t));
            while (!done.load()) {
                Plugin& plugin = *plugins[std::size_t(chaos.below(kInstances))];
                const VstInt32 index = chaos.pick<VstInt32>({0, 1, 2, 3, 3, 3, -1, 4});
                plugin.set(index, chaos.wild());
                for (VstInt32 k = 0; k < kParameters; ++k) {
                    const float value = plugin.get(k);
                    if (!(value >= 0.0f && value <= 1.0f))
                        faults.add("parameter " + std::to_string(k) + " reads " +
                                   std::to_string(value));
                }
                const std::string fault = readEveryText(plugin, t == 0 ? 0x5A : 0xFF);
                if (!fault.empty()) faults.add(fault);
                switch (chaos.below(40)) {
                    case 0:
                        plugin.dispatch(effSetSampleRate, 0, 0, nullptr,
                                        chaos.pick<float>({44100.0f, 48000.0f, 96000.0f}));
                        break;
                    case 1:
                        plugin.dispatch(effMainsChanged, 0, chaos.below(2));
                        break;
                    default:
                        break;
                }
                parameterCalls.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200 + chaos.below(800)));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    done = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(faults.total(), 0) << faults.firstFault();
    std::printf("[ figures  ] %ld blocks on %d instances, %ld parameter rounds\n", blocks.load(),
                kInstances, parameterCalls.load());
    RecordProperty("blocks", std::to_string(blocks.load()));
    RecordProperty("parameter_rounds", std::to_string(parameterCalls.load()));
    for (auto& plugin : plugins) plugin->close();
}

// ---- Every opcode ---------------------------------------------------------------------------

// Calls every opcode from 0 to 128 but effClose, `rounds` times over in a new
// random order each time, with random index, value and opt and the buffer a
// host would pass for the opcode, guarded on both sides; between them, blocks
// of random length and wild parameter values. Empty when nothing went wrong.
std::string sweep(Plugin& plugin, Chaos& chaos, int rounds, long& calls) {
    std::vector<VstInt32> opcodes;
    for (VstInt32 opcode = 0; opcode <= kLastOpcode; ++opcode)
        if (opcode != effClose) opcodes.push_back(opcode);  // it ends the instance
    GuardedBuffer buffer, text, second;
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(opcodes.begin(), opcodes.end(), chaos.random);
        for (const VstInt32 opcode : opcodes) {
            const unsigned char fill = chaos.below(2) == 0 ? 0x5A : 0xFF;
            VstInt32 index = chaos.index();
            VstIntPtr value = chaos.value();
            const float opt = chaos.wild();
            buffer.arm(fill);
            text.arm(fill);
            second.arm(0);
            void* ptr = buffer.body();
            switch (opcode) {
                case effEditOpen:
                    ptr = nullptr;  // a window handle, or none; no window here
                    break;
                case effCanDo:
                case effString2Parameter: {
                    const std::string words = chaos.canDoText();
                    std::memcpy(text.body(), words.c_str(), words.size() + 1);
                    text.seal();
                    ptr = text.body();
                    break;
                }
                case effProcessEvents:
                    buffer.arm(0);  // a VstEvents record holding no event
                    break;
                case effSetChunk:
                    value = VstIntPtr(chaos.below(int(GuardedBuffer::kBody) + 1));
                    break;
                case effSetSpeakerArrangement:
                case effGetSpeakerArrangement:
                    value = reinterpret_cast<VstIntPtr>(second.body());
                    break;
                default:
                    break;
            }
            const VstIntPtr answer = plugin.dispatch(opcode, index, value, ptr, opt);
            ++calls;
            const std::string where = "opcode " + std::to_string(opcode) + " index " +
                                      std::to_string(index) + " value " + std::to_string(value);
            const Writes writes = writesOf(opcode);
            for (const std::string& fault : {buffer.check(writes.bytes, writes.text),
                                             text.check(0, false), second.check(0, false)})
                if (!fault.empty()) return where + ": " + fault;
            if (const auto expected = fixedAnswer(opcode, index, ptr);
                expected && answer != *expected)
                return where + ": answered " + std::to_string(answer) + ", not " +
                       std::to_string(*expected);
            if (opcode == effCanDo && answer != (canDoAccepted(text.body()) ? 1 : 0))
                return "effCanDo(\"" + std::string(text.body()) + "\") answered " +
                       std::to_string(answer);
            if (const std::string fault = recordFault(opcode, answer, buffer); !fault.empty())
                return where + ": " + fault;
            if (chaos.below(8) == 0) {
                const std::string fault = plugin.process(chaos.frames(), chaos.below(4) == 0);
                if (!fault.empty()) return "after " + where + ": " + fault;
            }
            if (chaos.below(16) == 0) {
                plugin.set(chaos.index() & 7, chaos.wild());
                for (VstInt32 k = 0; k < kParameters; ++k) {
                    const float v = plugin.get(k);
                    if (!(v >= 0.0f && v <= 1.0f))
                        return "after " + where + ": parameter " + std::to_string(k) + " reads " +
                               std::to_string(v);
                }
            }
        }
    }
    return {};
}

TEST_F(Torture, EveryOpcodeInRandomOrderWithGuardedBuffers) {
    const std::uint64_t seed = freshSeed();
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    e2e::Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    Chaos chaos(seed);
    long calls = 0;
    // Once on an instance that has seen nothing yet, once on one that streams.
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "fresh");
        Plugin plugin(module);
        ASSERT_NE(plugin.effect, nullptr);
        if (streaming) {
            plugin.dispatch(effOpen);
            plugin.dispatch(effSetSampleRate, 0, 0, nullptr, 48000.0f);
            ASSERT_TRUE(plugin.refresh());
            plugin.set(0, Plugin::kSine48);
            ASSERT_TRUE(plugin.stream());
            ASSERT_TRUE(plugin.hearsTone());
        }
        EXPECT_EQ(sweep(plugin, chaos, 150, calls), "");
        // Whatever the sweep left behind, the instance still answers and closes.
        EXPECT_EQ(plugin.dispatch(effGetVstVersion), 2400);
        EXPECT_EQ(readEveryText(plugin, 0x5A), "");
    }
    std::printf("[ figures  ] %ld dispatcher calls\n", calls);
    RecordProperty("calls", std::to_string(calls));
}

}  // namespace
