// Debian-style changelogs: reading, errors with their line numbers, writing, and the fixed point
// of write, read, write; dpkg-parsechangelog as the outside reader.
#include <clocale>

#include <gtest/gtest.h>

#include "VEMO/Util/File/changelog_file.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using namespace VEMO::Util::File;
using vemocommon::Value;

const char* TWO_ENTRIES =
    "demo-tools (4.2.0-1) stable; urgency=low\n"
    "\n"
    "\n"
    "  * fix   \n"
    "\n"
    "  * more\n"
    "\n"
    " -- Jane Doe <Jane@Example.org>  Mon, 01 Jun 2020 10:00:00 +0200\n"
    "\n"
    "demo-tools (4.1) testing unstable; urgency=high\n"
    "\n"
    "  * first\n"
    "\n"
    " -- Joe <joe@example.org>  Sun, 31 May 2020 23:59:59 +0000\n";

TEST(ChangelogFile, ReadsEntries) {
  ChangelogFile file("/none");
  const auto& entries = file.parse(splitTextLines(TWO_ENTRIES));
  ASSERT_EQ(entries.size(), 2u);
  const auto& a = entries[0];
  EXPECT_EQ(a.package, "demo-tools");
  EXPECT_EQ(a.version, "4.2.0-1");
  EXPECT_EQ(a.release, "stable");
  EXPECT_EQ(a.urgency, "low");
  EXPECT_EQ(a.changelog, (std::vector<std::string>{"  * fix", "", "  * more", ""}));
  EXPECT_EQ(a.maintainerName, "Jane Doe");
  EXPECT_EQ(a.maintainerEmail, "jane@example.org");
  EXPECT_EQ(a.date.hour, 10);  // the offset is dropped, not applied
  EXPECT_EQ(a.date.weekday, 0);
  EXPECT_EQ(a.date.yearday, 153);
  EXPECT_EQ(entries[1].release, "testing unstable");
  EXPECT_EQ(entries[1].changelog, std::vector<std::string>{"  * first"});
}

TEST(ChangelogFile, ErrorsCountLinesFromZero) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"text first\n", "Parse error in line 0: text not in release"},
      {"demo (1) stable; urgency=low, binary-only=yes\n",
       "Parse error in line 0: text not in release"},
      {"demo (1) s; urgency=low\n -- A <a@b.org> Mon, 01 Jun 2020 10:00:00\n",
       "Parse error in line 1: maintainer must be separated from date using two spaces"},
      {"\n -- A <a@b.org>  Mon, 01 Jun 2020 10:00:00\n",
       "Parse error in line 1: found trailer out of release"},
      {"demo (1) s; urgency=low\n -- A <a@b.org>  Mon, 01 Jun 2020 10:00:00\n"
       " -- A <a@b.org>  Mon, 01 Jun 2020 10:00:00\n",
       "Parse error in line 2: found trailer out of release"},
      {"demo (1) s; urgency=low\n -- A <a@b.org>  Mon, 01 Jun 2020 10:00:00 -0500\n",
       "Parse error in line 1: unconverted data remains:  -0500"},
      {"demo (1) s; urgency=low\n -- A <a@b.org>  Mon, 41 Jun 2020 10:00:00\n",
       "Parse error in line 1: time data 'Mon, 41 Jun 2020 10:00:00' does not match format "
       "'%a, %d %b %Y %H:%M:%S'"},
      {"demo (1) s; urgency=low\n --  A <a@b.org> Mon, 01 Jun 2020 10:00:00\n",
       "Parse error in line 1: not enough values to unpack (expected 2, got 1)"},
  };
  for (const auto& c : cases) {
    ChangelogFile file("/none");
    EXPECT_EQ(
        support::error_of<vemocommon::ValueError>([&] { file.parse(splitTextLines(c.text)); }),
        c.error)
        << c.text;
    EXPECT_FALSE(file.isParsed());
  }
  // An entry without a valid address is refused: inside the file with the line number, at its
  // end as the coercion says.
  ChangelogFile no_mail("/none");
  const auto inner = support::error_of<vemocommon::ValueError>([&] {
    no_mail.parse(
        splitTextLines("a (1) s; urgency=low\n -- A  Mon, 01 Jun 2020 10:00:00\n"
                       "b (1) s; urgency=low\n"));
  });
  EXPECT_EQ(inner.rfind("Parse error in line 2: ", 0), 0u) << inner;
  const auto last = support::error_of<vemocommon::ValueError>([&] {
    no_mail.parse(splitTextLines("a (1) s; urgency=low\n -- A  Mon, 01 Jun 2020 10:00:00\n"));
  });
  EXPECT_EQ(last.find("Parse error"), std::string::npos) << last;
}

