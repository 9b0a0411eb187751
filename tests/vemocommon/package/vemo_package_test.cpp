// Package files: names, source directories, control file look-up, building and reading
// package files (the outer archive checked with GNU tar), extraction and progress.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/progress_adapter.hpp"
#include "vemocommon/package/vemo_package.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::package;
namespace fs = std::filesystem;
using support::error_of;

std::string control_toml(const std::string& id, const std::string& version,
                         const std::string& package_version) {
  return "[Package]\nversion = \"" + package_version +
         "\"\ndepends = []\n\n[Product]\ntype = \"LocalbootProduct\"\nid = \"" + id +
         "\"\nname = \"Demo\"\nversion = \"" + version + "\"\n";
}

std::string control_legacy(const std::string& id, const std::string& version,
                           const std::string& package_version) {
  return "[Package]\nversion: " + package_version +
         "\ndepends: \n\n[Product]\ntype: localboot\nid: " + id +
         "\nname: Demo\nversion: " + version + "\n";
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  support::write_file(file, text);
}

// "name owner/group" of each member of a tar file, by GNU tar.
std::vector<std::string> tar_members(const fs::path& archive) {
  const auto r =
      support::run({"tar", "--numeric-owner", "-tvf", archive.string()}, archive.parent_path());
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, name;
    fields >> mode >> owner >> size >> date >> time >> name;
    out.push_back(name + " " + owner);
  }
  return out;
}

TEST(VemoPackageNames, FileNamesAndTheirData) {
  struct Case {
    std::string file, id, product_version, package_version;
  } cases[] = {{"demo_1.0-3~site.vemo", "demo", "1.0", "3~site"},
               {"/x/my_prod_2.1-1.vemo", "my_prod", "2.1", "1"},
               {"p_1-2-3.vemo", "p", "1", "2"}};
  for (const auto& c : cases) {
    const Map data = package_data_from_archive(c.file);
    EXPECT_EQ(Value(data).display(), Value(Map{{"id", Value(c.id)},
                                               {"productVersion", Value(c.product_version)},
                                               {"packageVersion", Value(c.package_version)}})
                                         .display());
  }
  EXPECT_THROW(package_data_from_archive("demo_1.0.vemo"), ValueError);

  support::TempDir dir("pkg_names");
  write(dir / "control.toml", control_toml("demo", "1.0", "3"));
  VemoPackage p;
  p.parse_control_file(dir / "control.toml");
  EXPECT_EQ(p.package_archive_name(), "demo_1.0-3.vemo");
  EXPECT_EQ(p.package_archive_name("site"), "demo_1.0-3~site.vemo");
}

TEST(VemoPackageDirs, CustomDirectoriesAndErrors) {
  support::TempDir dir("pkg_dirs");
  for (const char* d : {"VEMO", "CLIENT_DATA", "VEMO.site", "CLIENT_DATA.site"})
    fs::create_directories(dir / d);
  auto show = [&](const PackageDirs& dirs) {
    std::string out;
    for (const auto& [type, list] : dirs) {
      out += type + ":";
      for (const auto& p : list) out += " " + p.filename().string();
      out += ";";
    }
    return out;
  };
  VemoPackage p;
  EXPECT_EQ(show(p.get_dirs(dir.path(), "site")),
            "VEMO: VEMO.site VEMO;CLIENT_DATA: CLIENT_DATA.site CLIENT_DATA;");
  EXPECT_EQ(show(p.get_dirs(dir.path(), "site", true)),
            "VEMO: VEMO.site;CLIENT_DATA: CLIENT_DATA.site;");
  EXPECT_EQ(show(p.get_dirs(dir.path())), "VEMO: VEMO;CLIENT_DATA: CLIENT_DATA;");
  EXPECT_EQ(error_of<ValueError>([&] { p.get_dirs(dir.path(), std::nullopt, true); }),
            "custom_only requires custom_name to be set.");
  EXPECT_EQ(error_of<RuntimeError>([&] { p.get_dirs(dir.path(), "other"); }),
            "No directories matching custom name 'other' found in '" + dir.path().string() +
                "', available directories: ['VEMO', 'CLIENT_DATA']");

  // Only CLIENT_DATA.site and VEMO: CLIENT_DATA is found first; custom only keeps plain VEMO.
  support::TempDir two("pkg_dirs_two");
  fs::create_directories(two / "VEMO");
  fs::create_directories(two / "CLIENT_DATA.site");
  EXPECT_EQ(show(p.get_dirs(two.path(), "site", true)),
            "CLIENT_DATA: CLIENT_DATA.site;VEMO: VEMO;");

  support::TempDir none("pkg_dirs_none");
  fs::create_directories(none / "CLIENT_DATA");
  EXPECT_EQ(error_of<RuntimeError>([&] { p.get_dirs(none.path()); }),
            "VEMO directory not found in '" + none.path().string() +
                "', available directories: ['CLIENT_DATA']");
  fs::create_directories(none / "CLIENT_DATA.site");
  EXPECT_EQ(error_of<RuntimeError>([&] { p.get_dirs(none.path(), "site"); }),
            "VEMO.site and VEMO directory not found in '" + none.path().string() +
                "', available directories: ['CLIENT_DATA.site', 'CLIENT_DATA']");
}

