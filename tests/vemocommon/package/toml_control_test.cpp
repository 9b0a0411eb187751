// control.toml: the building blocks, the writer's layout, and Python's tomllib as the reader.
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/toml_control.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::package;
namespace fs = std::filesystem;

using support::error_of;

// tomllib's view of a TOML file, as compact JSON.
std::string tomllib_json(const fs::path& file) {
  support::TempDir dir("tomllib");
  const int rc = support::run(
      {support::python(), "-c",
       "import json, sys, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\")), "
       "separators=(\",\", \":\"), ensure_ascii=False))",
       file},
      {.out = dir / "out", .err_to_out = true});
  const std::string out = support::read_file(dir / "out");
  EXPECT_EQ(rc, 0) << out;
  return out.empty() ? out : out.substr(0, out.size() - 1);
}

TEST(TomlControlTest, EveryTextReadsBackUnchanged) {
  const std::vector<std::string> texts = {"C:\\temp",
                                          "\\\\srv\\share",
                                          "three \"\"\" quotes",
                                          "\"\"\"\"\"\"",
                                          "ends in \"",
                                          "ends in \"\"",
                                          "\"starts",
                                          "\nleading line feed",
                                          "tab\tand\nline",
                                          "cr\r\nlf",
                                          "bell\x07 and \x7f",
                                          "ünïcödé ✓",
                                          "",
                                          "back\\",
                                          "\\\"",
                                          "a\\\\\\b"};
  support::TempDir dir("multiline");
  std::string doc;
  List expected;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    doc += "k" + std::to_string(i) + " = " + multiline_string(texts[i]) + "\n";
    expected.push_back(Value(texts[i]));
  }
  support::write_file(dir / "t.toml", doc);
  const Value read = utils::json_decode(tomllib_json(dir / "t.toml"));
  ASSERT_TRUE(read.is_map()) << doc;
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(read.as_map().get("k" + std::to_string(i), Value()), expected[i]) << texts[i];
  // Readable text stays readable: a lone backslash is doubled, nothing else changes.
  EXPECT_EQ(multiline_string("C:\\temp\nline two"), "\"\"\"C:\\\\temp\nline two\"\"\"");
}

TEST(TomlControlTest, PackageDependencies) {
  const Value deps = Value::list(
      {Value::map({{"package", "base"}, {"version", "4.1"}}), Value::map({{"package", "tools"}}),
       Value::map({{"package", "x"}, {"version", "1"}, {"condition", "<="}, {"extra", 1}})});
  EXPECT_EQ(
      Value(create_package_dependencies(deps)),
      Value::list(
          {Value::map({{"package", "base"}, {"version", "4.1"}, {"condition", "="}}),
           Value::map({{"package", "tools"}, {"version", nullptr}, {"condition", nullptr}}),
           Value::map({{"package", "x"}, {"version", "1"}, {"condition", "<="}, {"extra", 1}})}));
  struct Case {
    Value element;
    std::string message;
  } cases[] = {{Value::map({{"package", "base"}, {"version", "4.1"}, {"condition", "=="}}),
                "Bad condition string '==' in package dependency"},
               {Value(nullptr), "No package given: {}"},
               {Value::map({{"version", "1"}}), "No package given: {'version': '1'}"},
               {Value(5), "Not a dict '5'"}};
  for (const auto& c : cases)
    EXPECT_EQ(error_of<ValueError>([&] { create_package_dependencies(Value::list({c.element})); }),
              c.message);
}

TEST(TomlControlTest, PropertiesAndDependencies) {
  const auto props = create_product_properties(
      "demo", "1.0", "1",
      Value::list({Value::map({{"name", "one"}, {"default", Value::list({"x"})}}),
                   Value::map({{"name", "two"}, {"values", Value::list({"x", "y"})}}),
                   Value::map({{"type", "BOOL"}, {"name", "three"}})}));
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[0].getPossibleValues(), Value::list({"x"}));
  EXPECT_EQ(props[0].getEditable(), Value(true));
  EXPECT_EQ(props[1].getEditable(), Value(false));
  EXPECT_EQ(props[2].getType(), "BoolProductProperty");
  EXPECT_EQ(error_of<ValueError>([] {
              create_product_properties("demo", "1.0", "1",
                                        Value::list({Value::map({{"type", "Fancy"}})}));
            }),
            "Error in control file: unknown product property type 'Fancy'");
  EXPECT_NE(error_of<ValueError>([] {
              create_product_dependencies(
                  "demo", "1.0", "1",
                  Value::list({Value::map({{"action", "setup"}, {"requiredProduct", "b"}})}));
            }).find("defines neither requiredAction nor requiredInstallationStatus"),
            std::string::npos);
  const auto deps = create_product_dependencies(
      "demo", "1.0", "1",
      Value::list({Value::map(
          {{"action", "setup"}, {"requiredProduct", "b"}, {"requiredStatus", "installed"}})}));
  EXPECT_EQ(deps.at(0).getRequiredInstallationStatus(), Value("installed"));
  EXPECT_EQ(deps.at(0).getRequirementType(), Value(nullptr));  // defaults not filled
}

Map document(const std::string& type, Map product_extra = {}) {
  Map product{{"type", type}, {"id", "demo"}, {"version", "1.0"}};
  product.update(product_extra);
  return Map{{"Package", Value::map({{"version", "2"}})}, {"Product", Value(product)}};
}