TEST(ChangelogFile, AddEntryChecksKeys) {
  ChangelogFile file("/none");
  Value entry =
      Value::map({{"package", Value("Demo")},
                  {"version", Value("1.0")},
                  {"release", Value("stable")},
                  {"urgency", Value("low")},
                  {"changelog", Value::list({Value("  * x")})},
                  {"maintainerName", Value("N")},
                  {"maintainerEmail", Value("n@example.org")},
                  {"date", Value::list({Value(2021), Value(2), Value(3), Value(4), Value(5),
                                        Value(6), Value(2), Value(34), Value(0)})}});
  file.addEntry(entry);
  file.setEntries(entry);
  Value missing = entry;
  missing.as_map_mut().erase("urgency");
  EXPECT_EQ(support::error_of<vemocommon::KeyError>([&] {
              file.addEntry(missing);
            }).rfind("Missing key 'urgency' in entry {", 0),
            0u);
  EXPECT_THROW(file.addEntry(Value("text")), vemocommon::ValueError);
  Value bad_mail = entry;
  bad_mail.as_map_mut().set("maintainerEmail", Value(""));
  EXPECT_THROW(file.addEntry(bad_mail), vemocommon::ValueError);
  support::TempDir dir;
  ChangelogFile out((dir / "c").string());
  out.setEntries(Value::list({entry}));
  // Whatever the locale, the names are English.
  std::setlocale(LC_TIME, "de_DE.UTF-8");
  out.generate();
  std::setlocale(LC_TIME, "C");
  EXPECT_EQ(support::read_file(dir / "c"),
            "demo (1.0) stable; urgency=low\n\n  * x\n\n"
            " -- N <n@example.org>  Wed, 03 Feb 2021 04:05:06 +0000\n\n");
  ChangelogFile empty((dir / "e").string());
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { empty.generate(); }),
            "No entries to write");
  EXPECT_FALSE(std::filesystem::exists(dir / "e"));
}

// Written, read back and written again gives the same bytes; dpkg-parsechangelog reads it.
TEST(ChangelogFile, RewriteIsAFixedPointAndDpkgReadsIt) {
  support::TempDir dir;
  support::write_file(dir / "in", TWO_ENTRIES);
  // Two blank lines after the last trailer: written once, they come back as one.
  support::write_file(dir / "blank-tail", std::string(TWO_ENTRIES) + "\n\n");
  support::write_file(dir / "empty-entry",
                      "x (1) s; urgency=low\n\n -- A <a@b.org>  Mon, 01 Jun 2020 10:00:00 +0000\n");
  for (const char* name : {"in", "blank-tail", "empty-entry"}) {
    ChangelogFile first((dir / name).string());
    first.getEntries();
    const auto out1 = dir / (std::string(name) + ".1");
    const auto out2 = dir / (std::string(name) + ".2");
    {
      ChangelogFile w(out1.string());
      for (const auto& e : first.getEntries()) w.addEntry(changelogEntryValue(e));
      w.generate();
    }
    ChangelogFile second(out1.string());
    {
      ChangelogFile w(out2.string());
      for (const auto& e : second.getEntries()) w.addEntry(changelogEntryValue(e));
      w.generate();
    }
    if (std::string(name) != "empty-entry") {
      EXPECT_EQ(support::read_file(out1), support::read_file(out2));
      EXPECT_EQ(second.getEntries()[0].changelog.back(), "");
    } else {
      // An entry without change lines comes back with one empty line, and gets a second one.
      EXPECT_EQ(second.getEntries()[0].changelog, std::vector<std::string>{""});
      EXPECT_EQ(support::read_file(out2),
                "x (1) s; urgency=low\n\n\n -- A <a@b.org>  Mon, 01 Jun 2020 10:00:00 +0000\n\n");
    }
    const auto dpkg =
        support::run({"/usr/bin/dpkg-parsechangelog", "-l", out1.string(), "--all"}, dir.path());
    EXPECT_EQ(dpkg.status, 0) << dpkg.err;
    // (dpkg warns of an entry without change lines, as it should.)
    if (std::string(name) != "empty-entry") {
      EXPECT_EQ(dpkg.err, "");
    }
  }
}

}  // namespace
