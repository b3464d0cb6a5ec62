/*
 * Captures audio from the plug-in into a sound file, from loading the plug-in to the printed
 * summary. prepareStreaming picks the device and channel pair, sets the gain and settles the
 * sample rate; the length in frames can only be worked out after that, because the rate may change
 * on the way. A Streamer then does the recording while the calling thread polls it, shows levels
 * and passes on a stop request. Signal handlers reach that loop through one shared flag,
 * `interrupted`. A step that fails prints its reason to stderr, and its non-zero status is passed
 * up as the result.
 */
#include "host/Capture.h"
#include "host/Streamer.h"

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

// Set by the signal handler and polled by the capture loop. It keeps its value after the loop, so
// the summary can still tell that a signal came.
std::atomic<bool> interrupted{false};

namespace {
// Does nothing but store the flag: a handler may cut in anywhere, so printing, locking or closing
// the file has to wait for the polling loop.
void onInterrupt(int) { interrupted.store(true); }
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
}  // namespace

InterruptGuard::InterruptGuard() {
    // Cleared before the handlers go in, so a signal from an earlier take cannot stop this one,
    // and one that arrives during the setup is not wiped out.
    interrupted = false;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int number : kStopSignals) sigaction(number, &action, nullptr);
}

// Puts back the default action, not whatever handler was there before the guard: from here on a
// Ctrl-C ends the process at once.
InterruptGuard::~InterruptGuard() {
    for (int number : kStopSignals) std::signal(number, SIG_DFL);
}

namespace {



constexpr const char* kRateText = "Error: Set Lumerra sample rate to ";
constexpr int kWorkerWaitMs = 10000;
constexpr std::size_t kShownNameBytes = 63;  // the most of a name the Device display holds

std::string lower(std::string text) {
    // The cast matters: tolower is undefined for negative values, which the bytes of a UTF-8 name
    // can be where char is signed.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Resolves --device against the devices the plug-in offers; -1 with an error.
int resolveDevice(const std::string& wanted, const std::vector<DeviceChoice>& devices) {
    char* end = nullptr;
    const long number = std::strtol(wanted.c_str(), &end, 10);
    // A text that is a number throughout is only ever a position, counted from 1: with three
    // devices "3" gives 2, while "0" and "4" give -1 and are not tried as names. "2nd mic" leaves
    // text behind the digits and goes on to the names.
    if (!wanted.empty() && end != nullptr && *end == '\0')
        return number >= 1 && std::size_t(number) <= devices.size() ? int(number - 1) : -1;
    // Whole names are tried over the entire list before parts of names: with "Mic Array" and "Mic"
    // listed in that order, "mic" picks the second.
    for (std::size_t k = 0; k < devices.size(); ++k)
        if (lower(devices[k].name) == lower(wanted)) return int(k);
    for (std::size_t k = 0; k < devices.size(); ++k)
        if (lower(devices[k].name).find(lower(wanted)) != std::string::npos) return int(k);
    // The plug-in shows at most 63 bytes of a name: a long name given whole
    // matches the device whose cut name begins it (the longest such one).
    int best = -1;
    for (std::size_t k = 0; k < devices.size(); ++k) {
        const std::string& name = devices[k].name;
        // Here the test runs the other way round: the listed name must begin the wanted one. The
        // length floor of 59 bytes keeps a short name such as "USB" from matching every longer
        // text that starts with it. Of two equally long matches the first stays.
        if (name.size() >= kShownNameBytes - 4 && lower(wanted).rfind(lower(name), 0) == 0 &&
            (best < 0 || name.size() > devices[std::size_t(best)].name.size()))
            best = int(k);
    }
    return best;
}

// Numbers the devices from 1, the same numbers resolveDevice accepts.
void listDevices(const std::vector<DeviceChoice>& devices, FILE* to) {
    for (std::size_t k = 0; k < devices.size(); ++k)
        std::fprintf(to, "  %zu. %s\n", k + 1, devices[k].name.c_str());
}

// Switches processing on and settles the rate: the device's own when none was
// asked for, learnt from the plug-in's status when it refuses the first one.
// The status once the worker has acted on what was just asked: the worker
// sends a display update after every pass, also after passes for earlier
// requests, so one update is not proof; "Streaming" or a new error text is.
std::string settledStatus(PluginHost& plugin, const std::string& stale) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkerWaitMs);
    std::string status = plugin.parameterDisplay(1);
    while (std::chrono::steady_clock::now() < deadline) {
        // The count is read before the text, so the wait below asks for an update later than this
        // reading, and one that lands between the two lines is not missed.
        const int seen = plugin.displayUpdates();
        status = plugin.parameterDisplay(1);
        if (status == "Streaming" || (status.rfind("Error: ", 0) == 0 && status != stale)) break;
        plugin.waitForDisplayUpdates(seen + 1, 100);
    }
    // After the deadline this is simply the last text read, so the caller has to judge it.
    return status;
}

