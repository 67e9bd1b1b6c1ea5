/*
 * Checks that an Error given context reports that context as outer, its first text as root, and
 * joins both, outermost first.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace talvenix {
namespace {

TEST(Error, ChainJoinsOutermostFirst) {
  Error e("connection refused");
  e.context("02:00 조각 받아쓰기");
  EXPECT_EQ(e.outer(), "02:00 조각 받아쓰기");
  EXPECT_EQ(e.root(), "connection refused");
  EXPECT_EQ(e.full(), "02:00 조각 받아쓰기: connection refused");
  EXPECT_EQ(Error("alone").full(), "alone");
}

}  // namespace
}  // namespace talvenix
