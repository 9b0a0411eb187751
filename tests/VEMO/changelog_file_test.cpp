// Debian-style changelogs: reading, errors with their line numbers, writing, and the fixed point
// of write, read, write; dpkg-parsechangelog as the outside reader.
#include <algorithm>
#include <cctype>
#include <clocale>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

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
  // A western offset is dropped as an eastern one is.
  ChangelogFile west("/none");
  const auto& w =
      west.parse(splitTextLines("demo (1) s; urgency=low\n\n  * x\n\n"
                                " -- A <a@b.org>  Sun, 31 May 2020 21:30:00 -0800\n"));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].date.day, 31);
  EXPECT_EQ(w[0].date.hour, 21);
  EXPECT_EQ(w[0].date.minute, 30);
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
      {"demo (1) s; urgency=low\n -- A <a@b.org>  Mon, 01 Jun 2020 10:00:00 GMT\n",
       "Parse error in line 1: unconverted data remains:  GMT"},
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

// One record of `dpkg-parsechangelog --all --format rfc822`: its fields, continuation lines
// joined with line feeds (the leading blank of each kept, as dpkg writes them).
using Record = std::map<std::string, std::string>;

std::vector<Record> dpkg_records(const std::string& text) {
  std::vector<Record> out;
  Record current;
  std::string key;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (line[0] == ' ') {
      current[key] += "\n" + line;
      continue;
    }
    const std::size_t colon = line.find(':');
    key = line.substr(0, colon);
    current[key] = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What reading a changelog here must give, worked out from dpkg-parsechangelog's records and
// the file's own lines: each entry in the form `our_view` writes, or the error that refuses
// the file. dpkg is more lenient in three places where this reader follows its own rules: a
// header with fields behind the urgency (a binary-only upload) is no header here, the package
// must be a product id and the maintainer must have an e-mail address. And the lines between a
// trailer and the next header, which dpkg leaves out, join the entry in front of them here.
struct Expected {
  std::vector<std::string> entries;
  std::optional<std::string> error;
};

Expected expected_reading(std::vector<Record> records, const std::vector<std::string>& raw) {
  Expected out;
  // Text between a trailer and the next header becomes a record of its own in dpkg's reading,
  // without maintainer or date; here it belongs to the entry in front.
  std::erase_if(records, [](const Record& r) {
    return r.count("Source") && r.at("Source") == "unknown" && r.count("Version") &&
           r.at("Version") == "unknown";
  });
  const auto header_line = [&](const Record& r) {
    const std::string changes = r.at("Changes");
    const auto first = changes.find('\n') + 2;
    const auto next = changes.find('\n', first);
    return rstrip(changes.substr(first, next == std::string::npos ? next : next - first));
  };
  // A header is one here only when the urgency value ends the line ("urgency=low, binary-only=
  // yes" or "urgency=low (HIGH for m68k)" are change lines): such an entry joins the one in
  // front of it, and its trailer then stands out of release.
  std::erase_if(records, [&](const Record& r) {
    const std::string line = header_line(r);
    const auto semi = line.find(';');
    if (semi == std::string::npos || semi + 1 >= line.size() || !std::isspace(line[semi + 1]))
      return true;
    std::size_t u = line.find_first_not_of(" \t", semi + 1);
    if (line.compare(u, 8, "urgency=") != 0) return true;
    const std::string value = line.substr(u + 8);
    return value.empty() || value.find_first_of(" \t") != std::string::npos;
  });
  std::size_t at = 0;  // the file's line after the last trailer found
  {
    const std::string first = records.empty() ? std::string() : header_line(records[0]);
    for (std::size_t n = 0; n < raw.size() && (first.empty() || rstrip(raw[n]) != first); ++n)
      if (!rstrip(raw[n]).empty()) {
        out.error = "Parse error in line " + std::to_string(n) + ": text not in release";
        return out;
      }
  }
  const auto find_line = [&](std::size_t from, const std::string& text) {
    for (std::size_t n = from; n < raw.size(); ++n)
      if (rstrip(raw[n]) == text) return n;
    return raw.size();
  };
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Record& r = records[k];
    const auto field = [&](const char* key) {
      return r.count(key) ? r.at(key) : "<missing " + std::string(key) + ">";
    };
    if (!r.count("Timestamp")) {
      // A trailer whose date dpkg cannot read either.
      std::size_t n = find_line(at, header_line(r));
      while (n < raw.size() && !raw[n].starts_with(" --")) ++n;
      out.error = "Parse error in line " + std::to_string(n) + ": time data";
      return out;
    }
    const std::string maintainer = field("Maintainer");
    const auto lt = maintainer.find('<');
    const std::string name = rstrip(maintainer.substr(0, lt));
    std::string address = lt == std::string::npos ? "" : maintainer.substr(lt + 1);
    if (!address.empty() && address.back() == '>') address.pop_back();
    address = lower(address);
    std::string refusal;
    if (field("Source").find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") !=
        std::string::npos)
      refusal = "Bad object id: '" + field("Source") + "'";
    else if (address.find('@') == std::string::npos)
      refusal = "Bad email address: '" + address + "'";
    if (!refusal.empty()) {
      // An entry is checked when the next header closes it, the last one at the end.
      out.error = k + 1 == records.size()
                      ? refusal
                      : "Parse error in line " +
                            std::to_string(find_line(at, header_line(records[k + 1]))) + ": " +
                            refusal;
      return out;
    }
    // dpkg's timestamp is UTC; the trailer's local time is that plus the written offset.
    const std::string date = field("Date");
    long offset = 0;
    if (date.size() >= 5) {
      const std::string tail = date.substr(date.size() - 5);
      if ((tail[0] == '+' || tail[0] == '-') &&
          tail.find_first_not_of("0123456789", 1) == std::string::npos) {
        offset = (std::stol(tail.substr(1, 2)) * 60 + std::stol(tail.substr(3, 2))) * 60;
        if (tail[0] == '-') offset = -offset;
      }
    }
    const long local = std::stol(field("Timestamp")) + offset;
    // Change lines: dpkg writes the field's empty first line, then the header, and a blank
    // line as " .".
    std::vector<std::string> lines;
    const std::string all = field("Changes");
    std::size_t pos = 0;
    for (int n = 0; pos <= all.size(); ++n) {
      std::size_t next = all.find('\n', pos);
      if (next == std::string::npos) next = all.size();
      const std::string line = all.substr(pos, next - pos);
      if (n >= 2) lines.push_back(line == " ." ? "" : line.substr(1));
      pos = next + 1;
    }
    while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // The lines behind the trailer, up to the next header.
    const std::size_t trailer = find_line(at, rstrip(" -- " + maintainer + "  " + date));
    const std::size_t stop =
        k + 1 == records.size() ? raw.size() : find_line(trailer, header_line(records[k + 1]));
    for (std::size_t n = trailer + 1; n < stop && n < raw.size(); ++n) {
      // (An old entry whose header dpkg does not take either.)
      if (raw[n].starts_with(" --")) {
        out.error = "Parse error in line " + std::to_string(n) + ": found trailer out of release";
        return out;
      }
      lines.push_back(rstrip(raw[n]));
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    at = stop;
    std::string changes;
    for (const auto& l : lines) changes += l + "\n";
    out.entries.push_back(field("Source") + " (" + field("Version") + ") " + field("Distribution") +
                          "; urgency=" + lower(field("Urgency")) + "\n" + changes + " -- " + name +
                          " <" + address + ">  " + std::to_string(local));
  }
  return out;
}

std::vector<std::string> our_view(const std::vector<ChangelogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::vector<std::string> lines = e.changelog;
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string changes;
    for (const auto& l : lines) changes += l + "\n";
    std::tm tm{};
    tm.tm_year = e.date.year - 1900;
    tm.tm_mon = e.date.month - 1;
    tm.tm_mday = e.date.day;
    tm.tm_hour = e.date.hour;
    tm.tm_min = e.date.minute;
    tm.tm_sec = e.date.second;
    // (dpkg writes the urgency in lower case.)
    out.push_back(e.package + " (" + e.version + ") " + e.release + "; urgency=" +
                  lower(e.urgency) + "\n" + changes + " -- " + e.maintainerName + " <" +
                  e.maintainerEmail + ">  " + std::to_string(static_cast<long>(timegm(&tm))));
  }
  return out;
}

