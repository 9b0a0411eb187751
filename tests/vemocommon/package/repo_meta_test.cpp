// Repository metadata: the file layout (checked with python3-msgpack, zstd and b3sum), reading
// by content rather than by name, scanning, adding with version limits, merging, and readers
// that never see a cut file.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <typeinfo>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/repo_meta.hpp"
#include "vemocommon/package/repo_meta_msgpack.hpp"
#include "vemocommon/package/vemo_package.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/types/record.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/msgpack.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::package;
namespace fs = std::filesystem;
using support::error_of;

// A package file built from a legacy control file with a product and a package dependency.
fs::path make_package(const fs::path& work, const fs::path& destination, const std::string& id,
                      const std::string& version, const std::string& package_version) {
  const fs::path src = work / ("src-" + id + version + package_version);
  fs::create_directories(src / "VEMO");
  fs::create_directories(src / "CLIENT_DATA");
  support::write_file(src / "VEMO" / "control",
                      "[Package]\nversion: " + package_version +
                          "\ndepends: base (>= 4.1)\n\n[Product]\ntype: localboot\nid: " + id +
                          "\nname: Demo " + id + "\ndescription: About " + id +
                          "\nversion: " + version +
                          "\npriority: 5\n\n"
                          "[ProductDependency]\naction: setup\nrequiredProduct: base\n"
                          "requiredAction: setup\n");
  support::write_file(src / "CLIENT_DATA" / "data.txt", id + version + package_version);
  fs::create_directories(destination);
  VemoPackage p;
  CreatePackageOptions options;
  options.destination = destination;
  options.create_missing_toml_control_file = false;
  return p.create_package_archive(src, options);
}

// An entry of a product version without a package file behind it.
RepoMetaPackage entry(const std::string& id, const std::string& version,
                      const std::string& package_version, const std::string& md5 = "") {
  return RepoMetaPackage(Map{{"url", Value(id + "_" + version + "-" + package_version + ".vemo")},
                             {"size", 1},
                             {"md5_hash", md5},
                             {"product_id", id},
                             {"product_version", version},
                             {"package_version", package_version}});
}

std::vector<std::string> version_keys(const RepoMetaPackageCollection& c, const std::string& id) {
  std::vector<std::string> out;
  if (const auto* versions = c.packages.find(id))
    for (const auto& [key, package] : *versions) out.push_back(key);
  return out;
}

