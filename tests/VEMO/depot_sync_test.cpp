// The depot synchroniser against a file depot whose downloads are counted: a first run mirrors
// the product, a second fetches only the content file, a cut file is completed by one ranged
// download, stale entries go, a digest mismatch ends the run, and links from the depot never
// lead out of the product directory (nor are followed when later entries replace them).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "VEMO/Util/Repository/depot_sync.hpp"
#include "VEMO/Util/Repository/file_repository.hpp"
#include "VEMO/Util/util.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace R = VEMO::Util::Repository;
namespace fs = std::filesystem;

struct CountingDepot : R::FileRepository {
  using FileRepository::FileRepository;
  std::vector<std::string> downloads;
  void download(const std::string& source, const std::string& destination,
                R::ProgressSubject* progress, int64_t start, int64_t end,
                const R::PauseEvent* pause) override {
    downloads.push_back(source + " " + std::to_string(start) + " " + std::to_string(end));
    FileRepository::download(source, destination, progress, start, end, pause);
  }
};

std::string depot_bytes(std::size_t n, int seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) >> 2);
  return out;
}

class DepotSync : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(depot_ / "prod" / "sub");
    put("big.bin", depot_bytes(300000, 1));
    put("sub/small.txt", "small\n");
    write_content({"d 'sub' 0 "});
  }
  void put(const std::string& rel, const std::string& data) {
    support::write_file(depot_ / "prod" / rel, data);
    files_[rel] = data;
  }
  void write_content(const std::vector<std::string>& extra) {
    std::string text;
    for (const auto& [rel, data] : files_) {
      const fs::path p = depot_ / "prod" / rel;
      text += "f '" + rel + "' " + std::to_string(data.size()) + " " + VEMO::Util::md5sum(p) + "\n";
    }
    for (const auto& line : extra) text += line + "\n";
    support::write_file(depot_ / "prod" / "prod.files", text);
  }
  std::vector<std::string> sync() {
    CountingDepot depot("file://" + depot_.string());
    R::DepotToLocalDirectorySychronizer(depot, local_.string(), {"prod"}).synchronize();
    return depot.downloads;
  }

  support::TempDir dir_{"depotsync"};
  fs::path depot_ = dir_ / "depot";
  fs::path local_ = dir_ / "local";
  std::map<std::string, std::string> files_;
};

TEST_F(DepotSync, MirrorsThenFetchesOnlyTheContentFileThenCompletesACutFile) {
  EXPECT_EQ(sync().size(), 3u);
  for (const auto& [rel, data] : files_) EXPECT_EQ(support::read_file(local_ / "prod" / rel), data);
  EXPECT_TRUE(fs::exists(local_ / "prod" / "prod.files"));

  EXPECT_EQ(sync(), std::vector<std::string>{"prod/prod.files -1 -1"});

  fs::resize_file(local_ / "prod" / "big.bin", 300000 - 1000);
  EXPECT_EQ(sync(), (std::vector<std::string>{"prod/prod.files -1 -1", "prod/big.bin 299000 -1"}));
  EXPECT_EQ(support::read_file(local_ / "prod" / "big.bin"), files_["big.bin"]);

  // A prefix whose bytes differ: the end part does not make it whole, the start part does.
  std::string wrong = files_["big.bin"].substr(0, 1000);
  wrong[10] ^= 0x55;
  support::write_file(local_ / "prod" / "big.bin", wrong);
  EXPECT_EQ(sync(), (std::vector<std::string>{"prod/prod.files -1 -1", "prod/big.bin 1000 -1",
                                              "prod/big.bin -1 999"}));
  EXPECT_EQ(support::read_file(local_ / "prod" / "big.bin"), files_["big.bin"]);
  for (const auto& e : fs::recursive_directory_iterator(local_))
    EXPECT_EQ(e.path().string().find(".vemo_sync_"), std::string::npos) << e.path();
}

TEST_F(DepotSync, StaleEntriesGoAndAMismatchEndsTheRunWithoutTheContentFile) {
  sync();
  support::write_file(local_ / "prod" / "stale.txt", "x");
  fs::create_directories(local_ / "prod" / "old" / "deeper");
  fs::remove(local_ / "prod" / "sub" / "small.txt");
  fs::create_directories(local_ / "prod" / "sub" / "small.txt");  // a directory where a file is
  sync();
  EXPECT_FALSE(fs::exists(local_ / "prod" / "stale.txt"));
  EXPECT_FALSE(fs::exists(local_ / "prod" / "old"));
  EXPECT_EQ(support::read_file(local_ / "prod" / "sub" / "small.txt"), "small\n");

  const std::string recorded = VEMO::Util::md5sum(depot_ / "prod" / "sub" / "small.txt");
  support::write_file(depot_ / "prod" / "sub" / "small.txt", "changed\n");  // listing kept
  fs::remove(local_ / "prod" / "sub" / "small.txt");
  EXPECT_EQ(support::error_of<vemocommon::RepositoryError>([&] { sync(); }),
            "Repository error: Failed to download 'small.txt': MD5sum mismatch (local:" +
                VEMO::Util::md5sum(depot_ / "prod" / "sub" / "small.txt") +
                " != remote:" + recorded + ")");
  EXPECT_FALSE(fs::exists(local_ / "prod" / "prod.files"));
}

