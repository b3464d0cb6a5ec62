// The clock bridge's figures as a host asks for them: effVendorSpecific with
// index kBridgeReportIndex ('QRVL'), value kBridgeReportValue ('brdg') and ptr
// at a BridgeReport whose `size` the host has set to sizeof(BridgeReport). The
// plug-in fills the rest and answers 1; to any other call it writes nothing
// and answers 0, as to every vendor-specific call it does not know.
#pragma once

#include <cstdint>

#include "plugin/vst2.h"

namespace quorvel {

constexpr vst2::VstInt32 kBridgeReportIndex = vst2::fourChars("QRVL");
constexpr vst2::VstIntPtr kBridgeReportValue = vst2::fourChars("brdg");

struct BridgeReport {
    std::uint32_t size;      // set by the host: sizeof(BridgeReport)
    std::uint32_t playing;   // 1 once the cushion is there, 0 while priming
    double ratioPpm;         // the source's clock against the host's, ppm (+: faster)
    double fillFrames;       // frames waiting before the resampler, filtered
    double targetFrames;     // the fill the bridge holds: its latency, in frames
    double marginFrames;     // the jitter margin within the target
    double sampleRate;       // the rate of those frames
    std::uint64_t reprimes;  // runs dry since the input was last opened
    std::uint64_t skips;     // skips back to the target after a host stall
    double deliveryFrames;   // what the source delivers at a time, frames
    double unreachedPpm;     // while the clocks are further apart than the bridge
                             // corrects: their mismatch, ppm (+: the host is slow); else 0
    double dryLateFrames;    // the last run dry: how late the delivery that ended
                             // it came against the source's pace, frames (0: none yet)
};

// What a host does to read the figures: sets the size, asks, and says whether
// the plug-in answered.
inline bool askBridgeReport(vst2::AEffect* effect, BridgeReport& report) {
    report = {};
    report.size = sizeof report;
    return effect->dispatcher(effect, vst2::effVendorSpecific, kBridgeReportIndex,
                              kBridgeReportValue, &report, 0.0f) == 1;
}

}  // namespace quorvel
