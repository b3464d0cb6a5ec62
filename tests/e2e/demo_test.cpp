// Tests the demo's capture step (scripts/demo-capture) as a user runs it.
// With no sound server answering it starts a private PulseAudio whose tone
// arrives in small chunks on the machine's clock, as a device's input does,
// so that the latency it prints is a device's (tens of milliseconds, where a
// source that posts seconds at a time gives seconds); it records the tone
// from the start into capture.wav and leaves no process and no folder behind,
// at the end of the take and after Ctrl-C. With a server answering it records
// that server's default input and starts nothing of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/sound_file.h"
#include "tests/e2e/sound_server.h"
#include "tests/e2e/temp_folder.h"
#include "tests/signal.h"

extern char** environ;

namespace {

using e2e::readSound;
using e2e::Sound;

constexpr std::size_t kRate = 48000;

// Under ThreadSanitizer the plug-in's threads run many times slower than real
// time, and the latency the bridge settles at (300 ms and more) says nothing
// of the source's deliveries; the plain and AddressSanitizer trees hold the bound.
#if defined(__SANITIZE_THREAD__)
constexpr bool kLatencySaysNothing = true;
#else
constexpr bool kLatencySaysNothing = false;
#endif

// What the demo printed and how it ended; `processesLeft` when anything of
// its process group outlived it (every process it starts is in that group).
struct DemoRun {
    int status = -1;
    std::string out;
    bool processesLeft = false;
};

// The figures of quorvel-host's summary that the demo ends with.
struct Summary {
    bool found = false;
    double latencyMs = 0;
    unsigned long long silentFrames = 0;
};

Summary summaryOf(const std::string& out) {
    Summary s;
    const std::size_t delivered = out.find("\ndelivered ");
    const std::size_t latency = out.find("latency settled at ");
    unsigned long long frames = 0;
    s.found = delivered != std::string::npos && latency != std::string::npos &&
              std::sscanf(out.c_str() + delivered, "\ndelivered %llu frames, %llu filled", &frames,
                          &s.silentFrames) == 2 &&
              std::sscanf(out.c_str() + latency, "latency settled at %lf ms", &s.latencyMs) == 1;
    return s;
}

// The tone's level on `channel` in the take's first second.
float firstSecondLevel(const Sound& s, int channel) {
    const std::size_t samples = std::min(s.samples.size(), kRate * std::size_t(s.channels));
    const std::vector<float> head(s.samples.begin(), s.samples.begin() + long(samples));
    return testsignal::toneLevel(head, std::size_t(s.channels), std::size_t(channel), 0);
}

class Demo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path.empty());
        std::filesystem::create_directories(tmp());
    }

    // The demo's TMPDIR, where its private server's folder goes.
    std::string tmp() const { return folder.path + "/tmp"; }
    std::string take() const { return folder.path + "/capture.wav"; }

    // Runs the demo's capture step in the test's folder against the pulse
    // server at `pulseServer`, in a process group of its own as a terminal
    // runs a command. With `interrupt`, Ctrl-C (SIGINT to the whole group)
    // comes 1.5 s into the take.
    DemoRun runDemo(const std::string& pulseServer, bool interrupt) {
        // Everything the child needs is built before fork: a child of a
        // threaded process may only make async-signal-safe calls.
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool dropped = false;
            for (const char* prefix : {"PULSE_", "TMPDIR=", "DISPLAY=", "WAYLAND_DISPLAY="})
                dropped = dropped || entry.rfind(prefix, 0) == 0;
            if (!dropped) environment.push_back(entry);
        }
        environment.push_back("TMPDIR=" + tmp());
        environment.push_back("PULSE_SERVER=" + pulseServer);
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string words[] = {"env", "bash", QUORVEL_DEMO_CAPTURE, QUORVEL_BUILD_DIR};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const std::string outPath = folder.path + "/demo.out";
        const char* folderPath = folder.path.c_str();

        const pid_t child = fork();
        if (child < 0) return {};
        if (child == 0) {
            setpgid(0, 0);
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int none = open("/dev/null", O_RDONLY);
            if (out < 0 || none < 0 || chdir(folderPath) != 0) _exit(126);
            dup2(none, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close_range(3, ~0U, 0);  // nothing of the test's own for the demo's servers to hold
            execve("/usr/bin/env", argv.data(), envp.data());
            _exit(127);
        }
        setpgid(child, child);  // either side may come first

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const auto waitUntil = [&](auto done) {
            while (!done() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        int status = 0;
        pid_t done = 0;
        const auto exited = [&] { return (done = waitpid(child, &status, WNOHANG)) == child; };
        if (interrupt) {
            // Once the take is under way (its side file is there), and 1.5 s into it.
            waitUntil([&] { return exited() || std::filesystem::exists(take() + ".part"); });
            if (done != child) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                kill(-child, SIGINT);
            }
        }
        // The take is 5 s: a demo still running after a minute hangs.
        if (done != child) waitUntil(exited);
        DemoRun run;
        if (done == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
        if (done != child) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
        }
        run.processesLeft = kill(-child, 0) == 0 || errno != ESRCH;
        kill(-child, SIGKILL);  // nothing of it outlives the test
        std::ifstream in(outPath);
        run.out.assign(std::istreambuf_iterator<char>(in), {});
        return run;
    }

    e2e::TempFolder folder{"quorvel-demo-test"};
};

