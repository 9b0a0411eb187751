// Code point counting, which record limits use: ASCII runs go eight bytes at a time, so the
// cases straddle those words; a malformed byte counts one, as the decoder reads it.
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/utf8_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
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

// The codecs' quick check reads whole words, overlapping at the end of the text: a byte that is
// not ASCII at any place of any length must still be seen, and judged as the full check judges
// it (a lone continuation byte refused, a whole two-byte letter or a cut one as it stands).
TEST(Utf8QuickCheck, SeesEveryPlaceOfEveryLength) {
  const std::string inserts[] = {"\x80", "\xc3\xa4", "\xc3", "\xff"};
  for (std::size_t n = 0; n <= 26; ++n) {
    std::string plain(n, 'a');
    EXPECT_TRUE(vemocommon::utils::is_valid_utf8(plain)) << n;
    for (const std::string& ins : inserts)
      for (std::size_t at = 0; at + ins.size() <= n; ++at) {
        std::string s = plain;
        s.replace(at, ins.size(), ins);
        EXPECT_EQ(vemocommon::utils::is_valid_utf8(s), vemocommon::utf8::is_valid(s))
            << "length " << n << ", at " << at << ", byte " << int(uint8_t(ins[0]));
      }
  }
  // A valid letter or two in a run of ASCII passes; a lone continuation byte anywhere fails.
  EXPECT_TRUE(vemocommon::utils::is_valid_utf8("abcdefghij\xc3\xa4klm"));
  EXPECT_FALSE(vemocommon::utils::is_valid_utf8("abcdefghijklm\x80"));
  EXPECT_FALSE(vemocommon::utils::is_valid_utf8("ab\x80"));
}
