// The depot's librsync transfer files against rdiff, the C tool over the same library format,
// in both directions and around the block size; and deltas from outside that do not fit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include "VEMO/Backend/Depotserver/rsync_files.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

namespace fs = std::filesystem;
namespace rsync = VEMO::Backend::rsync;

struct RsyncFiles : ::testing::Test {
  support::TempDir dir{"rsync"};
  support::TempDir logs{"rdiff"};
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
  void rdiff(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/rdiff", "--force"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Names without a leading "-" (other than the command words) are files of the test's dir.
    for (std::size_t i = 1; i < argv.size(); ++i)
      if (argv[i][0] != '-' && !std::isdigit(static_cast<unsigned char>(argv[i][0])) &&
          argv[i] != "md4" && argv[i] != "rollsum" && argv[i] != "signature" &&
          argv[i] != "delta" && argv[i] != "patch")
        argv[i] = path(argv[i]);
    const support::Result r = support::run(argv, logs.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void rdiff_signature(const std::string& file, const std::string& sig) {
    rdiff({"-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature", file, sig});
  }
};

// Byte strings compared without printing them whole.
::testing::AssertionResult same_bytes(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return ::testing::AssertionFailure()
         << "sizes " << a.size() << " and " << b.size() << ", first difference at " << at;
}

// The new version of a basis: a block changed, bytes inserted, a tail cut or grown, so every
// command of the delta format (copy and literal) is needed.
std::string changed(const std::string& old, unsigned seed) {
  std::string out = old;
  if (out.size() > 3000) out.replace(1000, 100, support::seeded_bytes(100, seed));
  out.insert(out.size() / 2, support::seeded_bytes(777, seed + 1));
  if (out.size() > 5000) out.resize(out.size() - 1500);
  out += support::seeded_bytes(seed % 3 == 0 ? 0 : 2049, seed + 2);
  return out;
}

TEST_F(RsyncFiles, SignatureDeltaAndPatchAgreeWithRdiffAroundTheBlockSize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{2048},
                           std::size_t{2049}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string old = support::seeded_bytes(size, unsigned(size) + 7);
    const std::string neu = changed(old, unsigned(size) + 11);
    support::write_file(path("old"), old);
    support::write_file(path("new"), neu);

    // Our signature, byte for byte rdiff's.
    rdiff_signature("old", "old.sig");
    const std::string ours = rsync::file_signature(path("old"));
    EXPECT_TRUE(same_bytes(ours, support::read_file(path("old.sig"))));
    ASSERT_GE(ours.size(), 12u);
    EXPECT_EQ(ours.substr(0, 4), std::string("rs\x01\x36", 4));

    // Our delta from rdiff's signature, applied by rdiff.
    rsync::file_delta(support::read_file(path("old.sig")), path("new"), path("ours.delta"));
    rdiff({"patch", "old", "ours.delta", "rdiff.out"});
    EXPECT_TRUE(same_bytes(support::read_file(path("rdiff.out")), neu));

    // rdiff's delta, applied by us.
    rdiff({"delta", "old.sig", "new", "rdiff.delta"});
    rsync::file_patch(path("old"), path("rdiff.delta"), path("ours.out"));
    EXPECT_TRUE(same_bytes(support::read_file(path("ours.out")), neu));
  }
}

TEST_F(RsyncFiles, DeltaFromOutsideThatDoesNotFitFailsAndLeavesTheTarget) {
  // A delta made against a large basis copies from positions a small basis lacks.
  support::write_file(path("big"), support::seeded_bytes(1 << 16, 3));
  support::write_file(path("bignew"), changed(support::read_file(path("big")), 4));
  rdiff_signature("big", "big.sig");
  rdiff({"delta", "big.sig", "bignew", "big.delta"});
  support::write_file(path("small"), "tiny");
  support::write_file(path("target"), "keep me");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"other basis", support::read_file(path("big.delta"))},
      {"not a delta", "this is no delta at all"},
      {"truncated", support::read_file(path("big.delta")).substr(0, 9)},
      {"empty", ""}};
  for (const auto& [name, delta] : bad) {
    SCOPED_TRACE(name);
    support::write_file(path("bad.delta"), delta);
    EXPECT_THROW(rsync::file_patch(path("small"), path("bad.delta"), path("target")),
                 vemocommon::Error);
    EXPECT_EQ(support::read_file(path("target")), "keep me");
    EXPECT_EQ(support::directory_entries(dir.path()).size(), 7u) << "no temporary file stays";
  }
}

TEST_F(RsyncFiles, PatchOutputIsBoundedWhenAsked) {
  support::write_file(path("old"), support::seeded_bytes(8192, 1));
  support::write_file(path("new"), support::seeded_bytes(100000, 2));
  rdiff_signature("old", "old.sig");
  rdiff({"delta", "old.sig", "new", "d"});
  const auto error = support::error_of<vemocommon::RuntimeError>(
      [&] { rsync::file_patch(path("old"), path("d"), path("out"), 50000); });
  EXPECT_NE(error.find("passes the limit of 50000 bytes"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(path("out")));
  rsync::file_patch(path("old"), path("d"), path("out"), 100000);
  EXPECT_TRUE(same_bytes(support::read_file(path("out")), support::read_file(path("new"))));
}

TEST_F(RsyncFiles, BadSignaturesAreRefused) {
  support::write_file(path("new"), "data");
  for (const std::string& sig : {std::string(), std::string("rs\x01\x37xxxxxxxx", 12),
                                 std::string("garbage that is no signature")}) {
    EXPECT_THROW(rsync::file_delta(sig, path("new"), path("d")), vemocommon::Error);
    EXPECT_FALSE(fs::exists(path("d")));
  }
}

TEST_F(RsyncFiles, TargetsReplaceALinkInsteadOfWritingThroughIt) {
  support::write_file(path("old"), "basis");
  support::write_file(path("outside"), "untouched");
  fs::create_symlink(path("outside"), path("link"));
  rdiff_signature("old", "old.sig");
  rsync::file_delta(support::read_file(path("old.sig")), path("old"), path("link"));
  EXPECT_EQ(support::read_file(path("outside")), "untouched");
  EXPECT_FALSE(fs::is_symlink(path("link")));
  rdiff({"patch", "old", "link", "out"});
  EXPECT_EQ(support::read_file(path("out")), "basis");
}

}  // namespace
