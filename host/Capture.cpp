#include "host/Capture.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};
void onInterrupt(int) { interrupted.store(true); }

constexpr const char* kRateText = "Error: Set Lumerra sample rate to ";
constexpr int kWorkerWaitMs = 10000;

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Single-producer single-consumer ring of stereo frames from the audio thread
// (producer) to the writer (consumer); sized before the audio thread starts.
class FrameRing {
public:
    explicit FrameRing(std::size_t frames) : left(frames), right(frames) {}
    bool push(const float* l, const float* r, std::size_t n) {  // audio thread
        const std::size_t w = written.load(std::memory_order_relaxed);
        // acquire: pairs with the consumer's release, so the slots are free.
        if (left.size() - (w - read.load(std::memory_order_acquire)) < n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            left[(w + i) % left.size()] = l[i];
            right[(w + i) % left.size()] = r[i];
        }
        // release: publishes the frames to the consumer's acquire load.
        written.store(w + n, std::memory_order_release);
        return true;
    }
    // Copies what is there into `out` as interleaved frames.
    std::size_t pop(std::vector<float>& out) {  // writer thread
        const std::size_t r = read.load(std::memory_order_relaxed);
        const std::size_t n = written.load(std::memory_order_acquire) - r;  // pairs with push
        out.resize(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            out[2 * i] = left[(r + i) % left.size()];
            out[2 * i + 1] = right[(r + i) % left.size()];
        }
        read.store(r + n, std::memory_order_release);  // pairs with push's acquire
        return n;
    }

private:
    std::vector<float> left, right;
    std::atomic<std::size_t> written{0}, read{0};
};

struct Meter {
    double peak[2] = {0, 0};
    double sumSquares[2] = {0, 0};
    std::size_t frames = 0;
    void add(const std::vector<float>& interleaved) {
        for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2)
            for (int c = 0; c < 2; ++c) {
                const double s = interleaved[i + std::size_t(c)];
                peak[c] = std::max(peak[c], std::fabs(s));
                sumSquares[c] += s * s;
            }
        frames += interleaved.size() / 2;
    }
    static double db(double level) { return level > 0 ? 20.0 * std::log10(level) : -INFINITY; }
    double peakDb(int c) const { return db(peak[c]); }
    double rmsDb(int c) const { return frames ? db(std::sqrt(sumSquares[c] / double(frames))) : -INFINITY; }
};

std::string levelText(double db) {
    char text[16];
    if (std::isinf(db)) return " -inf";
    std::snprintf(text, sizeof(text), "%5.1f", db);
    return text;
}

// Resolves --device against the devices the plug-in offers; -1 with an error.
int resolveDevice(const std::string& wanted, const std::vector<DeviceChoice>& devices) {
    char* end = nullptr;
    const long number = std::strtol(wanted.c_str(), &end, 10);
    if (!wanted.empty() && end != nullptr && *end == '\0')
        return number >= 1 && std::size_t(number) <= devices.size() ? int(number - 1) : -1;
    for (std::size_t k = 0; k < devices.size(); ++k)
        if (lower(devices[k].name) == lower(wanted)) return int(k);
    for (std::size_t k = 0; k < devices.size(); ++k)
        if (lower(devices[k].name).find(lower(wanted)) != std::string::npos) return int(k);
    return -1;
}

void listDevices(const std::vector<DeviceChoice>& devices, FILE* to) {
    for (std::size_t k = 0; k < devices.size(); ++k)
        std::fprintf(to, "  %zu. %s\n", k + 1, devices[k].name.c_str());
}

