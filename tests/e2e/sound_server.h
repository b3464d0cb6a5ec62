// A private sound server for one test, PulseAudio or PipeWire with its pulse
// server, in a temporary folder of its own: its own sockets, state and
// configuration, only the sources a test adds, and PULSE_SERVER pointing this
// process's clients at its pulse-protocol socket. Nothing of the user's own
// sound setup is touched, and every process it starts dies with the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/realtime_thread.h"

extern char** environ;

namespace e2e {

// What a shell command printed on its standard output, and its exit status
// (-1 when it did not exit).
struct Ran {
    int status = -1;
    std::string out;
};

inline Ran runCommand(const std::string& command) {
    Ran r;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) r.out.append(buffer, n);
        const int status = pclose(pipe);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

inline std::string run(const std::string& command) {
    return runCommand(command).out;
}

// The same with its standard error taken in with its output, as a user sees it.
inline Ran runBoth(const std::string& command) {
    return runCommand(command + " 2>&1");
}

enum class Server { PulseAudio, PipeWire };

// The server's name, usable in a gtest parameter's name.
inline const char* serverName(Server kind) {
    return kind == Server::PipeWire ? "PipeWire" : "PulseAudio";
}

// How gtest shows a parameter of this type.
inline void PrintTo(Server kind, std::ostream* os) {
    *os << serverName(kind);
}

// Every server the end-to-end tests run against.
inline constexpr Server kServers[] = {Server::PulseAudio, Server::PipeWire};

// Feeds a pipe source's FIFO at real time from a thread of its own: frame n,
// channel c carries sample(n, c). PulseAudio's pipe source, kept read
// (SoundServer::keepRead), posts what arrives at once, so there the feeder's
// pace is the source's clock; PipeWire's pipe tunnel reads on the graph's
// clock, so there the feeder must keep the graph's rate (48000 on the
// monotonic clock), or the FIFO backs up or the tunnel runs short. Chunk k
// is due at the absolute deadline start + k * kChunk / rate, computed in
// double from the frames fed so far, so that no rounding accumulates and a
// rate of 48000 * (1 + 1e-4) is that rate to well under a ppm, and goes out
// `lead` seconds before it is due (SoundServer::pipeLead()), never before
// the start.
class PipeFeeder {
public:
    using Clock = std::chrono::steady_clock;
    using Sample = std::function<float(std::uint64_t frame, int channel)>;
    static constexpr int kChunk = 240;  // frames per write: 5 ms at 48 kHz

