/*
 * Opens the system C library and looks up a function by name. function<T> casts the found symbol
 * to the given pointer type, and symbol gives null for an unknown name. A failed open reports the
 * loader's message, which must name the library.
 */
#include "base/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace talvenix {
namespace {

TEST(SharedLibrary, OpensASystemLibraryAndFindsItsFunctionsByName) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().full();
  auto* length = libc->function<decltype(&std::strlen)>("strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("talvenix"), 8u);
  EXPECT_EQ(libc->symbol("talvenix_no_such_function"), nullptr);
}

TEST(SharedLibrary, AMissingLibraryGivesTheLoadersTextNamingIt) {
  auto missing = SharedLibrary::open("libtalvenix-missing.so.0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find("libtalvenix-missing.so.0"), std::string::npos)
      << missing.error().full();
}

}  // namespace
}  // namespace talvenix
