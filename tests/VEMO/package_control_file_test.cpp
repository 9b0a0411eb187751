// The package control file of the management library: the TOML reader's own defaults and
// errors, the changelog beside the document, the writer's files and names, the sections map,
// and the legacy form through the same class. Python's tomllib reads what we write.
#include <gtest/gtest.h>

#include "VEMO/Util/File/Vemo/package_control_file.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using VEMO::Util::File::splitTextLines;
using VEMO::Util::File::Vemo::PackageControlFile;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

const std::string PCF_PACKAGE = "[Package]\nversion = \"2\"\n";

std::string pcf_product(const std::string& type, const std::string& extra = "") {
  return "[Product]\ntype = \"" + type +
         "\"\nid = \"demo\"\nname = \"Demo\"\nversion = \"1.0\"\npriority = 5\n" + extra;
}

TEST(PackageControlFileToml, DependencyDefaultsAndVersions) {
  support::TempDir dir;
  PackageControlFile file((dir / "control.toml").string());
  file.parse(splitTextLines(PCF_PACKAGE + pcf_product("localboot") +
                            "[[ProductDependency]]\nrequiredProduct = \"java\"\n"
                            "action = \"setup\"\nrequiredStatus = \"installed\"\n"
                            "[[ProductDependency]]\nrequiredProduct = \"Base\"\n"
                            "requiredProductVersion = \"1.0\"\nrequiredPackageVersion = \"2\"\n"
                            "requiredAction = \"update\"\nrequirementType = \"after\"\n"));
  const auto& deps = file.getProductDependencies();
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0].getRequiredProductId(), Value("java"));
  EXPECT_EQ(deps[0].getProductAction(), Value("setup"));
  EXPECT_EQ(deps[0].getRequiredAction(), Value("setup"));
  EXPECT_EQ(deps[0].getRequiredInstallationStatus(), Value("installed"));
  EXPECT_EQ(deps[0].getRequirementType(), Value("before"));
  EXPECT_TRUE(deps[0].getRequiredProductVersion().is_null());
  EXPECT_EQ(deps[0].getProductId(), Value("demo"));
  EXPECT_EQ(deps[0].getPackageVersion(), Value("2"));
  // Without an action the dependency belongs to the action "none".
  EXPECT_EQ(deps[1].getProductAction(), Value("none"));
  EXPECT_EQ(deps[1].getRequiredProductId(), Value("base"));
  EXPECT_EQ(deps[1].getRequiredProductVersion(), Value("1.0"));
  EXPECT_EQ(deps[1].getRequiredPackageVersion(), Value("2"));
  EXPECT_EQ(deps[1].getRequiredAction(), Value("update"));
  EXPECT_EQ(deps[1].getRequirementType(), Value("after"));
}

TEST(PackageControlFileToml, ExactTypeSpellingsOnly) {
  struct Case {
    std::string type;
    std::string cls;  // empty: refused
  } cases[] = {{"localboot", "LocalbootProduct"},
               {"LocalbootProduct", "LocalbootProduct"},
               {"netboot", "NetbootProduct"},
               {"NetbootProduct", "NetbootProduct"},
               {"Localboot", ""},
               {"NETBOOT", ""},
               {"localbootproduct", ""},
               {"server", ""}};
  support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    PackageControlFile file((dir / "control.toml").string());
    const auto lines = splitTextLines(PCF_PACKAGE + pcf_product(c.type));
    if (c.cls.empty()) {
      EXPECT_NE(support::error_of<vemocommon::ValueError>([&] { file.parse(lines); }),
                "<no error>");
      EXPECT_FALSE(file.isParsed());
    } else {
      file.parse(lines);
      ASSERT_TRUE(file.getProduct());
      EXPECT_EQ(file.getProduct()->getType(), c.cls);
    }
  }
}

