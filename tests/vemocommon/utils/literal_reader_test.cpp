// The literal reader's two text dialects side by side, and the bounds every file gets.
#include <gtest/gtest.h>

#include <string>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/literal_reader.hpp"

namespace {

using vemocommon::ValueError;
using vemocommon::utils::LiteralReader;
using vemocommon::utils::LiteralSyntax;

// The literal as JSON, or "!" and the error.
std::string lr_read(std::string_view text, bool python) {
  LiteralSyntax syntax;
  syntax.python_texts = python;
  try {
    LiteralReader reader(text, 0, syntax);
    auto v = reader.value();
    if (!reader.at_end()) return "!trailing";
    return vemocommon::utils::json_encode(v);
  } catch (const ValueError& e) {
    return std::string("!") + e.what();
  }
}

TEST(LiteralReader, TextDialects) {
  struct Case {
    const char* text;
    const char* json;    // lenient JSON texts
    const char* python;  // Python texts
  } cases[] = {
      {R"('a\/b')", R"("a/b")", R"("a\\/b")"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\"", "!bad escape (line 1)"},
      {R"('\x41\U0001F600')", "!bad escape \\x (line 1)", "\"A\xf0\x9f\x98\x80\""},
      {"'''a\n'b'''", "!trailing", R"("a\n'b")"},
      {"['a' 'b']", "!',' or ']' expected (line 1)", R"(["ab"])"},
      {"{u'k': [1, 2.5, True, None, null, false,],}", R"({"k":[1,2.5,true,null,null,false]})",
       R"({"k":[1,2.5,true,null,null,false]})"},
      {"{1: 2}", "!map keys must be texts (line 1)", "!map keys must be texts (line 1)"},
      {"[os.system('x')]", "!value expected (line 1)", "!value expected (line 1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lr_read(c.text, false), c.json) << c.text;
    EXPECT_EQ(lr_read(c.text, true), c.python) << c.text;
  }
}

TEST(LiteralReader, NestingIsBoundedAndNumbersIgnoreTheLocale) {
  const std::string deep = std::string(66, '[') + std::string(66, ']');
  EXPECT_EQ(lr_read(deep, false), "!nested too deeply (line 1)");
  EXPECT_EQ(lr_read(std::string(65, '[') + std::string(65, ']'), false).front(), '[');
  EXPECT_EQ(lr_read("[+5, -0.25, 1e3]", true), "[5,-0.25,1000.0]");
  EXPECT_EQ(lr_read("99999999999999999999", true), "!bad number '99999999999999999999' (line 1)");
}

}  // namespace