    PipeFeeder(const std::string& path, int channels, double rate, Sample sample, double lead = 0.0)
        : fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)),
          channels(channels),
          rate(rate),
          sample(std::move(sample)),
          start(Clock::now()),
          lead(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lead))) {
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
    // Frames in the FIFO that the server has not read yet. PulseAudio's pipe
    // source takes them as they come: about none. PipeWire's graph takes a
    // cycle's worth at a time on its own clock, so they are the lead and up
    // to a cycle and a chunk more; a rise that stays is the server falling
    // behind the source's clock for good.
    std::uint64_t backlogFrames() const {
        int bytes = 0;
        if (fd < 0 || ioctl(fd, FIONREAD, &bytes) != 0 || bytes < 0) return 0;
        return std::uint64_t(bytes) / (sizeof(float) * std::uint64_t(channels));
    }
    // How far behind its deadline (its due time less the lead) a chunk's
    // write finished at worst: the source's clock is the feeder's rate only
    // while this stays small.
    double worstLateSeconds() const { return worstLate.load(std::memory_order_relaxed); }
    // The chunks whose write finished more than kLateSeconds after they were
    // due (the first kLateLog of them): a delivery later than the clock
    // bridge's margin runs it dry, which is then the source's doing. With no
    // lead, the same deadlines as worstLateSeconds.
    static constexpr double kLateSeconds = 0.002;
    static constexpr std::size_t kLateLog = 256;
    struct Late {
        double due;   // seconds after the start
        double late;  // seconds behind that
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

    // The writer stops for `length` seconds when the chunk due `at` seconds
    // after the start comes, then catches up on its deadlines at once, as a
    // stalled device or a busy system does; or, with `catchUp` false, goes on
    // from where it stopped, as a device that was stopped and started again
    // does: what fell due meanwhile is never written, and every later chunk
    // is due `length` later. Up to kStalls, each set before it is due.
    static constexpr std::size_t kStalls = 4;
    void stallAt(double at, double length, bool catchUp = true) {
        const std::size_t n = stallCount.load(std::memory_order_relaxed);
        if (n >= kStalls) return;
        stalls[n].at.store(at, std::memory_order_relaxed);
        stalls[n].length.store(length, std::memory_order_relaxed);
        stalls[n].catchUp.store(catchUp, std::memory_order_relaxed);
        // release: publishes the slot to the feeder's acquire load of the count.
        stallCount.store(n + 1, std::memory_order_release);
    }
    // When stall k (in the order set) really happened: the end of the last
    // write before it and of the first write after it, on the steady clock.
    // Zero until then.
    struct StallTimes {
        Clock::time_point stopped{};
        Clock::time_point resumed{};
    };
    StallTimes stallTimes(std::size_t k) const {
        if (k >= kStalls) return {};
        const auto at = [](const std::atomic<Clock::rep>& ticks) {
            return Clock::time_point(Clock::duration(ticks.load(std::memory_order_acquire)));
        };
        return {at(stalls[k].stopped), at(stalls[k].resumed)};
    }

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
        Clock::time_point due = start;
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
            noteLateness(due);
            noteResumed();
            stallIfDue(due);
            fill();
            // The next chunk's deadline from the frame count, not from the
            // last deadline: a whole-microsecond step would be off by up to
            // 200 ppm at 48 kHz, and the drift test sets the rate to ppm.
            const std::chrono::duration<double> after(double(frame - kChunk) / rate);
            due = start + skipped + std::chrono::duration_cast<Clock::duration>(after);
            std::this_thread::sleep_until(writeBy(due));
        }
    }
    Clock::time_point writeBy(Clock::time_point due) const { return std::max(start, due - lead); }
    void stallIfDue(Clock::time_point due) {
        // acquire: pairs with stallAt's release; the slots below the count are set.
        const std::size_t n = stallCount.load(std::memory_order_acquire);
        const double at = std::chrono::duration<double>(due - start).count();
        for (std::size_t i = 0; i < n; ++i) {
            StallSlot& stall = stalls[i];
            if (stall.done || at < stall.at.load(std::memory_order_relaxed)) continue;
            stall.done = true;
            // release: the times are read by other threads (stallTimes).
            stall.stopped.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
            const auto length = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(stall.length.load(std::memory_order_relaxed)));
            std::this_thread::sleep_for(length);
            if (!stall.catchUp.load(std::memory_order_relaxed)) skipped += length;
            resuming = &stall;
        }
    }
    // After the first write since a stall: when that was.
    void noteResumed() {
        if (resuming == nullptr) return;
        resuming->resumed.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        resuming = nullptr;
    }
    void noteLateness(Clock::time_point due) {
        const Clock::time_point now = Clock::now();
        const double late = std::chrono::duration<double>(now - writeBy(due)).count();
        if (late > worstLate.load(std::memory_order_relaxed))
            worstLate.store(late, std::memory_order_relaxed);
        const double pastDue = std::chrono::duration<double>(now - due).count();
        const std::size_t n = lateCount.load(std::memory_order_relaxed);
        if (pastDue <= kLateSeconds || n >= kLateLog) return;
        lateLog[n].due.store(std::chrono::duration<double>(due - start).count(),
                             std::memory_order_relaxed);
        lateLog[n].late.store(pastDue, std::memory_order_relaxed);
        // release: publishes the slot written above to lateChunks' acquire.
        lateCount.store(n + 1, std::memory_order_release);
    }

    int fd;
    int channels;
    double rate;
    Sample sample;
    // Written before the thread starts, read-only after.
    Clock::time_point start;
    Clock::duration lead;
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
    struct StallSlot {
        std::atomic<double> at{0.0};
        std::atomic<double> length{0.0};
        std::atomic<bool> catchUp{true};
        bool done = false;  // the feeder's own
        // Written by the feeder's thread, read by any: steady-clock ticks.
        std::atomic<Clock::rep> stopped{0};
        std::atomic<Clock::rep> resumed{0};
    };
    StallSlot stalls[kStalls];
    std::atomic<std::size_t> stallCount{0};
    // The feeder's own: how much later than the frame count says every chunk
    // is due, after stalls that did not catch up; the stall whose first
    // write after it is to come.
    Clock::duration skipped{0};
    StallSlot* resuming = nullptr;
    std::atomic<bool> done{false};
    std::thread thread;
};

