/*
 * Streams a plug-in's stereo output at real-time pace into level meters and, if set up, a file and
 * a playback stream. record() and monitor() come before start(), because the writer thread reads
 * what they set without a lock. audioLoop() renders blocks and pushes them into the Ring;
 * writerLoop() pops, writes, plays and meters them. audioDone tells the writer that no more blocks
 * will come, and finish() joins the audio thread, then the writer, before it closes and renames
 * the file.
 */
#include "host/Streamer.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace host {
namespace {
using Clock = std::chrono::steady_clock;
double db(double level) { return level > 0 ? 20.0 * std::log10(level) : -INFINITY; }
}  // namespace

void Meter::add(const float* interleaved, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 2; ++c) {
            const double s = interleaved[2 * i + std::size_t(c)];
            peak[c] = std::max(peak[c], std::fabs(s));
            sumSquares[c] += s * s;
        }
    frames += n;
}
double Meter::peakDb(int c) const { return db(peak[c]); }
// Root of the mean square: four frames of 0.5 sum to 1.0, the mean is 0.25 and its root 0.5, about
// -6.0 dB. Without frames there is no mean to take.
double Meter::rmsDb(int c) const {
    return frames ? db(std::sqrt(sumSquares[c] / double(frames))) : -INFINITY;
}

std::string levelText(double level) {
    if (std::isinf(level)) return " -inf";
    char text[16];
    // Width 5 matches " -inf", so -6.02 prints as " -6.0" and columns stay aligned.
    std::snprintf(text, sizeof(text), "%5.1f", level);
    return text;
}

int formatForPath(const std::string& path) {
    std::string ending = std::filesystem::path(path).extension().string();
    for (char& c : ending) c = char(std::tolower(static_cast<unsigned char>(c)));
    // RF64 that stays plain WAV unless the take outgrows WAV's 4 GiB (3 hours).
    if (ending == ".wav") return SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
    if (ending == ".flac") return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    return 0;
}

// Single producer (the audio thread), single consumer (the writer); sized
// before the audio thread starts.
class Streamer::Ring {
public:
    explicit Ring(std::size_t frames) : samples(2 * frames), capacity(frames) {}
    // Takes the whole block or nothing. The counters run on and only the slot index wraps: with
    // capacity 10, written 12 and read 5, 7 frames are held and 3 are free, so 4 are refused and 3
    // go to slots 2, 3 and 4.
    bool push(const float* left, const float* right, std::size_t n) {
        const std::size_t w = written.load(std::memory_order_relaxed);
        // acquire: pairs with pop's release, so the slots below are free.
        if (capacity - (w - read.load(std::memory_order_acquire)) < n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            samples[2 * ((w + i) % capacity)] = left[i];
            samples[2 * ((w + i) % capacity) + 1] = right[i];
        }
        written.store(w + n, std::memory_order_release);  // publishes the frames to pop
        return true;
    }
    std::size_t pop(std::vector<float>& out) {
        const std::size_t r = read.load(std::memory_order_relaxed);
        const std::size_t n = written.load(std::memory_order_acquire) - r;  // pairs with push
        out.resize(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            out[2 * i] = samples[2 * ((r + i) % capacity)];
            out[2 * i + 1] = samples[2 * ((r + i) % capacity) + 1];
        }
        // Only after the copy: an earlier store would let push overwrite slots still being read.
        read.store(r + n, std::memory_order_release);  // pairs with push's acquire
        return n;
    }

private:
    std::vector<float> samples;
    std::size_t capacity;
    std::atomic<std::size_t> written{0}, read{0};
};

struct Streamer::Monitor {
    pa_simple* stream = nullptr;
    ~Monitor() {
        if (stream != nullptr) {
            // Waits until the queued sound has played; freeing alone would cut off the end.
            pa_simple_drain(stream, nullptr);
            pa_simple_free(stream);
        }
    }
};

Streamer::Streamer(PluginHost& plugin, double rate, int block, std::uint64_t frames)
    : plugin(plugin),
      rate_(rate),
      block(block),
      wanted(frames),
      ring(std::make_unique<Ring>(std::size_t(rate) * 10)) {}

// Destroying a joinable std::thread terminates the program, so the threads are joined here if
// finish() was not called before.
Streamer::~Streamer() {
    std::string ignored;
    finish(ignored);
}

bool Streamer::record(const std::string& target, std::string& error) {
    SF_INFO info{};
    info.samplerate = int(std::lround(rate_));
    info.channels = 2;
    info.format = formatForPath(target);
    if (info.format == 0) {
        error = target + ": the ending picks the format; use .wav or .flac";
        return false;
    }
    path = target;
    partial = target + ".part";
    file = sf_open(partial.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        error = "cannot write " + target + ": " + sf_strerror(nullptr);
        return false;
    }
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64)
        sf_command(static_cast<SNDFILE*>(file), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    return true;
}