std::string tool_out(const std::vector<std::string>& argv, const fs::path& dir) {
  const auto r = support::run(argv, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(RepoMeta, NewCollectionAsJson) {
  support::TempDir tmp("repo_json");
  RepoMetaPackageCollection c;
  c.write_metafile(tmp / "packages.json");
  EXPECT_EQ(support::read_file(tmp / "packages.json"),
            R"({"schema_version":"1.2","repository":{"name":"VEMO package repository",)"
            R"("num_allowed_versions":1},"metadata_files":[],"packages":{}})");
  // Writing again over a longer file leaves nothing of the old content behind.
  c.metadata_files.emplace_back(RepoMetaMetadataFileType::CUSTOM,
                                std::vector<std::string>{"a.json", "b.json"});
  c.write_metafile(tmp / "packages.json");
  c.metadata_files.clear();
  c.write_metafile(tmp / "packages.json");
  EXPECT_EQ(support::read_file(tmp / "packages.json").back(), '}');
  EXPECT_EQ(utils::json_decode(support::read_file(tmp / "packages.json")), c.to_value());
}

TEST(RepoMeta, ScanIntoZstdMessagePackCheckedByPeers) {
  // Reading a package file makes work directories below the product's default.
  support::PrivateMounts var_lib{"/var/lib"};
  ASSERT_EQ(var_lib.error(), "");
  support::TempDir tmp("repo_scan");
  const fs::path repo = tmp / "repo";
  const fs::path a1 = make_package(tmp.path(), repo / "demo", "demo", "1.0", "1");
  const fs::path a2 = make_package(tmp.path(), repo / "demo", "demo", "2.0", "1");
  // A custom name after "~" comes from the file name alone.
  const fs::path b = repo / "deep" / "er" / "tools_3.1-2~site.vemo";
  fs::rename(make_package(tmp.path(), repo / "deep" / "er", "tools", "3.1", "2"), b);
  support::write_file(a2.string() + ".zsync", "control");
  support::write_file(repo / "notes.txt", "not a package");

  RepoMetaPackageCollection c;
  c.repository.set("num_allowed_versions", 1);  // a scan keeps every version all the same
  std::vector<std::string> seen;
  c.scan_packages(repo, [&](const RepoMetaPackage& p) { seen.push_back(p.version()); });
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(version_keys(c, "demo").size(), 2u);
  EXPECT_EQ(version_keys(c, "tools"), std::vector<std::string>{"3.1-2~site"});

  const RepoMetaPackage& first = *c.packages.find("demo")->find("1.0-1");
  EXPECT_EQ(first.get("url"), Value("demo/demo_1.0-1.vemo"));
  EXPECT_EQ(first.get("size"), Value(static_cast<int64_t>(fs::file_size(a1))));
  EXPECT_EQ(first.get("md5_hash"),
            Value(tool_out({"md5sum", a1.string()}, tmp.path()).substr(0, 32)));
  EXPECT_EQ(first.get("blake3_hash"),
            Value(tool_out({"b3sum", "--no-names", a1.string()}, tmp.path()).substr(0, 64)));
  EXPECT_EQ(first.get("sha256_hash"), Value(""));
  EXPECT_EQ(first.get("name"), Value("Demo demo"));
  EXPECT_EQ(first.get("description"), Value("About demo"));
  EXPECT_EQ(first.get("priority"), Value(5));
  EXPECT_TRUE(first.get("zsync_url").is_null());
  EXPECT_TRUE(first.get("compatibility").is_null());
  EXPECT_TRUE(first.get("release_date").is_datetime());
  EXPECT_EQ(Value(first.get("product_dependencies")),
            Value::list({Value::map({{"productAction", "setup"},
                                     {"requiredProductId", "base"},
                                     {"requiredProductVersion", nullptr},
                                     {"requiredPackageVersion", nullptr},
                                     {"requiredAction", "setup"},
                                     {"requiredInstallationStatus", nullptr},
                                     {"requirementType", nullptr}})}));
  EXPECT_EQ(
      first.get("package_dependencies"),
      Value::list({Value::map({{"package", "base"}, {"version", "4.1"}, {"condition", ">="}})}));
  EXPECT_EQ(c.packages.find("demo")->find("2.0-1")->get("zsync_url"),
            Value("demo/demo_2.0-1.vemo.zsync"));
  EXPECT_EQ(c.packages.find("tools")->find("3.1-2~site")->get("url"),
            Value("deep/er/tools_3.1-2~site.vemo"));

  const fs::path out = tmp / "packages.msgpack.zstd";
  c.write_metafile(out);
  const std::string bytes = support::read_file(out);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
  // The frame names its content size (zstd -lv prints it only then).
  const std::string plain = system::zstd_decompress(bytes);
  const std::string listing = tool_out({"zstd", "-lv", out.string()}, tmp.path());
  const auto line = listing.find("Decompressed Size: ");
  ASSERT_NE(line, std::string::npos) << listing;
  EXPECT_EQ(listing.substr(line, listing.find('\n', line) - line)
                .ends_with("(" + std::to_string(plain.size()) + " B)"),
            true)
      << listing;

  // Debian's msgpack reads the four keys in order and the release dates as date-times.
  const std::string peer = R"(
import datetime, msgpack, subprocess, sys
raw = subprocess.run(["zstd", "-dc", sys.argv[1]], check=True, capture_output=True).stdout
data = msgpack.unpackb(raw, timestamp=3)
print(list(data))
print(data["schema_version"], data["repository"])
for product, versions in data["packages"].items():
    for key, p in versions.items():
        d = p["release_date"]
        assert isinstance(d, datetime.datetime) and d.utcoffset() == datetime.timedelta(0), d
        print(product, key, list(p)[:3], p["blake3_hash"][:8], p["zsync_url"])
)";
  const std::string answer = tool_out({support::python(), "-c", peer, out.string()}, tmp.path());
  // (the walk yields the products in its own order)
  EXPECT_EQ(answer.substr(0, answer.find('\n', answer.find('\n') + 1) + 1),
            "['schema_version', 'repository', 'metadata_files', 'packages']\n"
            "1.2 {'name': 'VEMO package repository', 'num_allowed_versions': 1}\n");
  EXPECT_NE(
      answer.find("demo 2.0-1 ['url', 'size', 'md5_hash'] " +
                  c.packages.find("demo")->find("2.0-1")->get("blake3_hash").text().substr(0, 8) +
                  " demo/demo_2.0-1.vemo.zsync"),
      std::string::npos)
      << answer;

  RepoMetaPackageCollection back;
  back.read_metafile(out);
  EXPECT_EQ(back.to_value(), c.to_value());

  // packages.zstd: JSON inside zstd; the release date as ISO text with its zone.
  c.write_metafile(tmp / "packages.zstd");
  const std::string json = system::zstd_decompress(support::read_file(tmp / "packages.zstd"));
  ASSERT_EQ(json.front(), '{');
  const Value decoded = utils::json_decode(json);
  const std::string date(decoded.as_map()
                             .at("packages")
                             .as_map()
                             .at("demo")
                             .as_map()
                             .at("1.0-1")
                             .as_map()
                             .at("release_date")
                             .as_text());
  EXPECT_TRUE(date.ends_with("+00:00")) << date;
  back.read_metafile(tmp / "packages.zstd");
  EXPECT_EQ(back.to_value(), c.to_value());
}

TEST(RepoMeta, ReaderGoesByContentNotByName) {
  support::TempDir tmp("repo_read");
  RepoMetaPackageCollection c;
  c.add_package_meta(entry("demo", "1.0", "1"));
  c.repository.set("name", "Mine");
  const std::string msgpack = c.encode(true, false);
  support::write_file(tmp / "packages.json", msgpack);
  RepoMetaPackageCollection back;
  back.read_metafile(tmp / "packages.json");
  EXPECT_EQ(back.to_value(), c.to_value());

  // JSON that begins with a blank is taken for MessagePack and fails; nothing changes.
  support::write_file(tmp / "blank.json", " " + c.encode(false, false));
  RepoMetaPackageCollection other;
  other.add_package_meta(entry("keep", "1.0", "1"));
  const Value before = other.to_value();
  EXPECT_THROW(other.read_metafile(tmp / "blank.json"), ValueError);
  EXPECT_EQ(other.to_value(), before);
  // A broken zstd frame fails in its decoder, also leaving the collection alone.
  support::write_file(tmp / "cut.zstd", c.encode(false, true).substr(0, 20));
  EXPECT_THROW(other.read_metafile(tmp / "cut.zstd"), RuntimeError);
  EXPECT_EQ(other.to_value(), before);
  // An empty file leaves it as it is too.
  support::write_file(tmp / "empty.json", "");
  other.read_metafile(tmp / "empty.json");
  EXPECT_EQ(other.to_value(), before);
  // A missing schema version reads as the current one; a missing repository as the default.
  other.read_metafile_data(R"({"schema_version":"0.9","packages":{}})");
  EXPECT_EQ(other.schema_version, "0.9");
  other.read_metafile_data(R"({"packages":{}})");
  EXPECT_EQ(other.schema_version, "1.2");
  EXPECT_EQ(other.repository.name(), "VEMO package repository");
  EXPECT_TRUE(other.packages.empty());
}

TEST(RepoMeta, ReadingRecordsStrictWhereTheFileFormatIs) {
  const std::string pkg = R"("url":"a.vemo","size":3,"product_id":"demo","product_version":"1.0",)"
                          R"("package_version":"1")";
  struct Case {
    std::string json, error;
  } cases[] = {
      // A key that is not a field: an error in the repository record and dependency entries...
      {R"({"repository":{"name":"r","colour":"red"}})", "colour: extra fields not permitted"},
      {R"({"packages":{"demo":{"1.0-1":{)" + pkg +
           R"(,"package_dependencies":[{"package":"b","kind":"x"}]}}}})",
       "kind: extra fields not permitted"},
      {R"({"packages":{"demo":{"1.0-1":{)" + pkg +
           R"(,"product_dependencies":[{"productAction":"setup"}]}}}})",
       "requiredProductId: field required"},
      // ...dropped in a package entry.
      {R"({"packages":{"demo":{"1.0-1":{)" + pkg + R"(,"colour":"red"}}}})", "<no error>"},
      {R"({"packages":{"demo":{"1.0-1":{"url":"a.vemo","product_id":"demo"}}}})",
       "size: field required"},
      {R"({"packages":{"demo":{"1.0-1":{)" + pkg + R"(,"release_date":"yesterday"}}}})",
       "release_date: invalid datetime format"},
      {R"({"packages":{"demo":{"1.0-1":{)" + pkg +
           R"(,"compatibility":[{"os":"beos","arch":"x64"}]}}}})",
       "'beos' is not a valid OperatingSystem"},
  };
  for (const auto& c : cases) {
    RepoMetaPackageCollection collection;
    std::string error = error_of<ValueError>([&] { collection.read_metafile_data(c.json); });
    EXPECT_NE(error.find(c.error), std::string::npos) << c.json << "\n" << error;
  }

  RepoMetaPackageCollection collection;
  collection.read_metafile_data(
      R"({"metadata_files":[{"type":"extra","urls":["x.json"]}],"packages":{"demo":{"1.0-1":{)" +
      pkg +
      R"(,"compatibility":[{"os":"Windows","arch":"AMD64"},{"os":"vemo-local-image",)"
      R"("arch":"x86_64"}],"release_date":"2024-05-06T07:08:09+02:00"}}}})");
  EXPECT_EQ(collection.metadata_files.at(0).type(), "extra");  // kept as it was
  const RepoMetaPackage& p = *collection.packages.find("demo")->find("1.0-1");
  EXPECT_EQ(p.get("compatibility"),
            Value::list({Value::map({{"os", "windows"}, {"arch", "x64"}}),
                         Value::map({{"os", "vemo-local-image"}, {"arch", "x64"}})}));
  EXPECT_EQ(p.get("release_date").as_datetime().isoformat(), "2024-05-06T07:08:09+02:00");
  EXPECT_EQ(p.get("product_dependencies"), Value(List{}));
  collection.read_metafile_data(R"({"packages":{"demo":{"1.0-1":{)" + pkg +
                                R"(,"compatibility":[]}}}})");
  EXPECT_TRUE(collection.packages.find("demo")->find("1.0-1")->get("compatibility").is_null());
}

// An entry in the file's own form (every field in order, as written) is taken over as it
// stands, yet a value of the wrong kind anywhere in it fails as in any other entry, and a value
// the reading would change (a member's spelling, a date as text) is still changed.
TEST(RepoMeta, EntriesInTheFilesOwnFormAreStillChecked) {
  RepoMetaPackageCollection c;
  RepoMetaPackage p = entry("demo", "1.0", "1");
  p.set("product_dependencies",
        Value::list({Value::map({{"productAction", "setup"}, {"requiredProductId", "base"}})}));
  p.set("compatibility", Value::list({Value::map({{"os", "windows"}, {"arch", "x64"}})}));
  p.set("release_date", Value(*DateTime::parse_iso("2024-05-06T07:08:09+02:00")));
  c.add_package_meta(p);
  const std::string json = c.encode(false, false);
  RepoMetaPackageCollection back;
  back.read_metafile_data(json);
  EXPECT_EQ(back.to_value(), c.to_value());
  back.read_metafile_data(c.encode(true, false));
  EXPECT_EQ(back.to_value(), c.to_value());

  auto changed = [&](const std::string& from, const std::string& to) {
    const auto at = json.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return json.substr(0, at) + to + json.substr(at + from.size());
  };
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {R"("requiredProductVersion":null)", R"("requiredProductVersion":5)",
       "requiredProductVersion: expected string or null, got int"},
      {R"("size":1,)", R"("size":1.5,)", "size: expected integer"},
      {R"("size":1,)", R"("size":18446744073709551615,)", "size: integer out of range"},
      {R"("url":"demo_1.0-1.vemo")", R"("url":["a",7])", "url: expected"},
      {R"("package_dependencies":[])", R"("package_dependencies":null)", "package_dependencies"},
      {R"("arch":"x64")", R"("arch":"sparc")", "'sparc' is not a valid Architecture"},
  };
  for (const auto& k : cases) {
    RepoMetaPackageCollection other;
    const std::string error =
        error_of<ValueError>([&] { other.read_metafile_data(changed(k.from, k.to)); });
    EXPECT_NE(error.find(k.error), std::string::npos) << k.to << "\n" << error;
  }

  back.read_metafile_data(changed(R"("os":"windows")", R"("os":"Windows")"));
  EXPECT_EQ(back.to_value(), c.to_value());
  back.read_metafile_data(
      changed(R"("compatibility":[{"os":"windows","arch":"x64"}])", R"("compatibility":[])"));
  EXPECT_TRUE(back.packages.find("demo")->find("1.0-1")->get("compatibility").is_null());
}

