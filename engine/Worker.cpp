// The control worker: the one thread per instance that enumerates, opens and
// closes the audio input, and the status text.
#include "plugin/Quorvel.h"

void Quorvel::workerLoop() {
    std::unique_lock<std::mutex> lock(requestMutex);
    requestCondition.wait(lock, [this] { return quitRequested; });
}

std::string Quorvel::statusText() const {
    if (input.running.load(std::memory_order_acquire)) return "Streaming stereo audio";
    std::string error = input.lastError();
    return error.empty() ? std::string("Stopped") : error;
}