// One private stack per object. PulseAudio is one daemon with the native
// protocol on `socket`. PipeWire is a session bus, pipewire, WirePlumber and
// pipewire-pulse, each with XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_STATE_HOME,
// XDG_DATA_HOME and HOME under `folder`; only the children get those, this
// process gets PULSE_SERVER alone. Not thread-safe: one thread drives it, and
// as PR_SET_PDEATHSIG goes by the thread that started a child, that thread
// outlives the stack.
class SoundServer {
public:
    explicit SoundServer(Server kind = Server::PulseAudio) : server(kind) {
        char pattern[] = "/tmp/quorvel-sound-XXXXXX";  // mkdtemp makes it 0700
        if (const char* made = mkdtemp(pattern)) folder = made;
        if (server == Server::PipeWire) {
            for (const char* sub : {"/run", "/config", "/state", "/data", "/home"})
                std::filesystem::create_directories(folder + sub);
            // PipeWire's runtime folder is the user's alone.
            chmod((folder + "/run").c_str(), 0700);
            socket = folder + "/run/pulse/native";
            writeConfiguration();
        } else {
            socket = folder + "/native";
        }
        childEnvironment();
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    }
    ~SoundServer() { shutDown(); }
    // What the destructor does, for a process that ends without running it:
    // the whole stack stopped and the folder removed.
    void shutDown() {
        stop();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
        folder.clear();
    }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    Server kind() const { return server; }

    // The whole stack, ready to answer; false, with the reason in log(), when
    // a part does not come up within a generous bound.
    bool start() {
        if (folder.empty()) return false;  // no temporary folder: nowhere to run
        if (server == Server::PulseAudio) return startPulse();
        if (!bus.running()) {
            const std::string address = "unix:path=" + folder + "/bus";
            if (!spawn(bus, "dbus-daemon",
                       {"--session", "--address=" + address, "--nofork", "--nopidfile"}) ||
                !waitFor(bus, [&] { return listening(folder + "/bus"); }))
                return fail("the session bus did not come up");
        }
        if (!daemon.running()) {
            if (!spawn(daemon, "pipewire", {}) ||
                !waitFor(daemon, [&] { return listening(folder + "/run/pipewire-0"); }))
                return fail("pipewire did not come up");
        }
        if (!session.running() && !spawn(session, "wireplumber", {}))
            return fail("wireplumber did not start");
        // pipewire-pulse starts meanwhile; WirePlumber is up once it has made
        // the "default" metadata, where the default devices are kept.
        const bool pulseUp = startPulse();
        if (!waitFor(session, [&] {
                return pipewire("ls Metadata").find("metadata.name = \"default\"") !=
                       std::string::npos;
            }))
            return fail("wireplumber did not come up");
        return pulseUp;
    }

    // The whole stack, the sources' processes included; what was added is gone.
    void stop() {
        std::vector<Child*> children;
        for (auto& [name, source] : sources)
            for (Child* child : {&source.drain, &source.process})
                if (child->running()) children.push_back(child);
        for (Child* child : {&pulse, &session, &daemon, &bus})
            if (child->running()) children.push_back(child);
        terminate(children);
        removeAll();
    }