bool Streamer::monitor(std::string& error) {
    const pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, std::uint32_t(std::lround(rate_)), 2};
    pa_buffer_attr attributes;
    std::fill_n(reinterpret_cast<std::uint32_t*>(&attributes), 5, std::uint32_t(-1));
    // At 48 kHz this is 1920 frames of 8 bytes, 15360 bytes; the fields left at -1 take the
    // server's defaults.
    attributes.tlength = std::uint32_t(pa_usec_to_bytes(40000, &spec));  // 40 ms ahead
    int status = 0;
    auto m = std::make_unique<Monitor>();
    m->stream = pa_simple_new(nullptr, "quorvel-host", PA_STREAM_PLAYBACK, nullptr, "monitor",
                              &spec, nullptr, &attributes, &status);
    if (m->stream == nullptr) {
        error = std::string("cannot play the output: ") + pa_strerror(status);
        return false;
    }
    player = std::move(m);
    return true;
}

void Streamer::start() {
    audio = std::thread([this] { audioLoop(); });
    writer = std::thread([this] { writerLoop(); });
}

void Streamer::stop() { stopping.store(true, std::memory_order_release); }

bool Streamer::running() const { return !audioDone.load(std::memory_order_acquire); }

void Streamer::audioLoop() {
    const auto blockFrames = static_cast<std::size_t>(block);
    std::vector<float> left(blockFrames), right(blockFrames);
    const auto period = std::chrono::duration<double>(block / rate_);
    const auto begin = Clock::now();
    std::uint64_t frames = 0;
    for (std::uint64_t blocks = 1; !stopping.load(std::memory_order_acquire); ++blocks) {
        int n = block;
        // With 1000 frames wanted in blocks of 256, the fourth block has 232 and the fifth 0,
        // which ends the loop.
        if (wanted > 0) n = int(std::min<std::uint64_t>(std::uint64_t(n), wanted - frames));
        if (n <= 0) break;
        plugin.process(left.data(), right.data(), n);
        std::uint64_t zeros = 0;
        for (std::size_t i = 0; i < std::size_t(n); ++i) zeros += left[i] == 0.0f && right[i] == 0.0f;
        // A full ring drops the block instead of waiting, so the pace holds; dropped frames still
        // count towards those wanted.
        if (!ring->push(left.data(), right.data(), std::size_t(n)))
            lost_.fetch_add(std::uint64_t(n), std::memory_order_relaxed);
        frames += std::uint64_t(n);
        silent_.fetch_add(zeros, std::memory_order_relaxed);  // counters for the display only
        delivered_.fetch_add(std::uint64_t(n) - zeros, std::memory_order_relaxed);
        // Each deadline is counted from begin, not from the last wake-up, so late wake-ups do not
        // add up; after a slow block the loop catches up without sleeping.
        std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(
                                                  period * double(blocks)));
    }
    audioDone.store(true, std::memory_order_release);
}

void Streamer::writerLoop() {
    std::vector<float> chunk;
    for (;;) {
        // Read before the pop: once the flag is seen, the pop sees every block pushed. The other
        // way round, a block pushed between the two could be missed.
        const bool last = audioDone.load(std::memory_order_acquire);
        const std::size_t n = ring->pop(chunk);
        if (n > 0) {
            // After a failed write the loop goes on draining the ring, so playback and meters
            // continue.
            if (file != nullptr && !writeFailed &&
                sf_writef_float(static_cast<SNDFILE*>(file), chunk.data(), sf_count_t(n)) != sf_count_t(n)) {
                writeFailed = true;  // a full disk, say: reported by finish()
                writeError = sf_strerror(static_cast<SNDFILE*>(file));
            }
            // May block while the server's buffer is full, hence before the lock, so that
            // takeWindow() and total() need not wait for it.
            if (player) pa_simple_write(player->stream, chunk.data(), chunk.size() * sizeof(float), nullptr);
            std::lock_guard<std::mutex> lock(meterMutex);
            window_.add(chunk.data(), n);
            total_.add(chunk.data(), n);
        }
        if (last && n == 0) return;
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Meter Streamer::takeWindow() {
    std::lock_guard<std::mutex> lock(meterMutex);
    Meter taken = window_;
    window_ = Meter();
    return taken;
}

Meter Streamer::total() {
    std::lock_guard<std::mutex> lock(meterMutex);
    return total_;
}

bool Streamer::finish(std::string& error) {
    stop();
    if (audio.joinable()) audio.join();
    // If start() was never called, no audioLoop() has set this, and running() would stay true.
    audioDone.store(true, std::memory_order_release);
    if (writer.joinable()) writer.join();
    player.reset();
    if (file == nullptr) return true;
    sf_write_sync(static_cast<SNDFILE*>(file));
    const bool closed = sf_close(static_cast<SNDFILE*>(file)) == 0;
    file = nullptr;
    std::error_code failed;
    if (writeFailed || !closed) {
        error = "cannot write " + path + ": " + (writeFailed ? writeError : "the file did not close");
        std::filesystem::remove(partial, failed);
        return false;
    }
    std::filesystem::rename(partial, path, failed);
    if (failed) {
        // The message is taken before remove() overwrites the error code.
        error = "cannot write " + path + ": " + failed.message();
        std::filesystem::remove(partial, failed);
        return false;
    }
    return true;
}

}  // namespace host