// A collection with every kind a field may hold in a file: lists of URLs, null in a zsync list,
// compatibility, dependencies with nulls, dates of each timestamp size (and none), integers of
// every width, long and non-ASCII text, further metadata files.
RepoMetaPackageCollection rich_collection() {
  RepoMetaPackageCollection c;
  c.repository = RepoMetaRepository(Map{{"name", "Dépôt"}, {"num_allowed_versions", 3}});
  c.metadata_files.emplace_back(RepoMetaMetadataFileType::CUSTOM,
                                std::vector<std::string>{"a.json", std::string(300, 'u')});
  const char* dates[] = {"2026-12-14T18:42:55+00:00", "2026-12-14T18:42:55.123456+00:00",
                         "2600-01-01T00:00:00.5+00:00", "1960-05-06T07:08:09+00:00", nullptr};
  const int64_t sizes[] = {0, 200, -5, 70000, int64_t(1) << 40, INT64_MIN, INT64_MAX};
  for (int i = 0; i < 7; ++i) {
    RepoMetaPackage p = entry("prod" + std::to_string(i % 3), std::to_string(i) + ".0", "1");
    p.set("size", sizes[i]);
    p.set("priority", -i * 40);
    if (dates[i % 5]) p.set("release_date", Value(*DateTime::parse_iso(dates[i % 5])));
    if (i % 2) p.set("url", Value::list({"a.vemo", std::string(70000, 'x')}));
    if (i % 3 == 1) p.set("zsync_url", Value::list({"a.zsync", nullptr}));
    if (i % 3 == 2) p.set("zsync_url", "b.zsync");
    if (i % 2 == 0)
      p.set("compatibility", Value::list({Value::map({{"os", "linux"}, {"arch", "arm64"}}),
                                          Value::map({{"os", "windows"}, {"arch", "all"}})}));
    p.set("product_dependencies", Value::list({Value::map({{"productAction", "setup"},
                                                           {"requiredProductId", "base"},
                                                           {"requiredProductVersion", nullptr},
                                                           {"requiredPackageVersion", nullptr},
                                                           {"requiredAction", "setup"},
                                                           {"requiredInstallationStatus", nullptr},
                                                           {"requirementType", "before"}})}));
    p.set("package_dependencies",
          Value::list(
              {Value::map({{"package", "base"}, {"version", nullptr}, {"condition", ">="}})}));
    p.set("name", i % 2 ? Value("Ünïcode ✓") : Value());
    p.set("description", std::string(i * 20, 'd'));
    c.add_package_meta(p, nullptr, 0);
  }
  return c;
}