    // The pulse-protocol server alone: pipewire-pulse on PipeWire, the daemon
    // on PulseAudio.
    bool startPulse() {
        if (folder.empty()) return false;
        if (pulse.running()) return true;
        std::error_code ignored;
        std::filesystem::remove(socket, ignored);
        bool spawned;
        if (server == Server::PipeWire) {
            spawned = spawn(pulse, "pipewire-pulse", {});
        } else {
            const std::string native =
                "module-native-protocol-unix socket=" + socket + " auth-anonymous=1";
            spawned = spawn(pulse, "pulseaudio",
                            {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                             "--disable-shm=yes", "--log-target=stderr", "-L", native});
        }
        if (!spawned || !waitFor(pulse, [&] {
                return listening(socket) && pactl("info").find("Server Name") != std::string::npos;
            }))
            return fail("the pulse server did not come up");
        return true;
    }

    // On PulseAudio the sources go with the daemon, and their recorders with
    // them. On PipeWire they are pipewire's and stay: pipewire-pulse lists
    // them again once it is back.
    void stopPulse() {
        if (!pulse.running()) return;
        std::vector<Child*> children = {&pulse};
        if (server == Server::PulseAudio)
            for (auto& [name, source] : sources)
                if (source.drain.running()) children.push_back(&source.drain);
        terminate(children);
        if (server == Server::PulseAudio) removeAll();
    }

    std::string pactl(const std::string& arguments) const {
        return run("PULSE_SERVER=unix:" + socket + " pactl " + arguments + " 2>&1");
    }
    // Loads a module through the pulse server; returns its index, or -1.
    int load(const std::string& module) const {
        const std::string out = pactl("load-module " + module);
        try {
            return std::stoi(out);
        } catch (...) {
            return -1;
        }
    }
    bool unload(int index) const { return pactl("unload-module " + std::to_string(index)).empty(); }

