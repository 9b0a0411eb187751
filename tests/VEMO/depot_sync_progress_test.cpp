// What the synchroniser's progress observers receive: the product subject's size message and its
// fixed end, one "Downloading file" message per fetched file and an advance by the bytes of whole
// downloads only (never for a file already up to date or completed from where it stopped), the
// failure message when a product fails; the overall subject advancing by one per finished
// product. Over a file depot and over WebDAV from apache2, whose downloads try to set the end
// to each file's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/Repository/depot_sync.hpp"
#include "VEMO/Util/Repository/factory.hpp"
#include "VEMO/Util/Repository/file_repository.hpp"
#include "VEMO/Util/util.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/client/service_peers.hpp"

namespace {

namespace R = VEMO::Util::Repository;
namespace M = VEMO::Util::Message;
namespace fs = std::filesystem;

// Every event in order as "<subject id> <kind> <detail>", progress kept apart per subject.
struct SyncRecorder : M::ProgressObserver {
  std::vector<std::string> events;
  std::map<std::string, std::vector<int64_t>> states;
  std::set<std::string> types;
  void messageChanged(M::Subject& s, const std::string& message) override {
    types.insert(s.getType());
    events.push_back(s.getId() + " message " + message);
  }
  void endChanged(M::Subject& s, int64_t end) override {
    types.insert(s.getType());
    events.push_back(s.getId() + " end " + std::to_string(end));
  }
  void progressChanged(M::Subject& s, int64_t state, double percent, double, int64_t,
                       int64_t) override {
    types.insert(s.getType());
    states[s.getId()].push_back(state);
    if (state > 0) percents[s.getId()] = percent;
  }
  std::map<std::string, double> percents;
  void clear() {
    events.clear();
    states.clear();
    percents.clear();
  }
  // The "Downloading file" messages, sorted: the walk follows the depot's listing order.
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.find(" message Downloading file '") != std::string::npos) out.push_back(e);
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string progress_bytes(std::size_t n, int seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 251 + seed) >> 3);
  return out;
}

// A product directory and its content file below `depot`.
struct ProgressDepot {
  fs::path depot;
  void product(const std::string& id, const std::map<std::string, std::string>& files,
               const std::vector<std::string>& dirs = {}) {
    std::string text;
    fs::create_directories(depot / id);
    for (const auto& d : dirs) {
      fs::create_directories(depot / id / d);
      text += "d '" + d + "' 0 \n";
    }
    for (const auto& [rel, data] : files) {
      support::write_file(depot / id / rel, data);
      text += "f '" + rel + "' " + std::to_string(data.size()) + " " +
              VEMO::Util::md5sum(depot / id / rel) + "\n";
    }
    support::write_file(depot / id / (id + ".files"), text);
  }
};

void run_sync(R::Repository& depot, const fs::path& local, std::vector<std::string> ids,
              SyncRecorder& product, SyncRecorder& overall) {
  R::DepotToLocalDirectorySychronizer(depot, local.string(), std::move(ids))
      .synchronize(&product, &overall);
}

bool nondecreasing(const std::vector<int64_t>& v) { return std::is_sorted(v.begin(), v.end()); }

class SyncProgress : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(store_.depot);
    store_.product("prod", {{"big.bin", big_}, {"sub/small.txt", "small\n"}}, {"sub"});
  }
  void sync(std::vector<std::string> ids = {"prod"}) {
    product_.clear();
    overall_.clear();
    R::FileRepository depot("file://" + store_.depot.string());
    run_sync(depot, local_, std::move(ids), product_, overall_);
  }

  support::TempDir dir_{"syncprogress"};
  ProgressDepot store_{dir_ / "depot"};
  fs::path local_ = dir_ / "local";
  std::string big_ = progress_bytes(300000, 3);
  SyncRecorder product_, overall_;
};

TEST_F(SyncProgress, AdvancesByWholeDownloadsOnlyAndKeepsItsEnd) {
  const std::string sized = "sync_product_prod message Synchronizing product prod (300.01kByte)";
  const std::string end = "sync_product_prod end 300006";
  const std::string big = "sync_product_prod message Downloading file 'big.bin'";
  const std::string small = "sync_product_prod message Downloading file 'small.txt'";
  const struct {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> downloads;
    int64_t advanced;  // the product subject's last state
  } runs[] = {
      {"first run", [] {}, {big, small}, 300006},
      {"up to date", [] {}, {}, 0},
      {"cut short: completed from where it stops",
       [&] { fs::resize_file(local_ / "prod" / "big.bin", 299000); },
       {big},
       0},
      {"longer than recorded: fetched whole",
       [&] { support::write_file(local_ / "prod" / "big.bin", big_ + "tail"); },
       {big},
       300000},
      {"same size, other bytes: fetched whole",
       [&] { support::write_file(local_ / "prod" / "sub" / "small.txt", "SMALL\n"); },
       {small},
       6},
  };
  for (const auto& r : runs) {
    r.before();
    sync();
    // The size message and the end come first, once each: the downloads' own attempts to set
    // the end to a file's size must not reach it.
    ASSERT_GE(product_.events.size(), 2u) << r.what;
    EXPECT_EQ(product_.events[0], sized) << r.what;
    EXPECT_EQ(product_.events[1], end) << r.what;
    EXPECT_EQ(std::count_if(product_.events.begin(), product_.events.end(),
                            [](const std::string& e) { return e.find(" end ") != e.npos; }),
              1)
        << r.what;
    EXPECT_EQ(product_.events.size(), 2 + r.downloads.size()) << r.what;
    EXPECT_EQ(product_.downloads(), r.downloads) << r.what;
    const auto& states = product_.states["sync_product_prod"];
    ASSERT_FALSE(states.empty()) << r.what;
    EXPECT_TRUE(nondecreasing(states)) << r.what;
    EXPECT_EQ(states.back(), r.advanced) << r.what;
    // The overall subject: no message after the observer came, one step for the one product.
    EXPECT_TRUE(overall_.events.empty()) << r.what;
    EXPECT_EQ(overall_.states,
              (std::map<std::string, std::vector<int64_t>>{{"sync_products_overall", {1}}}))
        << r.what;
    EXPECT_EQ(overall_.percents["sync_products_overall"], 100.0) << r.what;
    EXPECT_EQ(support::read_file(local_ / "prod" / "big.bin"), big_) << r.what;
  }
  EXPECT_EQ(product_.types, std::set<std::string>{"product_sync"});
  EXPECT_EQ(overall_.types, std::set<std::string>{"product_sync"});
}