// What a read leaves: the error (class and text) and the collection, as bytes of the generic
// encoder (so every value's kind counts, an unsigned or a text date differing from its twin).
struct RepoReadOutcome {
  std::string error;
  std::string bytes;
};
RepoReadOutcome read_outcome(const std::function<void(RepoMetaPackageCollection&)>& read) {
  RepoMetaPackageCollection c;
  c.add_package_meta(entry("before", "1.0", "1"));
  RepoReadOutcome r;
  try {
    read(c);
  } catch (const std::exception& e) {
    r.error = std::string(typeid(e).name()) + ": " + e.what();
  }
  r.bytes = utils::msgpack_encode(c.to_value(), utils::MsgpackEncodeOptions{true});
  return r;
}

TEST(RepoMeta, MessagePackWrittenAsTheGenericEncoderWritesIt) {
  const RepoMetaPackageCollection c = rich_collection();
  const std::string generic = utils::msgpack_encode(
      c.to_value(), utils::MsgpackEncodeOptions{.datetime_as_timestamp = true});
  EXPECT_EQ(c.encode(true, false), generic);
  EXPECT_EQ(system::zstd_decompress(c.encode(true, true)), generic);
  // Read back straight into records and written again: the same bytes.
  RepoMetaPackageCollection back;
  ASSERT_TRUE(RepoMetaMsgpack::read(generic, back));
  EXPECT_EQ(back.encode(true, false), generic);
  EXPECT_EQ(back.to_value(), c.to_value());

  // A file larger than one piece of the streamed writer holds the same bytes as encode().
  support::TempDir tmp("repo_stream");
  RepoMetaPackageCollection big;
  for (int i = 0; i < 1500; ++i) {
    RepoMetaPackage p = entry("p" + std::to_string(i), "1.0", "1");
    p.set("blake3_hash", std::string(64, 'b'));
    p.set("description", std::string(i % 300, 'd'));
    big.add_package_meta(p);
  }
  big.write_metafile(tmp / "packages.msgpack");
  const std::string written = support::read_file(tmp / "packages.msgpack");
  EXPECT_GT(written.size(), std::size_t(1) << 19);
  EXPECT_EQ(written, big.encode(true, false));
  EXPECT_EQ(written, utils::msgpack_encode(big.to_value(), utils::MsgpackEncodeOptions{true}));

  // Text that is not UTF-8 fails as the encoder fails, and leaves no file where there was none
  // and the old file where there was one.
  RepoMetaPackageCollection bad;
  bad.add_package_meta(entry("bad\xff", "1.0", "1"));
  EXPECT_EQ(error_of<ValueError>([&] { bad.encode(true, false); }), "text is not valid UTF-8");
  EXPECT_EQ(error_of<ValueError>([&] { bad.write_metafile(tmp / "new.msgpack"); }),
            "text is not valid UTF-8");
  EXPECT_FALSE(fs::exists(tmp / "new.msgpack"));
  EXPECT_EQ(error_of<ValueError>([&] { bad.write_metafile(tmp / "packages.msgpack"); }),
            "text is not valid UTF-8");
  EXPECT_EQ(support::read_file(tmp / "packages.msgpack"), written);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// The straight reader takes only what it can read exactly as the generic way reads it; every
// other input goes the generic way. Each case: the data as the generic encoder writes it after
// an edit of the map form, whether the straight reader takes it, and the outcome expected (the
// error's text, or empty); the outcome must equal the generic way's to the byte.
TEST(RepoMeta, MessagePackReadAsTheGenericWayReadsIt) {
  const Value base = rich_collection().to_value();
  auto edited = [&](const std::function<void(Map&, Map&)>& edit) {
    Value doc = base;
    Map& top = doc.as_map_mut();
    Map& entry0 =
        top.find("packages")->as_map_mut().find("prod0")->as_map_mut().find("0.0-1")->as_map_mut();
    edit(top, entry0);
    return utils::msgpack_encode(doc, utils::MsgpackEncodeOptions{.datetime_as_timestamp = true});
  };
  auto dependency_edit = [](const char* key, Value v) {
    return [key, v](Map&, Map& e) {
      Value& deps = *e.find("package_dependencies");
      Map& first = deps.as_list_mut().front().as_map_mut();
      first.set(key, v);
    };
  };
  const std::string plain = edited([](Map&, Map&) {});
  auto poked = [&plain](std::string_view pattern, std::size_t offset, char byte) {
    std::string d = plain;
    const auto at = d.find(pattern);
    EXPECT_NE(at, std::string::npos) << pattern;
    d[at + offset] = byte;
    return d;
  };
  struct Case {
    const char* what;
    std::string data;
    bool straight;
    std::string error;
  } cases[] = {
      {"as written", plain, true, ""},
      {"fields in another order", edited([](Map&, Map& e) {
         Value url = *e.find("url");
         e.erase("url");
         e.set("url", url);
       }),
       false, ""},
      {"unknown field dropped", edited([](Map&, Map& e) { e.set("colour", "red"); }), false, ""},
      {"missing size", edited([](Map&, Map& e) { e.erase("size"); }), false,
       "size: field required"},
      {"empty compatibility", edited([](Map&, Map& e) { e.set("compatibility", List{}); }), false,
       ""},
      {"member spelled otherwise", edited([](Map&, Map& e) {
         e.set("compatibility", Value::list({Value::map({{"os", "Linux"}, {"arch", "AMD64"}})}));
       }),
       false, ""},
      {"unknown member", edited([](Map&, Map& e) {
         e.set("compatibility", Value::list({Value::map({{"os", "beos"}, {"arch", "x64"}})}));
       }),
       false, "'beos' is not a valid OperatingSystem"},
      {"date as text",
       edited([](Map&, Map& e) { e.set("release_date", "2024-05-06T07:08:09+02:00"); }), false, ""},
      {"date that is no date", edited([](Map&, Map& e) { e.set("release_date", 5); }), false,
       "release_date: invalid datetime format"},
      {"unsigned size", edited([](Map&, Map& e) { e.set("size", UINT64_MAX); }), false,
       "size: integer out of range"},
      {"whole float size", edited([](Map&, Map& e) { e.set("size", 1.0); }), false, ""},
      {"float size", edited([](Map&, Map& e) { e.set("size", 1.5); }), false, "size"},
      {"url list with a null", edited([](Map&, Map& e) { e.set("url", Value::list({nullptr})); }),
       false, "url"},
      {"null required text", edited([](Map&, Map& e) { e.set("md5_hash", nullptr); }), false,
       "md5_hash"},
      {"unknown dependency key", edited(dependency_edit("kind", "x")), false,
       "kind: extra fields not permitted"},
      {"dependency number", edited(dependency_edit("version", 4)), false, "version"},
      {"repository key unknown",
       edited([](Map& top, Map&) { top.find("repository")->as_map_mut().set("colour", "red"); }),
       false, "colour: extra fields not permitted"},
      {"schema version a number", edited([](Map& top, Map&) { top.set("schema_version", 7); }),
       false, ""},
      {"top-level key missing", edited([](Map& top, Map&) { top.erase("metadata_files"); }), false,
       ""},
      {"product not a map",
       edited([](Map& top, Map&) { top.find("packages")->as_map_mut().set("prod1", 3); }), false,
       "dict"},
      {"not a map at all", utils::msgpack_encode(Value::list({1})), false, "not a map"},
      {"trailing byte", plain + '\xc0', false, "extra data"},
      {"cut short", plain.substr(0, plain.size() - 3), false, "truncated"},
      // A byte at an offset from the first place a pattern is found, changed.
      {"text not UTF-8", poked("D\xc3\xa9p", 1, '\xff'), false, "not valid UTF-8"},
      {"timestamp nanoseconds out of range", poked("\xd7\xff", 2, '\xff'), false,
       "nanoseconds out of range"},
      {"other extension type", poked("\xd6\xff", 1, '\x05'), false, "unsupported extension type 5"},
  };
  for (const auto& k : cases) {
    RepoMetaPackageCollection probe;
    EXPECT_EQ(RepoMetaMsgpack::read(k.data, probe), k.straight) << k.what;
    const RepoReadOutcome straight =
        read_outcome([&](RepoMetaPackageCollection& c) { c.read_metafile_data(k.data); });
    const RepoReadOutcome generic = read_outcome(
        [&](RepoMetaPackageCollection& c) { c.from_value(utils::msgpack_decode(k.data)); });
    EXPECT_EQ(straight.error, generic.error) << k.what;
    EXPECT_EQ(straight.bytes, generic.bytes) << k.what;
    if (k.error.empty())
      EXPECT_EQ(straight.error, "") << k.what;
    else
      EXPECT_NE(straight.error.find(k.error), std::string::npos)
          << k.what << ": " << straight.error;
  }
}

TEST(RepoMeta, CompatibilityFromText) {
  struct Case {
    std::string text, os, arch, error;
  } cases[] = {
      {"windows-x64", "windows", "x64", ""},
      {"vemo-local-image-x86_64", "vemo-local-image", "x64", ""},
      {"Linux-ARM64", "linux", "arm64", ""},
      {"windows", "", "", "Invalid compatibility string: 'windows' (<os>-<arch> needed)"},
      {"windows-sparc", "", "", "'sparc' is not a valid Architecture"},
  };
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      EXPECT_EQ(error_of<ValueError>([&] { RepoMetaPackageCompatibility::from_string(c.text); }),
                c.error);
      continue;
    }
    const auto compat = RepoMetaPackageCompatibility::from_string(c.text);
    EXPECT_EQ(compat.os(), c.os.c_str()) << c.text;
    EXPECT_EQ(compat.arch(), c.arch.c_str()) << c.text;
  }
  const auto a = RepoMetaPackageCompatibility::from_string("windows-x64");
  const auto b = RepoMetaPackageCompatibility::from_dict(Map{{"os", "WINDOWS"}, {"arch", "amd64"}});
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a == RepoMetaPackageCompatibility::from_string("windows-x86"));
}

