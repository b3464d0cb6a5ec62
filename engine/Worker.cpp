// The control worker: the one thread per instance that enumerates, opens and
// closes the audio input, and the status text.
#include <utility>

#include "editor/QuorvelEditor.h"
#include "plugin/Quorvel.h"

void Quorvel::workerLoop() {
    for (;;) {
        bool stop = false;
        bool refresh = false;
        bool reconfigure = false;
        {
            std::unique_lock<std::mutex> lock(requestMutex);
            // Quit is tested first, on entry and after every wake-up: pending
            // requests are dropped undone. A wake-up with no flag set waits again.
            requestCondition.wait(lock, [this] {
                return quitRequested || refreshRequested || reconfigureRequested || stopRequested;
            });
            if (quitRequested) return;
            stop = std::exchange(stopRequested, false);
            refresh = std::exchange(refreshRequested, false);
            reconfigure = std::exchange(reconfigureRequested, false);
        }
        // One pass in a fixed order, whatever order the requests came in.
        if (stop) input.close();
        if (refresh) performRefresh();
        const bool reopen = (refresh || reconfigure) && active.load(std::memory_order_acquire);
        if (reopen) reopenInput();
        // Whatever the input did, what the bridge held belongs to the stream before.
        if (stop || reopen) bridge.requestReset();
        updateHostDisplay();
    }
}

void Quorvel::performRefresh() {
    const std::vector<AudioDeviceInfo> before = input.devices();
    const std::uint64_t position = selectedPosition(before);
    const std::string uid = position < before.size() ? before[position].uid : std::string();

    const std::vector<AudioDeviceInfo> after = input.refreshDevices();
    std::size_t found = 0;
    if (!uid.empty()) {
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (after[i].uid == uid) {
                found = i;
                break;
            }
        }
    }
    // release: pairs with the acquire loads of the selection readers.
    const float device = after.size() < 2 ? 0.0f : float(found) / float(after.size() - 1);
    params[kParamDevice].store(device, std::memory_order_release);
    if (editor) editor->refresh();
}

void Quorvel::reopenInput() {
    if (!active.load(std::memory_order_acquire)) return;
    const std::vector<AudioDeviceInfo> catalogue = input.devices();
    if (catalogue.empty()) {
        input.close();
        return;
    }
    const std::uint64_t position = selectedPosition(catalogue);
    const std::uint32_t first = firstChannel(pairCount(catalogue, position));
    // acquire: pairs with the exchange in effSetSampleRate.
    const double rate = sampleRate.load(std::memory_order_acquire);
    input.open(position, first, rate);  // a failure shows through the status text
}

std::string Quorvel::statusText() const {
    if (input.running.load(std::memory_order_acquire)) return "Streaming stereo audio";
    std::string error = input.lastError();
    return error.empty() ? std::string("Stopped") : error;
}