TEST_F(DepotSync, LinksNeverLeadOutAndPlantedLinksAreNotFollowed) {
  const fs::path outside = dir_ / "V";
  fs::create_directories(outside);
  support::write_file(outside / "v", "keep");
  write_content({"d 'sub' 0 ", "l 'a' 0 '" + outside.string() + "'", "l 'b' 0 '../../V'",
                 "l 'sub/c' 0 'big.bin'"});
  // The depot lists its links as plain entries (a WebDAV server shows them as files).
  for (const char* name : {"a", "b", "sub/c"}) support::write_file(depot_ / "prod" / name, "");
  sync();
  EXPECT_FALSE(fs::exists(fs::symlink_status(local_ / "prod" / "a")));
  EXPECT_FALSE(fs::is_symlink(local_ / "prod" / "b"));
  EXPECT_EQ(fs::read_symlink(local_ / "prod" / "sub" / "c"), "../big.bin");

  // An earlier run's link a -> V (as an unsafe mirror would have made it), then a depot that
  // lists a directory a with a file v: the link is replaced, V is untouched.
  ::symlink(outside.c_str(), (local_ / "prod" / "a").c_str());
  fs::remove(depot_ / "prod" / "a");
  fs::create_directories(depot_ / "prod" / "a");
  put("a/v", "from depot");
  write_content({"d 'sub' 0 ", "d 'a' 0 "});
  sync();
  EXPECT_FALSE(fs::is_symlink(local_ / "prod" / "a"));
  EXPECT_EQ(support::read_file(local_ / "prod" / "a" / "v"), "from depot");
  EXPECT_EQ(support::read_file(outside / "v"), "keep");
  for (const auto& e : fs::recursive_directory_iterator(local_))
    if (fs::is_symlink(e.symlink_status())) {
      const fs::path resolved = fs::weakly_canonical(e.path().parent_path() / fs::read_symlink(e));
      EXPECT_TRUE(resolved.string().starts_with(fs::weakly_canonical(local_).string())) << e.path();
    }
}

// A target that stays inside as text may lead out through another link of the product (a/up is
// the top, so a/up/../../x is beside it), or through a link an earlier run left in a directory
// the depot no longer lists: neither is left standing. Links the content file records are made
// even when the depot's listing leaves them out.
TEST_F(DepotSync, NoLinkLeadsOutThroughAnotherLink) {
  const struct {
    std::vector<std::string> content;
    std::vector<std::string> planted;  // "link target" made in the local product beforehand
    std::vector<std::string> links;    // "link target" expected afterwards
  } cases[] = {
      {{"d 'a' 0 ", "l 'a/up' 0 '.'", "l 'zz' 0 'a/up/../../x'"}, {}, {"a/up ../."}},
      // The later link a/q would bend the earlier a/p out: a/q is refused.
      {{"d 'a' 0 ", "l 'a/p' 0 'q/../..'", "l 'a/q' 0 '.'"}, {}, {"a/p q/../.."}},
      {{"d 'q' 0 ", "l 'zz' 0 'q/up/x'"}, {"q/up ../.."}, {"q/up ../.."}},
      {{"l 'unlisted' 0 'big.bin'"}, {}, {"unlisted big.bin"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(local_);
    fs::remove_all(depot_ / "prod" / "a");
    for (const char* name : {"zz", "unlisted"}) fs::remove(depot_ / "prod" / name);
    write_content(c.content);
    // The depot lists its links as plain entries, except the one named "unlisted".
    for (const auto& line : c.content) {
      const auto first = line.find('\'') + 1;
      const std::string path = line.substr(first, line.find('\'', first) - first);
      if (line.starts_with("d ") && path != "q") fs::create_directories(depot_ / "prod" / path);
      if (line.starts_with("l ") && path != "unlisted")
        support::write_file(depot_ / "prod" / path, "");
    }
    for (const auto& link : c.planted) {
      const auto space = link.find(' ');
      const fs::path at = local_ / "prod" / link.substr(0, space);
      fs::create_directories(at.parent_path());
      fs::create_symlink(link.substr(space + 1), at);
    }
    sync();
    std::vector<std::string> links;
    for (const auto& e : fs::recursive_directory_iterator(local_))
      if (fs::is_symlink(e.symlink_status()))
        links.push_back(e.path().lexically_relative(local_ / "prod").string() + " " +
                        fs::read_symlink(e.path()).string());
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, c.links) << c.content.back();
    EXPECT_FALSE(fs::exists(dir_ / "x")) << c.content.back();
  }
}

TEST_F(DepotSync, WithoutProductIdsEveryTopLevelEntryIsAProduct) {
  CountingDepot depot("file://" + depot_.string());
  R::DepotToLocalDirectorySychronizer(depot, local_.string()).synchronize();
  EXPECT_EQ(support::read_file(local_ / "prod" / "big.bin"), files_["big.bin"]);
  // A top-level file counts as a product too: its content file is asked for and the run fails.
  support::write_file(depot_ / "readme", "not a product");
  CountingDepot again("file://" + depot_.string());
  EXPECT_THROW(R::DepotToLocalDirectorySychronizer(again, local_.string()).synchronize(),
               vemocommon::Error);
  EXPECT_NE(std::find(again.downloads.begin(), again.downloads.end(), "readme/readme.files -1 -1"),
            again.downloads.end());
}

TEST(DepotLinkTargets, DotsArePrependedAndWaysOutRefused) {
  const struct {
    std::string link, target;
    std::optional<std::string> result;
  } cases[] = {
      {"a/b/c", "x/y", "../x/y"},    {"a", "x/y", "x/y"},
      {"a/b", "c", "../c"},          {"a", "../../V", std::nullopt},
      {"a", "/etc", std::nullopt},   {"/a", "x", std::nullopt},
      {"a/../b", "x", std::nullopt}, {"a/b", "../../x/y", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(R::depotLinkTarget(c.link, c.target), c.result) << c.link << " -> " << c.target;
}

}  // namespace
