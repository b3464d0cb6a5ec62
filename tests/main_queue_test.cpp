// Tests that the main queue runs what any thread posts in posting order, only
// when the main thread drains it, leaves tasks posted during a drain for the
// next one, survives a throwing task, and releases each task on the draining
// thread once it has run.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/MainQueue.h"

namespace {

TEST(MainQueue, RunsTasksOnlyWhenDrainedAndInPostingOrder) {
    ui::MainQueue queue;
    std::vector<int> ran;
    for (int i = 0; i < 5; ++i) queue.post([&ran, i] { ran.push_back(i); });
    EXPECT_TRUE(ran.empty()) << "post must not run the task";
    EXPECT_EQ(queue.pendingCount(), 5u);

    EXPECT_EQ(queue.runPending(), 5u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_EQ(queue.runPending(), 0u);
}

TEST(MainQueue, TasksPostedDuringADrainRunAtTheNextDrain) {
    ui::MainQueue queue;
    std::vector<int> ran;
    queue.post([&] {
        ran.push_back(1);
        queue.post([&] { ran.push_back(3); });
    });
    queue.post([&] { ran.push_back(2); });

    EXPECT_EQ(queue.runPending(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(queue.pendingCount(), 1u);
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, ATaskThatThrowsIsAbandonedAndTheRestStillRun) {
    ui::MainQueue queue;
    std::vector<int> ran;
    queue.post([&] { ran.push_back(1); });
    queue.post([] { throw std::runtime_error("task failed"); });
    queue.post(nullptr);  // an empty task is skipped
    queue.post([&] { ran.push_back(2); });
    EXPECT_NO_THROW(queue.runPending());
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(MainQueue, ATaskIsReleasedOnTheDrainingThreadRightAfterItRuns) {
    ui::MainQueue queue;
    std::thread::id releasedOn;
    std::weak_ptr<int> watch;
    bool releasedBeforeNextTask = false;
    {
        std::shared_ptr<int> held(new int(7), [&](int* p) {
            releasedOn = std::this_thread::get_id();
            delete p;
        });
        watch = held;
        std::thread poster([&queue, held = std::move(held)] { queue.post([held] {}); });
        poster.join();
    }
    queue.post([&] { releasedBeforeNextTask = watch.expired(); });
    EXPECT_FALSE(watch.expired()) << "the pending task holds its capture";
    queue.runPending();
    EXPECT_TRUE(releasedBeforeNextTask);
    EXPECT_EQ(releasedOn, std::this_thread::get_id());
}

TEST(MainQueue, PostsFromManyThreadsAllRunAndKeepEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kTasksEach = 2000;
    ui::MainQueue queue;
    // Written by the tasks only, so only on this thread.
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&queue, &seen, t] {
            for (int i = 0; i < kTasksEach; ++i)
                queue.post([&seen, t, i] { seen[t].push_back(i); });
        });
    }
    // Drain while the posters run, then once more after they are done.
    std::size_t ran = 0;
    for (int round = 0; round < 100; ++round) ran += queue.runPending();
    for (std::thread& poster : posters) poster.join();
    ran += queue.runPending();

    EXPECT_EQ(ran, std::size_t(kThreads) * kTasksEach);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t(kTasksEach)) << "thread " << t;
        for (int i = 0; i < kTasksEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

}  // namespace
