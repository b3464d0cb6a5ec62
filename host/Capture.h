// `quorvel-host capture`: streams the plug-in's output at the real-time pace
// of the chosen rate from an audio thread of our own and records it.
#pragma once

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
    double seconds = 0.0;    // 0: until Ctrl-C
    std::string out = "capture.wav";
    bool live = true;        // the live line, when the output is a terminal
};

// Runs the capture; returns the process exit status (0 on success), having
// printed an error to stderr otherwise.
int capture(const CaptureOptions& options);

// The output format picked by the file's ending, 0 when none fits.
int formatForPath(const std::string& path);

}  // namespace host
