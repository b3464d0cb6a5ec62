// The commands of quorvel-host that stream: `capture` records the plug-in's
// output into a file with a live line on the terminal; `gui` also shows the
// plug-in's editor in a window of its own and can play the output.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "host/PluginHost.h"

namespace host {

struct CaptureOptions {
    std::string plugin;
    std::string device;      // a 1-based position or a case-insensitive part of the name
    int pair = 1;            // 1 for channels 1-2, 2 for 3-4, ...
    double gainDb = 0.0;
    double rate = 0.0;       // 0: the device's own
    int block = 256;
    double seconds = 0.0;    // 0: until Ctrl-C (or the window is closed)
    std::string out;         // empty: no file (gui); capture defaults to capture.wav
    bool monitor = false;    // gui: play the output on the default output device
};

// Each returns the process exit status (0 on success), having printed an
// error to stderr otherwise.
int capture(const CaptureOptions& options);
int gui(const CaptureOptions& options);

// Loads the plug-in, refreshes, selects the device, pair and gain of
// `options` and switches processing on at the right rate. On success the
// plug-in streams at `rate` from `device`; otherwise an exit status.
// Set by Ctrl-C (or SIGTERM, SIGHUP) while a command streams.
extern std::atomic<bool> interrupted;
// While one lives, those signals set `interrupted` instead of ending the
// process, so that the file is finished first; a second Ctrl-C as well.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

class Streamer;
// Ends the streaming that prepareStreaming began: finishes the threads and the
// file, then switches processing off. 0, or 1 with the error printed.
int finishStreaming(Streamer& streamer, PluginHost& plugin);

int prepareStreaming(const CaptureOptions& options, std::unique_ptr<PluginHost>& plugin,
                     double& rate, DeviceChoice& device);

}  // namespace host
