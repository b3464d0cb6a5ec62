// The control worker: the one thread per instance that enumerates, opens and
// closes the audio input, and the status text.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "editor/QuorvelEditor.h"
#include "plugin/Quorvel.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the worker looks whether a running stream has ended on its own.
constexpr auto kLookWhileStreaming = std::chrono::milliseconds(500);

// A stream that a look brought back and that ends again within this long
// did not really come back: the looks go on where they were, not at once.
constexpr auto kLastingStream = std::chrono::seconds(10);

// A running stream that captures no block for this long has been stopped by
// the platform (a Mac's HAL simply stops calling when another process takes
// the device, or it stops abnormally): it is ended and brought back as a lost
// one. Longer than the source stalls the clock bridge rides out (a busy
// server's second), so that those keep their stream.
constexpr auto kSilentStream = std::chrono::seconds(2);

// The statuses that say the server or the device is away, or another
// process has it to itself, not that it refused what was asked: worth trying
// again without the user.
bool away(OSStatus status) {
    return status == kAudioHardwareNotRunningError || status == kAudioHardwareBadDeviceError ||
           status == kAudioDevicePermissionsError;
}

// The position of the first device in `list` whose UID is `uid` (same length,
// same bytes); list.size() when there is none or `uid` is empty.
std::size_t positionOf(const std::vector<AudioDeviceInfo>& list, const std::string& uid) {
    if (uid.empty()) return list.size();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].uid == uid) return i;
    return list.size();
}

}  // namespace

std::string lostStreamText() {
    return statusStepText("Capture input", kAudioHardwareNotRunningError);
}

std::chrono::steady_clock::duration Quorvel::retryDelay(unsigned attempts) {
    // A second for the first ten looks, then twice as long after every ten
    // more, up to four seconds: a server that stays away costs next to nothing.
    const unsigned doublings = std::min(attempts / 10u, 2u);
    return std::chrono::seconds(1u << doublings);
}

void Quorvel::workerLoop() {
    // This thread's waits on the sound server end when effClose or a
    // request raises the flag.
    QVAbandonWaitsWhen(&abandonWaits);
    for (;;) {
        bool stop = false;
        bool refresh = false;
        bool reconfigure = false;
        {
            std::unique_lock<std::mutex> lock(requestMutex);
            // Quit is tested first, on entry and after every wake-up: pending
            // requests are dropped undone. A wake-up with no flag set waits again,
            // unless it is time to look after the input.
            const auto pending = [this] {
                return quitRequested || refreshRequested || reconfigureRequested || stopRequested;
            };
            // While a stream runs or a lost one is followed, the wait is timed;
            // requests still end it at once.
            const bool watching =
                active.load(std::memory_order_acquire) && (input.hasUnit() || !lostUid.empty());
            if (watching)
                requestCondition.wait_until(lock, nextLook, pending);
            else
                requestCondition.wait(lock, pending);
            if (quitRequested) return;
            stop = std::exchange(stopRequested, false);
            refresh = std::exchange(refreshRequested, false);
            reconfigure = std::exchange(reconfigureRequested, false);
            // What a look gave up for a request is done by this pass in full;
            // a look started now gives up for the next request.
            looking = !stop && !refresh && !reconfigure;
            abandonWaits.store(false, std::memory_order_relaxed);
        }
        if (looking) {
            // The timed wait ran out with nothing asked.
            const bool changed = lookAfterInput();
            {
                std::lock_guard<std::mutex> lock(requestMutex);
                looking = false;
            }
            if (changed) updateHostDisplay();
            continue;
        }
        // One pass in a fixed order, whatever order the requests came in.
        if (stop) input.close();
        if (refresh) performRefresh();
        const bool reopen = (refresh || reconfigure) && active.load(std::memory_order_acquire);
        if (reopen) reopenInput();
        // Whatever the input did, what the bridge held belongs to the stream before.
        if (stop || reopen) bridge.requestReset();
        // What was asked decides anew what the input is: a lost stream is
        // followed further only if this pass's open failed the same way.
        lostUid.clear();
        lostAttempts = 0;
        resumedAt = Clock::time_point{};
        blocksAwaitedFrom.store(kNoBlocksAwaited, std::memory_order_relaxed);
        followIfAway();
        nextLook = Clock::now() + nextLookDelay();
        updateHostDisplay();
    }
}

std::string Quorvel::selectedUid() const {
    const std::vector<AudioDeviceInfo> catalogue = input.devices();
    const std::uint64_t position = selectedPosition(catalogue);
    return position < catalogue.size() ? catalogue[position].uid : std::string();
}

