// WebDAV of the service client: the PROPFIND parser against hand-made replies, and transfers
// through the fake service in front of Debian's apache2 with mod_dav, started here with its own
// configuration on a free loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_peers.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using namespace vemocommon;
using namespace service_peers;
using client::DAVFileInfo;
using client::get_file_infos_from_dav_xml;

std::string multistatus(const std::string& root_attrs, const std::string& body) {
  return "<?xml version=\"1.0\"?><multistatus " + root_attrs + ">" + body + "</multistatus>";
}

TEST(DavXml, NamespacesAreResolvedNotGuessed) {
  const std::string entry =
      "<P:response><P:href>/a%20b/c%25d/</P:href><P:propstat><P:prop><P:resourcetype>"
      "<P:collection/></P:resourcetype></P:prop></P:propstat></P:response>";
  struct Case {
    std::string xml;
    std::vector<DAVFileInfo> expected;
  };
  const std::vector<Case> cases = {
      // any prefix bound to DAV:
      {"<P:multistatus xmlns:P=\"DAV:\">" + entry + "</P:multistatus>", {{"/a b/c%d", "dir", 0}}},
      // the default namespace
      {multistatus("xmlns=\"DAV:\"",
                   "<response><href>/f.txt</href><propstat><prop><getcontentlength>12"
                   "</getcontentlength></prop></propstat></response>"),
       {{"/f.txt", "file", 12}}},
      // a prefix declared on the element itself; content type naming a directory
      {multistatus("xmlns=\"urn:other\"",
                   "<x:response xmlns:x=\"DAV:\"><x:href>/d/</x:href><x:propstat><x:prop>"
                   "<x:getcontenttype>httpd/unix-directory</x:getcontenttype></x:prop>"
                   "</x:propstat></x:response>"),
       {{"/d", "dir", 0}}},
      // "." skipped; fewer than two children skipped; no length: 0; ü percent-encoded
      {multistatus("xmlns=\"DAV:\"",
                   "<response><href>/x/.</href><propstat/></response>"
                   "<response><href>/lonely</href></response>"
                   "<response><propstat/><href>/swapped</href></response>"
                   "<response><href>/%C3%BC</href><propstat><prop/></propstat></response>"),
       {{"/ü", "file", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(get_file_infos_from_dav_xml(c.xml), c.expected) << c.xml;
}

TEST(DavXml, ForeignElementsAndMalformedXmlAreRefused) {
  const std::vector<std::string> foreign = {
      // "D:" bound to another namespace is not DAV:
      "<D:multistatus xmlns:D=\"urn:not-dav\"><D:response><D:href>/a</D:href><D:propstat/>"
      "</D:response></D:multistatus>",
      multistatus("xmlns=\"DAV:\"", "<response><href>/a</href><propstat/></response><other/>"),
  };
  for (const auto& xml : foreign) {
    try {
      get_file_infos_from_dav_xml(xml);
      ADD_FAILURE() << xml;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "No valid davxml given");
    }
  }
  EXPECT_THROW(get_file_infos_from_dav_xml("<multistatus xmlns=\"DAV:\"><response>"), ValueError);
  EXPECT_THROW(get_file_infos_from_dav_xml(""), ValueError);
}

TEST(DavXml, NamesAndRelativePaths) {
  const DAVFileInfo info{"/repo/a/b c", "file", 0};
  EXPECT_EQ(info.name(), "b c");
  EXPECT_EQ(info.relative_path("/repo"), "a/b c");
  EXPECT_EQ(info.relative_path("/repo/x/y"), "../../a/b c");
  EXPECT_EQ(info.relative_path("/repo/a/b c"), ".");
}

TEST(DavXml, ProbeParsesStdin) {
  const auto r =
      run_probe({"webdav-parse"},
                multistatus("xmlns=\"DAV:\"",
                            "<response><href>/r/q%3F.txt</href><propstat><prop><getcontentlength>3"
                            "</getcontentlength></prop></propstat></response>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "{\"path\":\"/r/q?.txt\",\"type\":\"file\",\"size\":3,\"name\":\"q?.txt\"}\n");
}

class WebDav : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir("dav_certs");
    ca_ = make_ca(dir_->path(), "Service CA");
    server_ = make_cert(dir_->path(), ca_, "localhost");
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    root_ = tmp_ / "root";
    const fs::path tree = root_ / "tree";
    fs::create_directories(tree / "sub dir" / "deeper");
    support::write_file(tree / "a b.txt", "blank in the name\n");
    support::write_file(tree / "100%.txt", "percent\n");
    support::write_file(tree / "x#y?.txt", "hash and question\n");
    support::write_file(tree / "ü.txt", "umlaut\n");
    support::write_file(tree / "empty", "");
    std::string big(5 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    support::write_file(tree / "sub dir" / "big.bin", big);
    support::write_file(tree / "sub dir" / "deeper" / "last.txt", "last\n");
    apache_ = std::make_unique<Apache>(tmp_ / "apache", root_);
    service_ = std::make_unique<FakeService>(
        tmp_.path(), server_,
        std::vector<std::string>{"--server-header", "vemo-fake 4.3.20.0", "--dav-backend",
                                 apache_->url()});
  }
  ProbeResult dav(std::vector<std::string> args) {
    args.insert(args.begin(), {"service", "webdav", service_->url()});
    args.insert(args.end(), {"--ca-file", ca_.cert});
    return run_probe(args);
  }

  static support::TempDir* dir_;
  static KeyPair ca_, server_;
  support::TempDir tmp_{"dav", support::Reach::everyone};
  fs::path root_;
  std::unique_ptr<Apache> apache_;
  std::unique_ptr<FakeService> service_;
};
support::TempDir* WebDav::dir_ = nullptr;
KeyPair WebDav::ca_, WebDav::server_;

TEST_F(WebDav, TreeDownloadsToAnEqualTree) {
  const fs::path out = tmp_ / "out";
  fs::create_directories(out);
  const auto r = dav({"get", "/tree", out.string()});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  run_ok({"diff", "-r", (root_ / "tree").string(), (out / "tree").string()});

  // Without the source directory its entries land in the destination itself.
  const fs::path flat = tmp_ / "flat";
  fs::create_directories(flat);
  ASSERT_EQ(dav({"get", "/tree/sub dir", flat.string(), "--no-preserve"}).rc, 0);
  run_ok({"diff", "-r", (root_ / "tree" / "sub dir").string(), flat.string()});
}

TEST_F(WebDav, ListingAndSingleFilesWithProgress) {
  const auto ls = dav({"ls", "/tree/"});
  ASSERT_EQ(ls.rc, 0) << ls.err;
  std::vector<std::string> names;
  for (const auto& line : ls.lines())
    if (!line.empty()) names.emplace_back(utils::json_decode(line).as_map().at("name").as_text());
  EXPECT_THAT(names, testing::UnorderedElementsAre("a b.txt", "100%.txt", "x#y?.txt", "ü.txt",
                                                   "empty", "sub dir"));
  const auto base = dav({"ls", "/tree", "--include-base"});
  EXPECT_EQ(utils::json_decode(base.lines()[0]).as_map().at("path").as_text(), "/tree");

  // A single file: the service answers "file/" with the file's own entry.
  const fs::path out = tmp_ / "one";
  fs::create_directories(out);
  const auto r = dav({"get", "/tree/sub dir/big.bin", out.string(), "--progress"});
  ASSERT_EQ(r.rc, 0) << r.err;
  run_ok({"cmp", (root_ / "tree" / "sub dir" / "big.bin").string(), (out / "big.bin").string()});
  const auto lines = r.lines();
  ASSERT_GE(lines.size(), 3u);
  const int64_t total = fs::file_size(out / "big.bin");
  int64_t previous = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const Value step = utils::json_decode(lines[i]);
    const int64_t done = step.as_list()[0].as_int();
    EXPECT_GT(done, previous);
    EXPECT_LE(done - previous, 8192);
    EXPECT_EQ(step.as_list()[1].as_int(), total);
    previous = done;
  }
  EXPECT_EQ(previous, total);

  // The empty file: created, no progress.
  const auto e = dav({"get", "/tree/empty", out.string(), "--progress"});
  ASSERT_EQ(e.rc, 0) << e.err;
  EXPECT_EQ(e.out, "{\"ok\":true}\n");
  EXPECT_EQ(fs::file_size(out / "empty"), 0u);
}

TEST_F(WebDav, PutAndDeleteLand) {
  const fs::path local = tmp_ / "up load #1.bin";
  support::write_file(local, std::string(100000, 'u'));
  const auto put = dav({"put", local.string(), "/tree/up load #1.bin", "--progress"});
  ASSERT_EQ(put.rc, 0) << put.out << put.err;
  EXPECT_EQ(put.lines()[0], "[0,100000]");
  EXPECT_EQ(support::read_file(root_ / "tree" / "up load #1.bin"), std::string(100000, 'u'));

  ASSERT_EQ(dav({"rm", "/tree/ü.txt"}).rc, 0);
  EXPECT_FALSE(fs::exists(root_ / "tree" / "ü.txt"));

  const auto dir = dav({"put", tmp_.path().string(), "/tree/x"});
  EXPECT_NE(dir.rc, 0);
  EXPECT_THAT(dir.out + dir.err, testing::HasSubstr("Directory upload not supported"));
  const auto missing = dav({"rm", "/tree/not-there"});
  EXPECT_NE(missing.rc, 0);
  EXPECT_THAT(missing.out + missing.err, testing::HasSubstr("404"));
  const auto no_parent = dav({"get", "/tree/a b.txt", (tmp_ / "no" / "such").string()});
  EXPECT_NE(no_parent.rc, 0);
  EXPECT_THAT(no_parent.out + no_parent.err, testing::HasSubstr("No such file or directory"));
  // A local file that cannot be written stops the transfer with the file system's error.
  fs::create_directories(tmp_ / "blocked" / "a b.txt");
  const auto blocked = dav({"get", "/tree/a b.txt", (tmp_ / "blocked").string()});
  EXPECT_NE(blocked.rc, 0);
  EXPECT_THAT(blocked.out + blocked.err, testing::HasSubstr("Is a directory"));
}

TEST_F(WebDav, AListingNamingAncestorsStaysInsideTheSource) {
  const fs::path out = tmp_ / "evil";
  fs::create_directories(out);
  const auto r = dav({"get", "/evil/dir", out.string()});
  ASSERT_EQ(r.rc, 0) << r.err;
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(tmp_ / "evil"))
    found.push_back(fs::relative(e.path(), out).string());
  EXPECT_THAT(found, testing::UnorderedElementsAre("dir", "dir/ok.txt"));
  EXPECT_EQ(support::read_file(out / "dir" / "ok.txt"), "ok");
}

}  // namespace
