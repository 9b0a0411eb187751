// INI files: what the document reads checked against Python's configparser on the same text,
// edits that touch only their own lines, and the script functions from a script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "script_run.hpp"
#include "support/allocation_count.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemoscript/file/ini.hpp"

namespace {

using vemocommon::List;
using vemocommon::Value;
using vemoscript::file::IniDocument;

// configparser's view of a file: [[section, [[option, value], ...]], ...], or the name of the
// error it raised. Nothing is special about "DEFAULT" here, as in the document.
const char* const CONFIGPARSER = R"PY(
import configparser, json, sys
p = configparser.ConfigParser(interpolation=None, default_section="\0none")
try:
    p.read(sys.argv[1], encoding="utf-8")
except configparser.Error as e:
    print(json.dumps(type(e).__name__))
else:
    print(json.dumps([[s, [[k, v] for k, v in p.items(s, raw=True)]] for s in p.sections()]))
)PY";

Value configparser_reads(const support::TempDir& dir, const std::string& text) {
  const auto file = dir / "peer.ini";
  support::write_file(file, text);
  const auto done = vemocommon::system::run({support::python(), "-c", CONFIGPARSER, file.string()});
  EXPECT_EQ(done.returncode, 0) << done.err;
  return vemocommon::utils::json_decode(done.out);
}

Value document_reads(const IniDocument& doc) {
  List sections;
  for (const auto& s : doc.sections()) {
    List options;
    for (const auto& [name, value] : doc.options(s))
      options.emplace_back(List{Value(vemocommon::types::unicode_lower(name)), Value(value)});
    sections.emplace_back(List{Value(s), Value(std::move(options))});
  }
  return Value(std::move(sections));
}

TEST(IniDocument, ReadsWhatConfigparserReadsAndWritesAnUneditedFileBackByteForByte) {
  support::TempDir dir;
  const std::vector<std::string> texts = {
      "; top\n[a]\nx = 1\ny: two words \n; c\n# d\n\n[b]\n  indented = yes\nmulti = first\n"
      "   second\n\n   after blank\nz=\n",
      "[s]\r\nk = v\r\nm = a\r\n  b\r\n",
      "[s]\nk=v",
      "[Größe]\nÄPFEL = süß\n",
      "[t]\n\tk\t=\tv\t\n k2 : v2 = v3\n",
      "[c]\nk = a\n# note inside\n  b\nnext = 2\n",
      "[h] trailing\nk=v\n[a]b]\nk=w\n",
      "[e]\n[f]\nk = a=b:c\n",
      "[g]\n\n   x = 1\n\n  y = 2\n",
      "",
      "\n\n# only comments\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto doc = IniDocument::parse(text);
    EXPECT_EQ(document_reads(doc), configparser_reads(dir, text));
    EXPECT_EQ(doc.text(), text);
    EXPECT_FALSE(doc.changed());
  }
}

