// Tests that, linked as the Mac bundle is (the host's calls posted to the main
// queue), a display update reaches the host on the main thread and only when
// the queue is drained, with the record of its own instance, and that the
// updates still queued for a plug-in that was closed meanwhile do nothing.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/ui/MainQueue.h"
#include "tests/plugin_fixture.h"

namespace {

using testhost::eventually;

// Each display update the host saw: on which thread, for which record.
struct Update {
    std::thread::id thread;
    vst2::AEffect* effect;
};
std::mutex updatesMutex;
std::vector<Update> updates;

std::vector<Update> updatesSeen() {
    std::lock_guard<std::mutex> lock(updatesMutex);
    return updates;
}

vst2::VstIntPtr recordingHost(vst2::AEffect* effect, vst2::VstInt32 opcode, vst2::VstInt32,
                              vst2::VstIntPtr, void*, float) {
    if (opcode == vst2::audioMasterUpdateDisplay) {
        std::lock_guard<std::mutex> lock(updatesMutex);
        updates.push_back({std::this_thread::get_id(), effect});
    }
    return opcode == vst2::audioMasterVersion ? 2400 : 0;
}

// This test's thread plays the main thread: it alone drains the queue.
class HostCallsOnMainQueue : public ::testing::Test {
protected:
    void SetUp() override {
        fake::platform().reset();
        fake::platform().devices = {testhost::device(11, "Alpha")};
        ui::mainQueue().runPending();
        std::lock_guard<std::mutex> lock(updatesMutex);
        updates.clear();
    }
    void TearDown() override {
        for (vst2::AEffect*& effect : effects) close(effect);
        ui::mainQueue().runPending();
    }
    vst2::AEffect* create() {
        vst2::AEffect* effect = createQuorvel(&recordingHost);
        effects.push_back(effect);
        return effect;
    }
    static void close(vst2::AEffect*& effect) {
        if (effect != nullptr) effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
        effect = nullptr;
    }
    // Raises a refresh of `effect` and waits until its pass has posted its
    // display update: the queue then holds one more task.
    static bool refreshAndWaitForThePost(vst2::AEffect* effect) {
        const std::size_t before = ui::mainQueue().pendingCount();
        effect->setParameter(effect, kParamRefresh, 1.0f);
        return eventually([&] { return ui::mainQueue().pendingCount() > before; });
    }

    std::vector<vst2::AEffect*> effects;
};

TEST_F(HostCallsOnMainQueue, TheUpdateReachesTheHostOnTheMainThreadWhenTheQueueIsDrained) {
    vst2::AEffect* effect = create();
    ASSERT_NE(effect, nullptr);
    ASSERT_TRUE(refreshAndWaitForThePost(effect));
    EXPECT_TRUE(updatesSeen().empty()) << "the worker called the host itself";

    EXPECT_EQ(ui::mainQueue().runPending(), 1u);
    const std::vector<Update> seen = updatesSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[0].effect, effect);
    // The pass behind it is done: the display it announces is the new one.
    char text[kDisplayBytes] = {};
    effect->dispatcher(effect, vst2::effGetParamDisplay, kParamRefresh, 0, text, 0.0f);
    EXPECT_STREQ(text, "1 device");
}

TEST_F(HostCallsOnMainQueue, AnUpdateQueuedForAClosedPlugInDoesNothing) {
    // Two instances with an update queued each; one is closed (its memory
    // freed, which AddressSanitizer watches) before the queue is drained.
    vst2::AEffect* closed = create();
    vst2::AEffect* open = create();
    ASSERT_NE(closed, nullptr);
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(refreshAndWaitForThePost(closed));
    ASSERT_TRUE(refreshAndWaitForThePost(open));
    close(effects[0]);

    EXPECT_EQ(ui::mainQueue().runPending(), 2u);
    const std::vector<Update> seen = updatesSeen();
    ASSERT_EQ(seen.size(), 1u) << "the closed instance's update reached the host";
    EXPECT_EQ(seen[0].effect, open);
}

}  // namespace