TEST(PackageControlFileToml, MissingKeysAndPriority) {
  struct Case {
    std::string text;
    std::string key;  // the key the error names
  } cases[] = {
      {"[Package]\nversion = \"1\"\n", "'Product'"},
      {pcf_product("localboot"), "'Package'"},
      {"[Package]\n" + pcf_product("localboot"), "'version'"},
      {PCF_PACKAGE +
           "[Product]\ntype = \"localboot\"\nname = \"x\"\nversion = \"1\"\npriority = 0\n",
       "'id'"},
      {PCF_PACKAGE + "[Product]\ntype = \"localboot\"\nid = \"x\"\nversion = \"1\"\npriority = 0\n",
       "'name'"},
      {PCF_PACKAGE + "[Product]\nid = \"x\"\nname = \"x\"\nversion = \"1\"\npriority = 0\n",
       "'type'"},
      {PCF_PACKAGE + pcf_product("localboot") + "[[ProductDependency]]\naction = \"setup\"\n",
       "'requiredProduct'"},
  };
  support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PackageControlFile file((dir / "control.toml").string());
    EXPECT_EQ(support::error_of<vemocommon::KeyError>([&] { file.parse(splitTextLines(c.text)); }),
              c.key);
  }
  // The priority is required: its absence fails in the integer coercion.
  PackageControlFile file((dir / "control.toml").string());
  const std::string no_priority =
      PCF_PACKAGE + "[Product]\ntype = \"localboot\"\nid = \"x\"\nname = \"x\"\nversion = \"1\"\n";
  EXPECT_NE(
      support::error_of<vemocommon::ValueError>([&] { file.parse(splitTextLines(no_priority)); }),
      "<no error>");
  // A malformed document fails with the reader's error, naming the line.
  const std::string broken = PCF_PACKAGE + "[Product\n";
  EXPECT_NE(support::error_of<vemocommon::ValueError>([&] {
              file.parse(splitTextLines(broken));
            }).find("line 3"),
            std::string::npos);
}

TEST(PackageControlFileToml, ChangelogTableWinsOverFileBeside) {
  support::TempDir dir;
  const std::string with_table =
      PCF_PACKAGE + pcf_product("localboot") + "[changelog]\nchangelog = \"from table\"\n";
  const std::string without = PCF_PACKAGE + pcf_product("localboot");
  {
    PackageControlFile file((dir / "control.toml").string());
    const Map sections = file.parse(splitTextLines(without));
    EXPECT_EQ(file.getProduct()->getChangelog(), Value(""));
    EXPECT_EQ(sections.at("changelog"), Value(""));
  }
  support::write_file(dir / "changelog.txt", "from file\n");
  for (const auto& [text, expected] :
       {std::pair{with_table, "from table"}, std::pair{without, "from file\n"}}) {
    PackageControlFile file((dir / "control.toml").string());
    const Map sections = file.parse(splitTextLines(text));
    EXPECT_EQ(file.getProduct()->getChangelog(), Value(expected));
    EXPECT_EQ(sections.at("changelog"), Value(expected));
  }
}

TEST(PackageControlFileToml, ProductFieldsAndSections) {
  support::TempDir dir;
  PackageControlFile file((dir / "control.toml").string());
  const Map sections = file.parse(splitTextLines(
      PCF_PACKAGE + "depends = [{ package = \"base\" }, { package = \"lib\", version = \"3\" }]\n" +
      pcf_product("localboot", "windowsSoftwareIds = [\"fromproduct\"]\nsetupScript = \"\"\n") +
      "[windows]\nsoftwareids = [\"fromwindows\"]\n"
      "[[ProductProperty]]\ntype = \"UnicodeProductProperty\"\nname = \"lang\"\n"
      "values = [\"de\"]\n[[ProductProperty]]\ntype = \"bool\"\nname = \"flag\"\n"));
  const auto& product = *file.getProduct();
  EXPECT_EQ(product.getWindowsSoftwareIds(), Value(List{Value("fromwindows")}));
  EXPECT_EQ(product.getProductClassIds(), Value(List{}));
  EXPECT_EQ(product.get("setupScript"), Value(""));
  EXPECT_EQ(product.get("userLoginScript"), Value(""));
  EXPECT_EQ(product.getPriority(), Value(int64_t{5}));
  EXPECT_EQ(product.getLicenseRequired(), Value(false));
  EXPECT_EQ(sections.at("product"), Value(List{Value("demo")}));
  EXPECT_EQ(sections.at("productproperty"), Value(List{Value("lang"), Value("flag")}));
  ASSERT_EQ(file.getProductProperties().size(), 2u);
  EXPECT_EQ(file.getProductProperties()[0].getEditable(), Value(false));
  EXPECT_EQ(file.getProductProperties()[1].getType(), "BoolProductProperty");
  const auto& deps = file.getPackageDependencies();
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_TRUE(deps[0].at("version").is_null());
  EXPECT_EQ(deps[1].at("condition"), Value("="));

  PackageControlFile net((dir / "net.toml").string());
  net.parse(splitTextLines(PCF_PACKAGE + pcf_product("netboot")));
  EXPECT_TRUE(net.getProduct()->get("pxeConfigTemplate").is_null());
}