    // A source `name` (the UID a client sees) described as `description`
    // (the name a user sees), `channels` channels of 32-bit float at `rate`,
    // read from the FIFO at fifo(name) as it is written: PulseAudio's
    // module-pipe-source, or on PipeWire a `pipewire -c FILE` process with
    // libpipewire-module-pipe-tunnel. On either, a recorder of the fixture's
    // keeps it read (keepRead). Returns once the source is listed and read;
    // false for a name that is taken or not a plain word.
    // Holds the pulse server up for `seconds` (stopped, then continued), as a
    // busy machine may: nothing reaches its clients meanwhile. Blocks.
    void holdUp(double seconds) {
        if (!pulse.running()) return;
        kill(pulse.pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        kill(pulse.pid, SIGCONT);
    }

    // Holds up the process of PipeWire's pipe source `name` (its pipe
    // tunnel's) for `seconds` (stopped, then continued): the source's node
    // stops as a device whose driver stalls does. Blocks; false where the
    // source has no process of its own.
    bool holdSource(const std::string& name, double seconds) {
        const auto found = sources.find(name);
        if (found == sources.end() || !found->second.process.running()) return false;
        kill(found->second.process.pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        kill(found->second.process.pid, SIGCONT);
        return true;
    }

    bool addPipeSource(const std::string& name, const std::string& description, int channels,
                       int rate) {
        if (!usable(name) || sources.count(name) != 0 || channels < 1 || rate < 1) return false;
        if (server == Server::PipeWire) return addTunnel(name, description, channels, rate);
        Source source;
        source.module = load("module-pipe-source source_name=" + name + " file=" + fifo(name) +
                             " format=float32le rate=" + std::to_string(rate) +
                             " channels=" + std::to_string(channels) + " " +
                             properties("source_properties", description));
        if (source.module < 0) return fail("module-pipe-source did not load for " + name);
        sources.emplace(name, std::move(source));
        if (!waitForSource(name, true)) return fail("source " + name + " was not listed");
        // parec takes the source's own format, so the server converts nothing
        // for it, and wakes ten times a second.
        return keepRead(name, "parec",
                        {"--server=unix:" + socket, "-d", name, "--raw", "--fix-format",
                         "--fix-rate", "--fix-channels", "--latency-msec=100"});
    }

    // A source that plays PipeFeeder::tone on every channel, fed in real
    // time (pipeLead() ahead) by a feeder the server keeps with the source.
    // It stops after the source has gone: a pipe source on PipeWire whose
    // writer stopped first would go on for a moment on the graph's clock,
    // delivering silence before the stream ends.
    bool addFedTone(const std::string& name, const std::string& description, int channels,
                    int rate) {
        if (!addPipeSource(name, description, channels, rate)) return false;
        auto feeder = std::make_unique<PipeFeeder>(fifo(name), channels, double(rate),
                                                   PipeFeeder::tone, pipeLead());
        if (!feeder->ok()) return false;
        sources[name].feeder = std::move(feeder);
        return true;
    }

    // Removes what addPipeSource or addNullSink added as `name`; returns once
    // the server no longer lists it (PipeWire: its node removed). A FIFO's
    // writer sees the reader gone, and a source added again under the name
    // has a new FIFO.
    bool removeSource(const std::string& name) {
        const auto found = sources.find(name);
        if (found == sources.end()) return false;
        Source& source = found->second;
        bool removed = true;
        std::vector<Child*> processes;
        for (Child* child : {&source.drain, &source.process})
            if (child->running()) processes.push_back(child);
        terminate(processes);
        if (source.module >= 0) removed = unload(source.module);
        std::error_code ignored;
        std::filesystem::remove(fifo(name), ignored);
        const std::string listedAs = source.sink ? name + ".monitor" : name;
        sources.erase(found);
        return removed && waitForSource(listedAs, false);
    }

    // A null sink `name`, whose monitor "Monitor of <description>" is a
    // source that delivers silence on the server's clock. Returns once the
    // monitor is listed.
    bool addNullSink(const std::string& name, const std::string& description, int channels,
                     int rate) {
        if (!usable(name) || sources.count(name) != 0 || channels < 1 || rate < 1) return false;
        Source sink;
        sink.sink = true;
        sink.module = load("module-null-sink sink_name=" + name + " rate=" + std::to_string(rate) +
                           " channels=" + std::to_string(channels) + " format=float32le " +
                           properties("sink_properties", description));
        if (sink.module < 0) return false;
        sources.emplace(name, std::move(sink));
        return waitForSource(name + ".monitor", true) ||
               fail("the monitor of " + name + " was not listed");
    }

    // Where the FIFO of pipe source `name` is.
    std::string fifo(const std::string& name) const { return folder + "/" + name; }

    // How far ahead of their due time a PipeFeeder writes frames into a pipe
    // source here. PulseAudio's pipe source posts what arrives when it
    // arrives: none, so that the feeder's pace is the source's. PipeWire's
    // graph takes one cycle's frames (10.7 ms at the plug-in's fragment) from
    // the FIFO at a time, on its own clock, and what it finds missing it
    // never makes up: every feeder wake-up later than what the FIFO holds
    // would set the source back for good. A 30 ms lead keeps a cushion
    // against the late wake-ups of a loaded machine (up to 19 ms), as a
    // device's buffer does.
    double pipeLead() const { return server == Server::PipeWire ? 0.030 : 0.0; }

    // Every process's log, and what the fixture itself noted, each under its name.
    std::string log() const {
        std::vector<std::filesystem::path> logs;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            if (entry.path().extension() == ".log") logs.push_back(entry.path());
        std::sort(logs.begin(), logs.end());
        std::string all;
        for (const std::filesystem::path& path : logs) {
            std::ifstream in(path);
            all += "== " + path.filename().string() + "\n" +
                   std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }

    std::string folder;
    std::string socket;  // the pulse-protocol socket

private:
    struct Child {
        pid_t pid = -1;
        bool running() const { return pid > 0; }
    };
    struct Source {
        Child process;    // PipeWire's pipe tunnel
        Child drain;      // the recorder that keeps a pipe source read
        int module = -1;  // a module of the pulse server
        bool sink = false;
        // A tone's feeder, which goes with the source, after it (removeSource).
        std::unique_ptr<PipeFeeder> feeder;
    };
    static constexpr auto kPoll = std::chrono::milliseconds(20);
    static constexpr int kPolls = 500;  // 10 s: only a part that failed takes this long

    // PipeWire's pipe source: a pipewire process with the pipe tunnel, kept
    // read by pw-record. It asks for the latency pipewire-pulse gives the
    // plug-in's 10 ms fragment, 512 frames, so that the graph's cycle stays
    // as it is when the plug-in joins; it must not ask for less: a 10 ms
    // recorder makes the cycle 256 frames, and then pipewire-pulse drops
    // whole cycles from its pulse clients on a loaded machine (parec lost 256
    // frames several times in 30 s there, and none at 512).
    bool addTunnel(const std::string& name, const std::string& description, int channels,
                   int rate) {
        const std::string file = folder + "/" + name + ".conf";
        std::ofstream(file) << tunnelConfiguration(name, description, channels, rate);
        Source& source = sources[name];
        if (!spawn(source.process, "pipewire", {"-c", file}, name + ".log") ||
            !waitForSource(name, true))
            return fail("source " + name + " was not listed");
        return keepRead(name, "pw-record",
                        {"--target", name, "--rate", std::to_string(rate), "--channels",
                         std::to_string(channels), "--channel-map", positions(channels, ","),
                         "--format", "f32", "--latency", "512", "-"});
    }

    // Starts `program` with `arguments` as the recorder of pipe source
    // `name`, throwing away what it takes, and waits until the source runs.
    // Neither server reads a pipe source that nobody records from (PipeWire's
    // tunnel only while its node runs, PulseAudio's module-pipe-source only
    // while the source is RUNNING, not IDLE), and a FIFO that nobody reads
    // fills up (64 KiB: 43 ms of eight channels, 341 ms of one) and holds its
    // writer back. A feeder held back while no stream is open (before the
    // plug-in's first, between a close and the next open) then writes what
    // it owes back to back once one is, and the plug-in's stream starts with
    // a burst that a device never sends: its bridge sizes its cushion from
    // it, or skips back through it. Kept read, the source captures from
    // the start as a device does, and what nobody records is gone.
    bool keepRead(const std::string& name, const std::string& program,
                  const std::vector<std::string>& arguments) {
        if (!spawn(sources[name].drain, program, arguments, name + "-recorder.log", false) ||
            !waitForSource(name, true, "RUNNING"))
            return fail("source " + name + " was not read");
        return true;
    }

    // Starts `program` from PATH with the stack's environment, its stderr,
    // and its stdout unless `output` is false, appended to `logName`
    // (program.log by default) in the folder.
    bool spawn(Child& child, const std::string& program, const std::vector<std::string>& arguments,
               std::string logName = {}, bool output = true) {
        const std::string path = onPath(program);
        if (path.empty()) return fail(program + " is not on PATH");
        if (logName.empty()) logName = program + ".log";
        // Everything the child needs is built here: between fork and exec a
        // child of a threaded process may only make async-signal-safe calls.
        const std::string logPath = folder + "/" + logName;
        std::vector<std::string> words = {program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) return fail("fork failed for " + program);
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
            if (getppid() != parent) _exit(126);
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            const int none = open("/dev/null", O_RDWR);
            dup2(none, STDIN_FILENO);
            dup2(output ? log : none, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            // Nothing else of this process's: a FIFO's writer held open by a
            // server would keep its reader from ever seeing the writer go.
            close_range(3, ~0U, 0);
            execve(path.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        child.pid = pid;
        return true;
    }

    // Polls `ready` until it holds; false after the bound or once `child` has exited.
    template <typename Ready>
    bool waitFor(Child& child, Ready ready) {
        for (int i = 0; i < kPolls; ++i) {
            if (ready()) return true;
            int status = 0;
            if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
                child.pid = -1;
                return false;
            }
            std::this_thread::sleep_for(kPoll);
        }
        return false;
    }

    // Waits for source `name` to be listed (in `state`, if one is given),
    // or not to be.
    bool waitForSource(const std::string& name, bool listed, const std::string& state = {}) const {
        for (int i = 0; i < kPolls; ++i) {
            if (lists(name, state) == listed) return true;
            std::this_thread::sleep_for(kPoll);
        }
        return false;
    }
    // Lines of `pactl list short sources`: index, name, driver, format, state.
    bool lists(const std::string& name, const std::string& state) const {
        std::istringstream lines(pactl("list short sources"));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos ||
                line.compare(tab + 1, name.size() + 1, name + "\t") != 0)
                continue;
            if (state.empty() || line.rfind("\t" + state) == line.size() - state.size() - 1)
                return true;
        }
        return false;
    }

    // SIGTERM to all at once, then a bounded wait, then SIGKILL.
    static void terminate(const std::vector<Child*>& children) {
        for (Child* child : children) kill(child->pid, SIGTERM);
        for (int i = 0; i < 250; ++i) {
            bool left = false;
            for (Child* child : children) {
                int status = 0;
                if (child->running() && waitpid(child->pid, &status, WNOHANG) == child->pid)
                    child->pid = -1;
                left = left || child->running();
            }
            if (!left) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (Child* child : children) {
            if (!child->running()) continue;
            kill(child->pid, SIGKILL);
            int status = 0;
            waitpid(child->pid, &status, 0);
            child->pid = -1;
        }
    }

    // Forgets every source, and their FIFOs.
    void removeAll() {
        std::error_code ignored;
        for (const auto& [name, source] : sources) std::filesystem::remove(fifo(name), ignored);
        sources.clear();
    }

    bool fail(const std::string& why) {
        std::ofstream(folder + "/fixture.log", std::ios::app) << why << "\n";
        return false;
    }

    std::string pipewire(const std::string& command) const {
        return run("env -u PIPEWIRE_REMOTE XDG_RUNTIME_DIR=" + folder + "/run pw-cli " + command +
                   " 2>&1");
    }

    static bool listening(const std::string& path) {
        sockaddr_un address{};
        if (path.size() >= sizeof(address.sun_path)) return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool ok =
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return ok;
    }

    static std::string onPath(const std::string& program) {
        const char* path = getenv("PATH");
        std::istringstream folders(path ? path : "/usr/bin:/bin");
        for (std::string dir; std::getline(folders, dir, ':');) {
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return {};
    }

    // A name that is a plain word can be a file name, a module argument and
    // a node name as it is.
    static bool usable(const std::string& name) {
        return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        });
    }
    // `key='device.description="description"'`, quoted for the shell: both
    // pulse servers take a quoted property list, so a description may hold spaces.
    static std::string properties(const std::string& key, const std::string& description) {
        std::string quoted;
        for (char c : description) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        const std::string argument = key + "='device.description=\"" + quoted + "\"'";
        std::string shell = "'";
        for (char c : argument) shell += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return shell + "'";
    }

    // The children's environment: this process's, less what would point
    // them at another sound server, a display or a session bus, plus the
    // stack's own folders.
    void childEnvironment() {
        const auto dropped = [](const std::string& entry) {
            for (const char* prefix :
                 {"PULSE_", "PIPEWIRE_", "WIREPLUMBER_", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=",
                  "XDG_STATE_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "HOME=", "DISPLAY=",
                  "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="})
                if (entry.rfind(prefix, 0) == 0) return true;
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e)
            if (!dropped(*e)) environment.push_back(*e);
        if (server == Server::PulseAudio) {
            for (const char* key : {"HOME=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME="})
                environment.push_back(key + folder);
            return;
        }
        environment.push_back("HOME=" + folder + "/home");
        environment.push_back("XDG_RUNTIME_DIR=" + folder + "/run");
        environment.push_back("XDG_CONFIG_HOME=" + folder + "/config");
        environment.push_back("XDG_STATE_HOME=" + folder + "/state");
        environment.push_back("XDG_DATA_HOME=" + folder + "/data");
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder + "/bus");
    }

    // The private configuration of the PipeWire stack, in its XDG_CONFIG_HOME.
    void writeConfiguration() const {
        const std::string config = folder + "/config";
        // WirePlumber opens no device of the machine: the stack has only the
        // nodes a test adds. These run after the packaged defaults (50-*) and
        // before the monitors are enabled (90-enable-all).
        std::filesystem::create_directories(config + "/wireplumber/main.lua.d");
        std::filesystem::create_directories(config + "/wireplumber/bluetooth.lua.d");
        std::ofstream(config + "/wireplumber/main.lua.d/60-no-devices.lua")
            << "alsa_monitor.enabled = false\n"
               "v4l2_monitor.enabled = false\n"
               "libcamera_monitor.enabled = false\n";
        std::ofstream(config + "/wireplumber/bluetooth.lua.d/60-no-devices.lua")
            << "bluez_monitor.enabled = false\n";
        // pipewire-pulse with the packaged modules but without the packaged
        // module-always-sink: with no sink it makes a "Dummy Output" whose
        // monitor every listing would show. A desktop has a real sink, and
        // the lists here hold what the test added, as on PulseAudio.
        std::filesystem::create_directories(config + "/pipewire");
        std::ofstream(config + "/pipewire/pipewire-pulse.conf")
            << kClientModules
            << "    { name = libpipewire-module-metadata }\n"
               "    { name = libpipewire-module-protocol-pulse args = { } }\n"
               "]\n"
               "pulse.properties = { server.address = [ \"unix:native\" ] }\n";
    }

    // The start of a configuration of ours for a pipewire process (the pulse
    // server, a pipe source): its log level, the libraries, real-time priority
    // where it may have it, and the modules every client process loads; the
    // list of modules is left open for the process's own.
    static constexpr const char* kClientModules =
        "context.properties = { log.level = 2 }\n"
        "context.spa-libs = {\n"
        "    audio.convert.* = audioconvert/libspa-audioconvert\n"
        "    support.* = support/libspa-support\n"
        "}\n"
        "context.modules = [\n"
        "    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists "
        "nofail ] }\n"
        "    { name = libpipewire-module-protocol-native }\n"
        "    { name = libpipewire-module-client-node }\n"
        "    { name = libpipewire-module-adapter }\n";

    // The channel positions of a pipe source on PipeWire, joined by `between`.
    static std::string positions(int channels, const char* between) {
        if (channels == 1) return "MONO";
        if (channels == 2) return std::string("FL") + between + "FR";
        // What PipeWire's pro-audio profile gives a multichannel interface.
        std::string all;
        for (int c = 0; c < channels; ++c) all += (c ? between : "") + ("AUX" + std::to_string(c));
        return all;
    }

    // A pipewire process whose one node is a pipe source. The pipe tunnel
    // reads the FIFO on the graph's clock (the driver's, not the writer's).
    std::string tunnelConfiguration(const std::string& name, const std::string& description,
                                    int channels, int rate) const {
        std::string quoted;
        for (char c : description) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        std::ostringstream file;
        file << kClientModules
             << "    { name = libpipewire-module-pipe-tunnel\n"
                "      args = {\n"
                "        tunnel.mode = source\n"
                "        pipe.filename = \""
             << fifo(name)
             << "\"\n"
                "        audio.format = F32LE\n"
                "        audio.rate = "
             << rate << "\n        audio.channels = " << channels << "\n        audio.position = [ "
             << positions(channels, " ")
             << " ]\n"
                "        stream.props = {\n"
                "          node.name = \""
             << name << "\"\n          node.description = \"" << quoted
             << "\"\n"
                "        }\n"
                "      }\n"
                "    }\n"
                "]\n";
        return file.str();
    }

    Server server;
    std::vector<std::string> environment;  // the children's, built once
    Child bus, daemon, session;            // PipeWire's session bus, pipewire, WirePlumber
    Child pulse;                           // the pulse-protocol server
    std::map<std::string, Source> sources;
};

}  // namespace e2e