TEST(RepoMeta, VersionLimits) {
  struct Case {
    std::vector<std::string> held;
    std::string added;
    int64_t limit;
    std::vector<std::string> left;
  } cases[] = {
      // With one version allowed the entry added last wins, older or not.
      {{"2.0-1"}, "1.0-1", 1, {"1.0-1"}},
      // Keys of one real version (cut at "~") go or stay together.
      {{"1.0-1", "1.0-1~custom", "2.0-1"}, "3.0-1", 2, {"2.0-1", "3.0-1"}},
      {{"2.0-1", "2.0-1~custom"}, "1.0-1", 2, {"2.0-1", "2.0-1~custom", "1.0-1"}},
      // Legacy ordering: 1.10 is above 1.9.
      {{"1.9-1", "1.10-1"}, "1.2-1", 2, {"1.9-1", "1.10-1"}},
      // 0: adding never trims.
      {{"1.0-1", "2.0-1"}, "3.0-1", 0, {"1.0-1", "2.0-1", "3.0-1"}},
  };
  for (const auto& c : cases) {
    RepoMetaPackageCollection collection;
    for (const auto& key : c.held) {
      const auto dash = key.find('-');
      collection.add_package_meta(entry("p", key.substr(0, dash), key.substr(dash + 1)), nullptr,
                                  0);
    }
    const auto dash = c.added.find('-');
    collection.add_package_meta(entry("p", c.added.substr(0, dash), c.added.substr(dash + 1)),
                                nullptr, c.limit);
    EXPECT_EQ(version_keys(collection, "p"), c.left) << c.added << " limit " << c.limit;
  }

  // The repository's limit counts when none is given.
  RepoMetaPackageCollection collection;
  collection.repository.set("num_allowed_versions", 2);
  for (const char* v : {"1.0", "2.0", "3.0"}) collection.add_package_meta(entry("p", v, "1"));
  EXPECT_EQ(version_keys(collection, "p"), (std::vector<std::string>{"2.0-1", "3.0-1"}));
  collection.remove_package("p", "2.0-1");
  collection.remove_package("p", "9.9-9");
  collection.remove_package("nothing", "1.0-1");
  EXPECT_EQ(version_keys(collection, "p"), std::vector<std::string>{"3.0-1"});
  collection.remove_package("p", "3.0-1");
  EXPECT_FALSE(collection.packages.contains("p"));
}

