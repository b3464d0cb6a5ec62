// Tests that a take comes back by itself, through a real sound server, when
// what it records goes away and returns: the pulse server restarted (on
// PipeWire, pipewire-pulse alone), the source removed and added again, the
// whole stack restarted, and one of two instances' sources removed. No
// Refresh and no other request is sent: the host only keeps calling process,
// as a DAW does through a take. Each case runs on PulseAudio and on PipeWire.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/plugin_host.h"
#include "tests/e2e/sound_server.h"

namespace {

using e2e::Instance;
using e2e::Module;
using e2e::Server;
using e2e::SoundServer;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr double kStep = 0.05;  // seconds of host time per look at the output
// How long the host may play silence after the source is back before the
// take must have resumed: the worker looks about once a second; this bound
// is for a loaded machine, where a server's start takes its time too.
constexpr double kResumeBoundSeconds = 20.0;

float peak(const std::vector<float>& samples) {
    float most = 0.0f;
    for (float s : samples) most = std::max(most, std::fabs(s));
    return most;
}

// The tone the feeder plays has amplitude 0.5: this much says it is there.
bool sounds(const std::vector<float>& left) {
    return peak(left) > 0.4f;
}

// The take's source: a tone on both channels, fed in real time.
bool addTake(SoundServer& server) {
    return server.addFedTone("take", "Take", 2, int(kRate));
}

// The host's side of a take: process calls at real-time pace, watched in
// steps of kStep seconds.
struct Take {
    Instance& plugin;
    // Plays until `done(sound)` holds for a step's output or `seconds` have
    // passed; the host seconds played.
    double playUntil(double seconds, const std::function<bool(bool sound)>& done) {
        double played = 0.0;
        while (played < seconds) {
            std::vector<float> left, right;
            plugin.stream(kStep, kRate, kBlock, left, right);
            played += kStep;
            if (done(sounds(left))) break;
        }
        return played;
    }
    bool soundWithin(double seconds) {
        return playUntil(seconds, [](bool sound) { return sound; }) < seconds;
    }
    bool silenceWithin(double seconds) {
        return playUntil(seconds, [](bool sound) { return !sound; }) < seconds;
    }
};

// Sets `plugin` streaming the source named `description` and plays until its
// sound comes through.
::testing::AssertionResult streaming(Instance& plugin, const std::string& description) {
    plugin.setSampleRate(float(kRate));
    plugin.dispatch(vst2::effSetBlockSize, 0, kBlock);
    if (!plugin.refresh()) return ::testing::AssertionFailure() << "no refresh";
    const int position = plugin.positionOf(description);
    if (position < 0) return ::testing::AssertionFailure() << description << " is not listed";
    if (!plugin.selectDevice(position) || !plugin.processing(true))
        return ::testing::AssertionFailure() << "no pass";
    Take take{plugin};
    if (!take.soundWithin(10.0))
        return ::testing::AssertionFailure() << "no sound: " << plugin.display(1);
    return ::testing::AssertionSuccess();
}

// Whether the Refresh display of `plugin` comes to start with `prefix`
// within `seconds`, the host calling no process meanwhile.
bool displayComesToStartWith(Instance& plugin, const std::string& prefix, double seconds) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::llround(seconds * 1000.0));
    while (plugin.display(1).rfind(prefix, 0) != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct Case {
    const char* name;
    // Takes the source (or its server) away; the instance keeps its take.
    std::function<void(SoundServer&)> lose;
    // Brings it back.
    std::function<void(SoundServer&)> restore;
};

class Comeback : public ::testing::TestWithParam<std::tuple<Case, Server>> {
protected:
    Comeback() : server(std::get<1>(GetParam())) {}
    void SetUp() override { ASSERT_TRUE(server.start()) << server.log(); }

    SoundServer server;
    Module module;
};

TEST_P(Comeback, TheTakeResumesByItself) {
    const Case& c = std::get<0>(GetParam());
    ASSERT_TRUE(addTake(server)) << server.log();
    ASSERT_NE(module.handle, nullptr);
    Instance plugin(module);
    ASSERT_TRUE(streaming(plugin, "Take"));
    Take take{plugin};

    c.lose(server);
    // What had come still plays; then silence, and the displays say why.
    ASSERT_TRUE(take.silenceWithin(10.0)) << "the take went on after its source went";
    std::string away;
    take.playUntil(10.0, [&](bool) {
        away = plugin.display(1);
        return away.rfind("Error: ", 0) == 0;
    });
    EXPECT_EQ(away.rfind("Error: ", 0), 0u) << "the Refresh display reads \"" << away << "\"";
    EXPECT_EQ(plugin.display(0), "Take") << "the selection stays on the source while it is away";

    c.restore(server);
    const double silentFor = take.playUntil(kResumeBoundSeconds, [](bool sound) { return sound; });
    std::printf("[ figures  ] %s on %s: while away the Refresh display read \"%s\"; the take "
                "resumed %.2f s (host time) after the source was back\n",
                c.name, e2e::serverName(server.kind()), away.c_str(), silentFor);
    ASSERT_LT(silentFor, kResumeBoundSeconds) << "no sound came back: " << plugin.display(1);
    EXPECT_EQ(plugin.display(1), "Streaming");
    EXPECT_EQ(plugin.display(0), "Take");
    // And it goes on: a second of sound with no block silent.
    bool gap = false;
    take.playUntil(1.0, [&](bool sound) {
        gap = gap || !sound;
        return false;
    });
    EXPECT_FALSE(gap) << "the resumed take stopped again";
}

const Case kCases[] = {
    {"PulseServerRestarted",
     // PipeWire keeps its graph and the source; PulseAudio is the pulse
     // server, and its sources go with it.
     [](SoundServer& s) { s.stopPulse(); },
     [](SoundServer& s) {
         ASSERT_TRUE(s.startPulse()) << s.log();
         if (s.kind() == Server::PulseAudio) {
             ASSERT_TRUE(addTake(s)) << s.log();
         }
     }},
    {"SourceRemovedAndAddedAgain",
     [](SoundServer& s) { ASSERT_TRUE(s.removeSource("take")); },
     [](SoundServer& s) { ASSERT_TRUE(addTake(s)) << s.log(); }},
    {"WholeStackRestarted", [](SoundServer& s) { s.stop(); },
     [](SoundServer& s) {
         ASSERT_TRUE(s.start()) << s.log();
         ASSERT_TRUE(addTake(s)) << s.log();
     }},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, Comeback,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values(Server::PulseAudio, Server::PipeWire)),
    [](const ::testing::TestParamInfo<std::tuple<Case, Server>>& info) {
        return std::string(std::get<0>(info.param).name) + "On" +
               e2e::serverName(std::get<1>(info.param));
    });