// Switches processing on and settles the rate: the device's own when none was
// asked for, learnt from the plug-in's status when it refuses the first one.
int startStreaming(PluginHost& plugin, const CaptureOptions& options, double& rate) {
    rate = options.rate > 0 ? options.rate : 48000.0;
    // Set before processing goes on, so that the first open already asks for this rate.
    plugin.setSampleRate(rate);
    plugin.dispatch(vst2::effMainsChanged, 0, 1);
    std::string status = settledStatus(plugin, "");
    if (status.rfind(kRateText, 0) == 0) {
        const double wanted = std::strtod(status.c_str() + std::strlen(kRateText), nullptr);
        // A rate the user asked for is never replaced, only reported as refused. Without one, a
        // status ending in "44100" makes 44100 the rate of the second and last try.
        if (options.rate > 0 || wanted <= 0) {
            std::fprintf(stderr, "quorvel-host: %s\nquorvel-host: use --rate %.0f\n",
                         status.substr(7).c_str(), wanted);
            return 1;
        }
        rate = wanted;
        plugin.setSampleRate(rate);  // processing is on: the plug-in opens again at this rate
        // The refusal just read is passed as stale, because it may still be on display until the
        // worker has opened again; otherwise it would be taken for the answer to the new rate.
        status = settledStatus(plugin, status);
    }
    if (status != "Streaming") {
        std::fprintf(stderr, "quorvel-host: the plug-in did not start streaming: %s\n",
                     status.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int prepareStreaming(const CaptureOptions& options, std::unique_ptr<PluginHost>& plugin,
                     double& rate, DeviceChoice& chosen) {
    std::string error;
    plugin = PluginHost::load(options.plugin, error);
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
    // Without --device the first device in the list is taken.
    const int position = options.device.empty() ? 0 : resolveDevice(options.device, devices);
    if (position < 0) {
        std::fprintf(stderr, "quorvel-host: no device matches '%s'; the devices are:\n",
                     options.device.c_str());
        listDevices(devices, stderr);
        return 1;
    }
    chosen = devices[std::size_t(position)];
    if (options.pair < 1 || options.pair > chosen.pairs) {
        const std::string offered = chosen.mono ? "one mono channel (use --pair 1)"
                                                : "pairs 1 to " + std::to_string(chosen.pairs);
        std::fprintf(stderr, "quorvel-host: '%s' has %s; --pair %d is not there\n",
                     chosen.name.c_str(), offered.c_str(), options.pair);
        return 1;
    }
    plugin->selectDevice(position, int(devices.size()));
    // The user counts pairs from 1, the plug-in call from 0.
    plugin->selectPair(options.pair - 1, chosen.pairs);
    // The inverse of the plug-in's own mapping, g * 72 - 60: 0 dB becomes 60 / 72 = 0.833, -60 dB
    // becomes 0 and +12 dB becomes 1.
    plugin->setParameter(3, float((options.gainDb + 60.0) / 72.0));
    return startStreaming(*plugin, options, rate);
}

// The file is finished first, while processing is still on. The result is kept until processing is
// off, so a failed write does not leave the plug-in running.
int finishStreaming(Streamer& streamer, PluginHost& plugin) {
    std::string error;
    const bool written = streamer.finish(error);
    plugin.setProcessing(false);
    if (written) return 0;
    std::fprintf(stderr, "quorvel-host: %s\n", error.c_str());
    return 1;
}

int capture(const CaptureOptions& given) {
    CaptureOptions options = given;
    if (options.out.empty()) options.out = "capture.wav";
    // Checked before the plug-in is loaded, so a wrong ending costs no device refresh and touches
    // no audio.
    if (formatForPath(options.out) == 0) {
        std::fprintf(stderr, "quorvel-host: %s: the ending picks the format; use .wav or .flac\n",
                     options.out.c_str());
        return 2;
    }
    std::unique_ptr<PluginHost> plugin;
    double rate = 0;
    DeviceChoice device;
    if (int status = prepareStreaming(options, plugin, rate, device)) return status;

    // Uses the settled rate, not the requested one: 2.5 s at 44100 Hz are 110250 frames.
    const auto frames = std::uint64_t(std::llround(options.seconds * rate));
    // Declared after the plug-in it refers to, so it is destroyed before it on every return path.
    Streamer streamer(*plugin, rate, options.block, frames);
    std::string error;
    if (!streamer.record(options.out, error)) {
        std::fprintf(stderr, "quorvel-host: %s\n", error.c_str());
        return 1;
    }
    InterruptGuard guard;  // until the file is finished
    streamer.start();
    const bool live = isatty(STDERR_FILENO);
    while (streamer.running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Only asks for the stop; the loop goes on until the streamer reports that it no longer
        // runs, so this may be called more than once.
        if (interrupted.load()) streamer.stop();
        // With stderr sent to a file or pipe there is no meter line, but the loop still has to
        // poll for signals.
        if (!live) continue;
        const Meter window = streamer.takeWindow();
        // The carriage return rewrites the same line, and the closing escape sequence erases what
        // a longer previous text left behind.
        std::fprintf(stderr, "\r%7.1f s  L %s/%s  R %s/%s dB  delivered %llu  silence %llu  %s\033[K",
                     double(streamer.delivered() + streamer.silent()) / rate,
                     levelText(window.peakDb(0)).c_str(), levelText(window.rmsDb(0)).c_str(),
                     levelText(window.peakDb(1)).c_str(), levelText(window.rmsDb(1)).c_str(),
                     static_cast<unsigned long long>(streamer.delivered()),
                     static_cast<unsigned long long>(streamer.silent()),
                     plugin->parameterDisplay(1).c_str());
    }
    if (live) std::fprintf(stderr, "\n");
    // Read before processing stops: the next open starts the bridge over.
    quorvel::BridgeReport bridge{};
    const bool bridged = plugin->bridgeReport(bridge);
    if (int status = finishStreaming(streamer, *plugin)) return status;
    const Meter total = streamer.total();
    std::printf("captured %.2f s (%llu frames at %.0f Hz) from '%s', pair %d, gain %.1f dB into %s\n",
                double(total.frames) / rate, static_cast<unsigned long long>(total.frames), rate,
                device.name.c_str(), options.pair, options.gainDb, options.out.c_str());
    std::printf("delivered %llu frames, %llu filled with silence%s; peak L %s dB, R %s dB\n",
                static_cast<unsigned long long>(streamer.delivered()),
                static_cast<unsigned long long>(streamer.silent()),
                interrupted.load() ? " (stopped by Ctrl-C)" : "", levelText(total.peakDb(0)).c_str(),
                levelText(total.peakDb(1)).c_str());
    // The target fill is turned into time at the settled rate: 960 frames at 48000 Hz print as
    // 20.0 ms.
    if (bridged)
        std::printf("clock bridge: source %+.1f ppm against the host, latency settled at %.1f ms "
                    "(%.0f frames), %llu re-primes, %llu skips\n",
                    bridge.ratioPpm, bridge.targetFrames / rate * 1e3, bridge.targetFrames,
                    static_cast<unsigned long long>(bridge.reprimes),
                    static_cast<unsigned long long>(bridge.skips));
    if (streamer.lost() > 0)
        std::printf("warning: %llu frames could not be written in time and are missing\n",
                    static_cast<unsigned long long>(streamer.lost()));
    return 0;
}

}  // namespace host