TEST(RepoMeta, SameFileUnderTwoUrlsMerges) {
  // Reading a package file makes work directories below the product's default.
  support::PrivateMounts var_lib{"/var/lib"};
  ASSERT_EQ(var_lib.error(), "");
  support::TempDir tmp("repo_merge");
  const fs::path file = make_package(tmp.path(), tmp / "repo", "demo", "1.0", "3");
  support::write_file(file.string() + ".zsync", "z");
  RepoMetaPackageCollection c;
  c.add_package(
      tmp / "repo", file,
      {.url = Value("http://a/demo.vemo"),
       .compatibility = std::vector{RepoMetaPackageCompatibility::from_string("linux-x64")}});
  c.add_package(
      tmp / "repo", file,
      {.url = Value("sub\\demo.vemo"),
       .compatibility = std::vector{RepoMetaPackageCompatibility::from_string("linux-x64"),
                                    RepoMetaPackageCompatibility::from_string("windows-x64")}});
  ASSERT_EQ(version_keys(c, "demo"), std::vector<std::string>{"1.0-3"});
  const RepoMetaPackage& p = *c.packages.find("demo")->find("1.0-3");
  EXPECT_EQ(p.get("url"), Value::list({"http://a/demo.vemo", "sub/demo.vemo"}));
  EXPECT_EQ(p.get("zsync_url"), Value::list({"http://a/demo.vemo.zsync", "sub/demo.vemo.zsync"}));
  EXPECT_EQ(p.get("product_dependencies").as_list().size(), 1u);
  EXPECT_EQ(p.get("package_dependencies").as_list().size(), 1u);
  EXPECT_EQ(p.compatibility().size(), 2u);

  // Merging folds lists and keeps this entry's values where the other has none.
  RepoMetaPackage mine = entry("x", "1.0", "1", "aa");
  mine.set("description", "mine");
  RepoMetaPackage theirs = entry("x", "1.0", "1", "aa");
  theirs.set("url", Value::list({"x_1.0-1.vemo", "mirror/x.vemo"}));
  theirs.set("priority", 7);
  mine.merge(theirs);
  EXPECT_EQ(mine.get("url"), Value::list({"x_1.0-1.vemo", "mirror/x.vemo"}));
  EXPECT_EQ(mine.get("zsync_url"), Value::list({nullptr}));  // null counts as one item
  EXPECT_EQ(mine.get("description"), Value("mine"));
  EXPECT_EQ(mine.get("priority"), Value(7));
  EXPECT_TRUE(mine.get("compatibility").is_null());

  struct Bad {
    RepoMetaPackage other;
    std::string error;
  } bad[] = {
      {entry("x", "1.0", "2", "aa"),
       "Cannot merge RepoMetaPackages for different products or versions"},
      {entry("y", "1.0", "1", "aa"),
       "Cannot merge RepoMetaPackages for different products or versions"},
      {entry("x", "1.0", "1", "bb"), "Cannot merge RepoMetaPackages if hashes differ"},
  };
  for (auto& b : bad) {
    const Value before = Value(mine.values());
    EXPECT_EQ(error_of<ValueError>([&] { mine.merge(b.other); }), b.error);
    EXPECT_EQ(Value(mine.values()), before);
  }
  RepoMetaPackage other_blake = entry("x", "1.0", "1", "aa");
  other_blake.set("blake3_hash", "ff");
  EXPECT_NO_THROW(mine.merge(other_blake));  // BLAKE3 is not compared
}