void Quorvel::followIfAway() {
    // An open that failed because the server or the device is away is tried
    // again by the device's UID (a device without one cannot be followed);
    // so is one the device's rate refused, once that rate changes (the HAL
    // may still be changing it when the host starts).
    if (!active.load(std::memory_order_acquire) || input.running.load(std::memory_order_acquire))
        return;
    if (!away(input.openFailure()) && !followingRate()) return;
    lostUid = selectedUid();
}

bool Quorvel::followingRate() const {
    // The refused rate stays with the failed open until the next open or close.
    return input.refusedRate() > 0.0;
}

std::chrono::steady_clock::duration Quorvel::nextLookDelay() const {
    if (lostUid.empty()) return kLookWhileStreaming;
    if (followingRate() || input.openFailure() == kAudioDevicePermissionsError)
        return std::chrono::seconds(1);
    return retryDelay(lostAttempts);
}

void Quorvel::watchBlocksFromNow() {
    blocksSeen = input.blocksCaptured();
    blocksSeenAt = Clock::now();
}

bool Quorvel::streamFellSilent() {
    // By the worker's own clock, not the host's: the source's blocks are
    // counted whether or not the host reads them (a host that stalls leaves
    // them in the FIFO, and the stream streams).
    const std::uint64_t blocks = input.blocksCaptured();
    if (blocks != blocksSeen) {
        blocksSeen = blocks;
        blocksSeenAt = Clock::now();
        return false;
    }
    return Clock::now() - blocksSeenAt >= kSilentStream;
}

bool Quorvel::awaitingFirstBlock() const {
    const std::uint64_t from = blocksAwaitedFrom.load(std::memory_order_relaxed);
    return from != kNoBlocksAwaited && input.blocksCaptured() == from;
}

bool Quorvel::lookAfterInput() {
    if (!active.load(std::memory_order_acquire)) {
        lostUid.clear();
        return false;
    }
    const std::string statusBefore = statusText();
    if (lostUid.empty()) {
        if (input.oversizedBlock() != 0) {
            // The device asked for more at once than the stream was made to
            // take: open it again with room for that.
            reopenInput();
            bridge.requestReset();
            lostAttempts = 0;
            resumedAt = Clock::time_point{};
            followIfAway();
            nextLook = Clock::now() + nextLookDelay();
            return statusText() != statusBefore;
        }
        if (!input.streamEnded() && !streamFellSilent()) {
            nextLook = Clock::now() + kLookWhileStreaming;
            // The clocks going out of the bridge's reach, or coming back into
            // it, changes what the status says; so does the user's answer
            // about recording.
            noteCaptureAccess();
            std::string note = streamingNote();
            if (note == announcedNote) return false;
            announcedNote = std::move(note);
            if (editor) editor->refresh();
            return true;
        }
        // The stream ended on its own: its server or its device went away,
        // or the platform stopped calling it. Close what is left of it, say
        // why nothing streams, and follow the device by its UID from now on.
        // The text first, so that the status goes from the stream to why it
        // ended with nothing between; the host is told before the first
        // look, which may wait seconds on a server that does not answer.
        const std::string uid = selectedUid();
        input.setError(lostStreamText());
        input.close();
        bridge.requestReset();
        blocksAwaitedFrom.store(kNoBlocksAwaited, std::memory_order_relaxed);
        if (editor) editor->refresh();
        updateHostDisplay();
        lostUid = uid;
        if (lostUid.empty()) return true;
        // The first look at once, unless a look brought this stream back
        // only a moment ago: a device that fails as soon as it starts is
        // looked for at the pace the looks had reached, not twice a second.
        const bool shortLived =
            resumedAt != Clock::time_point{} && Clock::now() - resumedAt < kLastingStream;
        lostAttempts = shortLived ? resumedAttempts : 0;
        if (shortLived) {
            nextLook = Clock::now() + retryDelay(lostAttempts);
            return true;
        }
    }
    // What the host displays changed when the status did, or when the look
    // found the device and wrote the Device value (a host's own write of it
    // meanwhile is its request's pass to announce).
    const bool found = retryLostInput();
    return found || statusText() != statusBefore;
}

bool Quorvel::retryLostInput() {
    ++lostAttempts;
    const bool found = lookForLostInput();
    if (input.running.load(std::memory_order_acquire)) {
        resumedAt = Clock::now();
        resumedAttempts = lostAttempts;
    }
    // Counted from the look's end: a look that waited long on a slow server
    // is not followed by the next at once.
    nextLook = Clock::now() + nextLookDelay();
    return found;
}