TEST_F(SyncProgress, EachProductHasItsSubjectAndAFailureEndsTheOverallCount) {
  store_.product("p1", {{"one.txt", "one\n"}});
  store_.product("p2", {{"two.txt", "two two\n"}});
  sync({"p1", "p2"});
  EXPECT_EQ(product_.events,
            (std::vector<std::string>{
                "sync_product_p1 message Synchronizing product p1 (0.00kByte)",
                "sync_product_p1 end 4", "sync_product_p1 message Downloading file 'one.txt'",
                "sync_product_p2 message Synchronizing product p2 (0.01kByte)",
                "sync_product_p2 end 8", "sync_product_p2 message Downloading file 'two.txt'"}));
  EXPECT_EQ(product_.states["sync_product_p1"].back(), 4);
  EXPECT_EQ(product_.states["sync_product_p2"].back(), 8);
  EXPECT_EQ(overall_.states["sync_products_overall"], (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(overall_.percents["sync_products_overall"], 100.0);

  // p1's file changes on the depot while its listing keeps the old digest: p1 fails, p2 is
  // never started and the overall subject does not move.
  support::write_file(store_.depot / "p1" / "one.txt", "eno\n");
  fs::remove(local_ / "p1" / "one.txt");
  std::string error;
  try {
    sync({"p1", "p2"});
  } catch (const vemocommon::RepositoryError& e) {
    error = vemocommon::error_text(e);
  }
  ASSERT_NE(error.find("MD5sum mismatch"), std::string::npos) << error;
  ASSERT_FALSE(product_.events.empty());
  EXPECT_EQ(product_.events.back(), "sync_product_p1 message Failed to sync product p1: " + error);
  for (const auto& e : product_.events) EXPECT_FALSE(e.starts_with("sync_product_p2")) << e;
  EXPECT_TRUE(overall_.states.empty());
}

TEST(SyncProgressOverWebdav, TheDownloadsLeaveTheEndAndAdvanceByTheirBytes) {
  support::TempDir dir{"syncprogressdav", support::Reach::everyone};
  const fs::path root = dir / "root";
  ProgressDepot store{root / "depot"};
  fs::create_directories(store.depot);
  const std::string big = progress_bytes(1500000, 9);
  store.product("prod", {{"big.bin", big}, {"d/e.txt", "eee\n"}}, {"d"});
  service_peers::Apache apache(dir / "apache", root,
                               service_peers::ApacheOptions{.access_log = true});
  const fs::path local = dir / "local";
  auto depot = R::getRepository("webdav://127.0.0.1:" + std::to_string(apache.port()) + "/depot",
                                vemocommon::Map{});
  SyncRecorder product, overall;
  run_sync(*depot, local, {"prod"}, product, overall);
  EXPECT_EQ(
      product.events,
      (std::vector<std::string>{
          "sync_product_prod message Synchronizing product prod (1500.00kByte)",
          "sync_product_prod end 1500004", "sync_product_prod message Downloading file 'big.bin'",
          "sync_product_prod message Downloading file 'e.txt'"}));
  const auto& states = product.states["sync_product_prod"];
  EXPECT_TRUE(nondecreasing(states));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), 1500004);
  // Streamed: the product advanced in more steps than there are files.
  EXPECT_GT(states.size(), 3u);
  EXPECT_EQ(overall.states["sync_products_overall"], (std::vector<int64_t>{1}));
  EXPECT_EQ(support::read_file(local / "prod" / "big.bin"), big);

  // A cut file is completed by a ranged download that does not move the product subject.
  fs::resize_file(local / "prod" / "big.bin", 1000000);
  product.clear();
  overall.clear();
  run_sync(*depot, local, {"prod"}, product, overall);
  EXPECT_EQ(product.events,
            (std::vector<std::string>{
                "sync_product_prod message Synchronizing product prod (1500.00kByte)",
                "sync_product_prod end 1500004",
                "sync_product_prod message Downloading file 'big.bin'"}));
  EXPECT_EQ(product.states["sync_product_prod"], (std::vector<int64_t>{0}));
  EXPECT_EQ(support::read_file(local / "prod" / "big.bin"), big);
  EXPECT_TRUE(support::eventually([&] {
    const auto lines = apache.access_lines();
    return std::find(lines.begin(), lines.end(),
                     "GET /depot/prod/big.bin 206 500000 bytes=1000000-") != lines.end();
  }));
}

}  // namespace