TEST(RepoMeta, ReadersNeverSeeACutFile) {
  support::TempDir tmp("repo_cut");
  RepoMetaPackageCollection c;
  for (int i = 0; i < 300; ++i) c.add_package_meta(entry("p" + std::to_string(i), "1.0", "1"));
  const fs::path file = tmp / "packages.json";
  c.write_metafile(file);
  const std::string whole = support::read_file(file);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) c.write_metafile(file);
    done = true;
  });
  int reads = 0, cut = 0;
  while (!done) {
    // A reader that takes no lock, as a web server publishing the file.
    const std::string seen = support::read_file(file);
    ++reads;
    if (seen != whole) ++cut;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(cut, 0);
  // And the locked reader while another process writes: the probe writes, this reads.
  RepoMetaPackageCollection back;
  back.read_metafile(file);
  EXPECT_EQ(back.to_value(), c.to_value());
}

TEST(RepoMeta, ProbeAddsWithCompatibilityAndLimit) {
  // Reading a package file makes work directories below the product's default.
  support::PrivateMounts var_lib{"/var/lib"};
  ASSERT_EQ(var_lib.error(), "");
  support::TempDir tmp("repo_probe");
  const fs::path a = make_package(tmp.path(), tmp / "repo", "demo", "1.0", "1");
  const fs::path b = make_package(tmp.path(), tmp / "repo", "demo", "2.0", "1");
  const fs::path meta = tmp / "packages.msgpack";
  auto add = [&](const fs::path& file, std::vector<std::string> extra) {
    std::vector<std::string> argv = {support::probe(),        "repo",       "add", meta.string(),
                                     (tmp / "repo").string(), file.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tool_out(argv, tmp.path());
  };
  const Value first =
      utils::json_decode(add(a, {"--compat", "windows-x64,linux-all", "--limit", "2"}));
  EXPECT_EQ(first.as_map().at("compatibility"),
            Value::list({Value::map({{"os", "windows"}, {"arch", "x64"}}),
                         Value::map({{"os", "linux"}, {"arch", "all"}})}));
  add(b, {"--url", "http://repo/b.vemo"});  // the repository's limit of 1
  const Value read =
      utils::json_decode(tool_out({support::probe(), "repo", "read", meta.string()}, tmp.path()));
  const Map& demo = read.as_map().at("packages").as_map().at("demo").as_map();
  ASSERT_EQ(demo.size(), 1u);
  EXPECT_EQ(demo.at_index(0).first, "2.0-1");
  EXPECT_EQ(demo.at_index(0).second.as_map().at("url"), Value("http://repo/b.vemo"));
  const auto bad = support::run({support::probe(), "repo", "add", meta.string(),
                                 (tmp / "repo").string(), a.string(), "--compat", "beos"},
                                tmp.path());
  EXPECT_EQ(bad.out, "!ValueError: Invalid compatibility string: 'beos' (<os>-<arch> needed)\n");
}

}  // namespace

