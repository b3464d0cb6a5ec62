// Tests that our record stream, opened as the plug-in opens it (CoreAudioInput
// on the PulseAudio platform), loses no more of a source than parec recording
// the same source at the same moment, on a private PulseAudio and on a private
// PipeWire with its pulse server. Every frame of the source carries its own
// number, so each frame that either recording misses is counted exactly, and
// so is each stretch of silence put in its place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio/CoreAudioInput.h"
#include "tests/e2e/sound_server.h"

namespace {

using e2e::Server;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
const char* const kSource = "marked";

// The left channel carries the frame's number modulo 2^23, plus one: a whole
// number that a float holds exactly, and never 0.0, so that a frame of silence
// is one that the source or a server put in. It wraps after 174 s, far beyond
// what a case records. The right channel is a constant.
constexpr std::uint64_t kNumbers = std::uint64_t(1) << 23;
float marked(std::uint64_t frame, int channel) {
    return channel == 0 ? float(frame % kNumbers + 1) : 0.5f;
}

// Both recordings are compared over the same 30 s of source frames.
constexpr std::uint64_t kWindowFrames = 30 * std::uint64_t(kRate);
// Losses are counted in the smallest cycle that PipeWire's pulse server asks
// for at 48 kHz (its pulse.min.quantum): what one late cycle took from a
// stream before the fragment became a whole cycle.
constexpr double kQuantum = 256.0;
// Our stream is started after parec, as a user who watches with parec meets
// it: on PipeWire it is then the one that the pulse server's thread comes to
// second in each cycle. When that thread wakes later than the cycle allows,
// the second stream misses the cycle and the first does not. A loaded shared
// machine does that a few times a minute on the 5.3 ms cycles that a
// 480-frame fragment brought, and seldom on the 10.7 ms cycles of our
// 512-frame one; the slack is two of those cycles in the 30 s.
constexpr std::uint64_t kSlackFrames = 2 * 512;
// Far beyond what 30 s of source and the starts take: only a stuck stream
// reaches it.
constexpr auto kBound = std::chrono::seconds(120);

// One recording, counted as it arrives on one thread; read the gaps once
// that thread has stopped, the progress any time.
class Tally {
public:
    static constexpr std::uint64_t kNone = ~std::uint64_t(0);
    struct Gap {
        std::uint64_t at;  // the first source frame missing, or the frame the silence came before
        std::uint64_t frames;  // how many
    };

    Tally() {
        lost.reserve(4096);
        holes.reserve(4096);
    }

    void add(const float* left, std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i) {
            if (left[i] == 0.0f) {
                if (silent == 0) holes.push_back({expected, 0});
                ++holes.back().frames;
                ++silent;
                continue;
            }
            silent = 0;
            const std::uint64_t frame = std::uint64_t(left[i]) - 1;
            if (expected == kNone) {
                first.store(frame, std::memory_order_relaxed);
            } else if (frame > expected) {
                lost.push_back({expected, frame - expected});
            } else if (frame < expected) {
                ++repeated;  // a frame again: nothing that either server does
                continue;
            }
            expected = frame + 1;
            // relaxed: the progress alone; the gaps are read after the join.
            next.store(expected, std::memory_order_relaxed);
        }
    }

    std::uint64_t firstFrame() const { return first.load(std::memory_order_relaxed); }
    std::uint64_t nextFrame() const { return next.load(std::memory_order_relaxed); }

    // Frames of [from, to) that never came.
    std::uint64_t lostIn(std::uint64_t from, std::uint64_t to) const {
        std::uint64_t frames = 0;
        for (const Gap& gap : lost) {
            const std::uint64_t begin = std::max(gap.at, from);
            const std::uint64_t end = std::min(gap.at + gap.frames, to);
            if (begin < end) frames += end - begin;
        }
        return frames;
    }
    std::vector<Gap> holesIn(std::uint64_t from, std::uint64_t to) const {
        std::vector<Gap> in;
        for (const Gap& hole : holes)
            if (hole.at >= from && hole.at < to) in.push_back(hole);
        return in;
    }