TEST(VemoPackageControl, TomlWinsUnlessTheLegacyFileIsNewer) {
  support::TempDir dir("pkg_control");
  write(dir / "VEMO" / "control.toml", control_toml("demo", "1.0", "2"));
  VemoPackage p;
  fs::create_directories(dir / "empty_dir");
  EXPECT_EQ(error_of<RuntimeError>([&] { p.find_and_parse_control_file(dir / "empty_dir"); }),
            "No control file found.");
  for (const char* older : {"2", "1"}) {
    write(dir / "VEMO" / "control", control_legacy("demo", "1.0", older));
    EXPECT_EQ(p.find_and_parse_control_file(dir.path()), dir / "VEMO" / "control.toml");
  }
  write(dir / "VEMO" / "control", control_legacy("demo", "1.0", "3"));
  EXPECT_EQ(error_of<RuntimeError>([&] { p.find_and_parse_control_file(dir.path()); }),
            "Control file is newer. Please update the control.toml file.");
  EXPECT_TRUE(p.compare_version_with_control_file(dir / "VEMO" / "control", ">"));
  EXPECT_TRUE(p.compare_version_with_control_file(dir / "VEMO" / "control.toml", "=="));
  VemoPackage empty;
  EXPECT_EQ(error_of<ValueError>(
                [&] { empty.compare_version_with_control_file(dir / "VEMO" / "control", "="); }),
            "Version information for comparison is missing");

  // A control.toml in VEMO wins over a legacy control in VEMO.site, which is looked at first.
  support::TempDir custom("pkg_control_custom");
  write(custom / "VEMO" / "control.toml", control_toml("plain", "1.0", "1"));
  write(custom / "VEMO.site" / "control", control_legacy("site", "1.0", "1"));
  EXPECT_EQ(p.find_and_parse_control_file(custom.path()), custom / "VEMO" / "control.toml");
  write(custom / "VEMO.site" / "control.toml", control_toml("site", "1.0", "1"));
  EXPECT_EQ(p.find_and_parse_control_file(custom.path()), custom / "VEMO.site" / "control.toml");
  EXPECT_EQ(Value(p.product->getId()), Value("site"));

  EXPECT_EQ(error_of<ValueError>([&] { empty.generate_control_file_legacy(dir / "x"); }),
            "Product information is missing. Cannot generate control file.");
}

struct PackageRecorder : ArchiveProgressListener {
  std::vector<std::pair<int64_t, int64_t>> events;  // (completed, total)
  void progress_changed(ArchiveProgress& p) override {
    events.emplace_back(p.completed(), p.total());
  }
};

