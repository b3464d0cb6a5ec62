// quorvel-demo-tone: the input device of the demo's private PulseAudio. It
// writes a 440 Hz sine of amplitude 0.5 (mono, 32-bit float, 48 kHz) into the
// FIFO of a module-pipe-source, which posts what arrives as it arrives. A
// sound card's driver hands over a period every few milliseconds on its own
// clock; so does this: 240 frames (5 ms) at a time, each on its deadline from
// the monotonic clock. module-sine-source instead posts two seconds at once,
// and the clock bridge, which keeps one delivery in hand, then runs two
// seconds late. A wake-up that comes late writes the chunks that fell due at
// once, as a driver hands over what its buffer held; the deadlines never
// move, so the rate stays 48000 frames a second. It runs until it is killed,
// or until the server goes (the write fails: SIGPIPE, or EPIPE where that is
// ignored).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kRate = 48000;
constexpr int kFrequency = 440;  // whole cycles in a second: the phase repeats every kRate frames
constexpr float kAmplitude = 0.5f;
constexpr int kChunkFrames = 240;
constexpr long kChunkNanoseconds = 1000000000L * kChunkFrames / kRate;
static_assert(1000000000L * kChunkFrames % kRate == 0, "a chunk lasts whole nanoseconds");
// Below PulseAudio's own real-time threads (5 by default), which must never
// wait for us.
constexpr int kRealTimePriority = 3;

// The sine from frame `first` on, into `chunk`.
void fillTone(std::uint64_t first, float (&chunk)[kChunkFrames]) {
    for (int i = 0; i < kChunkFrames; ++i) {
        const std::uint64_t inSecond = (first + std::uint64_t(i)) % kRate;
        chunk[i] = kAmplitude * float(std::sin(2.0 * M_PI * kFrequency * double(inSecond) / kRate));
    }
}

void advance(timespec& due) {
    due.tv_nsec += kChunkNanoseconds;
    if (due.tv_nsec >= 1000000000L) {
        due.tv_nsec -= 1000000000L;
        ++due.tv_sec;
    }
}

// Writes all of `bytes`; false once the FIFO has no reader left.
bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvel-demo-tone FIFO\n");
        return 2;
    }
    // Blocks until the FIFO has a reader: module-pipe-source holds it open
    // for reading from the moment it is loaded.
    const int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        std::fprintf(stderr, "quorvel-demo-tone: %s: %s\n", argv[1],
                     fd < 0 ? std::strerror(errno) : "not a FIFO");
        return 1;
    }
    // A driver is not held up by the rest of the machine; a wake-up at normal
    // priority on a busy one came up to 25 ms late, which runs the bridge dry
    // and settles it later. Where the system refuses (no rtprio limit for the
    // user) the tone flows all the same, with now and then a re-prime.
    sched_param priority{};
    priority.sched_priority = kRealTimePriority;
    sched_setscheduler(0, SCHED_FIFO, &priority);
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    float chunk[kChunkFrames];
    for (std::uint64_t frame = 0;; frame += kChunkFrames) {
        fillTone(frame, chunk);
        if (!writeAll(fd, reinterpret_cast<const char*>(chunk), sizeof(chunk))) return 0;
        advance(due);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
    }
}
