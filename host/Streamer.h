// Streaming for quorvel-host: an audio thread of our own calls the plug-in's
// process callback at the real-time pace of the rate, as a DAW's audio thread
// does, and hands the blocks through a lock-free ring to a writer thread that
// records them (libsndfile) and, when asked, plays them (PulseAudio).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/PluginHost.h"

namespace host {

// Peak and RMS per channel over some frames.
struct Meter {
    double peak[2] = {0, 0};
    double sumSquares[2] = {0, 0};
    std::uint64_t frames = 0;
    void add(const float* interleaved, std::size_t frames);
    double peakDb(int channel) const;
    double rmsDb(int channel) const;
};

// "-12.3", or " -inf" for silence.
std::string levelText(double db);

// The output format picked by the file's ending, 0 when none fits.
int formatForPath(const std::string& path);

class Streamer {
public:
    // `frames`: how many to stream, 0 for until stop().
    Streamer(PluginHost& plugin, double rate, int block, std::uint64_t frames);
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // Records into `path` (through a side file renamed by finish(), so that an
    // error leaves no half-written file); false with `error` set.
    bool record(const std::string& path, std::string& error);
    // Plays the output on the default output device; false with `error` set.
    bool monitor(std::string& error);

    void start();
    void stop();            // any thread, also from a signal's flag
    bool running() const;   // false once the frames asked for are done or stop() was called
    // Ends the threads and the file; false with `error` set when the file
    // could not be completed.
    bool finish(std::string& error);

    std::uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
    std::uint64_t silent() const { return silent_.load(std::memory_order_relaxed); }
    std::uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
    // Meter since the last call (for a live display) and in all.
    Meter takeWindow();
    Meter total();
    double rate() const { return rate_; }

private:
    class Ring;
    struct Monitor;
    void audioLoop();
    void writerLoop();

    PluginHost& plugin;
    double rate_;
    int block;
    std::uint64_t wanted;
    std::unique_ptr<Ring> ring;
    void* file = nullptr;  // SNDFILE*
    std::string path, partial;
    std::unique_ptr<Monitor> player;
    std::atomic<bool> stopping{false};
    std::atomic<bool> audioDone{false};
    std::atomic<std::uint64_t> delivered_{0}, silent_{0}, lost_{0};
    bool writeFailed = false;  // writer thread until it ends, then finish()
    std::string writeError;
    std::mutex meterMutex;
    Meter window_, total_;  // guarded by meterMutex
    std::thread audio, writer;
};

}  // namespace host