// One server, for the cases that are not one per way of losing the source.
class OnServer : public ::testing::TestWithParam<Server> {
protected:
    OnServer() : server(GetParam()) {}
    void SetUp() override { ASSERT_TRUE(server.start()) << server.log(); }
    SoundServer server;
    Module module;
};

// Two instances on two sources: one source goes; its instance says so and
// comes back when the source does, while the other streams on untouched.
TEST_P(OnServer, TwoInstancesOneSourceGoesAndComesBackWhileTheOtherStreamsOn) {
    ASSERT_TRUE(server.addFedTone("gone", "Gone", 2, int(kRate))) << server.log();
    ASSERT_TRUE(server.addFedTone("stays", "Stays", 2, int(kRate))) << server.log();
    ASSERT_NE(module.handle, nullptr);
    Instance first(module), second(module);
    for (auto [plugin, name] : {std::pair{&first, "Gone"}, std::pair{&second, "Stays"}}) {
        plugin->setSampleRate(float(kRate));
        plugin->dispatch(vst2::effSetBlockSize, 0, kBlock);
        ASSERT_TRUE(plugin->refresh());
        ASSERT_TRUE(plugin->selectDevice(plugin->positionOf(name))) << name;
        ASSERT_TRUE(plugin->processing(true));
    }
    // Both hosts' audio threads in one loop, block by block, as one DAW
    // drives two tracks: for each step, whether each output had sound.
    struct Step {
        bool first, second;
    };
    const auto play = [&](double seconds, const std::function<bool(const Step&)>& done) {
        using Clock = std::chrono::steady_clock;
        const int blocks = int(kStep * kRate / kBlock);
        Clock::time_point next = Clock::now();
        std::vector<Step> steps;
        for (double t = 0.0; t < seconds; t += kStep) {
            std::vector<float> l1, r1, l2, r2;
            for (int n = 0; n < blocks; ++n) {
                next += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(kBlock / kRate));
                std::this_thread::sleep_until(next);
                first.process(kBlock, l1, r1);
                second.process(kBlock, l2, r2);
            }
            steps.push_back({sounds(l1), sounds(l2)});
            if (done(steps.back())) break;
        }
        return steps;
    };
    ASSERT_TRUE(play(10.0, [](const Step& s) { return s.first && s.second; }).back().second);

    ASSERT_TRUE(server.removeSource("gone"));
    std::size_t secondNotStreaming = 0;
    const std::vector<Step> away = play(10.0, [&](const Step& s) {
        if (second.display(1) != "Streaming") ++secondNotStreaming;
        return !s.first && first.display(1).rfind("Error: ", 0) == 0;
    });
    EXPECT_FALSE(away.back().first) << "the first take went on after its source went";
    EXPECT_EQ(first.display(1).rfind("Error: ", 0), 0u) << first.display(1);
    EXPECT_EQ(second.display(1), "Streaming");

    ASSERT_TRUE(server.addFedTone("gone", "Gone", 2, int(kRate))) << server.log();
    const std::vector<Step> back = play(kResumeBoundSeconds, [&](const Step& s) {
        if (second.display(1) != "Streaming") ++secondNotStreaming;
        return s.first;
    });
    ASSERT_TRUE(back.back().first) << "the first take never resumed: " << first.display(1);
    EXPECT_EQ(first.display(0), "Gone");
    // The second take had sound in every step from the removal to the end.
    std::size_t silentSteps = 0;
    for (const std::vector<Step>* run : {&away, &back})
        for (const Step& s : *run) silentSteps += s.second ? 0 : 1;
    std::printf("[ figures  ] two instances on %s: the first resumed %.2f s after its source "
                "was back; the second had %zu silent steps of %.0f ms in %zu\n",
                e2e::serverName(server.kind()), double(back.size()) * kStep, silentSteps,
                kStep * 1000.0, away.size() + back.size());
    // The other stream is never touched: it streams throughout. A server
    // held up on a loaded machine may run its bridge dry for a moment (a
    // whole step of silence); a stream closed or reopened is seconds of it.
    EXPECT_EQ(secondNotStreaming, 0u) << "the other instance stopped streaming";
    EXPECT_LE(silentSteps, 2u) << "the other take was disturbed";
}