TEST(TomlControlTest, ProductTypes) {
  EXPECT_EQ(create_product(document("localboot")).getType(), "LocalbootProduct");
  EXPECT_EQ(create_product(document("NetbootProduct")).getType(), "NetbootProduct");
  EXPECT_EQ(error_of<RuntimeError>([] { create_product(document("Localboot")); }),
            "Unknown VEMO package type Localboot");
  EXPECT_THROW(create_product(document("netboot", Map{{"userLoginScript", "x"}})),
               vemocommon::Error);
  EXPECT_THROW(create_product(document("localboot", Map{{"color", "red"}})), vemocommon::Error);
  const auto p = create_product(document("localboot"));
  EXPECT_TRUE(p.getName().is_null());  // defaults are not filled
  EXPECT_EQ(p.getPackageVersion(), Value("2"));
}

TEST(TomlControlTest, WriterLayout) {
  ControlData data;
  data.product = create_product(document("localboot", Map{{"description", ""}}));
  support::TempDir dir("toml_write");
  write_control_toml(data, dir / "control.toml");
  EXPECT_EQ(support::read_file(dir / "control.toml"),
            "[Package]\nversion = \"2\"\ndepends = []\n\n[Product]\n"
            "type = \"LocalbootProduct\"\nid = \"demo\"\nversion = \"1.0\"\n");
  EXPECT_FALSE(fs::exists(dir / "changelog.txt"));  // the product's changelog is unset

  data.product->setDescription(Value("d"));
  data.product->setChangelog(Value(""));
  data.changelog = Value("  text  ");
  data.productProperties = create_product_properties(
      "demo", "1.0", "2",
      Value::list({Value::map({{"name", "p"}, {"values", Value::list({"a", "b"})}})}));
  data.packageDependencies = {Map{{"package", "base"}, {"version", "4.1"}, {"condition", ">="}}};
  write_control_toml(data, dir / "control.toml");
  EXPECT_EQ(support::read_file(dir / "changelog.txt"), "text");
  EXPECT_EQ(support::read_file(dir / "control.toml"),
            "[Package]\nversion = \"2\"\n\n[[Package.depends]]\npackage = \"base\"\n"
            "version = \"4.1\"\ncondition = \">=\"\n\n[Product]\ntype = \"LocalbootProduct\"\n"
            "id = \"demo\"\ndescription = \"\"\"d\"\"\"\nversion = \"1.0\"\n\n"
            "[[ProductProperty]]\ntype = \"UnicodeProductProperty\"\nname = \"p\"\n"
            "description = \"\"\"\"\"\"\ndefault = []\nvalues = [\n    \"a\",\n    \"b\",\n]\n"
            "multivalue = false\neditable = false\n");
  const ControlData back = read_control_toml(dir / "control.toml");
  EXPECT_EQ(back.packageDependencies.at(0).at("condition"), Value(">="));
  EXPECT_EQ(back.productProperties.at(0).getPossibleValues(), Value::list({"a", "b"}));

  ControlData nothing;
  EXPECT_THROW(write_control_toml(nothing, dir / "none.toml"), RuntimeError);
  EXPECT_FALSE(fs::exists(dir / "none.toml"));
}

TEST(TomlControlTest, ReaderErrors) {
  support::TempDir dir("toml_read");
  struct Case {
    std::string text;
  } cases[] = {{"[Package\nversion = 1\n"},
               {"[Product]\nid = \"demo\"\nversion = \"1.0\"\ntype = \"localboot\"\n"},
               {"[Package]\nversion = \"1\"\n[Product]\nversion = \"1.0\"\ntype = \"localboot\"\n"},
               {"[Package]\n[Product]\nid = \"demo\"\nversion = \"1.0\"\ntype = \"localboot\"\n"}};
  for (const auto& c : cases) {
    support::write_file(dir / "control.toml", c.text);
    EXPECT_THROW(read_control_toml(dir / "control.toml"), vemocommon::Error) << c.text;
  }
}

// The probe converts between the two forms; Python's tomllib reads what it wrote.
TEST(TomlControlTest, LegacyAndTomlRoundTripThroughTheProbe) {
  support::TempDir dir("convert");
  support::write_file(
      dir / "control",
      "[Package]\nversion: 1\ndepends: base (>= 4.1)\n\n[Product]\ntype: localboot\n"
      "id: demo\nname: Demo\ndescription: C:\\temp and \\\\srv\\share\n"
      " with \"\"\" inside\nversion: 1.0\n\n"
      "[ProductProperty]\nname: mode\nvalues: a, b\ndefault: a\n");
  const std::string probe = support::probe();
  ASSERT_EQ(support::run({probe, "control", "write", dir / "control", dir / "control.toml"}), 0);
  const Value read = utils::json_decode(tomllib_json(dir / "control.toml"));
  EXPECT_EQ(read.as_map().at("Product").as_map().at("description"),
            Value("C:\\temp and \\\\srv\\share\nwith \"\"\" inside"));
  EXPECT_EQ(
      read.as_map().at("Package").as_map().at("depends"),
      Value::list({Value::map({{"package", "base"}, {"version", "4.1"}, {"condition", ">="}})}));
  for (int round = 0; round < 2; ++round) {
    const fs::path back = dir / ("back" + std::to_string(round));
    ASSERT_EQ(support::run({probe, "control", "write", dir / "control.toml", back}), 0);
    ASSERT_EQ(support::run({probe, "control", "write", back,
                            dir / ("again" + std::to_string(round) + ".toml")}),
              0);
  }
  EXPECT_EQ(support::read_file(dir / "back0"), support::read_file(dir / "back1"));
  EXPECT_EQ(support::read_file(dir / "again0.toml"), support::read_file(dir / "again1.toml"));
  EXPECT_EQ(support::read_file(dir / "again0.toml"), support::read_file(dir / "control.toml"));
}

}  // namespace