TEST_F(Demo, WithNoServerItsPrivateSourceDeliversAsADeviceDoes) {
    struct Case {
        const char* name;
        bool interrupt;
        std::size_t frames;  // the take's length; 0 for Ctrl-C's (1.5 s and more)
    };
    const Case cases[] = {{"to the end of the take", false, 5 * kRate},
                          {"Ctrl-C in the take", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(take());
        // A socket nobody listens on: the demo must find no server.
        const DemoRun r = runDemo("unix:" + folder.path + "/no-server", c.interrupt);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("demo: no sound server answered; starting a private PulseAudio with "
                             "a 440 Hz sine source for this run"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(r.processesLeft) << "a process the demo started is still running";
        EXPECT_TRUE(std::filesystem::is_empty(tmp())) << "the private server's folder is left";

        const Sound s = readSound(take());
        ASSERT_TRUE(s.ok) << r.out;
        EXPECT_EQ(s.rate, 48000);
        ASSERT_EQ(s.channels, 2);
        if (c.frames != 0) {
            EXPECT_EQ(s.frames(), c.frames);
        }
        EXPECT_GT(s.frames(), kRate);
        // The tone from the first second on: a source that posts seconds at
        // a time leaves that much silence at the start.
        for (int channel : {0, 1}) {
            EXPECT_NEAR(firstSecondLevel(s, channel), 0.5f, 0.01f) << "channel " << channel;
            EXPECT_NEAR(s.level(channel), 0.5f, 0.01f) << "channel " << channel;
        }
        // Ctrl-C reaches the private server too, which quits at once: the
        // take ends with the bridge priming again, and its figures show that.
        if (c.interrupt) continue;
        const Summary summary = summaryOf(r.out);
        ASSERT_TRUE(summary.found) << r.out;
        // A 5 ms delivery, a 256-frame block and the bridge's 8 ms come to
        // 18 ms; a loaded machine adds a few re-primes of 2 ms each. Two
        // seconds is what module-sine-source's deliveries give.
        EXPECT_GT(summary.latencyMs, 5.0) << r.out;
        if (!kLatencySaysNothing) {
            EXPECT_LT(summary.latencyMs, 100.0) << r.out;
        }
        // A source slower than its rate runs the bridge dry again and again.
        EXPECT_LT(summary.silentFrames, kRate / 4) << r.out;
    }
}

class DemoOnAServer : public Demo, public ::testing::WithParamInterface<e2e::Server> {};

TEST_P(DemoOnAServer, RecordsTheDefaultInputAndStartsNothing) {
    e2e::SoundServer server{GetParam()};
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(server.addFedTone("tone", "Tone", 1, 48000)) << server.log();
    server.pactl("set-default-source tone");
    const DemoRun r = runDemo("unix:" + server.socket, false);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("demo: capturing the default input, 'Tone'\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("private"), std::string::npos) << r.out;
    EXPECT_FALSE(r.processesLeft);
    EXPECT_TRUE(std::filesystem::is_empty(tmp()));
    const Sound s = readSound(take());
    ASSERT_TRUE(s.ok) << r.out;
    EXPECT_EQ(s.frames(), 5 * kRate);
    for (int channel : {0, 1}) EXPECT_NEAR(s.level(channel), 0.5f, 0.01f) << "channel " << channel;
}

INSTANTIATE_TEST_SUITE_P(Servers, DemoOnAServer, ::testing::ValuesIn(e2e::kServers),
                         [](const ::testing::TestParamInfo<e2e::Server>& info) {
                             return std::string(e2e::serverName(info.param));
                         });

}  // namespace
