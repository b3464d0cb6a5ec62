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

// Feeds a module-pipe-source FIFO at about real time from a thread of its own:
// frame n, channel c carries sample(n, c). The pipe source posts what arrives
// at once, so the test sets the pace of the source.
class PipeFeeder {
public:
    using Sample = std::function<float(std::uint64_t frame, int channel)>;
    PipeFeeder(const std::string& path, int channels, double rate, Sample sample)
        : fd(open(path.c_str(), O_WRONLY | O_NONBLOCK)),
          channels(channels),
          rate(rate),
          sample(std::move(sample)) {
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

    // A 440 Hz sine of amplitude 0.5 on every channel.
    static float tone(std::uint64_t frame, int) {
        return 0.5f * float(std::sin(2.0 * M_PI * 440.0 * double(frame) / 48000.0));
    }

private:
    void feed() {
        constexpr int kChunk = 240;  // 5 ms at 48 kHz
        std::vector<float> chunk(std::size_t(kChunk) * std::size_t(channels));
        auto next = std::chrono::steady_clock::now();
        std::uint64_t frame = 0;
        while (!done) {
            for (int i = 0; i < kChunk; ++i, ++frame)
                for (int c = 0; c < channels; ++c)
                    chunk[std::size_t(i) * std::size_t(channels) + std::size_t(c)] = sample(frame, c);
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
            next += std::chrono::microseconds(std::int64_t(kChunk * 1e6 / rate));
            std::this_thread::sleep_until(next);
        }
    }
    int fd;
    int channels;
    double rate;
    Sample sample;
    std::atomic<bool> done{false};
    std::thread thread;
};

}  // namespace e2e
