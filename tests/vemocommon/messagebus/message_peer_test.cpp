// The wire form against Debian's python3-msgpack: every type built by the probe decodes there
// with the catalogue's key order, no null top-level keys and bytes as bin; maps packed in Python
// read as the message model says.
#include <gtest/gtest.h>

#include "../types/force_probe_util.hpp"

namespace {

const std::string kPeer = std::string(VEMO_SOURCE_DIR) + "/tests/peers/messages_peer.py";

TEST(MessagePeer, EveryTypeDecodesInPythonWithTheCatalogueOrder) {
  const support::TempDir dir("msg_peer");
  const auto maps = dir / "maps.jsonl", hex = dir / "out.hex", report = dir / "report.txt";
  ASSERT_EQ(support::run({support::python(), kPeer, "build", maps.string()}), 0);
  const auto encoded = force_test::run_probe("message-encode", support::read_lines(maps));
  ASSERT_EQ(encoded.size(), 32u);
  {
    std::ofstream f(hex);
    for (const auto& l : encoded) f << l << '\n';
  }
  const int rc = support::run({support::python(), kPeer, "check", maps.string(), hex.string()},
                              {.out = report});
  std::string text;
  for (const auto& l : support::read_lines(report)) text += l + "\n";
  EXPECT_EQ(rc, 0) << text;
  EXPECT_EQ(text, "checked 32 messages, 0 problems\n");
}

TEST(MessagePeer, MapsPackedInPythonReadAsSpecified) {
  const support::TempDir dir("msg_maps");
  const auto hex = dir / "in.hex", want = dir / "want.txt";
  ASSERT_EQ(support::run({support::python(), kPeer, "maps", hex.string(), want.string()}), 0);
  const auto expected = support::read_lines(want);
  const auto actual = force_test::run_probe("message-decode", support::read_lines(hex));
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Refusals are checked up to the field name; the wording after it is our own.
    if (expected[i].rfind('!', 0) == 0)
      EXPECT_EQ(actual[i].substr(0, expected[i].size()), expected[i]);
    else
      EXPECT_EQ(actual[i], expected[i]);
  }
}

}  // namespace
