// Tests that the control worker carries out requests in batches: requests of one
// kind coalesce, a pass closes, refreshes, reopens and updates the host's display
// in that order whatever order the requests came in, the selection follows its
// device by UID, effClose drops pending work but waits for a pass in progress,
// and the status texts follow the input through failure and recovery.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin/HostText.h"
#include "tests/plugin_fixture.h"
#include "tests/worker_gate.h"

namespace {

using fake::Op;
using testhost::Host;
using namespace std::chrono_literals;

constexpr auto kQuiet = 200ms;  // how long a test watches for something that must not happen

using testhost::eventually;
using testhost::kCreate;
using testhost::kDispose;
using testhost::kEnumerate;
using testhost::kStart;
using testhost::kStop;

using Actions = std::vector<std::string>;

fake::Device dev(AudioObjectID id, std::string name, std::vector<UInt32> streams = {2},
                 Float64 rate = 48000.0) {
    return testhost::device(id, std::move(name), std::move(streams), "", rate);
}

// The scheduler's state letter of thread `tid` of this process ('S' while it
// sleeps in the kernel), or '?' when it cannot be read.
char threadState(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// True once thread `tid` is seen asleep three times in a row, a few
// milliseconds apart: a passing wait for a lock is not taken for it.
bool asleep(pid_t tid) {
    for (int i = 0; i < 3; ++i) {
        if (threadState(tid) != 'S') return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

using testhost::Gate;

class Worker : public testhost::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        // The worker has made no platform call yet, so the hook is in place before its first.
        fake::platform().onCall = [this](Op op) { gate.onCall(op); };
    }
    void TearDown() override {
        gate.open();
        if (closer.joinable()) finishClosing();
        PluginTest::TearDown();
    }

    static std::size_t calls(const std::string& call) { return fake::platform().count(call); }
    static std::size_t callCount() { return fake::platform().calls().size(); }
    static int updates() { return Host::instance().updates(); }
    static bool waitForUpdates(int count) { return Host::instance().waitForUpdates(count); }
    // True when the display-update count stays at `count` for kQuiet. A correct
    // plug-in passes whatever the timing; a pass raised wrongly shows within that
    // time on any machine that is not stalled.
    static bool quietAt(int count) {
        Host& host = Host::instance();
        std::unique_lock<std::mutex> lock(host.mutex);
        return !host.changed.wait_for(lock, kQuiet, [&] { return host.displayUpdates > count; });
    }

    void setParameter(int index, float value) { effect->setParameter(effect, index, value); }
    float parameter(int index) { return effect->getParameter(effect, index); }
    void mains(bool on) { dispatch(vst2::effMainsChanged, 0, on ? 1 : 0); }
    void setRate(float hz) { dispatch(vst2::effSetSampleRate, 0, 0, nullptr, hz); }

    // What the worker did to the input in the calls from position `from` on:
    // "close" for each unit disposed, "enumerate" for each device enumeration,
    // "open" for each unit created.
    static Actions actionsSince(std::size_t from) {
        const std::vector<std::string> log = fake::platform().calls();
        Actions actions;
        for (std::size_t i = from; i < log.size(); ++i) {
            if (log[i] == kDispose) actions.push_back("close");
            if (log[i] == kEnumerate) actions.push_back("enumerate");
            if (log[i] == kCreate) actions.push_back("open");
        }
        return actions;
    }
    // The device of every open so far, oldest first: the CurrentDevice values set.
    static std::vector<AudioDeviceID> openedDevices() {
        std::vector<AudioDeviceID> ids;
        for (const fake::PropertyCall& call : fake::platform().properties()) {
            if (!call.set || call.id != kAudioOutputUnitProperty_CurrentDevice ||
                call.data.size() != sizeof(AudioDeviceID))
                continue;
            AudioDeviceID id;
            std::memcpy(&id, call.data.data(), sizeof(id));
            ids.push_back(id);
        }
        return ids;
    }

    // Sends effClose from a thread of its own and returns once that thread is
    // asleep inside it. effClose raises quit and then joins the worker; nothing
    // else on its way sleeps, so from here on quit is known to be raised.
    void startClosing() {
        closer = std::thread([this] {
            closerTid.store(gettid());
            close();
            closed.store(true);
        });
        // An effClose that does not wait at all ends the wait too; the test then fails on `closed`.
        ASSERT_TRUE(eventually([&] {
            return closed.load() || (closerTid.load() != 0 && asleep(closerTid.load()));
        })) << "effClose never came to wait for the worker";
    }
    void finishClosing() {
        if (!eventually([&] { return closed.load(); })) {
            std::fprintf(stderr, "effClose did not return: the worker never ended\n");
            std::abort();  // the closing thread cannot be joined; do not hang the run
        }
        closer.join();
    }

    Gate gate;
    std::thread closer;
    std::atomic<pid_t> closerTid{0};
    std::atomic<bool> closed{false};
};

// ---- Coalescing ---------------------------------------------------------------------

TEST_F(Worker, TenRefreshesDuringAPassGiveOneMoreEnumerationAndUpdate) {
    refreshWith({dev(11, "Alpha"), dev(12, "Bravo")});
    const std::size_t enumerations = calls(kEnumerate);
    const int before = updates();

    gate.arm(Op::DeviceListSize);
    plugin->requestRefresh();
    ASSERT_TRUE(gate.waitUntilHeld());
    for (int i = 0; i < 10; ++i) {
        // Both raisers: the Refresh parameter and the editor's button.
        if (i % 2 == 0)
            setParameter(kParamRefresh, 1.0f);
        else
            (void)plugin->refreshDevices();
    }
    gate.release();
    ASSERT_TRUE(waitForUpdates(before + 2)) << "the refreshes raised meanwhile were lost";
    // Processing is off: a reconfigure pass touches nothing and marks the end.
    andWait([&] { plugin->requestReconfigure(); });

    EXPECT_EQ(calls(kEnumerate), enumerations + 2);
    EXPECT_EQ(updates(), before + 3);
}

// ---- One batch, fixed order -----------------------------------------------------------

enum class Raise { MainsOn, MainsOff, Refresh, Reconfigure, Stop };

struct BatchCase {
    const char* name;
    // The pass that is held while the requests are raised: an open at its start
    // (processing switched on), or else a refresh at its enumeration with
    // processing off. Neither makes a unit call after the point where it is held.
    bool heldPassOpens;
    std::vector<Raise> raised;
    Actions next;  // what the one following pass does to the input
    bool streamingAfter;
};

const BatchCase kBatchCases[] = {
    {"OffThenOn", true, {Raise::MainsOff, Raise::MainsOn}, {"close", "open"}, true},
    {"OnThenOff", false, {Raise::MainsOn, Raise::MainsOff}, {}, false},
    {"ReconfigureBeforeStopWhileOn",
     true,
     {Raise::Reconfigure, Raise::Stop},
     {"close", "open"},
     true},
    {"StopAndReconfigureWhileOff", true, {Raise::MainsOff, Raise::Reconfigure}, {"close"}, false},
    {"RefreshBeforeStopWhileOff",
     true,
     {Raise::Refresh, Raise::MainsOff},
     {"close", "enumerate"},
     false},
    {"AllThreeBackwardsWhileOn",
     true,
     {Raise::Reconfigure, Raise::Refresh, Raise::Stop},
     {"close", "enumerate", "open"},
     true},
};

void PrintTo(const BatchCase& c, std::ostream* os) {
    *os << c.name;
}

class Batch : public Worker, public ::testing::WithParamInterface<BatchCase> {
protected:
    void raise(Raise r) {
        switch (r) {
            case Raise::MainsOn:
                mains(true);
                break;
            case Raise::MainsOff:
                mains(false);
                break;
            case Raise::Refresh:
                plugin->requestRefresh();
                break;
            case Raise::Reconfigure:
                plugin->requestReconfigure();
                break;
            case Raise::Stop:
                plugin->requestStopCapture();
                break;
        }
    }
};

TEST_P(Batch, RequestsRaisedDuringAPassMakeOnePassInTheFixedOrder) {
    const BatchCase& c = GetParam();
    refreshWith({dev(11, "Alpha", {4}), dev(12, "Bravo")});
    if (c.heldPassOpens) {
        gate.arm(Op::Start);
        mains(true);
    } else {
        gate.arm(Op::DeviceListSize);
        plugin->requestRefresh();
    }
    ASSERT_TRUE(gate.waitUntilHeld());
    const int before = updates();
    const std::size_t mark = callCount();

    for (Raise r : c.raised) raise(r);
    gate.release();
    ASSERT_TRUE(waitForUpdates(before + 2)) << "the held pass and one more";

    EXPECT_EQ(actionsSince(mark), c.next);
    EXPECT_EQ(fake::platform().liveUnits(), c.streamingAfter ? 1 : 0);
    EXPECT_EQ(fake::platform().started(), c.streamingAfter);
    EXPECT_EQ(plugin->statusText(), c.streamingAfter ? "Streaming stereo audio" : "Stopped");
    if (c.streamingAfter) {
        EXPECT_EQ(openedDevices().back(), 11u);
    }
    EXPECT_TRUE(quietAt(before + 2)) << "a request was carried out in a pass of its own";
}

INSTANTIATE_TEST_SUITE_P(Worker, Batch, ::testing::ValuesIn(kBatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Refresh and reconfigure ------------------------------------------------------------

TEST_F(Worker, RefreshWhileOffReEnumeratesMovesTheDeviceValueAndOpensNothing) {
    refreshWith({dev(11, "Alpha"), dev(12, "Bravo"), dev(13, "Charlie")});
    andWait([&] { setParameter(kParamDevice, 0.5f); });  // Bravo
    const std::size_t enumerations = calls(kEnumerate);
    const int before = updates();

    refreshWith({dev(12, "Bravo"), dev(13, "Charlie"), dev(14, "Delta")});

    EXPECT_EQ(calls(kEnumerate), enumerations + 1);
    EXPECT_EQ(parameter(kParamDevice), 0.0f);  // Bravo, now first
    EXPECT_EQ(display(kParamDevice), "Bravo");
    EXPECT_EQ(display(kParamRefresh), "3 devices");
    EXPECT_EQ(calls(kCreate), 0u);
    EXPECT_EQ(plugin->statusText(), "Stopped");
    EXPECT_TRUE(quietAt(before + 1));
}

TEST_F(Worker, RefreshWhileStreamingStopsAndRestartsEvenTheSameSelection) {
    const std::vector<fake::Device> devices = {dev(11, "Alpha"), dev(12, "Bravo", {4})};
    refreshWith(devices);
    andWait([&] { setParameter(kParamDevice, 1.0f); });     // Bravo
    andWait([&] { setParameter(kParamInputPair, 1.0f); });  // channels 3-4
    processing(true);
    ASSERT_EQ(plugin->statusText(), "Streaming stereo audio");
    const std::size_t mark = callCount();

    refreshWith(devices);

    EXPECT_EQ(actionsSince(mark), (Actions{"enumerate", "close", "open"}));
    EXPECT_EQ(openedDevices(), (std::vector<AudioDeviceID>{12, 12}));
    EXPECT_EQ(fake::platform().lastChannelMap(), (std::vector<SInt32>{2, 3}));
    EXPECT_EQ(fake::platform().lastClientFormat().mSampleRate, 48000.0);
    EXPECT_TRUE(fake::platform().started());
    EXPECT_EQ(fake::platform().liveUnits(), 1);
    EXPECT_EQ(parameter(kParamDevice), 1.0f);
    EXPECT_EQ(plugin->statusText(), "Streaming stereo audio");
}

TEST_F(Worker, ReconfigureOrStopWhileOffMakesAPassWithoutPlatformCalls) {
    refreshWith({dev(11, "Alpha"), dev(12, "Bravo", {4})});
    struct Case {
        const char* name;
        std::function<void()> raise;
    };
    const Case cases[] = {
        {"reconfigure request", [&] { plugin->requestReconfigure(); }},
        {"device changed", [&] { setParameter(kParamDevice, 1.0f); }},
        {"input pair changed", [&] { setParameter(kParamInputPair, 1.0f); }},
        {"stop with nothing open", [&] { plugin->requestStopCapture(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::platform().clearCalls();
        andWait(c.raise);
        EXPECT_EQ(fake::platform().calls(), std::vector<std::string>{});
    }
}

TEST_F(Worker, ProcessingOnWithoutDevicesOpensOnlyOnceARefreshFindsSome) {
    processing(true);
    EXPECT_EQ(plugin->statusText(), "Stopped");
    andWait([&] { plugin->requestReconfigure(); });
    refreshWith({});
    EXPECT_EQ(calls(kCreate), 0u);
    EXPECT_EQ(plugin->statusText(), "Stopped");
    EXPECT_EQ(display(kParamRefresh), "0 devices");

    refreshWith({dev(11, "Alpha"), dev(12, "Bravo")});  // waits for that refresh's pass only
    EXPECT_EQ(openedDevices(), std::vector<AudioDeviceID>{11});
    EXPECT_EQ(plugin->statusText(), "Streaming stereo audio");
    EXPECT_EQ(display(kParamRefresh), "Streaming");

    // Devices gone while streaming: the input is closed, with no error.
    refreshWith({});
    EXPECT_EQ(fake::platform().liveUnits(), 0);
    EXPECT_FALSE(fake::platform().started());
    EXPECT_EQ(plugin->statusText(), "Stopped");
}

// ---- effClose ------------------------------------------------------------------------------

TEST_F(Worker, EffCloseDropsRequestsStillPendingAndSendsNoFurtherUpdate) {
    refreshWith({dev(11, "Alpha")});
    processing(true);
    const std::size_t enumerations = calls(kEnumerate);
    const std::size_t opens = calls(kCreate);

    gate.arm(Op::DeviceListSize);
    plugin->requestRefresh();
    ASSERT_TRUE(gate.waitUntilHeld());
    const int before = updates();
    plugin->requestRefresh();
    plugin->requestReconfigure();
    ASSERT_NO_FATAL_FAILURE(startClosing());
    EXPECT_FALSE(closed.load()) << "effClose returned while the worker was in a pass";
    gate.release();
    finishClosing();

    // The held pass ran to its end, reopen and display update included.
    EXPECT_EQ(calls(kEnumerate), enumerations + 1);
    EXPECT_EQ(calls(kCreate), opens + 1);
    EXPECT_EQ(updates(), before + 1);
    EXPECT_EQ(fake::platform().liveUnits(), 0);
    EXPECT_FALSE(fake::platform().started());
}

TEST_F(Worker, EffCloseDuringAnOpenReturnsAfterTheOpenAndTheLastClose) {
    refreshWith({dev(11, "Alpha")});
    gate.arm(Op::ChannelMap);
    mains(true);
    ASSERT_TRUE(gate.waitUntilHeld());
    const int before = updates();
    ASSERT_NO_FATAL_FAILURE(startClosing());
    EXPECT_FALSE(closed.load()) << "effClose returned while the worker was opening";
    gate.release();
    finishClosing();

    const std::vector<std::string> log = fake::platform().calls();
    const auto start = std::find(log.begin(), log.end(), kStart);
    ASSERT_NE(start, log.end()) << "the open in progress did not run to its end";
    EXPECT_NE(std::find(start, log.end(), kStop), log.end());
    EXPECT_EQ(log.back(), kDispose);
    EXPECT_EQ(calls(kCreate), 1u);
    EXPECT_EQ(calls(kDispose), 1u);
    EXPECT_EQ(updates(), before + 1);
    EXPECT_EQ(fake::platform().liveUnits(), 0);
    EXPECT_FALSE(fake::platform().started());
}

// ---- The selection follows its device by UID ----------------------------------------------

struct UidCase {
    const char* name;
    // Devices in catalogue order, one letter each; a letter followed by '-'
    // reports an empty UID, one followed by '?' a UID query that fails.
    const char* before;
    const char* after;
    char selected;  // before the refresh; 0 for none
    char expected;  // after the refresh; 0 for none
};

const UidCase kUidCases[] = {
    {"MovedToTheFront", "ABCD", "CABD", 'C', 'C'},
    {"Gone", "ABCD", "ABD", 'C', 'A'},
    {"TwoLeftInReverse", "ABCD", "DC", 'C', 'C'},
    {"Unchanged", "ABCD", "ABCD", 'C', 'C'},
    {"OthersAdded", "ABCD", "ABECD", 'C', 'C'},
    {"OnlyItLeft", "ABCD", "C", 'C', 'C'},
    {"NoneLeft", "ABCD", "", 'C', 0},
    {"NoUidStillPresent", "ABC-D", "DC-", 'C', 'D'},
    {"NoUidMatchesNoOtherEmptyUid", "ABC-D", "DA-C-", 'C', 'D'},
    {"UidQueryFailed", "ABC?D", "DC?", 'C', 'D'},
    {"NothingBefore", "", "DAB", 0, 'D'},
};

struct Listed {
    std::vector<fake::Device> devices;
    std::string letters;  // the letter of each device, in the same order
};

// Names sort in the listed order whatever the letters; ids and UIDs follow the letter.
Listed listed(const char* spec) {
    Listed list;
    for (const char* p = spec; *p != '\0'; ++p) {
        const char letter = *p;
        fake::Device d;
        d.id = AudioObjectID(100 + letter);
        d.name = std::string(1, char('a' + list.letters.size())) + " " + letter;
        d.uid = std::string("uid-") + letter;
        if (p[1] == '-' || p[1] == '?') {
            d.uid.clear();
            d.uidFails = *++p == '?';
        }
        list.devices.push_back(d);
        list.letters += letter;
    }
    return list;
}

float positionValue(std::size_t position, std::size_t count) {
    return count < 2 ? 0.0f : float(position) / float(count - 1);
}

void PrintTo(const UidCase& c, std::ostream* os) {
    *os << c.name;
}

class SelectionFollowsUid : public Worker, public ::testing::WithParamInterface<UidCase> {};

TEST_P(SelectionFollowsUid, RefreshRewritesTheDeviceValue) {
    const UidCase& c = GetParam();
    const Listed before = listed(c.before);
    const Listed after = listed(c.after);
    if (!before.devices.empty()) refreshWith(before.devices);
    if (c.selected != 0) {
        const std::size_t position = before.letters.find(c.selected);
        andWait(
            [&] { setParameter(kParamDevice, positionValue(position, before.letters.size())); });
        ASSERT_EQ(plugin->selectedDeviceIndex(), position);
    } else {
        setParameter(kParamDevice, 1.0f);  // nothing to select: stored, no request
    }
    setParameter(kParamInputPair, 0.4f);  // two channels each: stored, no request

    refreshWith(after.devices);

    if (c.expected == 0) {
        EXPECT_EQ(parameter(kParamDevice), 0.0f);
        EXPECT_EQ(display(kParamDevice), "No device");
    } else {
        const std::size_t position = after.letters.find(c.expected);
        EXPECT_EQ(parameter(kParamDevice), positionValue(position, after.letters.size()));
        EXPECT_EQ(display(kParamDevice), after.devices[position].name);
    }
    EXPECT_EQ(parameter(kParamInputPair), 0.4f);
    EXPECT_EQ(parameter(kParamRefresh), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Worker, SelectionFollowsUid, ::testing::ValuesIn(kUidCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Sample rate ------------------------------------------------------------------------------

struct RateCase {
    const char* name;
    bool processingOn;
    float rate;  // the new host rate; the stream and the device run at 48000
    bool reopens;
};

const RateCase kRateCases[] = {
    {"OneHertzUpWhileOn", true, 48001.0f, true},
    {"OneHertzDownWhileOn", true, 47999.0f, true},
    {"HalfHertzWhileOn", true, 48000.5f, true},
    {"QuarterHertzUpWhileOn", true, 48000.25f, false},
    {"QuarterHertzDownWhileOn", true, 47999.75f, false},
    {"AnyChangeWhileOff", false, 44100.0f, false},
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class RateChange : public Worker, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateChange, ReopensOnlyWhileOnAndForHalfAHertzOrMore) {
    const RateCase& c = GetParam();
    refreshWith({dev(11, "Alpha")});
    processing(true);
    ASSERT_EQ(plugin->statusText(), "Streaming stereo audio");
    if (!c.processingOn) processing(false);
    const std::size_t opens = calls(kCreate);
    const int before = updates();

    setRate(c.rate);

    EXPECT_EQ(plugin->hostSampleRate(), double(c.rate));
    // The device stays at 48000, so an open at the new rate is refused.
    const std::string refused = "Set Lumerra sample rate to 48000 Hz";
    if (c.reopens) {
        ASSERT_TRUE(waitForUpdates(before + 1));
        EXPECT_EQ(calls(kCreate), opens + 1);
        EXPECT_EQ(plugin->statusText(), refused);
        EXPECT_EQ(fake::platform().liveUnits(), 0);
    } else {
        EXPECT_TRUE(quietAt(before)) << "the rate change raised a request";
        EXPECT_EQ(calls(kCreate), opens);
        EXPECT_EQ(plugin->statusText(), c.processingOn ? "Streaming stereo audio" : "Stopped");
    }
    if (!c.processingOn) {
        processing(true);  // the stored rate is the one the next open uses
        EXPECT_EQ(plugin->statusText(), refused);
    }
}

INSTANTIATE_TEST_SUITE_P(Worker, RateChange, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Worker, HostCallsThatChangeNothingWhileStreamingRaiseNothing) {
    refreshWith({dev(11, "Alpha")});
    processing(true);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"processing on again", [&] { mains(true); }},
        {"the same rate", [&] { setRate(48000.0f); }},
        {"a zero rate, read as 48000", [&] { setRate(0.0f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t opens = calls(kCreate);
        const int before = updates();
        c.call();
        EXPECT_TRUE(quietAt(before));
        EXPECT_EQ(calls(kCreate), opens);
        EXPECT_EQ(plugin->statusText(), "Streaming stereo audio");
    }
}

// ---- Status texts through a failure ------------------------------------------------------------

struct FailureCase {
    const char* name;
    Float64 deviceRate;
    std::optional<Op> failing;  // made to fail with `status`
    OSStatus status;
    const char* text;
};

const FailureCase kFailureCases[] = {
    {"DeviceRateDiffers", 44100.0, std::nullopt, noErr, "Set Lumerra sample rate to 44100 Hz"},
    {"StartFails", 48000.0, Op::Start, kAudioHardwareUnspecifiedError,
     "Start input: 2003329396 ('what')"},
    {"DeviceRefused", 48000.0, Op::CurrentDevice, kAudio_ParamError, "Open selected device: -50"},
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusText : public Worker, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StatusText, ErrorStaysUntilARefreshOrAGoodOpen) {
    const FailureCase& c = GetParam();
    const std::string error = c.text;
    if (c.failing) fake::platform().failWith(*c.failing, c.status);
    const std::vector<fake::Device> devices = {dev(11, "Alpha", {2}, c.deviceRate)};
    refreshWith(devices);
    EXPECT_EQ(plugin->statusText(), "Stopped");

    processing(true);
    EXPECT_EQ(plugin->statusText(), error);
    EXPECT_EQ(display(kParamRefresh), "Error: " + error);
    EXPECT_EQ(fake::platform().liveUnits(), 0);

    processing(false);
    EXPECT_EQ(plugin->statusText(), error) << "switching off clears nothing";

    refreshWith(devices);
    EXPECT_EQ(plugin->statusText(), "Stopped");
    EXPECT_EQ(display(kParamRefresh), "1 device");

    processing(true);
    ASSERT_EQ(plugin->statusText(), error);
    // Remove the cause and reopen: the good open clears the text.
    andWait([&] {
        if (c.failing) {
            fake::platform().succeed(*c.failing);
            plugin->requestReconfigure();
        } else {
            setRate(float(c.deviceRate));
        }
    });
    EXPECT_EQ(plugin->statusText(), "Streaming stereo audio");
    EXPECT_EQ(display(kParamRefresh), "Streaming");
    EXPECT_EQ(fake::platform().lastClientFormat().mSampleRate, c.deviceRate);

    processing(false);
    EXPECT_EQ(plugin->statusText(), "Stopped");
    EXPECT_EQ(display(kParamRefresh), "1 device");
}

INSTANTIATE_TEST_SUITE_P(Worker, StatusText, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Leave to record ----------------------------------------------------------------

// A Mac gives a host without leave to record silence, and no call fails: the
// status says what stands in the way instead of claiming to stream, the
// user is asked once when never asked, and the status follows the answer.
struct AccessCase {
    const char* name;
    UInt32 access;        // what the platform says at the open
    const char* status;   // the status text then
    const char* display;  // the Refresh display's short form then
    UInt32 answer;        // what it says later (the user answered, or changed it)
    const char* after;    // the status text then
};

const AccessCase kAccessCases[] = {
    {"Authorized", kQVCaptureAccessAuthorized, "Streaming stereo audio", "Streaming",
     kQVCaptureAccessDenied, kAllowMicrophoneText},
    // Never asked: the worker has the system ask, and waits for the answer.
    {"NotDeterminedThenAllowed", kQVCaptureAccessNotDetermined, kWaitingForMicrophoneText,
     kWaitingForMicrophoneShort, kQVCaptureAccessAuthorized, "Streaming stereo audio"},
    {"NotDeterminedThenRefused", kQVCaptureAccessNotDetermined, kWaitingForMicrophoneText,
     kWaitingForMicrophoneShort, kQVCaptureAccessDenied, kAllowMicrophoneText},
    {"Denied", kQVCaptureAccessDenied, kAllowMicrophoneText, kAllowMicrophoneShort,
     kQVCaptureAccessAuthorized, "Streaming stereo audio"},
    {"Restricted", kQVCaptureAccessRestricted, kAllowMicrophoneText, kAllowMicrophoneShort,
     kQVCaptureAccessAuthorized, "Streaming stereo audio"},
    // Not listed in System Settings and never asked: no pointer there, no request.
    {"NoUsageDescription", kQVCaptureAccessNoUsageDescription, kNoMicrophoneInHostText,
     kNoMicrophoneInHostShort, kQVCaptureAccessAuthorized, "Streaming stereo audio"},
};

class CaptureAccess : public Worker, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(CaptureAccess, TheStatusSaysWhatStandsInTheWayAndFollowsTheAnswer) {
    const AccessCase& c = GetParam();
    const std::string request = "QVRequestCaptureAccess";
    fake::platform().captureAccess = c.access;
    refreshWith({dev(11, "Alpha")});
    processing(true);
    EXPECT_EQ(plugin->statusText(), c.status);
    EXPECT_TRUE(plugin->audioInput().running.load()) << "the stream runs either way";
    EXPECT_EQ(display(kParamRefresh), c.display);
    EXPECT_LT(std::strlen(c.display), kDisplayBytes);

    // A few of the worker's looks while the answer is the same: the user is
    // asked once, at the open, and only when never asked.
    const std::size_t asked = calls("QVCaptureAccess");
    EXPECT_TRUE(eventually([&] { return calls("QVCaptureAccess") >= asked + 2; }));
    const std::size_t requests = c.access == kQVCaptureAccessNotDetermined ? 1 : 0;
    EXPECT_EQ(calls(request), requests);
    EXPECT_EQ(plugin->statusText(), c.status);

    // The user answers, or changes the answer later in System Settings: the
    // worker's next look says so and tells the host, with no request.
    const int before = updates();
    fake::platform().captureAccess = c.answer;
    EXPECT_TRUE(eventually([&] { return plugin->statusText() == c.after; }))
        << plugin->statusText();
    EXPECT_TRUE(waitForUpdates(before + 1)) << "no display update for the new status";
    EXPECT_EQ(calls(request), requests) << "an answer is never asked for again";

    // A stream opened again by a request is not a reason to ask again either.
    fake::platform().captureAccess = c.access;
    andWait([&] { plugin->requestReconfigure(); });
    EXPECT_EQ(plugin->statusText(), c.status);
    EXPECT_EQ(calls(request), requests);

    processing(false);
    EXPECT_EQ(plugin->statusText(), "Stopped") << "nothing streams, whatever the leave";
    EXPECT_EQ(display(kParamRefresh), "1 device");
}

INSTANTIATE_TEST_SUITE_P(Worker, CaptureAccess, ::testing::ValuesIn(kAccessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The display update
// --------------------------------------------------------------------------

// What a host saw at each display update: the calling thread, the record, and
// the plug-in's state at that moment.
struct UpdateSeen {
    std::thread::id thread;
    vst2::AEffect* effect;
    std::string status;
    float device;
};
std::mutex seenMutex;
std::vector<UpdateSeen> seen;

vst2::VstIntPtr observingHost(vst2::AEffect* effect, vst2::VstInt32 opcode, vst2::VstInt32 index,
                              vst2::VstIntPtr value, void* ptr, float opt) {
    if (opcode == vst2::audioMasterUpdateDisplay && effect != nullptr &&
        effect->object != nullptr) {
        auto* plugin = static_cast<Quorvel*>(effect->object);
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back({std::this_thread::get_id(), effect, plugin->statusText(),
                        plugin->getParameter(kParamDevice)});
    }
    return testhost::hostCallback(effect, opcode, index, value, ptr, opt);
}

TEST_F(Worker, DisplayUpdateComesLastInThePassFromTheWorkerWithTheOwnRecord) {
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.clear();
    }
    // An instance of its own, on a host that looks at each update; the
    // fixture's instance stays idle meanwhile.
    vst2::AEffect* other = createQuorvel(&observingHost);
    ASSERT_NE(other, nullptr);
    const auto wait = [&](auto raise) {
        const int before = updates();
        raise();
        return waitForUpdates(before + 1);
    };
    fake::platform().devices = {dev(11, "Alpha"), dev(12, "Bravo"), dev(13, "Charlie")};
    EXPECT_TRUE(wait([&] { other->setParameter(other, kParamRefresh, 1.0f); }));
    EXPECT_TRUE(wait([&] { other->setParameter(other, kParamDevice, 1.0f); }));  // Charlie
    EXPECT_TRUE(wait([&] { other->dispatcher(other, vst2::effMainsChanged, 0, 1, nullptr, 0); }));
    // Charlie moves to the front: the Device value is rewritten and the input
    // reopened before the host hears of it.
    fake::platform().devices = {dev(11, "Alpha"), dev(12, "Bravo"), dev(13, "1 Charlie")};
    EXPECT_TRUE(wait([&] { other->setParameter(other, kParamRefresh, 1.0f); }));
    other->dispatcher(other, vst2::effClose, 0, 0, nullptr, 0);

    const std::set<std::thread::id> workers = gate.callingThreads();
    ASSERT_EQ(workers.size(), 1u) << "one thread makes every platform call";
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seen.size(), 4u);
    for (const UpdateSeen& update : seen) {
        EXPECT_EQ(update.thread, *workers.begin());
        EXPECT_NE(update.thread, std::this_thread::get_id());
        EXPECT_EQ(update.effect, other);
    }
    EXPECT_EQ(seen[0].status, "Stopped");
    EXPECT_EQ(seen[1].device, 1.0f);
    EXPECT_EQ(seen[2].status, "Streaming stereo audio");
    EXPECT_EQ(seen[3].status, "Streaming stereo audio");
    EXPECT_EQ(seen[3].device, 0.0f);
}

}  // namespace
