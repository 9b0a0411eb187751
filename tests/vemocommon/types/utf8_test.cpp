// Code point counting, which record limits use: ASCII runs go eight bytes at a time, so the
// cases straddle those words; a malformed byte counts one, as the decoder reads it.
#include "vemocommon/types/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Length, CountsCodePointsAcrossWordsAndMalformedBytesOneEach) {
  const struct {
    std::string text;
    std::size_t length;
  } cases[] = {
      {"", 0},
      {"abcdefg", 7},
      {"abcdefgh", 8},
      {"abcdefgh\xc3\xa4", 9},           // a two-byte letter after a full word
      {"abcdefg\xc3\xa4hijklmnop", 17},  // a letter split across two words
      {"\xf0\x9f\x98\x80"
       "abcdefghijkl",
       13},                        // four bytes, one code point
      {"abcdefg\xe2\x82\xac", 8},  // the euro sign ending the text
      {"\xff"
       "abcdefgh",
       9},                 // a byte that starts nothing
      {"abcdefg\xc3", 8},  // a lead byte cut off at the end
      {"\xe2\x82"
       "abcdefgh",
       10},  // a cut sequence: each byte counts
      {"\xed\xa0\x80"
       "abcdefgh",
       11},  // a surrogate: three malformed bytes
      {std::string(1000, 'a') + "\xc3\xa4", 1001},
  };
  for (const auto& c : cases) EXPECT_EQ(vemocommon::utf8::length(c.text), c.length) << c.text;
}

}  // namespace