bool Quorvel::lookForLostInput() {
    std::vector<AudioDeviceInfo> list;
    if (OSStatus s = input.listDevices(list)) {
        // A look given up for a request leaves the text to that request's pass.
        if (!abandonWaits.load(std::memory_order_acquire))
            input.setError(statusStepText("List input devices", s));
        return false;
    }
    const std::size_t position = positionOf(list, lostUid);
    if (position == list.size()) {
        // Still away. The catalogue and the Device value stay as the user
        // left them, so that the selection is not moved to another device.
        input.setError(statusStepText("Find selected device", kAudioHardwareBadDeviceError));
        return false;
    }
    // A rate refused is tried again once the device runs at another; till
    // then its text stays (a look that did not find the device said so).
    const double refused = input.refusedRate();
    if (refused > 0.0 &&
        std::fabs(CoreAudioInput::nominalRate(list[position].id) - refused) < 0.5) {
        input.setError(rateRefusedText(refused));
        return false;
    }
    // It is back: the new list becomes the catalogue as after a refresh, the
    // selection stays on the device, and the input opens with the same pair.
    // It says that it streams once a block has come.
    input.adoptDevices(list, true);
    selectDevice(position, list.size());
    blocksAwaitedFrom.store(input.blocksCaptured(), std::memory_order_relaxed);
    reopenInput();
    bridge.requestReset();
    // An open that failed on the rate is followed further for it; one that
    // failed for another reason (the pair) needs the user: its text stays,
    // and the worker stops following. A stream that ended as soon as it
    // started is still away.
    if (input.running.load(std::memory_order_acquire) ||
        (!away(input.openFailure()) && !input.streamEnded() && !followingRate()))
        lostUid.clear();
    return true;
}

void Quorvel::selectDevice(std::size_t position, std::size_t count) {
    // release: pairs with the acquire loads of the selection readers.
    const float device = count < 2 ? 0.0f : float(position) / float(count - 1);
    params[kParamDevice].store(device, std::memory_order_release);
    if (editor) editor->refresh();
}

void Quorvel::performRefresh() {
    const std::string uid = selectedUid();
    const std::vector<AudioDeviceInfo> after = input.refreshDevices();
    const std::size_t found = positionOf(after, uid);
    selectDevice(found == after.size() ? 0 : found, after.size());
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
    if (input.open(position, first, rate)) {  // a failure shows through the status text
        watchBlocksFromNow();
        noteCaptureAccess();
        announcedNote = streamingNote();
    }
}

std::string Quorvel::clockStatus() const {
    if (!input.running.load(std::memory_order_acquire)) return std::string();
    quorvel::BridgeReport report{};
    bridge.figures(report);
    if (report.unreachedPpm == 0.0) return std::string();
    // A host that plays less than the device delivers has the slower clock.
    // Tenths of a percent by hand: the host's locale may write a decimal comma.
    const long tenths = std::lround(std::fabs(report.unreachedPpm) * 1e-3);
    return "Follow host clock: " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
           "% " + (report.unreachedPpm > 0.0 ? "slower" : "faster") + " than the device";
}

void Quorvel::noteCaptureAccess() {
    const UInt32 access = QVCaptureAccess();
    // The system asks the user when asked to, once: until the answer the
    // stream records silence, and the status says so.
    if (access == kQVCaptureAccessNotDetermined && !captureRequested) {
        captureRequested = true;
        QVRequestCaptureAccess();
    }
    // release: pairs with the status texts' acquire load in captureNote.
    captureAccess.store(access, std::memory_order_release);
}

const char* Quorvel::captureNote(bool shortForm) const {
    // acquire: pairs with the worker's store after it asked the platform.
    switch (captureAccess.load(std::memory_order_acquire)) {
        case kQVCaptureAccessDenied:
        case kQVCaptureAccessRestricted:
            return shortForm ? kAllowMicrophoneShort : kAllowMicrophoneText;
        case kQVCaptureAccessNoUsageDescription:
            return shortForm ? kNoMicrophoneInHostShort : kNoMicrophoneInHostText;
        case kQVCaptureAccessNotDetermined:
            return shortForm ? kWaitingForMicrophoneShort : kWaitingForMicrophoneText;
        default:
            return nullptr;
    }
}

std::string Quorvel::streamingNote() const {
    if (!input.running.load(std::memory_order_acquire)) return std::string();
    if (awaitingFirstBlock()) return lostStreamText();
    const char* note = captureNote(false);
    return note != nullptr ? std::string(note) : clockStatus();
}

std::string Quorvel::statusText() const {
    if (input.running.load(std::memory_order_acquire)) {
        std::string note = streamingNote();
        return note.empty() ? std::string("Streaming stereo audio") : note;
    }
    // Between the platform's word that the stream ended and the worker's
    // next look, which says it too.
    if (input.streamEnded()) return lostStreamText();
    std::string error = input.lastError();
    return error.empty() ? std::string("Stopped") : error;
}
