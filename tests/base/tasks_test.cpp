/*
 * Tests the task helpers. spawn runs work on another thread, and spawn_joinable returns a Joinable
 * whose join gives the result and whose destruction does not block. TaskGroup waits for its tasks,
 * and its stop cuts group.sleep short. Thread::start makes a named thread with an optional stack
 * size and returns an error, without running the body, when creation fails. Promises and shared
 * futures act as gates that hold a task blocked until the test releases it, so timing claims need
 * no long sleeps.
 */
#include "base/tasks.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talvenix::tasks {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, SpawnRunsOffTheCallingThread) {
  // The promise sits in a shared_ptr so the task owns it even if the test returns after a timeout.
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  auto id = ran->get_future();
  spawn([ran] { ran->set_value(std::this_thread::get_id()); });
  ASSERT_EQ(id.wait_for(30s), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST(Tasks, JoinableTasksRunTogetherAndGiveTheirResults) {
  // Each task waits for all the others: this finishes only if they really run at once.
  constexpr int kTasks = 8;
  // A barrier: with fewer than kTasks tasks running at once, the loop never ends.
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
  auto blocking = spawn_joinable([] {
    // This is the namespace's sleep_for, not std::this_thread's.
    sleep_for(20ms);
    return 42;
  });
  // After wait, ready is true and join still gives 42, so waiting does not use up the result.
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
    // The handle goes out of scope while the task blocks on released. If destruction joined, the
    // test would hang, because release comes only afterwards.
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

// --- TaskGroup ----------------------------------------------------------------------------

TEST(TaskGroup, StopCutsSleepsShortAndWaitsForEveryTask) {
  TaskGroup group;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> sleeper_saw_stop{false};
  std::atomic<bool> busy_finished{false};
  std::atomic<bool> wait_returned{false};
  group.spawn([&] {
    // sleep returns true when its full time passes and false once the group stops, so this loop
    // ends only on stop.
    while (group.sleep(std::chrono::minutes(10))) {
    }
    sleeper_saw_stop = true;
  });
  group.spawn([&, released] {
    released.wait();
    busy_finished = true;
  });
  // A task that throws must still count as ended, or stop_and_wait would never return.
  group.spawn([] { throw std::runtime_error("counted off all the same"); });

  // Runs on another thread so the test can see stop_and_wait still blocked.
  auto stopped = std::async(std::launch::async, [&] {
    group.stop_and_wait();
    wait_returned = true;
  });
  // The busy task still runs: stop_and_wait must not return before it ends.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(busy_finished);
  release.set_value();
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(sleeper_saw_stop);
  EXPECT_TRUE(busy_finished);
  EXPECT_TRUE(wait_returned);
  // A stopped group's sleep ends at once.
  EXPECT_FALSE(group.sleep(std::chrono::minutes(10)));
}

TEST(TaskGroup, SleepRunsItsTimeWhileNotStopped) {
  TaskGroup group;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(group.sleep(15ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  group.stop_and_wait();  // nothing runs: returns at once
}

// --- named threads ------------------------------------------------------------------------

// The calling thread's name as the system shows it.
std::string system_thread_name() {
  // Thread names here hold at most 15 visible bytes plus NUL. The 64-byte buffer leaves room.
  char name[64] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(NamedThread, TheSystemShowsItsNameCutTo15Bytes) {
  const struct {
    std::string given;
    std::string shown;
  } cases[] = {
      {"talvenix-config", "talvenix-config"},
      {"talvenix-capture", "talvenix-captur"},
      {"talvenix-write-system", "talvenix-write-"},
  };
  for (const auto& c : cases) {
    auto thread =
        Thread<std::string>::start({.name = c.given}, [] { return system_thread_name(); });
    ASSERT_TRUE(thread) << thread.error().full();
    EXPECT_EQ(thread->join(), std::optional<std::string>(c.shown)) << c.given;
  }
}

TEST(NamedThread, GetsTheStackSizeAskedFor) {
  // Larger than the usual 8 MiB default, so that a size left unapplied shows.
  constexpr std::size_t kAsked = 32u << 20;
  auto thread = Thread<std::size_t>::start({.name = "big-stack", .stack_size = kAsked}, [] {
    pthread_attr_t attr;
    std::size_t size = 0;
    // If the attributes cannot be read, size stays 0 and the GE check fails.
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &size);
      ::pthread_attr_destroy(&attr);
    }
    return size;
  });
  ASSERT_TRUE(thread) << thread.error().full();
  auto size = thread->join();
  ASSERT_TRUE(size);
  EXPECT_GE(*size, kAsked);
}

TEST(NamedThread, AStackSizeTheSystemRefusesIsAnErrorAndNothingRuns) {
  std::atomic<bool> ran{false};
  // A one-byte stack is refused by the system. The error must carry the OS code, and the body must
  // never run.
  auto thread = Thread<int>::start({.name = "tiny-stack", .stack_size = 1}, [&ran] {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(thread);
  EXPECT_NE(thread.error().full().find("(os error "), std::string::npos) << thread.error().full();
  EXPECT_FALSE(ran);
}

TEST(NamedThread, ABodyThatThrowsJoinsAsNothing) {
  auto thread = Thread<int>::start({.name = "throws"},
                                   []() -> int { throw std::runtime_error("writer crashed"); });
  ASSERT_TRUE(thread);
  // join gives an optional, and a thrown body gives nullopt.
  EXPECT_EQ(thread->join(), std::nullopt);
  EXPECT_EQ(thread->join(), std::nullopt);  // a second join neither blocks nor crashes
}

TEST(NamedThread, DroppedOrOverwrittenThreadsRunOnByThemselves) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto blocked = [released, finished] {
    released.wait();
    finished->fetch_add(1);
    return 1;
  };
  {
    auto first = Thread<int>::start({.name = "dropped"}, blocked);
    ASSERT_TRUE(first);
    auto second = Thread<int>::start({.name = "overwrites"}, blocked);
    ASSERT_TRUE(second);
    *first = std::move(*second);  // the first thread is let go, not joined
  }  // both still blocked: neither the overwrite nor the drop waited for them
  // Both threads are still blocked here. Releasing lets each finish, and the loop polls for up to
  // 30 seconds.
  release.set_value();
  for (int i = 0; i < 3000 && finished->load() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished->load(), 2);
}

}  // namespace
}  // namespace talvenix::tasks
