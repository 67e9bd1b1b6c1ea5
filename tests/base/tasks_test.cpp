#include "base/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace talvenix::tasks {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, SpawnRunsOffTheCallingThread) {
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  auto id = ran->get_future();
  spawn([ran] { ran->set_value(std::this_thread::get_id()); });
  ASSERT_EQ(id.wait_for(30s), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST(Tasks, JoinableTasksRunTogetherAndGiveTheirResults) {
  // Each task waits for all the others: this finishes only if they really run at once.
  constexpr int kTasks = 8;
  std::atomic<int> arrived{0};
  std::vector<Joinable<std::string>> handles;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(spawn_joinable([i, &arrived] {
      arrived.fetch_add(1);
      while (arrived.load() < kTasks)
        std::this_thread::sleep_for(1ms);
      return std::to_string(i);
    }));
  }
  for (int i = 0; i < kTasks; ++i)
    EXPECT_EQ(handles[i].join(), std::to_string(i));
}

TEST(Tasks, WaitKeepsTheResultAndVoidTasksJoin) {
  auto blocking = run_blocking([] {
    sleep_for(20ms);
    return 42;
  });
  blocking.wait();
  EXPECT_TRUE(blocking.ready());
  EXPECT_EQ(blocking.join(), 42);

  std::atomic<bool> done{false};
  auto v = spawn_joinable([&done] { done = true; });
  v.join();
  EXPECT_TRUE(done);
}

TEST(Tasks, DroppedHandleDoesNotWait) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto finished_future = finished->get_future();
  auto start = std::chrono::steady_clock::now();
  {
    auto handle = spawn_joinable([released, finished] {
      released.wait();
      finished->set_value();
      return 1;
    });
  }  // dropped while the task is still blocked
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  release.set_value();
  EXPECT_EQ(finished_future.wait_for(30s), std::future_status::ready);
}

TEST(Tasks, SleepWaitsAtLeastTheTime) {
  auto start = std::chrono::steady_clock::now();
  real_sleeper()(15ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
}

}  // namespace
}  // namespace talvenix::tasks