TEST(PackageControlFileToml, WritesBothFilesUnderTheTomlName) {
  support::TempDir dir;
  const std::string description = "C:\\temp a\\b\n\\\\srv\\share\nsays \"\"\" here\"";
  PackageControlFile source((dir / "in.toml").string());
  source.parse(splitTextLines(
      PCF_PACKAGE + pcf_product("netboot", "pxeConfigTemplate = \"tmpl\"\n") +
      "[[Package.depends]]\npackage = \"base\"\n[changelog]\nchangelog = \"\\n  log  \\n\"\n"));
  auto product = *source.getProduct();
  product.set("description", Value(description));

  PackageControlFile out((dir / "control").string());
  out.setProduct(product);
  out.setPackageDependencies(Value(List{Value(Map{{"package", Value("base")}})}));
  out.generate_toml();
  EXPECT_EQ(out.getFilename(), (dir / "control").string());
  EXPECT_FALSE(std::filesystem::exists(dir / "control"));
  EXPECT_EQ(support::read_file(dir / "changelog.txt"), "log");

  // An outside reader sees the same texts and the dependency with its package alone.
  const auto py = support::run(
      {"/usr/bin/python3", "-c",
       "import sys, tomllib, json\n"
       "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
       "print(json.dumps([d['Product']['description'], d['Product']['pxeConfigTemplate'],"
       " d['Package']['depends']]))",
       (dir / "control.toml").string()},
      dir.path());
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            "[\"C:\\\\temp a\\\\b\\n\\\\\\\\srv\\\\share\\nsays \\\"\\\"\\\" here\\\"\", \"tmpl\","
            " [{\"package\": \"base\"}]]\n");

  PackageControlFile back((dir / "control.toml").string());
  back.parse();
  EXPECT_EQ(back.getProduct()->getDescription(), Value(description));
  EXPECT_EQ(back.getProduct()->get("pxeConfigTemplate"), Value("tmpl"));
  EXPECT_EQ(back.getProduct()->getChangelog(), Value("log"));
}

TEST(PackageControlFileToml, NoChangelogFileWithoutChangelogAndEmptyDescriptionLeftOut) {
  support::TempDir dir;
  const auto product =
      vemocommon::objects::LocalbootProduct::named(Map{{"id", Value("demo")},
                                                       {"productVersion", Value("1.0")},
                                                       {"packageVersion", Value("1")},
                                                       {"name", Value("Demo")},
                                                       {"priority", Value(int64_t{0})}});
  ASSERT_TRUE(product.getChangelog().is_null());
  PackageControlFile out((dir / "control.toml").string());
  out.setProduct(product);
  std::filesystem::remove(dir / "changelog.txt");
  out.generate();
  EXPECT_FALSE(std::filesystem::exists(dir / "changelog.txt"));
  EXPECT_EQ(support::read_file(dir / "control.toml").find("description"), std::string::npos);
  PackageControlFile back((dir / "control.toml").string());
  EXPECT_EQ(back.getProduct()->getDescription(), Value(""));
}

TEST(PackageControlFile, NothingToWriteAndBadPackageDependencies) {
  support::TempDir dir;
  PackageControlFile file((dir / "control").string());
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { file.generate(); }),
            "Got no data to write");
  struct Case {
    Value deps;
    std::string error;
  } cases[] = {
      {Value(List{Value(Map{{"version", Value("1")}})}), "No package given: {'version': '1'}"},
      {Value(List{Value(
           Map{{"package", Value("a")}, {"version", Value("1")}, {"condition", Value("=<")}})}),
       "Bad condition string '=<' in package dependency"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        support::error_of<vemocommon::ValueError>([&] { file.setPackageDependencies(c.deps); }),
        c.error);
}

