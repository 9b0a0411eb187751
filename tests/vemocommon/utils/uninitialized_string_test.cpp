#include "vemocommon/utils/uninitialized_string.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vemocommon::utils::resize_uninitialized;

// Within its room the string only changes its length: the bytes past the old end are what the
// memory held (a filling resize would have written zeros there), the kept part is untouched,
// and the end is terminated as any string's.
TEST(UninitializedString, GrowsWithoutWritingAndShrinksAndGrowsPastItsRoom) {
  std::string s = "abcdefghijklmnopqrstuvwxyz0123456789";  // past the in-object room
  s.resize(3);
  resize_uninitialized(s, 12);
  ASSERT_EQ(s.size(), 12u);
  EXPECT_EQ(s.substr(0, 3), "abc");
  EXPECT_EQ(s.substr(4), "efghijkl") << "the bytes past the old end were written";
  EXPECT_EQ(s.c_str()[12], '\0');
  resize_uninitialized(s, 2);
  EXPECT_EQ(s, "ab");
  const std::size_t big = s.capacity() * 4 + 100;
  resize_uninitialized(s, big);
  ASSERT_EQ(s.size(), big);
  EXPECT_GE(s.capacity(), big);
  EXPECT_EQ(s.substr(0, 2), "ab");
  EXPECT_EQ(s.c_str()[big], '\0');
  std::string empty;
  resize_uninitialized(empty, 0);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
