#include <gtest/gtest.h>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/value.hpp"

using namespace vemocommon;

TEST(PercentFormat, ConversionsAsThePercentOperator) {
  struct Case {
    const char* tmpl;
    List args;
    const char* want;
  };
  const Case cases[] = {
      {"%s and %r", {"a", "a"}, "a and 'a'"},
      {"%d|%i|%5d|%-5d|%05d|%+d", {3.9, -2, 42, 42, -42, 7}, "3|-2|   42|42   |-0042|+7"},
      {"%x %X %#x %o %#o", {255, 255, 255, 8, 8}, "ff FF 0xff 10 0o10"},
      {"%f %.2f %8.3f %-8.1f|", {1.5, 2.345, 3.14159, 2.0}, "1.500000 2.35    3.142 2.0     |"},
      {"%0.2f%%", {99.5}, "99.50%"},
      {"%e %g %G", {12345.678, 0.0001, 1e20}, "1.234568e+04 0.0001 1E+20"},
      {"[%-15s]", {"webserver"}, "[webserver      ]"},
      {"[%-6s]", {"\xc3\xa9t\xc3\xa9"}, "[\xc3\xa9t\xc3\xa9   ]"},  // width in characters
      {"%.2s", {"abcdef"}, "ab"},
      {"%s", {Value::list({1, "x"})}, "[1, 'x']"},
      {"%s %s", {nullptr, true}, "None True"},
      {"%d", {true}, "1"},
      // whole floats beyond 64 bits print every digit, as the percent operator does
      {"%d|%i|%d",
       {1e20, -1.5e19, 1.7e308},
       "100000000000000000000|-15000000000000000000|"
       "16999999999999999388307957886599817433334607430407587450277311919353772917816056"
       "58643300917875847079885722624679831889191699161055933571742683699620624736352964"
       "74636515660464935663040684957844303524367815028553272712298986386310828644513212"
       "353921123253311675499856875650512437415429217994623324794855339589632"},
      {"%c%c", {65, "b"}, "Ab"},
      {"%*d|%-*d", {4, 1, 3, 2}, "   1|2  "},
      {"%f", {std::numeric_limits<double>::infinity()}, "inf"},
      {"%a", {"\xc3\xa9"}, "'\\xe9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_format(c.tmpl, c.args), c.want) << c.tmpl;
}

TEST(PercentFormat, TemplateWithoutArgumentsIsUnchanged) {
  EXPECT_EQ(percent_format("100% sure %s %d", List{}), "100% sure %s %d");
}

TEST(PercentFormat, MappingFields) {
  Map fields{{"vemolevel", 4}, {"contextstring", "web"}, {"msecs", 7}};
  EXPECT_EQ(percent_format("[%(vemolevel)d] [%(contextstring)-6s] %(msecs)03d", fields),
            "[4] [web   ] 007");
  // a single mapping argument serves the named fields
  EXPECT_EQ(percent_format("%(a)s-%(b)r", List{Value::map({{"a", 1}, {"b", "x"}})}), "1-'x'");
  EXPECT_THROW(percent_format("%(zz)s", fields), KeyError);
}

TEST(PercentFormat, ErrorsAsThePercentOperator) {
  struct Case {
    const char* tmpl;
    List args;
    const char* what;
  };
  const Case cases[] = {
      {"%s %s", {1}, "not enough arguments for format string"},
      {"%s", {1, 2}, "not all arguments converted during string formatting"},
      {"%d", {"x"}, "%d format: a real number is required, not str"},
      {"%x", {1.5}, "%x format: an integer is required, not float"},
      {"%f", {"x"}, "must be real number, not str"},
      {"%q", {1}, "unsupported format character 'q' (0x71) at index 1"},
      {"abc %", {1}, "incomplete format"},
      {"%(a)s", {1}, "format requires a mapping"},
      {"%99999999999999999999d", {1}, "width too big"},
      {"%.2147483648f", {1.0}, "precision too big"},
      {"%*d", {int64_t{1} << 40, 1}, "width too big"},
  };
  for (const auto& c : cases) {
    try {
      percent_format(c.tmpl, c.args);
      ADD_FAILURE() << "no error for " << c.tmpl;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.what) << c.tmpl;
    }
  }
}
