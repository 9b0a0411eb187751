// The sectioned control file: the reader's tolerances and errors, and the writer line by line.
#include <gtest/gtest.h>

#include "support/allocation_count.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/legacy_control_file.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::package;

const std::string HEAD = "[Package]\nversion: 1\n\n[Product]\ntype: localboot\nid: demo\n";

LegacyControlFile read_text(const std::string& text) {
  support::TempDir dir("legacy");
  support::write_file(dir / "control", text);
  return LegacyControlFile(dir / "control");
}

std::string read_error(const std::string& text) {
  try {
    read_text(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(LegacyControlFileTest, ParseErrors) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"\n" + HEAD, "Parse error in line '1': no option / bad option defined"},
      {"id: x\n" + HEAD, "Parse error in line 1: not in a section"},
      {HEAD + "[Nonsense]\n", "Parse error in line 7: unknown section 'nonsense'"},
      {"[Package]\nversion: 1\n", "Error in control file '{}': 'product' section not found"},
      {"[Package]\ndepends: base (== 4.1)\n[Product]\ntype: localboot\nid: demo\n",
       "Bad version string '== 4.1' in package dependency"},
      {"[Package]\ndepends: (4.1)\n[Product]\ntype: localboot\nid: demo\n",
       "Bad package dependency '(4.1)' in control file"},
      {"[Product]\nid: demo\n", "Error in control file '{}': unknown product type 'None'"},
      {"[Package]\ndepends: base (1.0-1-2)\n[Product]\ntype: localboot\nid: demo\n",
       "Bad version string '1.0-1-2' in package dependency"},
      {"[" + std::string(40000, ' ') + "x\n", "Parse error in line 1: not in a section"},
      {HEAD + "name: Gr\xc3\xbc\xc3\x9f\xe2\n", "Parse error in line 7: the text is not UTF-8"},
      {HEAD + "# \xff\n", "Parse error in line 7: the text is not UTF-8"},
      {HEAD + "[ProductDependency]\naction: setup\nrequiredProduct: base\n",
       "Dependency <ProductDependency(productId='demo', productVersion='1.0', "
       "packageVersion='1', productAction='setup', requiredProductId='base')> defines "
       "neither requiredAction nor requiredInstallationStatus"},
      {HEAD + "[ProductProperty]\nname: p\n[ProductProperty]\ntype: unicode\nname: q\n" +
           "[Product]\nfoo: bar\n",
       "<no error>"},
  };
  for (const auto& c : cases) {
    std::string message = read_error(c.text);
    // The file name is the temporary one.
    const auto open = message.find("control file '");
    if (open != std::string::npos) {
      const auto close = message.find("'", open + 14);
      message = message.substr(0, open + 14) + "{}" + message.substr(close);
    }
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(LegacyControlFileTest, CommentsKeysAndContinuations) {
  auto c = read_text(
      "; leading comment\n[Package]\nVersion : 2\n"
      "[Product]\ntype: localboot\nid: demo\nname: Demo\nfoo: bar\n"
      "description: First\n second\n  third\n\n fourth\n\n\n"
      "setupScript: NONE\nlicenseRequired: yes\n# comment\n ;not a comment\n");
  const auto& p = *c.product;
  EXPECT_EQ(p.getPackageVersion().as_text(), "1");  // "Version " is not a known key
  EXPECT_EQ(p.getName().as_text(), "Demo\nfoo: bar");
  EXPECT_EQ(p.getDescription().as_text(), "First\nsecond\nthird\nfourth");
  EXPECT_EQ(p.getSetupScript().as_text(), "");
  EXPECT_EQ(p.getLicenseRequired(), Value(true));
  EXPECT_EQ(p.getProductVersion().as_text(), "1.0");
}

TEST(LegacyControlFileTest, PackageDependencies) {
  struct Case {
    std::string lines;
    std::vector<Map> deps;
  } cases[] = {
      {"depends: base (>= 4.1), tools\n",
       {Map{{"package", "base"}, {"condition", ">="}, {"version", "4.1"}},
        Map{{"package", "tools"}, {"condition", nullptr}, {"version", nullptr}}}},
      {"depends: base (4.1-2)\n",
       {Map{{"package", "base"}, {"condition", "="}, {"version", "4.1-2"}}}},
      {"depends: a,\ndepends: b\n",
       {Map{{"package", "a"}, {"condition", nullptr}, {"version", nullptr}},
        Map{{"package", "b"}, {"condition", nullptr}, {"version", nullptr}}}},
      {"depends: a\ndepends: b\n",
       {Map{{"package", "ab"}, {"condition", nullptr}, {"version", nullptr}}}},
      {"depends: a\n b\n", {Map{{"package", "a"}, {"condition", nullptr}, {"version", nullptr}}}},
      {"depends: base 4.1\n",
       {Map{{"package", "base 4.1"}, {"condition", nullptr}, {"version", nullptr}}}},
      {"depends: base ( < 2.0 ), b (>=1.0-1.2)\n",
       {Map{{"package", "base"}, {"condition", "<"}, {"version", "2.0"}},
        Map{{"package", "b"}, {"condition", ">="}, {"version", "1.0-1.2"}}}},
      {"depends: base (<= 4.1)rest\n",
       {Map{{"package", "base"}, {"condition", "<="}, {"version", "4.1"}}}},
      {"depends: [\"  (1.0)\", \"x (\"]\n",
       {Map{{"package", ""}, {"condition", "="}, {"version", "1.0"}},
        Map{{"package", "x"}, {"condition", nullptr}, {"version", nullptr}}}},
      // One item as long as a line: the pattern matcher once recursed per character.
      {"depends: " + std::string(40000, 'a') + "\n",
       {Map{{"package", std::string(40000, 'a')}, {"condition", nullptr}, {"version", nullptr}}}},
  };
  for (const auto& c : cases) {
    auto file = read_text("[Package]\n" + c.lines + "[Product]\ntype: localboot\nid: demo\n");
    EXPECT_EQ(Value(List(file.packageDependencies.begin(), file.packageDependencies.end())),
              Value(List(c.deps.begin(), c.deps.end())))
        << c.lines;
  }
}

TEST(LegacyControlFileTest, PropertyLists) {
  auto c = read_text(HEAD +
                     "[ProductProperty]\nname: one\nvalues: a, b, a\ndefault: a\n"
                     "[ProductProperty]\nname: two\ndefault: a, b\n"
                     "[ProductProperty]\nname: three\nvalues: [\"x\", \"y\"]\n"
                     "[ProductProperty]\nname: four\ndefault: x\n"
                     "[ProductProperty]\ntype: BOOL\nname: five\n");
  ASSERT_EQ(c.productProperties.size(), 5u);
  const auto& one = c.productProperties[0];
  EXPECT_EQ(one.getPossibleValues(), Value::list({"a", "b"}));
  EXPECT_EQ(one.getEditable(), Value(false));
  EXPECT_EQ(c.productProperties[1].getDefaultValues(), Value::list({"a, b"}));
  EXPECT_EQ(c.productProperties[2].getPossibleValues(), Value::list({"x", "y"}));
  const auto& four = c.productProperties[3];
  EXPECT_EQ(four.getDefaultValues(), Value::list({"x"}));
  EXPECT_EQ(four.getPossibleValues(), Value(List{}));
  EXPECT_EQ(four.getEditable(), Value(true));
  EXPECT_EQ(c.productProperties[4].getType(), "BoolProductProperty");
  EXPECT_EQ(c.productProperties[4].getDefaultValues(), Value(List{}));  // given, if empty
}

TEST(LegacyControlFileTest, ChangelogAndVersions) {
  auto c = read_text(
      "[Product]\ntype: netboot\nid: demo\n[Changelog]\nold\n[Changelog]\n\n"
      "# dropped\nfirst  \n\n  indented\n");
  EXPECT_EQ(c.product->getType(), "NetbootProduct");
  EXPECT_EQ(c.product->getPackageVersion().as_text(), "1");
  EXPECT_EQ(c.product->getChangelog().as_text(), "first\n\n  indented");
}

TEST(LegacyControlFileTest, WriterOutputIsExact) {
  auto c = read_text(
      "[Package]\nversion: 3\ndepends: base (>= 4.1), tools\n"
      "[Product]\ntype: localboot\nid: demo\nname: Demo\n"
      "description: a\n \n b\nversion: 2.0\nproductClasses: x, y\n"
      "[ProductDependency]\naction: setup\nrequiredProduct: base\n"
      "requiredAction: setup\n"
      "[ProductProperty]\ntype: bool\nname: flag\ndefault: false\n"
      "[ProductProperty]\nname: mode\nvalues: a, b\ndefault: a\n"
      "description: two\n lines\n");
  support::TempDir dir("legacy_write");
  c.generate_control_file(dir / "out");
  EXPECT_EQ(support::read_file(dir / "out"),
            "[Package]\nversion: 3\ndepends: base (>= 4.1), tools\n\n"
            "[Product]\ntype: localboot\nid: demo\nname: Demo\ndescription: a\n b\nadvice: \n"
            "version: 2.0\npriority: 0\nlicenseRequired: False\nproductClasses: x, y\n"
            "setupScript: \nuninstallScript: \nupdateScript: \nalwaysScript: \nonceScript: \n"
            "customScript: \nuserLoginScript: \n\n"
            "[ProductDependency]\naction: setup\nrequiredProduct: base\nrequiredAction: setup\n\n"
            "[ProductProperty]\ntype: bool\nname: flag\ndefault: False\n\n"
            "[ProductProperty]\ntype: unicode\nname: mode\nmultivalue: False\neditable: False\n"
            "description: two\n lines\nvalues: [\"a\",\"b\"]\ndefault: [\"a\"]\n");
  // Read back, written again: identical.
  LegacyControlFile again(dir / "out");
  again.generate_control_file(dir / "out2");
  EXPECT_EQ(support::read_file(dir / "out2"), support::read_file(dir / "out"));

  LegacyControlFile empty;
  EXPECT_THROW(empty.generate_control_file(dir / "none"), RuntimeError);
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

TEST(LegacyControlFileTest, EmptyDependsKeepsItsBlankAndChangelogEndsTheFile) {
  auto c = read_text("[Product]\ntype: localboot\nid: demo\n[Changelog]\nline one\nline two\n");
  support::TempDir dir("legacy_write2");
  c.generate_control_file(dir / "out");
  const std::string text = support::read_file(dir / "out");
  EXPECT_NE(text.find("\ndepends: \n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 30), "\n[Changelog]\nline one\nline two");
}

}  // namespace

TEST(LegacyControlFileTest, EveryLineBreakEndsALine) {
  for (const std::string br : {"\n", "\r", "\r\n"}) {
    std::string text =
        "[Package]\nversion: 2\n[Product]\ntype: localboot\nid: demo\n"
        "description: a\n b\n[Changelog]\nx\ny\n";
    std::string lines;
    for (char ch : text) lines += ch == '\n' ? br : std::string(1, ch);
    auto c = read_text(lines);
    const std::string what = br == "\n" ? "LF" : br == "\r" ? "CR" : "CR LF";
    EXPECT_EQ(c.product->getPackageVersion().as_text(), "2") << what;
    EXPECT_EQ(c.product->getDescription().as_text(), "a\nb") << what;
    EXPECT_EQ(c.changelog_text, "x\ny") << what;  // one break between, no empty line
  }
}

// Ten times the continuation lines cost about ten times the memory work: each line was once
// appended by copying the whole text so far, a hundred times as much for ten times the lines.
// Counted in bytes allocated, which follow from the input alone (a time would move with the
// machine's load).
TEST(LegacyControlFileTest, ContinuationLinesTakeLinearWork) {
  auto bytes_for = [](std::size_t lines) {
    std::string text = HEAD + "description: first\n";
    for (std::size_t i = 0; i < lines; ++i) text += " a continuation line\n";
    LegacyControlFile c;
    const std::size_t bytes = support::bytes_allocated_by([&] { c.read_text(text, "control"); });
    EXPECT_EQ(c.product->getDescription().as_text().size(), 5 + lines * 20);
    return bytes;
  };
  bytes_for(10);  // what a first read sets up once (the logger, character tables)
  const std::size_t small = bytes_for(2000), large = bytes_for(20000);
  ASSERT_GT(small, 2000u * 20);  // the lines' text at least
  EXPECT_LT(large, support::TENFOLD_INPUT_LINEAR_BELOW * small)
      << small << " bytes for 2,000 lines, " << large << " for 20,000";
}
