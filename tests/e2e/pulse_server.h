// A private PulseAudio server for one test: its own socket in a temporary
// folder, only the modules a test loads, and PULSE_SERVER pointing this
// process's clients at it. Nothing of the user's own sound setup is touched.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/realtime_thread.h"

namespace e2e {

inline std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

class PulseServer {
public:
    PulseServer() {
        char pattern[] = "/tmp/quorvel-pulse-XXXXXX";
        folder = mkdtemp(pattern);
        socket = folder + "/native";
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    }
    ~PulseServer() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server with the native protocol on our socket; false when it
    // does not answer within a generous bound.
    bool start() {
        if (pid > 0) return true;
        std::error_code ignored;
        std::filesystem::remove(socket, ignored);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
            setenv("HOME", folder.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
            setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
            unsetenv("DISPLAY");
            const std::string log = folder + "/server.log";
            if (FILE* out = freopen(log.c_str(), "a", stderr)) (void)out;
            const std::string native =
                "module-native-protocol-unix socket=" + socket + " auth-anonymous=1";
            execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                   "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "-L",
                   native.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            if (pactl("info").find("Server Name") != std::string::npos) return true;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 250 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }

    std::string pactl(const std::string& arguments) const {
        return run("PULSE_SERVER=unix:" + socket + " pactl " + arguments + " 2>&1");
    }
    // Loads a module; returns its index, or -1.
    int load(const std::string& module) const {
        const std::string out = pactl("load-module " + module);
        try {
            return std::stoi(out);
        } catch (...) {
            return -1;
        }
    }
    bool unload(int index) const {
        return pactl("unload-module " + std::to_string(index)).empty();
    }
    // A path in the server's folder for module-pipe-source, which makes the FIFO.
    std::string fifo(const std::string& name) const { return folder + "/" + name; }
    std::string log() const {
        std::ifstream in(folder + "/server.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string folder;
    std::string socket;

private:
    pid_t pid = -1;
};

// Feeds a module-pipe-source FIFO at real time from a thread of its own:
// frame n, channel c carries sample(n, c). The pipe source posts what arrives
// at once, so the feeder's pace is the source's clock: chunk k goes out at
// the absolute deadline start + k * kChunk / rate, computed in double from
// the frames fed so far, so that no rounding accumulates and a rate of
// 48000 * (1 + 1e-4) is that rate to well under a ppm.
class PipeFeeder {
public:
    using Clock = std::chrono::steady_clock;
    using Sample = std::function<float(std::uint64_t frame, int channel)>;
    static constexpr int kChunk = 240;  // frames per write: 5 ms at 48 kHz

    PipeFeeder(const std::string& path, int channels, double rate, Sample sample)
        : fd(open(path.c_str(), O_WRONLY | O_NONBLOCK)),
          channels(channels),
          rate(rate),
          sample(std::move(sample)),
          start(Clock::now()) {
        signal(SIGPIPE, SIG_IGN);  // a server that stops leaves the FIFO without a reader
        if (fd >= 0) thread = std::thread([this] { feed(); });
    }
    ~PipeFeeder() {
        done = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
    PipeFeeder(const PipeFeeder&) = delete;
    PipeFeeder& operator=(const PipeFeeder&) = delete;
    bool ok() const { return fd >= 0; }

    // When source frame 0 was due; frame n is due at startedAt() + n / rate.
    Clock::time_point startedAt() const { return start; }
    // Frames written so far (a pipe that is full holds the writer back).
    std::uint64_t framesFed() const { return fed.load(std::memory_order_relaxed); }
    // How far behind its deadline a chunk's write finished at worst: the
    // source's clock is the feeder's rate only while this stays small.
    double worstLateSeconds() const { return worstLate.load(std::memory_order_relaxed); }
    // The chunks that went out more than kLateSeconds behind their deadlines
    // (the first kLateLog of them): a delivery later than the clock bridge's
    // margin runs it dry, which is then the source's doing.
    static constexpr double kLateSeconds = 0.002;
    static constexpr std::size_t kLateLog = 256;
    struct Late {
        double due;   // seconds after the start
        double late;  // seconds behind
    };
    std::vector<Late> lateChunks() const {
        // acquire: pairs with the feeder's release of lateCount; the slots
        // below it are written.
        const std::size_t n = std::min(lateCount.load(std::memory_order_acquire), kLateLog);
        std::vector<Late> chunks;
        for (std::size_t i = 0; i < n; ++i)
            chunks.push_back({lateLog[i].due.load(std::memory_order_relaxed),
                              lateLog[i].late.load(std::memory_order_relaxed)});
        return chunks;
    }
    // Whether the feeder's thread runs at real-time priority, as a driver's would.
    bool realTime() const { return realTimeGranted.load(std::memory_order_relaxed); }

    // A 440 Hz sine of amplitude 0.5 on every channel.
    static float tone(std::uint64_t frame, int) {
        return 0.5f * float(std::sin(2.0 * M_PI * 440.0 * double(frame) / 48000.0));
    }

private:
    void feed() {
        const RealTimeScope priority;
        realTimeGranted.store(priority.realTime(), std::memory_order_relaxed);
        std::vector<float> chunk(std::size_t(kChunk) * std::size_t(channels));
        std::uint64_t frame = 0;
        const auto fill = [&] {
            for (int i = 0; i < kChunk; ++i, ++frame)
                for (int c = 0; c < channels; ++c)
                    chunk[std::size_t(i) * std::size_t(channels) + std::size_t(c)] =
                        sample(frame, c);
        };
        fill();
        Clock::time_point deadline = start;
        while (!done) {
            const char* bytes = reinterpret_cast<const char*>(chunk.data());
            std::size_t left = chunk.size() * sizeof(float);
            while (left > 0 && !done) {
                const ssize_t n = write(fd, bytes, left);
                if (n > 0) {
                    bytes += n;
                    left -= std::size_t(n);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            fed.store(frame, std::memory_order_relaxed);
            noteLateness(deadline);
            fill();
            // The next chunk's deadline from the frame count, not from the
            // last deadline: a whole-microsecond step would be off by up to
            // 200 ppm at 48 kHz, and the drift test sets the rate to ppm.
            const std::chrono::duration<double> due(double(frame - kChunk) / rate);
            deadline = start + std::chrono::duration_cast<Clock::duration>(due);
            std::this_thread::sleep_until(deadline);
        }
    }
    void noteLateness(Clock::time_point deadline) {
        const double late = std::chrono::duration<double>(Clock::now() - deadline).count();
        if (late > worstLate.load(std::memory_order_relaxed))
            worstLate.store(late, std::memory_order_relaxed);
        const std::size_t n = lateCount.load(std::memory_order_relaxed);
        if (late <= kLateSeconds || n >= kLateLog) return;
        lateLog[n].due.store(std::chrono::duration<double>(deadline - start).count(),
                             std::memory_order_relaxed);
        lateLog[n].late.store(late, std::memory_order_relaxed);
        // release: publishes the slot written above to lateChunks' acquire.
        lateCount.store(n + 1, std::memory_order_release);
    }

    int fd;
    int channels;
    double rate;
    Sample sample;
    Clock::time_point start;  // written before the thread starts, read-only after
    // Written by the feeder's thread only, read by any; relaxed, as they
    // order nothing.
    std::atomic<std::uint64_t> fed{0};
    std::atomic<double> worstLate{0.0};
    struct LateSlot {
        std::atomic<double> due{0.0};
        std::atomic<double> late{0.0};
    };
    LateSlot lateLog[kLateLog];
    std::atomic<std::size_t> lateCount{0};
    std::atomic<bool> realTimeGranted{false};
    std::atomic<bool> done{false};
    std::thread thread;
};

}  // namespace e2e