    std::vector<Gap> lost;
    std::vector<Gap> holes;
    std::uint64_t repeated = 0;

private:
    std::uint64_t expected = kNone;
    std::size_t silent = 0;
    std::atomic<std::uint64_t> first{kNone};
    std::atomic<std::uint64_t> next{0};
};

// parec on the source, as a user starts it: the server's default fragment,
// no flags; its raw output comes through a pipe to a thread that counts it.
class Parec {
public:
    Parec(const std::string& source, const std::string& log) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        // Built before the fork: between fork and exec only async-signal-safe calls.
        std::vector<std::string> words = {
            "parec", "--raw", "--format=float32le", "--channels=2", "--rate=48000", "-d", source};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const std::string program = onPath("parec");
        if (program.empty()) {
            close(out[0]);
            close(out[1]);
            return;
        }
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
            if (getppid() != parent) _exit(126);
            const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out[1], STDOUT_FILENO);
            if (err >= 0) dup2(err, STDERR_FILENO);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        if (pid < 0) {
            close(out[0]);
            return;
        }
        fd = out[0];
        reader = std::thread([this] { read(); });
    }
    ~Parec() { stop(); }
    Parec(const Parec&) = delete;
    Parec& operator=(const Parec&) = delete;

    bool running() const { return pid > 0; }

    // Ends parec and counts what it wrote before it went.
    void stop() {
        if (pid > 0) {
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
        if (reader.joinable()) reader.join();  // the pipe ends with parec
        if (fd >= 0) close(fd);
        fd = -1;
    }

    Tally tally;

private:
    static std::string onPath(const std::string& name) {
        const char* path = getenv("PATH");
        const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
        for (std::size_t begin = 0; begin <= folders.size();) {
            const std::size_t end = std::min(folders.find(':', begin), folders.size());
            const std::string candidate = folders.substr(begin, end - begin) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            begin = end + 1;
        }
        return {};
    }

    void read() {
        constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
        std::vector<unsigned char> bytes(65536 + kFrameBytes);
        std::vector<float> left(bytes.size() / kFrameBytes);
        std::size_t held = 0;  // bytes of a frame that a read split
        for (;;) {
            const ssize_t n = ::read(fd, bytes.data() + held, bytes.size() - held);
            if (n <= 0) return;
            held += std::size_t(n);
            const std::size_t frames = held / kFrameBytes;
            for (std::size_t i = 0; i < frames; ++i)
                std::memcpy(&left[i], bytes.data() + i * kFrameBytes, sizeof(float));
            tally.add(left.data(), frames);
            std::memmove(bytes.data(), bytes.data() + frames * kFrameBytes, held % kFrameBytes);
            held %= kFrameBytes;
        }
    }

    pid_t pid = -1;
    int fd = -1;
    std::thread reader;
};

// Our stream: CoreAudioInput opens the source as the plug-in does, and a
// thread of the test plays the host's audio thread, taking what arrives from
// the capture FIFO.
class Ours {
public:
    bool open(const std::string& uid) {
        const std::vector<AudioDeviceInfo> devices = input->refreshDevices();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].uid != uid) continue;
            if (!input->open(i, 0, double(kRate))) return false;
            reader = std::thread([this] { read(); });
            return true;
        }
        input->setError("source " + uid + " is not listed");
        return false;
    }
    void stop() {
        input->close();
        done.store(true, std::memory_order_relaxed);
        if (reader.joinable()) reader.join();
    }
    ~Ours() { stop(); }

    std::unique_ptr<CoreAudioInput> input = std::make_unique<CoreAudioInput>();
    Tally tally;
    std::uint64_t frames = 0;  // the reader's, read after it stopped