// A server that stays away costs nothing measurable: the instance follows
// its source with the whole stack down, and the process's CPU time over
// that stretch, with no process calls, is what the looking costs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

TEST_P(OnServer, AServerThatStaysAwayCostsNothingMeasurable) {
    ASSERT_TRUE(addTake(server)) << server.log();
    ASSERT_NE(module.handle, nullptr);
    Instance plugin(module);
    ASSERT_TRUE(streaming(plugin, "Take"));
    server.stop();
    // Until the end has been noticed and the first looks made.
    ASSERT_TRUE(displayComesToStartWith(plugin, "Error: List input devices", 10.0))
        << plugin.display(1);
    constexpr double kSeconds = 10.0;
    const double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double used = cpuSeconds() - before;
    std::printf("[ figures  ] %s away for %.0f s: the looking cost %.2f ms of CPU (%.4f %% of a "
                "core)\n",
                e2e::serverName(server.kind()), kSeconds, used * 1000.0,
                used / kSeconds * 100.0);
    // CPU time is what the process used, which a loaded machine does not
    // inflate: a fifth of a per cent of a core is far above what a failed
    // connection a second costs (0.03 % here), and far below a loop that floods. A
    // sanitizer makes every call many times dearer.
    EXPECT_LT(used / kSeconds, kSanitized ? 0.02 : 0.002);
}

// A server that takes connections and never answers (a pulse server that
// hangs, or a socket whose service does not start): the plug-in's waits on
// it are bounded by seconds, and effClose must not sit them out.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ::unlink(path.c_str());
        listening = fd >= 0 &&
                    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                    ::listen(fd, 16) == 0;
    }
    ~SilentSocket() {
        if (fd >= 0) ::close(fd);  // the kernel's backlog holds the connections: none is read
    }
    bool ok() const { return listening; }

private:
    int fd;
    bool listening = false;
};

TEST_P(OnServer, EffCloseDoesNotWaitForAServerThatNeverAnswers) {
    ASSERT_TRUE(addTake(server)) << server.log();
    ASSERT_NE(module.handle, nullptr);
    Instance plugin(module);
    ASSERT_TRUE(streaming(plugin, "Take"));
    const std::string socket = server.socket;
    server.stop();
    SilentSocket silent(socket);
    ASSERT_TRUE(silent.ok()) << socket;
    // A look waits on it until the platform gives up (seconds) and says so;
    // the next look starts a second later and waits again.
    ASSERT_TRUE(displayComesToStartWith(plugin, "Error: List input devices", 20.0))
        << plugin.display(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // into the next look's wait
    const auto before = std::chrono::steady_clock::now();
    plugin.close();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    std::printf("[ figures  ] %s gone, a socket that never answers in its place: effClose "
                "during a look took %.1f ms\n",
                e2e::serverName(server.kind()), took * 1000.0);
    // A bound only a wait for the server would exceed: the platform's own
    // waits last up to 3 s.
    EXPECT_LT(took, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Servers, OnServer,
                         ::testing::Values(Server::PulseAudio, Server::PipeWire),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(e2e::serverName(info.param));
                         });

}  // namespace
