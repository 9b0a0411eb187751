// The operation chains of the hardware audit configuration: every method, index and slice rule,
// the comparison, and the refusals (unknown names, code, bad literals, results past the limit).
#include <gtest/gtest.h>

#include <string>

#include "VEMO/System/Posix/hardware_chain.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using VEMO::System::applyOperationChain;
using VEMO::System::ChainStart;
using vemocommon::Value;

std::string chain_json(const std::string& value, const std::string& chain,
                       ChainStart start = ChainStart::Method) {
  return vemocommon::utils::json_encode(applyOperationChain(Value(value), chain, start));
}

TEST(HardwareChain, MethodsIndexesSlicesAndComparisons) {
  struct Case {
    const char* value;
    const char* chain;
    const char* want;  // JSON of the result
  } cases[] = {
      {"  Intel Corp.  ", "strip()", R"("Intel Corp.")"},
      {"xxabcxx", "strip('x')", R"("abc")"},
      {"  a  ", "lstrip()", R"("a  ")"},
      {"  a  ", "rstrip()", R"("  a")"},
      {"ÄbC", "lower()", R"("äbc")"},
      {"äbc", "upper()", R"("ÄBC")"},
      {"hELLO wORLD", "capitalize()", R"("Hello world")"},
      {"hello big-world", "title()", R"("Hello Big-World")"},
      {"a-b-c", "replace('-', '')", R"("abc")"},
      {"a-b-c", "replace('-', '+', 1)", R"("a+b-c")"},
      {"ab", "replace('', '.')", R"(".a.b.")"},
      {"42", "zfill(5)", R"("00042")"},
      {"-42", "zfill(5)", R"("-0042")"},
      {"12345", "zfill(3)", R"("12345")"},
      {"PC-042", "split('-')[0]", R"("PC")"},
      {"a b  c", "split()", R"(["a","b","c"])"},
      {"  a b  c ", "split(' ', 1)", R"([""," a b  c "])"},
      {"  a b  c ", "split()[-1]", R"("c")"},
      {"a b c", "rsplit(' ', 1)", R"(["a b","c"])"},
      {"  a  b  c  ", "rsplit()", R"(["a","b","c"])"},
      {"a,b,c", "rsplit(',', 1)[0]", R"("a,b")"},
      {"abcabc", "find('c')", "2"},
      {"abcabc", "rfind('c')", "5"},
      {"abc", "find('z')", "-1"},
      {"aaaa", "count('aa')", "2"},
      {"Intel(R)", "startswith('Intel')", "true"},
      {"Intel(R)", "endswith('Intel')", "false"},
      {"0123", "isdigit()", "true"},
      {"", "isdigit()", "false"},
      {"abc1", "isalpha()", "false"},
      {"abc1", "isalnum()", "true"},
      {" \t", "isspace()", "true"},
      {"abc1", "islower()", "true"},
      {"ABC", "isupper()", "true"},
      {"123", "isupper()", "false"},
      {"hello", "upper()[1:3]", R"("EL")"},
      {"hello", "upper()[-3:]", R"("LLO")"},
      {"hello", "upper()[:-10]", R"("")"},
      {"äöü", "upper()[1]", R"("Ö")"},
      {"VMware", "lower() == 'vmware'", "true"},
      {"VMware", "lower()!='vmware'", "false"},
      {"b", "strip() > 'a'", "true"},
      {"3", "find('3') <= 0", "true"},
      {"it's", R"(replace('\'', "\"\\\n\t"))", R"("it\"\\\n\ts")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chain_json(c.value, c.chain), c.want) << c.value << " " << c.chain;
}

TEST(HardwareChain, StepStartAndEmptyChain) {
  EXPECT_EQ(chain_json("PC-042", ".split('-')[1]", ChainStart::Step), R"("042")");
  EXPECT_EQ(chain_json("abc", "[0]", ChainStart::Step), R"("a")");
  EXPECT_EQ(chain_json("abc", "", ChainStart::Step), R"("abc")");
  // In step form a method needs its point.
  EXPECT_THROW(chain_json("abc", "upper()", ChainStart::Step), vemocommon::ValueError);
}

TEST(HardwareChain, RefusesWhatIsNoChain) {
  const char* bad[] = {
      "__import__('os')",
      "upper().__class__",
      "upper",
      "upper(",
      "split('a'",
      "replace('a')",
      "replace('a', 'b', 'c')",
      "zfill('5')",
      "strip('x) ",
      "strip('\\q')",
      "upper()[5]",
      "upper()[x]",
      "upper() = 'A'",
      "upper() == 'A' == 'B'",
      "upper() + 'x'",
      "split()[0:1][5]",
      "find('a').upper()",
      "find('a') < 'b'",
      "split(99999999999999999999)",
      "split('')",
      "eval('1')",
  };
  for (const char* chain : bad)
    EXPECT_THROW(applyOperationChain(Value("abc"), chain, ChainStart::Method),
                 vemocommon::ValueError)
        << chain;
  EXPECT_THROW(applyOperationChain(Value(int64_t{5}), "strip()", ChainStart::Method),
               vemocommon::ValueError);
}

TEST(HardwareChain, ResultsPastTheLimitFailBeforeTheyAreBuilt) {
  EXPECT_THROW(applyOperationChain(Value("1"), "zfill(999999999999)", ChainStart::Method),
               vemocommon::ValueError);
  // Each replace stays small, the chain of them would pass a mebibyte.
  std::string chain = "replace('a', 'aaaaaaaaaaaaaaaa')";
  for (int i = 0; i < 5; ++i) chain += ".replace('a', 'aaaaaaaaaaaaaaaa')";
  EXPECT_THROW(applyOperationChain(Value("a"), chain, ChainStart::Method), vemocommon::ValueError);
  // Just under the limit still works.
  const Value big =
      applyOperationChain(Value("1"), "zfill(" + std::to_string(1 << 20) + ")", ChainStart::Method);
  EXPECT_EQ(big.as_text().size(), std::size_t{1} << 20);
}

TEST(HardwareChain, TruthOfResults) {
  using VEMO::System::chainResultTrue;
  EXPECT_FALSE(chainResultTrue(Value("")));
  EXPECT_FALSE(chainResultTrue(Value(int64_t{0})));
  EXPECT_FALSE(chainResultTrue(Value(vemocommon::List{})));
  EXPECT_FALSE(chainResultTrue(Value()));
  EXPECT_FALSE(chainResultTrue(Value(false)));
  EXPECT_TRUE(chainResultTrue(Value("0")));
  EXPECT_TRUE(chainResultTrue(Value(int64_t{-1})));
}

}  // namespace