private:
    void read() {
        std::vector<float> left(4096), right(4096);
        for (;;) {
            // relaxed: a flag to stop; what it orders comes with the join.
            const bool last = done.load(std::memory_order_relaxed);
            std::uint64_t n;
            while ((n = input->read(left.data(), right.data(), left.size())) > 0) {
                tally.add(left.data(), std::size_t(n));
                frames += n;
            }
            if (last) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::atomic<bool> done{false};
    std::thread reader;
};

class StreamLoss : public ::testing::TestWithParam<Server> {};

TEST_P(StreamLoss, OursLosesNoMoreThanParecRecordingTheSameSource) {
    e2e::SoundServer server(GetParam());
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(server.addPipeSource(kSource, "Marked", kChannels, kRate)) << server.log();
    e2e::PipeFeeder feeder(server.fifo(kSource), kChannels, double(kRate), marked);
    ASSERT_TRUE(feeder.ok());

    Parec parec(kSource, server.folder + "/parec.log");
    ASSERT_TRUE(parec.running());
    const auto deadline = Clock::now() + kBound;
    while (parec.tally.firstFrame() == Tally::kNone && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(parec.tally.firstFrame(), Tally::kNone) << "parec recorded nothing\n" << server.log();

    Ours ours;
    ASSERT_TRUE(ours.open(kSource)) << ours.input->lastError();
    while (ours.tally.firstFrame() == Tally::kNone && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(ours.tally.firstFrame(), Tally::kNone) << "our stream recorded nothing";

    // The same source frames for both: from the later start on.
    const std::uint64_t from = std::max(ours.tally.firstFrame(), parec.tally.firstFrame());
    const std::uint64_t to = from + kWindowFrames;
    while ((ours.tally.nextFrame() < to || parec.tally.nextFrame() < to) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t deliveries = ours.input->deliveries();
    const std::uint64_t largestDelivery = ours.input->deliverySize();
    ours.stop();
    parec.stop();
    ASSERT_GE(ours.tally.nextFrame(), to)
        << "our stream stopped at source frame " << ours.tally.nextFrame() << " of " << to;
    ASSERT_GE(parec.tally.nextFrame(), to)
        << "parec stopped at source frame " << parec.tally.nextFrame() << " of " << to;

    const std::uint64_t oursLost = ours.tally.lostIn(from, to);
    const std::uint64_t parecLost = parec.tally.lostIn(from, to);
    const std::vector<Tally::Gap> oursHoles = ours.tally.holesIn(from, to);
    const std::vector<Tally::Gap> parecHoles = parec.tally.holesIn(from, to);
    std::size_t sourceHoles = 0;  // where both got silence: the source's own
    for (const Tally::Gap& hole : oursHoles)
        for (const Tally::Gap& other : parecHoles)
            if (other.at == hole.at) ++sourceHoles;
    std::uint64_t lostByBoth = 0;
    for (const Tally::Gap& gap : ours.tally.lost)
        for (const Tally::Gap& other : parec.tally.lost)
            if (gap.at == other.at && gap.at >= from && gap.at < to)
                lostByBoth += std::min(gap.frames, other.frames);

    const double seconds = double(kWindowFrames) / kRate;
    const double perMinute = 60.0 / seconds / kQuantum;
    std::printf(
        "[ figures  ] %s: %.0f s, lost quanta per minute: ours %.1f (%llu frames), "
        "parec %.1f (%llu frames); source holes %zu\n",
        e2e::serverName(GetParam()), seconds, double(oursLost) * perMinute,
        static_cast<unsigned long long>(oursLost), double(parecLost) * perMinute,
        static_cast<unsigned long long>(parecLost), sourceHoles);
    std::printf(
        "[ figures  ] %s: lost by both %llu frames; silences ours %zu, parec %zu; "
        "our deliveries %llu of %.0f frames on average, largest %llu; repeated frames "
        "ours %llu, parec %llu\n",
        e2e::serverName(GetParam()), static_cast<unsigned long long>(lostByBoth), oursHoles.size(),
        parecHoles.size(), static_cast<unsigned long long>(deliveries),
        deliveries > 0 ? double(ours.frames) / double(deliveries) : 0.0,
        static_cast<unsigned long long>(largestDelivery),
        static_cast<unsigned long long>(ours.tally.repeated),
        static_cast<unsigned long long>(parec.tally.repeated));

    // What we count must be the server's doing, not the test's own reader's.
    EXPECT_EQ(ours.input->droppedBlocks(), 0u);
    EXPECT_LE(oursLost, parecLost + kSlackFrames) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Servers, StreamLoss,
                         ::testing::Values(Server::PulseAudio, Server::PipeWire),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(e2e::serverName(info.param));
                         });

}  // namespace
