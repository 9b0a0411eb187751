// The probe's object commands, read back by Debian's Python as an independent peer.
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

// Runs the probe with `input` on stdin; returns its output lines.
std::vector<std::string> probe_lines(std::vector<std::string> args, const std::string& input) {
  support::TempDir dir("objects_probe");
  support::write_file(dir / "in", input);
  args.insert(args.begin(), support::probe());
  const int rc = support::run(args, {.in = dir / "in", .out = dir / "out"});
  EXPECT_EQ(rc, 0) << args[1];
  return support::read_lines(dir / "out");
}

TEST(ObjectsProbeTest, DefaultsAreExactAndReadBackByPython) {
  const std::string now = "2024-01-02 03:04:05";
  const auto client = probe_lines({"object-defaults", "VemoClient", "--now", now, "--seed", "9"},
                                  R"({"id":"C.Example.org"})"
                                  "\n");
  const auto again = probe_lines({"object-defaults", "VemoClient", "--now", now, "--seed", "9"},
                                 R"({"id":"C.Example.org"})"
                                 "\n");
  ASSERT_EQ(client.size(), 1u);
  EXPECT_EQ(client, again);  // the seed fixes the host key
  const auto poc = probe_lines({"object-defaults", "ProductOnClient", "--now", now},
                               R"({"productId":"p","productType":"localboot",)"
                               R"("clientId":"c.example.org"})"
                               "\n");
  const auto contract =
      probe_lines({"object-defaults", "LicenseContract", "--now", now}, R"({"id":"c1"})"
                                                                        "\n");
  ASSERT_EQ(poc.size(), 1u);
  ASSERT_EQ(contract.size(), 1u);
  EXPECT_EQ(poc[0],
            R"({"targetConfiguration":null,"installationStatus":"not_installed",)"
            R"("actionRequest":"none","lastAction":null,"actionProgress":null,)"
            R"("actionResult":null,"productVersion":null,"packageVersion":null,)"
            R"("modificationTime":"2024-01-02 03:04:05","actionSequence":-1,"productId":"p",)"
            R"("productType":"LocalbootProduct","clientId":"c.example.org",)"
            R"("type":"ProductOnClient","ident":"p;LocalbootProduct;c.example.org"})");

  support::TempDir dir("objects_peer");
  support::write_file(dir / "lines", "VemoClient " + client[0] + "\nProductOnClient " + poc[0] +
                                         "\nLicenseContract " + contract[0] + "\n");
  const int rc = support::run(
      {support::python(), support::source("tests/vemocommon/objects/objects_peer.py"), now},
      {.in = dir / "lines", .out = dir / "result"});
  EXPECT_EQ(rc, 0) << support::read_file(dir / "result");
  EXPECT_EQ(support::read_file(dir / "result"), "ok\n");
}

TEST(ObjectsProbeTest, HostMapWithClientKeyNeedsItsType) {
  const auto lines = probe_lines(
      {"object", "Host"},
      R"({"id":"c.example.org","vemoHostKey":"0123456789abcdef0123456789abcdef"})"
      "\n"
      R"({"type":"VemoClient","id":"c.example.org","vemoHostKey":"0123456789ABCDEF0123456789ABCDEF"})"
      "\n"
      R"({"type":"Host","id":"bad host"})"
      "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "!TypeError: Host.__init__() got an unexpected keyword argument 'vemoHostKey'");
  EXPECT_EQ(lines[1],
            R"({"description":null,"notes":null,"id":"c.example.org","hardwareAddress":null,)"
            R"("ipAddress":null,"inventoryNumber":null,"systemUUID":null,)"
            R"("vemoHostKey":"0123456789abcdef0123456789abcdef","created":null,"lastSeen":null,)"
            R"("oneTimePassword":null,"type":"VemoClient","ident":"c.example.org"})");
  EXPECT_EQ(lines[2], "!ValueError: Bad fqdn: 'bad host'");
}

TEST(ObjectsProbeTest, IdentsInEveryForm) {
  const std::string p = R"({"id":"p","productVersion":"1.0","packageVersion":"2"})"
                        "\n";
  EXPECT_EQ(probe_lines({"ident", "Product", "unicode"}, p),
            std::vector<std::string>{R"("p;1.0;2")"});
  EXPECT_EQ(probe_lines({"ident", "Product", "LIST"}, p),
            std::vector<std::string>{R"(["p","1.0","2"])"});
  EXPECT_EQ(probe_lines({"ident", "Product", "dict"}, p),
            std::vector<std::string>{R"({"id":"p","productVersion":"1.0","packageVersion":"2"})"});
  const std::string config =
      R"JSON([{"Class":{"Vemo":"CPU"},"Values":[{"Vemo":"name","Type":"varchar(9)","Scope":"g"},)JSON"
      R"({"Vemo":"Cores","Type":"int","Scope":"g"}]}])";
  EXPECT_EQ(probe_lines({"ident", "AuditHardware", "list", "--hardware-config", config},
                        R"({"hardwareClass":"CPU","name":"i7","Cores":"8"})"
                        "\n"),
            std::vector<std::string>{R"(["CPU","8","i7"])"});
  EXPECT_EQ(probe_lines({"object", "AuditHardware", "--hardware-config", config},
                        R"({"hardwareClass":"CPU","name":"i7","cores":8,"x":1})"
                        "\n"
                        R"({"type":"Nope","hardwareClass":"CPU"})"
                        "\n"),
            (std::vector<std::string>{
                R"({"hardwareClass":"CPU","name":"i7","Cores":8,"type":"AuditHardware",)"
                R"("ident":"CPU;8;i7"})",
                R"({"hardwareClass":"CPU","name":null,"Cores":null,"type":"AuditHardware",)"
                R"("ident":"CPU;;"})"}));
}

}  // namespace
