// Tests that the PulseAudio platform says a device went away as a Mac does:
// when the source of a running stream is removed, or the server stops, the
// listeners of the source's kAudioDevicePropertyDeviceIsAlive are called on
// the stream's thread, the property reads 0 there without a lock or an
// allocation, and the capture engine's own listener has ended the stream;
// once the source is listed again the property reads 1. On a private
// PulseAudio and a private PipeWire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio/CoreAudioInput.h"
#include "tests/e2e/sound_server.h"
#include "tests/rt_hooks.h"

namespace {

using e2e::Server;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
const char* const kSource = "tone";
constexpr AudioObjectPropertyAddress kIsAlive = {kAudioDevicePropertyDeviceIsAlive,
                                                 kAudioObjectPropertyScopeGlobal,
                                                 kQVPropertyElementMain};

// A second listener beside the engine's: what a call finds, on its thread.
struct Witness {
    std::atomic<int> calls{0};
    std::atomic<long> alive{-1};  // what the property read inside the call, -1 before
    std::atomic<long> locks{0};
    std::atomic<long> allocations{0};

    static OSStatus listener(AudioObjectID object, UInt32 count,
                             const AudioObjectPropertyAddress* addresses, void* data) {
        auto* self = static_cast<Witness*>(data);
        if (count != 1 || addresses == nullptr ||
            addresses[0].mSelector != kAudioDevicePropertyDeviceIsAlive)
            return noErr;
        rt::resetCounts();
        UInt32 value = 7;
        {
            rt::Counting counting;
            UInt32 size = sizeof(value);
            if (AudioObjectGetPropertyData(object, &kIsAlive, 0, nullptr, &size, &value) != noErr)
                value = 7;
        }
        self->locks.store(rt::locks());
        self->allocations.store(rt::allocations());
        self->alive.store(long(value));
        self->calls.fetch_add(1);
        return noErr;
    }
};

UInt32 aliveNow(AudioObjectID device) {
    UInt32 value = 7;
    UInt32 size = sizeof(value);
    if (AudioObjectGetPropertyData(device, &kIsAlive, 0, nullptr, &size, &value) != noErr) return 7;
    return value;
}

template <typename Done>
bool within(std::chrono::seconds bound, Done done) {
    const auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct LossCase {
    const char* name;
    std::function<bool(e2e::SoundServer&)> lose;
    std::function<bool(e2e::SoundServer&)> restore;
};

const LossCase kLossCases[] = {
    {"SourceRemoved", [](e2e::SoundServer& s) { return s.removeSource(kSource); },
     [](e2e::SoundServer& s) { return s.addFedTone(kSource, "Tone", 2, kRate); }},
    {"ServerStopped",
     [](e2e::SoundServer& s) {
         s.stop();
         return true;
     },
     [](e2e::SoundServer& s) { return s.start() && s.addFedTone(kSource, "Tone", 2, kRate); }},
};

class Liveness : public ::testing::TestWithParam<std::tuple<Server, LossCase>> {};

TEST_P(Liveness, AGoneSourceIsToldToItsListenersAndEndsTheStream) {
    const auto& [kind, loss] = GetParam();
    e2e::SoundServer server(kind);
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(server.addFedTone(kSource, "Tone", 2, kRate)) << server.log();

    auto input = std::make_unique<CoreAudioInput>();
    const std::vector<AudioDeviceInfo> devices = input->refreshDevices();
    std::size_t position = devices.size();
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].uid == kSource) position = i;
    ASSERT_LT(position, devices.size()) << server.log();
    const AudioObjectID device = devices[position].id;
    EXPECT_EQ(aliveNow(device), 1u);
    ASSERT_TRUE(input->open(position, 0, double(kRate))) << input->lastError();
    Witness witness;
    ASSERT_EQ(AudioObjectAddPropertyListener(device, &kIsAlive, &Witness::listener, &witness),
              noErr);
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return input->fillLevel() > 0; }))
        << "nothing arrived\n"
        << server.log();

    ASSERT_TRUE(loss.lose(server)) << server.log();
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return witness.calls.load() > 0; }))
        << "no listener was told\n"
        << server.log();
    std::printf(
        "[ figures  ] %s on %s: listener called %d time(s), read %ld, %ld locks, %ld "
        "allocations\n",
        loss.name, e2e::serverName(kind), witness.calls.load(), witness.alive.load(),
        witness.locks.load(), witness.allocations.load());
    EXPECT_EQ(witness.alive.load(), 0) << "the property did not read as gone in the call";
    EXPECT_EQ(witness.locks.load(), 0) << "the read locked on the stream's thread";
    EXPECT_EQ(witness.allocations.load(), 0) << "the read allocated on the stream's thread";
    EXPECT_TRUE(input->streamEnded()) << "the engine's own listener did not end the stream";
    EXPECT_FALSE(input->running.load());
    EXPECT_EQ(aliveNow(device), 0u);

    input->close();
    EXPECT_EQ(AudioObjectRemovePropertyListener(device, &kIsAlive, &Witness::listener, &witness),
              noErr);
    EXPECT_NE(AudioObjectRemovePropertyListener(device, &kIsAlive, &Witness::listener, &witness),
              noErr)
        << "removed twice";

    // Back: listed again, so there again, under the same ID (the source's name).
    ASSERT_TRUE(loss.restore(server)) << server.log();
    const std::vector<AudioDeviceInfo> again = input->refreshDevices();
    bool listed = false;
    for (const AudioDeviceInfo& d : again) listed = listed || (d.uid == kSource && d.id == device);
    EXPECT_TRUE(listed) << server.log();
    EXPECT_EQ(aliveNow(device), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, Liveness,
                         ::testing::Combine(::testing::Values(Server::PulseAudio, Server::PipeWire),
                                            ::testing::ValuesIn(kLossCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Server, LossCase>>& info) {
                             return std::string(std::get<1>(info.param).name) + "On" +
                                    e2e::serverName(std::get<0>(info.param));
                         });

}  // namespace