TEST(PackageControlFile, LegacyFormReadsLazilyAndConvertsBothWays) {
  support::TempDir dir;
  support::write_file(dir / "control",
                      "; comment\n[Package]\nversion: 3\ndepends: foo (>= 1.0-2), bar\n\n"
                      "[Product]\ntype: localboot\nid: demo\nname: Demo\n"
                      "description: first\n second\nversion: 4.1\npriority: 7\n\n"
                      "[ProductProperty]\nname: lang\nvalues: de, en\ndefault: de\n\n"
                      "[Changelog]\nlog line\n");
  PackageControlFile legacy((dir / "control").string());
  ASSERT_TRUE(legacy.getProduct());  // the getter reads the file first
  EXPECT_TRUE(legacy.isParsed());
  EXPECT_EQ(legacy.getProduct()->getDescription(), Value("first\nsecond"));
  ASSERT_EQ(legacy.getPackageDependencies().size(), 2u);
  EXPECT_EQ(legacy.getPackageDependencies()[0].at("condition"), Value(">="));

  PackageControlFile toml((dir / "c.toml").string());
  toml.setProduct(*legacy.getProduct());
  toml.setProductProperties(legacy.getProductProperties());
  List deps;
  for (const Map& dep : legacy.getPackageDependencies()) deps.push_back(Value(dep));
  toml.setPackageDependencies(Value(deps));
  toml.generate();

  PackageControlFile read((dir / "c.toml").string());
  read.parse();
  EXPECT_EQ(Value(read.getProduct()->toHash()), Value(legacy.getProduct()->toHash()));
  List read_deps;
  for (const Map& dep : read.getPackageDependencies()) read_deps.push_back(Value(dep));
  EXPECT_EQ(Value(read_deps), Value(deps));
  ASSERT_EQ(read.getProductProperties().size(), 1u);
  EXPECT_EQ(Value(read.getProductProperties()[0].toHash()),
            Value(legacy.getProductProperties()[0].toHash()));

  // Back to the legacy form under a ".toml" name: the writer drops the suffix.
  std::filesystem::remove(dir / "c");
  PackageControlFile again((dir / "c.toml").string());
  again.setProduct(*read.getProduct());
  again.generate_old();
  PackageControlFile reread((dir / "c").string());
  EXPECT_EQ(Value(reread.getProduct()->toHash()), Value(legacy.getProduct()->toHash()));
  const Map sections = reread.parse();
  EXPECT_TRUE(sections.at("product").is_list());
  EXPECT_EQ(sections.at("changelog"), Value("log line"));

  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { legacy.parse(splitTextLines("x\n[Product]\n")); }),
            "Parse error in line 1: not in a section");
  // The failed parse does not leave the earlier content standing as parsed.
  EXPECT_FALSE(legacy.isParsed());
}

TEST(PackageControlFile, LegacyLinesBeforeTheFirstSection) {
  support::TempDir dir;
  struct Case {
    std::vector<std::string> lines;
    std::string error;
  } cases[] = {
      // An empty line of a file still holds its line feed: it is not in a section.
      {{"\n", "[Product]\n"}, "Parse error in line 1: not in a section"},
      {{"; c\n", "# d\n", "\n", "[Package]\n"}, "Parse error in line 3: not in a section"},
      {{"x\n", "[Product]\n"}, "Parse error in line 1: not in a section"},
      // An empty text among lines given without line feeds names no option.
      {{"", "[Product]\n"}, "Parse error in line '1': no option / bad option defined"},
      {{"; only a comment\n", "[Package]\n", "version: 1\n", "[Product]\n", "type: localboot\n",
        "id: demo\n", "name: Demo\n", "version: 1\n"},
       "<no error>"},
  };
  for (const auto& c : cases) {
    PackageControlFile file((dir / "control").string());
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { file.parse(c.lines); }), c.error)
        << c.lines.front();
  }
  // The same from a file whose first line is empty.
  support::write_file(dir / "control", "\n[Package]\nversion: 1\n");
  PackageControlFile from_file((dir / "control").string());
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { from_file.parse(); }),
            "Parse error in line 1: not in a section");
}

}  // namespace