// A zstd frame is unpacked as a stream: what its header claims costs nothing until the data
// holds it, and the content stops at the configured limit.
TEST(RepoMeta, CompressedFilesAreCappedByTheLimitAndTheRealContent) {
  const std::string claims_gib = support::read_file(
      fs::path(VEMO_SOURCE_DIR) / "tests/fuzz/repo_metadata/crashes/zstd_claims_one_gib");
  ASSERT_EQ(claims_gib.size(), 17u);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  RepoMetaPackageCollection c;
  EXPECT_THROW(c.read_metafile_data(claims_gib), RuntimeError);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB more at the peak";

  const RepoMetaPackageCollection rich = rich_collection();
  const std::string packed = rich.encode(false, true);
  const std::size_t plain = rich.encode(false, false).size();
  RepoMetaPackageCollection capped;
  capped.max_metadata_size = plain - 1;
  EXPECT_EQ(error_of<RuntimeError>([&] { capped.read_metafile_data(packed); }),
            "zstd: content of " + std::to_string(plain) + " bytes exceeds the limit of " +
                std::to_string(plain - 1));
  capped.max_metadata_size = plain;
  capped.read_metafile_data(packed);
  EXPECT_EQ(capped.to_value(), rich.to_value());

  // The frames written carry a content checksum: one flipped bit of it fails the reading.
  ASSERT_NE(static_cast<unsigned char>(packed[4]) & 0x04, 0);
  std::string flipped = packed;
  flipped.back() ^= 0x10;
  EXPECT_NE(error_of<RuntimeError>([&] {
              RepoMetaPackageCollection().read_metafile_data(flipped);
            }).find("checksum"),
            std::string::npos);
}