// Every Debian changelog installed on this machine reads here as dpkg-parsechangelog reads it
// (tests/peers/parsechangelogs.pl makes that program's library call for many files in one
// process): every entry, with its fields, change lines and trailer time; or it is refused for
// the reason dpkg's reading shows.
TEST(ChangelogFile, EveryInstalledChangelogReadsAsDpkgReadsIt) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/dpkg-parsechangelog"))
      << "dpkg-dev (packages.txt) is not installed";
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc");
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("changelog.Debian") && name.ends_with(".gz") &&
        std::filesystem::is_regular_file(it->path()))
      files.push_back(it->path());
  }
  // Every Debian package ships one, dpkg-dev's own among them.
  ASSERT_FALSE(files.empty());
  support::TempDir dir;
  // Each worker unpacks every fourth file and has one reader process read them all.
  constexpr std::size_t kWorkers = 4;
  std::vector<int> reader_status(kWorkers, -1);
  const auto work = [&](std::size_t k) {
    std::vector<std::string> reader{"/usr/bin/perl",
                                    VEMO_SOURCE_DIR "/tests/peers/parsechangelogs.pl"};
    for (std::size_t i = k; i < files.size(); i += kWorkers) {
      const auto base = dir / std::to_string(i);
      support::run({"/usr/bin/gzip", "-dc", files[i].string()}, support::Streams{.out = base});
      reader.push_back(base.string());
    }
    reader_status[k] = support::run(reader, support::Streams{.err_to_out = true});
  };
  std::vector<std::thread> workers;
  for (std::size_t k = 0; k < kWorkers; ++k) workers.emplace_back(work, k);
  for (auto& w : workers) w.join();
  EXPECT_EQ(reader_status, std::vector<int>(kWorkers, 0));
  std::size_t agreed = 0, refused = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto base = dir / std::to_string(i);
    const auto records = dpkg_records(support::read_file(base.string() + ".dpkg"));
    ASSERT_FALSE(records.empty()) << files[i] << support::read_file(base.string() + ".err");
    // dpkg reads up to a line "Old Changelog:"; what follows is not compared.
    auto raw = support::read_lines(base);
    if (const auto old =
            std::find_if(raw.begin(), raw.end(),
                         [](const std::string& l) { return rstrip(l) == "Old Changelog:"; });
        old != raw.end()) {
      raw.erase(old, raw.end());
      std::string text;
      for (const auto& l : raw) text += l + "\n";
      support::write_file(base, text);
    }
    const Expected expected = expected_reading(records, raw);
    std::vector<std::string> ours;
    std::string error;
    try {
      ChangelogFile file(base.string());
      ours = our_view(file.getEntries());
    } catch (const vemocommon::ValueError& e) {
      error = e.what();
    }
    if (expected.error) {
      // (The text of a date error is the date reader's own; its place is what is checked.)
      const bool same = expected.error->ends_with(": time data")
                            ? error.starts_with(*expected.error)
                            : error == *expected.error;
      EXPECT_TRUE(same) << files[i] << "\n  read: " << error << "\n  expected: " << *expected.error;
      refused += same;
      continue;
    }
    EXPECT_EQ(error, "") << files[i];
    EXPECT_EQ(ours.size(), expected.entries.size()) << files[i];
    bool same = ours.size() == expected.entries.size();
    for (std::size_t k = 0; same && k < ours.size(); ++k) {
      EXPECT_EQ(ours[k], expected.entries[k]) << files[i] << " entry " << k;
      same = ours[k] == expected.entries[k];
    }
    agreed += same;
  }
  std::cout << files.size() << " changelogs: " << agreed << " read as dpkg reads them, " << refused
            << " refused where dpkg's reading shows why\n";
  EXPECT_EQ(agreed + refused, files.size());
  // Most are read; the refusals are the few binary-only uploads and odd names.
  EXPECT_GT(agreed, files.size() / 2);
}

}  // namespace