TEST(IniDocument, RefusesWhatConfigparserRefusesNamingTheLine) {
  support::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"k = v\n[a]\n", "Line 1: no section header before 'k = v'"},
      {"[a]\nk = 1\nK = 2\n", "Line 3: duplicate option 'K' in section 'a'"},
      {"[a]\n[b]\n[a]\n", "Line 3: duplicate section 'a'"},
      {"[a]\njust words\n", "Line 2: not a section header, option or comment: 'just words'"},
      {"[a]\n = v\n", "Line 2: option without a name: '= v'"},
      {"[]\n", "Line 1: no section header before '[]'"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(configparser_reads(dir, text).is_text());  // the peer's error name
    try {
      IniDocument::parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const vemocommon::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(IniDocument, EditsTouchOnlyTheirOwnLines) {
  support::TempDir dir;
  const std::string text =
      "; settings\n[main]\nname   =   old value\n  # indented comment\nother:1\n\n"
      "[extra]\nkey=v\nempty =\n";
  auto doc = IniDocument::parse(text);
  doc.set_option("main", "NAME", "new");  // names match without case; the spelling stays
  doc.set_option("main", "added", "a b");
  doc.set_option("extra", "multi", "l1\n\nl3");
  doc.set_option("extra", "empty", "filled");
  doc.add_section("new");
  doc.set_option("new", "k", "v");
  doc.add_section("main");  // exists: nothing happens
  EXPECT_EQ(doc.text(),
            "; settings\n[main]\nname   =   new\n  # indented comment\nother:1\nadded = a b\n\n"
            "[extra]\nkey=v\nempty = filled\nmulti = l1\n\n    l3\n\n[new]\nk = v\n");
  EXPECT_TRUE(doc.changed());
  EXPECT_EQ(configparser_reads(dir, doc.text()), document_reads(doc));
  EXPECT_EQ(doc.get_option("extra", "multi"), "l1\n\nl3");
  EXPECT_EQ(doc.get_option("main", "Name"), "new");
  EXPECT_EQ(doc.get_option("main", "missing"), std::nullopt);
  EXPECT_EQ(doc.get_option("nowhere", "name"), std::nullopt);

  // A value set back to what it was is no change.
  auto same = IniDocument::parse(text);
  same.set_option("main", "name", "old value");
  EXPECT_FALSE(same.changed());

  // New lines take the file's line ending; a file without a final break keeps having none.
  auto crlf = IniDocument::parse("[s]\r\nk = v");
  crlf.set_option("s", "j", "w");
  crlf.add_section("t");
  EXPECT_EQ(crlf.text(), "[s]\r\nk = v\r\nj = w\r\n\r\n[t]");
  auto fresh = IniDocument::parse("");
  fresh.add_section("s");
  fresh.set_option("s", "k", "v");
  EXPECT_EQ(fresh.text(), "[s]\nk = v\n");

  for (const char* bad : {"", " padded", "a=b", "a:b", "two\nlines", "[x", "#x", ";x"})
    EXPECT_THROW(doc.set_option("main", bad, "v"), vemocommon::ValueError) << bad;
  EXPECT_THROW(doc.set_option("missing", "k", "v"), vemocommon::ValueError);
  EXPECT_THROW(doc.add_section("a\nb"), vemocommon::ValueError);
}

TEST(IniDocument, RemovalKeepsTheCommentsAround) {
  auto doc = IniDocument::parse(
      "[a]\n# about k\nk = 1\n# inside\n  2\nj = 3\n\n# about b\n[b]\nx=1\n[c]\ny=2");
  EXPECT_FALSE(doc.remove_option("a", "missing"));
  EXPECT_FALSE(doc.remove_option("missing", "k"));
  EXPECT_TRUE(doc.remove_option("a", "K"));
  EXPECT_EQ(doc.text(), "[a]\n# about k\n# inside\nj = 3\n\n# about b\n[b]\nx=1\n[c]\ny=2");
  EXPECT_TRUE(doc.remove_section("a"));
  EXPECT_FALSE(doc.remove_section("a"));
  EXPECT_EQ(doc.text(), "\n# about b\n[b]\nx=1\n[c]\ny=2");
  EXPECT_TRUE(doc.remove_section("c"));
  EXPECT_EQ(doc.text(), "\n# about b\n[b]\nx=1");
  EXPECT_EQ(doc.sections(), std::vector<std::string>{"b"});
}

TEST(IniDocument, RemovedThingsCanComeBack) {
  auto doc = IniDocument::parse("[a]\nk = 1\nj = 2\n# end of a\n[b]\nx = 1\n");
  EXPECT_TRUE(doc.remove_option("a", "k"));
  EXPECT_FALSE(doc.has_option("a", "k"));
  doc.set_option("a", "k", "again");
  doc.set_option("a", "j", "two\nlines");  // more lines than before: the rest move
  doc.set_option("a", "k", "third");
  EXPECT_TRUE(doc.remove_section("b"));
  doc.add_section("b");
  doc.set_option("b", "y", "2");
  EXPECT_EQ(doc.text(), "[a]\nj = two\n    lines\nk = third\n# end of a\n\n[b]\ny = 2\n");
  EXPECT_EQ(doc.get_option("a", "j"), "two\nlines");
  EXPECT_EQ(doc.options("a"), (std::vector<std::pair<std::string, std::string>>{{"j", "two\nlines"},
                                                                                {"k", "third"}}));
  EXPECT_EQ(doc.sections(), (std::vector<std::string>{"a", "b"}));
}

// Many sections and options: ten times the file costs about ten times the work (a quadratic
// reader took a hundred times), reading and editing every section alike, and adding many
// options to one section. Counted in bytes allocated, which follow from the text alone, unlike a
// time: an index of options made anew for each added option, or a text copied whole for each
// line, allocates a hundred times as much for ten times the sections.
TEST(IniDocument, ManySectionsTakeLinearWork) {
  const auto edit_all = [](int sections) {
    std::string text;
    for (int i = 0; i < sections; ++i)
      text += "[s" + std::to_string(i) + "]\na = " + std::to_string(i) + "\nb = x\n";
    return support::bytes_allocated_by([&] {
      auto doc = IniDocument::parse(text);
      for (const auto& name : doc.sections()) {
        doc.set_option(name, "c", "new");
        doc.set_option(name, "a", "changed");
        doc.remove_option(name, "b");
        EXPECT_EQ(doc.options(name).size(), 2u);
      }
      auto more = IniDocument::parse(text);
      for (int i = 0; i < sections; ++i) more.set_option("s0", "o" + std::to_string(i), "v");
      EXPECT_TRUE(doc.changed());
      EXPECT_EQ(more.get_option("s0", "o" + std::to_string(sections - 1)), "v");
    });
  };
  const std::size_t small = edit_all(2000), large = edit_all(20000);
  EXPECT_LT(large, support::TENFOLD_INPUT_LINEAR_BELOW * small)
      << small << " bytes against " << large;
}

struct IniScript : scripttest::ScriptRun {};

TEST_F(IniScript, ScriptFunctionsWriteOnlyWhatChangedAndConfigparserReadsIt) {
  const auto ini = dir / "odd.ini";
  const std::string original =
      "; settings of the tool\n[main]\nname   =   old value\n  # indented comment\nother:1\n\n"
      "[legacy]\nmode = a\n[other]\nmode = b\n[more]\nmode = a\n";
  support::write_file(ini, original);
  ::chmod(ini.c_str(), 0640);
  const auto path = script(R"PY(
import os, sys
from vemoscript.file import ini
from vemoscript.file.ini import common
assert sorted(ini.__all__) == sorted(["open", "set_option", "get_option", "has_option",
    "has_section", "list_sections", "remove_option", "remove_section"]), ini.__all__
f = "odd.ini"
def stamp(name):
    st = os.stat(name)
    return st.st_ino, st.st_mtime_ns
before = stamp(f)
print("read:", ini.get_option(f, "main", "NAME"), repr(ini.get_option(f, "main", "missing")),
      ini.get_option(f, "main", "missing", default="dflt"), ini.has_section(f, "main"),
      ini.has_option(f, "main", "other"), ini.list_sections(f))
with common.open(f) as doc:
    doc.has_section("main")
assert stamp(f) == before, "a reading call wrote the file"
try:
    with common.open(f) as doc:
        doc.set_option("main", "name", "lost")
        raise KeyError("block")
except KeyError:
    pass
assert stamp(f) == before, "a failed block wrote the file"
ini.set_option(f, "main", "name", "kept", overwrite=False)
ini.set_option(f, "main", "absent", "x", create=False)
ini.set_option(f, "nosection", "absent", "x", create=False)
assert stamp(f) == before, "a skipped set_option wrote the file"
ini.set_option(f, "main", "name", "new value")
common.replace_option(f, "mode", "a", "style", "modern")
print("removed:", ini.remove_option(f, "main", "other"), ini.remove_option(f, "main", "other"),
      ini.remove_section(f, "other"), ini.remove_section(f, "other"))
left = common.INIFile("left.ini")
left.set_option("s", "a", "1")
right_path = "right.ini"
with open(right_path, "w") as out:
    out.write("[s]\na = 2\nb = 3\n[t]\nc = 4\n")
result = left | common.INIFile(right_path)
assert result is None
left._update_file()
try:
    with open("bad.ini", "wb") as out:
        out.write(b"[s]\nk = \xff\n")
    ini.get_option("bad.ini", "s", "k")
except common.IniParseError as e:
    print("error:", e, type(e.__cause__).__name__, isinstance(e, Exception))
try:
    with open("syntax.ini", "w") as out:
        out.write("no header = here\n")
    ini.has_section("syntax.ini", "s")
except common.IniParseError as e:
    print("error:", e, type(e.__cause__).__name__)
print("fresh:", ini.has_section("fresh.ini", "x"), repr(open("fresh.ini").read()))
ini.set_option("made.ini", "s", "k", "v")
)PY");
  const auto done = run({"-l", "7", "run", path});
  ASSERT_EQ(done.returncode, 0) << done.err;
  for (const char* line :
       {"read: old value '' dflt True True ['main', 'legacy', 'other', 'more']\n",
        "removed: True False True False\n",
        "error: Failed to read INI file bad.ini UnicodeDecodeError True\n",
        "error: Failed to read INI file syntax.ini ValueError\n", "fresh: False ''\n"})
    EXPECT_NE(done.out.find(line), std::string::npos) << line << "\n" << done.out;
  EXPECT_EQ(support::read_file(ini),
            "; settings of the tool\n[main]\nname   =   new value\n  # indented comment\n\n"
            "[legacy]\nstyle = modern\n[more]\nstyle = modern\n");
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(support::read_file(dir / "left.ini"), "[s]\na = 2\nb = 3\n\n[t]\nc = 4\n");
  EXPECT_EQ(support::read_file(dir / "made.ini"), "[s]\nk = v\n");
  EXPECT_EQ(support::read_file(dir / "bad.ini"), "[s]\nk = \xff\n");
  for (const char* record :
       {"INI file does not exist, creating it: fresh.ini", "Failed to read INI file 'bad.ini'",
        "Replacing option 'mode' with 'style' in section 'legacy'", "Removing section 'other'",
        "Closing INI file 'odd.ini'", "Reading INI file 'odd.ini' with encoding 'utf-8'"})
    EXPECT_NE(done.err.find(record), std::string::npos) << record << "\n" << done.err;
  // An independent reader sees the new value.
  EXPECT_EQ(
      configparser_reads(dir, support::read_file(ini)).as_list().at(0),
      Value(List{Value("main"), Value(List{Value(List{Value("name"), Value("new value")})})}));
}

}  // namespace
