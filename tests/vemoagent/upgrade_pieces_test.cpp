// The pieces of the self-upgrade that need no program directory: the manifest's text, the
// archive's name in a URL, the command line of the Windows signature check, and the maker's
// signing tool of the upgrade how-to (`vemo-probe upgrade-sign`) as a newcomer meets it first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"
#include "vemoagent/upgrade.hpp"
#include "vemoagent/upgrade_manifest.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using namespace vemoagent;
namespace fs = std::filesystem;

TEST(UpgradeManifest, MalformedTextIsRefusedWithTheLine) {
  const std::string head = "vemo-agent-manifest\t1\nversion\t1.0\n";
  const std::string sha(64, 'a');
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "Bad manifest: no version"},
           {"vemo-agent-manifest\t2\n", "Bad manifest line 1: not a manifest of this kind"},
           {"vemo-agent-manifest\t1\nversion\t\n", "Bad manifest line 2: bad version"},
           {head + "file\t" + sha + "\t1\ta", "Bad manifest line 3: no line end"},
           {head + "file\t" + sha.substr(1) + "\t1\ta\n", "Bad manifest line 3: bad SHA-256"},
           {head + "file\t" + sha + "\t99999999999999999999\ta\n", "Bad manifest line 3: bad size"},
           {head + "file\t" + sha + "\t-1\ta\n", "Bad manifest line 3: bad size"},
           {head + "file\t" + sha + "\t01\ta\n", "Bad manifest line 3: bad size"},
           {head + "link\t\x01\ta\n", "Bad manifest line 3: bad link target"},
           {head + "file\t" + sha + "\t1\t../a\n", "Bad manifest line 3: bad path segment"},
           {head + "file\t" + sha + "\t1\t/a\n", "Bad manifest line 3: absolute path"},
           {head + "link\tx\ta\nfile\t" + sha + "\t1\ta\n",
            "Bad manifest line 4: paths out of order"},
           {head + "dir\ta\n", "Bad manifest line 3: unknown entry"},
       }) {
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { parse_manifest(text); }), error)
        << text;
  }
  const Manifest m =
      parse_manifest(head + "file\t" + sha + "\t18446744073709551615\ta b\n" + "link\t../x\tb/c\n");
  EXPECT_EQ(m.version, "1.0");
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].size, 18446744073709551615u);
  EXPECT_EQ(m.entries[1].target, "../x");
  EXPECT_EQ(manifest_text(m),
            head + "file\t" + sha + "\t18446744073709551615\ta b\n" + "link\t../x\tb/c\n");
}

TEST(UpgradeUrl, ArchiveNameIsTheLastSegment) {
  for (const auto& [url, name] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/p/agent.tar.gz", "agent.tar.gz"},
           {"https://h/p/agent.zip/", "agent.zip"},
           {"http://h/agent.tgz//", "agent.tgz"}})
    EXPECT_EQ(detail::archive_name_of_url(url), name) << url;
}

TEST(UpgradeSignature, TheWindowsCheckGetsThePathAsAnArgumentOfItsOwn) {
  const std::string hostile = "C:\\a b\\x'; Remove-Item -Recurse C:\\ ;'.exe";
  const auto argv = detail::authenticode_command(hostile);
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv.front(), "powershell.exe");
  EXPECT_EQ(argv.back(), hostile);
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    EXPECT_EQ(argv[i].find(hostile), std::string::npos);
  EXPECT_TRUE(fs::exists(argv[argv.size() - 2])) << argv[argv.size() - 2];
}

// Help asked for is an answer (standard output, success); help after a mistake goes with the
// error to standard error.
TEST(UpgradeSigner, HelpAskedForGoesToStandardOutput) {
  support::TempDir dir("probe_help");
  const std::string usage = "usage: vemo-probe [--version] <command> [args...]\n";
  for (const char* flag : {"--help", "-h"}) {
    const auto asked = support::run({support::probe(), flag}, dir.path());
    EXPECT_EQ(asked.status, 0) << flag;
    EXPECT_EQ(asked.err, "") << flag;
    EXPECT_TRUE(asked.out.starts_with(usage)) << asked.out;
    EXPECT_NE(asked.out.find("\n  upgrade-sign  writes the signed manifest"), std::string::npos)
        << asked.out;
  }
  struct Case {
    std::vector<std::string> args;
    std::string start;
  } const mistakes[] = {
      {{}, usage},
      {{"no-such-command"}, "vemo-probe: unknown command 'no-such-command'\n" + usage},
  };
  for (const auto& c : mistakes) {
    std::vector<std::string> argv{support::probe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto wrong = support::run(argv, dir.path());
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_TRUE(wrong.err.starts_with(c.start)) << wrong.err;
  }
}

// The signing tool as a person meets it: help asked for is an answer; a mistake on its command
// line is named on standard error after the usage, with status 2, and a failing signing is named
// there too; none of them writes into the directory.
TEST(UpgradeSigner, ItsMistakesAndFailuresGoToStandardError) {
  support::TempDir dir("probe_sign");
  const std::string program = (dir / "program").string();
  fs::create_directories(program);
  const std::string usage =
      "usage: vemo-probe upgrade-sign [-h] <program-dir> <private-key.pem> [--version TEXT]\n";
  const std::string error = usage + "vemo-probe upgrade-sign: error: ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // what standard output starts with ("" : empty)
    std::string err;  // what standard error starts with ("" : empty)
  } const cases[] = {
      {{}, 2, "", error + "the program directory and the key are required\n"},
      {{program}, 2, "", error + "the key is required\n"},
      {{program, "k.pem", "more"}, 2, "", error + "unexpected argument more\n"},
      {{"--x", program, "k.pem"}, 2, "", error + "unknown option --x\n"},
      {{program, "k.pem", "--version"}, 2, "", error + "--version needs a value\n"},
      {{"--help"}, 0, usage + "\nWrites the manifest of a program directory", ""},
      {{program, "-h"}, 0, usage + "\n", ""},
      {{program, (dir / "missing.pem").string(), "--version", "1.0"}, 1, "", "vemo-probe: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{support::probe(), "upgrade-sign"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto done = support::run(argv, dir.path());
    const std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(done.status, c.status) << shown << "\n" << done.out << done.err;
    EXPECT_TRUE(c.out.empty() ? done.out.empty() : done.out.starts_with(c.out))
        << shown + "\n" + done.out;
    EXPECT_TRUE(c.err.empty() ? done.err.empty() : done.err.starts_with(c.err))
        << shown + "\n" + done.err;
    // A usage error is the whole of what it prints.
    if (c.status == 2) {
      EXPECT_EQ(done.err, c.err) << shown;
    }
  }
  EXPECT_TRUE(fs::is_empty(program));
}

}  // namespace
