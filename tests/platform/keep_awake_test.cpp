// Keep-awake against a mock logind on a private bus standing in for the system bus.
#include "platform/keep_awake.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/dbus_fixture.hpp"

namespace talvenix::platform {
namespace {

// The first four string fields of each ListInhibitors entry; uid and pid are read but dropped.
struct Inhibitor {
  std::string what, who, why, mode;
};

std::vector<Inhibitor> inhibitors(const test::PrivateBus& bus) {
  std::string error;
  GVariant* r = bus.call("org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &error);
  if (!r) throw std::runtime_error("ListInhibitors: " + error);
  std::vector<Inhibitor> out;
  GVariantIter* iter = nullptr;
  const gchar *what, *who, *why, *mode;
  guint32 uid, pid;
  g_variant_get(r, "(a(ssssuu))", &iter);
  // "&s" borrows strings that live only until the next iteration, so each one is copied into a
  // std::string as it is pushed.
  while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
    out.push_back({what, who, why, mode});
  g_variant_iter_free(iter);
  g_variant_unref(r);
  return out;
}

// The mock drops an inhibitor when it sees its descriptor closed, which takes a moment.
bool wait_until_released(const test::PrivateBus& bus) {
  // 200 polls at 25 ms wait up to 5 seconds before giving up.
  for (int i = 0; i < 200; ++i) {
    if (inhibitors(bus).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(KeepAwake, LogindGrantsTheRequestUntilItIsDropped) {
  test::PrivateBus bus;
  bus.start_mock("org.freedesktop.login1", {"--template", "logind"});
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

  // DBUS_SYSTEM_BUS_ADDRESS now points at the private bus, so the request goes to the mock logind
  // instead of the real one.
  auto lock = request_keep_awake("Talvenix", "회의 녹음");
  ASSERT_NE(lock, nullptr);
  auto held = inhibitors(bus);
  ASSERT_EQ(held.size(), 1u);
  // The lock is taken for both sleep and idle, in block mode, with the given who and why passed
  // through.
  EXPECT_EQ(held[0].what, "sleep:idle");
  EXPECT_EQ(held[0].who, "Talvenix");
  EXPECT_EQ(held[0].why, "회의 녹음");
  EXPECT_EQ(held[0].mode, "block");

  // Dropping the lock closes its descriptor, which is what makes the mock remove the inhibitor.
  lock.reset();
  EXPECT_TRUE(wait_until_released(bus));
}

TEST(KeepAwake, NoLogindOrNoBusIsARefusal) {
  test::PrivateBus bus;  // a bus without logind on it
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  // A reachable bus without logind and an unreachable bus both come back as nullptr rather than an
  // error.
  EXPECT_EQ(request_keep_awake("Talvenix", "회의 녹음"), nullptr);

  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvenix-no-bus", 1);
  EXPECT_EQ(request_keep_awake("Talvenix", "회의 녹음"), nullptr);
}

}  // namespace
}  // namespace talvenix::platform
