#include "vemocommon/client/verification_flags.hpp"

#include <gtest/gtest.h>

#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using vemocommon::List;
using vemocommon::Value;
using vemocommon::client::normalize_verification_flags;
using vemocommon::client::ServiceVerificationFlags;

std::string joined(const Value& modes) {
  std::string out;
  for (const auto& m : normalize_verification_flags(modes)) {
    if (!out.empty()) out += ",";
    out += m.value();
  }
  return out;
}

TEST(VerificationFlags, NormalisedLists) {
  struct Case {
    Value in;
    const char* want;
  } cases[] = {
      {Value(), "strict_check"},
      {Value(""), "strict_check"},
      {Value(List{}), "strict_check"},
      {Value("vemo_ca"), "vemo_ca"},
      {Value(List{Value("strict_check"), Value("accept_all")}), "strict_check"},
      {Value(List{Value("accept_all"), Value("strict_check")}), "strict_check"},
      {Value("tarsk_vemo_ca"), "tarsk_vemo_ca,vemo_ca"},
      {Value(List{Value("strict_check"), Value("tarsk_vemo_ca")}), "strict_check,vemo_ca"},
      {Value(List{Value("vemo_ca"), Value("tarsk_vemo_ca")}), "vemo_ca,tarsk_vemo_ca"},
      // order and repetitions of the other modes stay
      {Value(List{Value("accept_all"), Value("vemo_ca"), Value("accept_all")}),
       "accept_all,vemo_ca,accept_all"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(c.in), c.want) << c.in.display();
}

TEST(VerificationFlags, UnknownModeIsNamed) {
  for (const Value& bad :
       {Value("Strict_Check"), Value(List{Value("vemo_ca"), Value("nope")}), Value(int64_t{1})}) {
    try {
      normalize_verification_flags(bad);
      ADD_FAILURE() << "accepted " << bad.display();
    } catch (const vemocommon::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("is not a valid ServiceVerificationFlags"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(ServiceVerificationFlags("replace_expired_ca").name(), "REPLACE_EXPIRED_CA");
}

}  // namespace