// Switches processing on and settles the rate: the device's own when none was
// asked for, learnt from the plug-in's status when it refuses the first one.
int startStreaming(PluginHost& plugin, const CaptureOptions& options, double& rate) {
    rate = options.rate > 0 ? options.rate : 48000.0;
    plugin.setSampleRate(rate);
    if (!plugin.setProcessing(true)) {
        std::fprintf(stderr, "quorvel-host: the plug-in did not answer the processing switch\n");
        return 1;
    }
    std::string status = plugin.parameterDisplay(1);
    if (status.rfind(kRateText, 0) == 0) {
        const double wanted = std::strtod(status.c_str() + std::strlen(kRateText), nullptr);
        if (options.rate > 0 || wanted <= 0) {
            std::fprintf(stderr, "quorvel-host: %s\nquorvel-host: use --rate %.0f\n",
                         status.substr(7).c_str(), wanted);
            return 1;
        }
        rate = wanted;
        plugin.andWait([&] { plugin.setSampleRate(rate); }, kWorkerWaitMs);
        status = plugin.parameterDisplay(1);
    }
    if (status != "Streaming") {
        std::fprintf(stderr, "quorvel-host: the plug-in did not start streaming: %s\n",
                     status.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int formatForPath(const std::string& path) {
    const std::string ending = lower(std::filesystem::path(path).extension().string());
    if (ending == ".wav") return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    if (ending == ".flac") return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    return 0;
}

int capture(const CaptureOptions& options) {
    const int format = formatForPath(options.out);
    if (format == 0) {
        std::fprintf(stderr, "quorvel-host: %s: the ending picks the format; use .wav or .flac\n",
                     options.out.c_str());
        return 2;
    }
    std::string error;
    std::unique_ptr<PluginHost> plugin = PluginHost::load(options.plugin, error);
    if (!plugin) {
        std::fprintf(stderr, "quorvel-host: %s\n", error.c_str());
        return 1;
    }
    plugin->dispatch(vst2::effSetBlockSize, 0, options.block);
    if (!plugin->refreshDevices()) {
        std::fprintf(stderr, "quorvel-host: the plug-in did not finish its device refresh\n");
        return 1;
    }
    const std::vector<DeviceChoice> devices = plugin->devices();
    if (devices.empty()) {
        std::fprintf(stderr,
                     "quorvel-host: no input device found: no sound server answered, or it has "
                     "no sources (is PulseAudio or PipeWire running?)\n");
        return 1;
    }
    const int position = options.device.empty() ? 0 : resolveDevice(options.device, devices);
    if (position < 0) {
        std::fprintf(stderr, "quorvel-host: no device matches '%s'; the devices are:\n",
                     options.device.c_str());
        listDevices(devices, stderr);
        return 1;
    }
    const DeviceChoice& device = devices[std::size_t(position)];
    if (options.pair < 1 || options.pair > device.pairs) {
        std::fprintf(stderr, "quorvel-host: '%s' has %s; --pair %d is not there\n",
                     device.name.c_str(),
                     device.mono ? "one mono channel (use --pair 1)"
                                 : ("pairs 1 to " + std::to_string(device.pairs)).c_str(),
                     options.pair);
        return 1;
    }
    if (!(options.gainDb >= -60.0 && options.gainDb <= 12.0)) {
        std::fprintf(stderr, "quorvel-host: --gain must lie between -60 and 12 dB\n");
        return 2;
    }
    plugin->selectDevice(position, int(devices.size()));
    plugin->selectPair(options.pair - 1, device.pairs);
    plugin->setParameter(3, float((options.gainDb + 60.0) / 72.0));

    double rate = 0;
    if (int status = startStreaming(*plugin, options, rate)) return status;

    // Written to a side file and renamed at the end: no half-written capture.
    const std::string partial = options.out + ".part";
    SF_INFO info{};
    info.samplerate = int(std::lround(rate));
    info.channels = 2;
    info.format = format;
    SNDFILE* file = sf_open(partial.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "quorvel-host: cannot write %s: %s\n", options.out.c_str(),
                     sf_strerror(nullptr));
        return 1;
    }

    const std::size_t ringFrames = std::size_t(rate) * 10;
    FrameRing ring(ringFrames);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> delivered{0}, silent{0}, lost{0};
    const std::uint64_t wanted =
        options.seconds > 0 ? std::uint64_t(std::llround(options.seconds * rate)) : 0;
    std::thread audio([&] {
        std::vector<float> left(std::size_t(options.block)), right(std::size_t(options.block));
        const auto period = std::chrono::duration<double>(options.block / rate);
        const auto start = Clock::now();
        std::uint64_t frames = 0;
        for (std::uint64_t blocks = 1; !stop.load(std::memory_order_acquire); ++blocks) {
            int n = options.block;
            if (wanted > 0) n = int(std::min<std::uint64_t>(std::uint64_t(n), wanted - frames));
            if (n <= 0) break;
            plugin->process(left.data(), right.data(), n);
            std::uint64_t zeros = 0;
            for (int i = 0; i < n; ++i) zeros += left[std::size_t(i)] == 0.0f && right[std::size_t(i)] == 0.0f;
            if (!ring.push(left.data(), right.data(), std::size_t(n))) lost.fetch_add(std::uint64_t(n));
            frames += std::uint64_t(n);
            silent.fetch_add(zeros, std::memory_order_relaxed);  // counters for the display only
            delivered.fetch_add(std::uint64_t(n) - zeros, std::memory_order_relaxed);
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(period * double(blocks)));
        }
        stop.store(true, std::memory_order_release);
    });

    interrupted = false;
    std::signal(SIGINT, onInterrupt);
    const bool live = options.live && isatty(STDERR_FILENO);
    Meter total;
    std::vector<float> chunk;
    auto lastLine = Clock::now();
    Meter window;
    bool finished = false;
    while (!finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (interrupted.load()) stop.store(true, std::memory_order_release);
        finished = stop.load(std::memory_order_acquire);
        if (finished) audio.join();
        while (ring.pop(chunk) > 0) {
            sf_writef_float(file, chunk.data(), sf_count_t(chunk.size() / 2));
            total.add(chunk);
            window.add(chunk);
        }
        if (live && (finished || Clock::now() - lastLine > std::chrono::milliseconds(100))) {
            std::fprintf(stderr, "\r%7.1f s  L %s/%s  R %s/%s dB  delivered %llu  silence %llu  %s\033[K",
                         double(total.frames) / rate, levelText(window.peakDb(0)).c_str(),
                         levelText(window.rmsDb(0)).c_str(), levelText(window.peakDb(1)).c_str(),
                         levelText(window.rmsDb(1)).c_str(),
                         static_cast<unsigned long long>(delivered.load()),
                         static_cast<unsigned long long>(silent.load()),
                         plugin->parameterDisplay(1).c_str());
            window = Meter();
            lastLine = Clock::now();
        }
    }
    std::signal(SIGINT, SIG_DFL);
    if (live) std::fprintf(stderr, "\n");
    plugin->setProcessing(false);
    sf_write_sync(file);
    sf_close(file);
    std::error_code renameError;
    std::filesystem::rename(partial, options.out, renameError);
    if (renameError) {
        std::fprintf(stderr, "quorvel-host: cannot write %s: %s\n", options.out.c_str(),
                     renameError.message().c_str());
        std::filesystem::remove(partial, renameError);
        return 1;
    }
    std::printf("captured %.2f s (%zu frames at %.0f Hz) from '%s', pair %d, gain %.1f dB into %s\n",
                double(total.frames) / rate, total.frames, rate, device.name.c_str(), options.pair,
                options.gainDb, options.out.c_str());
    std::printf("delivered %llu frames, %llu filled with silence%s; peak L %s dB, R %s dB\n",
                static_cast<unsigned long long>(delivered.load()),
                static_cast<unsigned long long>(silent.load()),
                interrupted.load() ? " (stopped by Ctrl-C)" : "",
                levelText(total.peakDb(0)).c_str(), levelText(total.peakDb(1)).c_str());
    if (lost.load() > 0)
        std::printf("warning: %llu frames could not be written in time and are missing\n",
                    static_cast<unsigned long long>(lost.load()));
    return 0;
}

}  // namespace host