// The package's work directories go below a scratch base of the test (the system's lies below
// /var/lib).
TEST(VemoPackageBuild, BuildsReadsAndExtracts) {
  support::TempDir dir("pkg_build");
  support::TempDir scratch("pkg_work");
  const fs::path base = dir / "src";
  write(base / "VEMO" / "control.toml", control_toml("demo", "1.0", "3"));
  write(base / "CLIENT_DATA" / "sub" / "a.txt", "hello");
  write(base / "CLIENT_DATA" / "top.txt", std::string(3000, 'x'));
  write(base / "SERVER_DATA" / "Thumbs.db", "thumbs");  // yields no entry: left out
  auto recorder = std::make_shared<PackageRecorder>();
  VemoPackage p(std::nullopt, scratch.path());
  CreatePackageOptions options;
  options.destination = dir / "out";
  options.progress_listener = recorder;
  fs::create_directories(dir / "out");
  const fs::path file = p.create_package_archive(base, options);
  EXPECT_EQ(file, dir / "out" / "demo_1.0-3.vemo");
  // The legacy control file was written beside control.toml before the tree was listed.
  EXPECT_TRUE(fs::exists(base / "VEMO" / "control"));
  EXPECT_EQ(tar_members(file), (std::vector<std::string>{"VEMO.tar.zstd 65534/65534",
                                                         "CLIENT_DATA.tar.zstd 65534/65534"}));

  // First event: twice the content; last: content plus the inner archives, all done.
  int64_t content = 0;
  for (const char* f :
       {"VEMO/control.toml", "VEMO/control", "CLIENT_DATA/sub/a.txt", "CLIENT_DATA/top.txt"})
    content += int64_t(fs::file_size(base / f));
  ASSERT_GE(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events.front(), std::make_pair(int64_t(0), 2 * content));
  const auto last = recorder->events.back();
  EXPECT_EQ(last.first, last.second);
  EXPECT_GT(last.second, content);
  EXPECT_LT(last.second, 2 * content);

  EXPECT_EQ(error_of<RuntimeError>([&] {
              CreatePackageOptions again = options;
              again.overwrite = false;
              p.create_package_archive(base, again);
            }),
            "Package archive '" + file.string() + "' already exists.");

  VemoPackage read(file, scratch.path());
  EXPECT_EQ(Value(read.product->getId()), Value("demo"));
  EXPECT_EQ(read.package_archive_name(), "demo_1.0-3.vemo");

  VemoPackage unpacked(std::nullopt, scratch.path());
  unpacked.extract_package_archive(file, dir / "unpacked");
  const auto r =
      support::run({"diff", "-r", base.string(), (dir / "unpacked").string()}, dir.path());
  // SERVER_DATA was left out of the package; everything else is identical.
  EXPECT_EQ(r.out, "Only in " + base.string() + ": SERVER_DATA\n");
  // Every work directory is gone again.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(VemoPackageBuild, SecondaryControlFileOnlyWhenAsked) {
  support::TempDir dir("pkg_secondary");
  support::TempDir scratch("pkg_work");
  write(dir / "VEMO" / "control", control_legacy("demo", "1.0", "1"));
  fs::create_directories(dir / "CLIENT_DATA");  // empty: one entry for itself, kept
  VemoPackage p(std::nullopt, scratch.path());
  CreatePackageOptions options;
  options.destination = dir.path();
  const fs::path file = p.create_package_archive(dir.path(), options);
  EXPECT_FALSE(fs::exists(dir / "VEMO" / "control.toml"));
  EXPECT_EQ(tar_members(file).size(), 2u);
  options.create_missing_toml_control_file = true;
  p.create_package_archive(dir.path(), options);
  EXPECT_TRUE(fs::exists(dir / "VEMO" / "control.toml"));

  // A VEMO directory without control file fails; no package is written.
  support::TempDir bare("pkg_bare");
  fs::create_directories(bare / "VEMO");
  EXPECT_EQ(error_of<RuntimeError>([&] { p.create_package_archive(bare.path(), options); }),
            "No control file found.");
}

TEST(VemoPackageRead, CustomArchivesReplacePlainOnesAndChangelogFallback) {
  support::TempDir dir("pkg_custom");
  support::TempDir scratch("pkg_work");
  write(dir / "VEMO" / "control", control_legacy("plain", "1.0", "1"));
  write(dir / "VEMO" / "Changelog.md", "bytes \xff dropped");
  write(dir / "VEMO.site" / "control", control_legacy("custom", "1.0", "1"));
  write(dir / "CLIENT_DATA" / "f", "plain");
  write(dir / "CLIENT_DATA.site" / "f", "custom");
  VemoPackage p(std::nullopt, scratch.path());
  CreatePackageOptions options;
  options.destination = dir.path();
  options.custom_name = "site";
  const fs::path file = p.create_package_archive(dir.path(), options);
  EXPECT_EQ(file.filename(), "custom_1.0-1~site.vemo");
  EXPECT_EQ(tar_members(file),
            (std::vector<std::string>{"VEMO.site.tar.zstd 65534/65534", "VEMO.tar.zstd 65534/65534",
                                      "CLIENT_DATA.site.tar.zstd 65534/65534",
                                      "CLIENT_DATA.tar.zstd 65534/65534"}));

  VemoPackage read(file, scratch.path());
  EXPECT_EQ(Value(read.product->getId()), Value("custom"));
  EXPECT_EQ(read.changelog, Value("bytes  dropped"));

  VemoPackage merged(std::nullopt, scratch.path());
  merged.extract_package_archive(file, dir / "merged");
  EXPECT_EQ(support::read_file(dir / "merged" / "CLIENT_DATA" / "f"), "custom");
  EXPECT_FALSE(fs::exists(dir / "merged" / "CLIENT_DATA.site"));

  VemoPackage separated(std::nullopt, scratch.path());
  ExtractPackageOptions extract;
  extract.custom_separated = true;
  extract.new_product_id = "renamed";
  separated.extract_package_archive(file, dir / "separated", extract);
  EXPECT_EQ(support::read_file(dir / "separated" / "CLIENT_DATA" / "f"), "plain");
  EXPECT_EQ(support::read_file(dir / "separated" / "CLIENT_DATA.site" / "f"), "custom");
  // Only the control file found (VEMO.site's) gets the new id.
  VemoPackage check;
  check.parse_control_file(dir / "separated" / "VEMO.site" / "control");
  EXPECT_EQ(Value(check.product->getId()), Value("renamed"));
  check.parse_control_file(dir / "separated" / "VEMO" / "control");
  EXPECT_EQ(Value(check.product->getId()), Value("plain"));

  // A package file without VEMO members.
  create_archive(dir / "novemo.vemo",
                 {ArchiveFile(dir / "CLIENT_DATA" / "f", 5, "/CLIENT_DATA.tar.zstd")});
  EXPECT_NE(error_of<vemocommon::Error>([&] {
              VemoPackage bad(dir / "novemo.vemo", scratch.path());
            }).find("Did not find file pattern"),
            std::string::npos);
}

TEST(VemoPackageDependencies, JsonTextAsPythonWritesIt) {
  VemoPackage p;
  EXPECT_EQ(p.get_package_dependencies_as_json(), "[]");
  p.set_package_dependencies_from_json(
      R"([{"package": "base", "version": "4.1", "condition": ">="}, {"package": "b\u00e4se\ud83d\ude00"}, {"package": 7, "version": "1"}])");
  const std::string json = p.get_package_dependencies_as_json();
  EXPECT_EQ(json, R"([{"package": "base", "version": "4.1", "condition": ">="}, )"
                  R"({"package": "b\u00e4se\ud83d\ude00", "version": null, "condition": null}, )"
                  R"({"package": "7", "version": "1", "condition": "="}])");
  // Python's json.dumps writes the same text for the decoded value.
  support::TempDir dir("pkg_json");
  const auto r =
      support::run({support::python(), "-c",
                    "import json,sys; print(json.dumps(json.loads(sys.stdin.read())), end='')"},
                   dir.path(), json);
  EXPECT_EQ(r.out, json);
  EXPECT_THROW(p.set_package_dependencies_from_json(R"([{"version": "1"}])"), ValueError);
}

TEST(VemoPackageProgress, AdapterSumsRecordsByIdentityOrUsesTheFixedTotal) {
  auto recorder = std::make_shared<PackageRecorder>();
  ProgressAdapter adapter(recorder);
  adapter.set_total(1000);
  EXPECT_EQ(recorder->events.back(), std::make_pair(int64_t(0), int64_t(1000)));
  {
    ArchiveProgress first(100), second(100);  // equal values, two records
    first.set_completed(100);
    second.set_completed(40);
    adapter.progress_changed(first);
    adapter.progress_changed(second);
    adapter.progress_changed(second);
  }
  EXPECT_EQ(recorder->events.back(), std::make_pair(int64_t(140), int64_t(1000)));
  const std::size_t seen = recorder->events.size();
  adapter.set_total(std::nullopt, false);
  EXPECT_EQ(recorder->events.size(), seen);  // no event when the total is dropped quietly
  ArchiveProgress third(60);
  third.set_completed(60);
  adapter.progress_changed(third);
  EXPECT_EQ(recorder->events.back(), std::make_pair(int64_t(200), int64_t(260)));
}

}  // namespace
