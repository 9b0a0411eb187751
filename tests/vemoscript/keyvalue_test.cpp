// Key-value files: the ".env" reading against python-dotenv on the same text, values written
// so that dotenv reads them back unchanged, and the safe replace of a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemoscript/file/keyvalue.hpp"
#include "vemoscript/file/safe_write.hpp"

namespace {

using namespace vemoscript::file;
using vemocommon::Value;

// dotenv's view of a file: [[key, value-or-null], ...] in file order.
Value dotenv_reads(const std::filesystem::path& file) {
  const auto done = vemocommon::system::run(
      {support::python(), "-c",
       "import json,sys,dotenv; sys.stdout.write(json.dumps(list(dotenv.dotenv_values("
       "sys.argv[1], interpolate=False).items())))",
       file.string()});
  EXPECT_EQ(done.returncode, 0) << done.err;
  return vemocommon::utils::json_decode(done.out);
}

Value ours(const std::vector<KeyValueEntry>& entries) {
  vemocommon::List list;
  for (const auto& e : entries)
    list.emplace_back(vemocommon::List{Value(e.key), e.value ? Value(*e.value) : Value()});
  return Value(list);
}

TEST(KeyValue, ReadsAsDotenvDoes) {
  support::TempDir dir;
  const std::string text =
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "export EXPORTED = spaced out  \n"
      "COMMENTED=x # y\n"
      "HASH=a#b\n"
      "SINGLE='it''s'\n"
      "SQ='a \\' b \\\\ c \\n'\n"
      "DQ=\"tab\\there \\\"q\\\" back\\\\slash\\nnl\"\n"
      "MULTI=\"line1\nline2\"\n"
      "NOVALUE\n"
      "EMPTY=\n"
      "'QUOTED KEY'=k\n"
      "PLAIN=again\n"
      "CRLF=yes\r\n"
      "TRAIL=\"quoted\"   # note\n"
      "ESCQ=\"a\\\"b\" # c\n";
  const auto file = dir / "a.env";
  support::write_file(file, text);
  EXPECT_EQ(vemocommon::utils::json_encode(ours(parse_key_values(text))),
            vemocommon::utils::json_encode(dotenv_reads(file)));
}

// A backslash right before the closing quote: with no unescaped quote after it, that quote
// closes the value and the backslash is its last character.
TEST(KeyValue, ABackslashBeforeTheClosingQuoteReadsAsDotenvDoes) {
  support::TempDir dir;
  for (const char* text :
       {"BS_END=\"\\\\\"\n", "SQ_END='a\\\\'\n", "LONE=\"\\\"\n", "TWO=\"a\\\" b\\\"\n",
        "AFTER=\"x\\\" y\nNEXT=1\n", "JUNK=\"q\\\"\" z\n"}) {
    const auto file = dir / "b.env";
    support::write_file(file, text);
    EXPECT_EQ(vemocommon::utils::json_encode(ours(parse_key_values(text))),
              vemocommon::utils::json_encode(dotenv_reads(file)))
        << text;
  }
}

TEST(KeyValue, WrittenValuesReadBackUnchanged) {
  support::TempDir dir;
  const std::vector<std::string> values = {
      "x # y",       " lead",    "trail ", "say \"hi\"", "it's", "back\\slash",
      "two\nlines",  "cr\rhere", "#start", "'single'",   "",     "plain",
      "tab\tinside", "=eq=",     "ü ñ",    "\\",         "end\\"};
  std::vector<KeyValueEntry> entries;
  for (std::size_t i = 0; i < values.size(); ++i)
    entries.push_back({"K" + std::to_string(i), values[i]});
  entries.push_back({"NONE", std::nullopt});
  const auto file = dir / "w.env";
  write_file_safely(file.string(), format_key_values(entries, "\n"));
  entries.back().value = "";  // a key without value is written "KEY="
  EXPECT_EQ(ours(entries), dotenv_reads(file));
  EXPECT_EQ(ours(parse_key_values(support::read_file(file))), ours(entries));
  EXPECT_EQ(quote_key_value("plain"), "plain");
  EXPECT_EQ(quote_key_value("x # y"), "\"x # y\"");
  EXPECT_EQ(quote_key_value("back\\slash"), "back\\slash");
  // Quoted, a last backslash would escape the closing quote: refused, never written wrong.
  EXPECT_THROW(quote_key_value("x # y\\"), vemocommon::ValueError);
}

// Keys the reader accepts in quotes are written back in quotes, so that they survive an edit
// of another key; keys no form can hold are refused.
TEST(KeyValue, WrittenKeysReadBackUnchanged) {
  support::TempDir dir;
  const std::string text = "'my key'=1\n'has#hash'=2\n'eq=in'=3\n'export X'=4\nOTHER=5\n";
  auto entries = parse_key_values(text);
  ASSERT_EQ(entries.size(), 5u);
  entries.back().value = "changed";
  for (const std::string key : {"tab\tkey", "it's", "\xc3\xbc", "export"})
    entries.push_back({key, "v"});
  const auto file = dir / "k.env";
  write_file_safely(file.string(), format_key_values(entries, "\n"));
  EXPECT_EQ(ours(parse_key_values(support::read_file(file))), ours(entries))
      << support::read_file(file);
  EXPECT_EQ(ours(entries), dotenv_reads(file)) << support::read_file(file);
  EXPECT_EQ(quote_key_value_key("my key"), "'my key'");
  EXPECT_EQ(quote_key_value_key("PLAIN"), "PLAIN");

  for (const std::string key : {"", "two\nlines", "it's spaced", "'", "'lead", "cr\r"})
    EXPECT_THROW(quote_key_value_key(key), vemocommon::ValueError) << key;
  EXPECT_THROW(format_key_values({{"a b'c", "v"}}, "\n"), vemocommon::ValueError);
}

TEST(SafeWrite, ReplacesKeepingModeAndLeavesNoTemporaryFile) {
  support::TempDir dir;
  const auto file = (dir / "f.txt").string();
  support::write_file(file, "old");
  ::chmod(file.c_str(), 0640);
  write_file_safely(file, "new content");
  EXPECT_EQ(support::read_file(file), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A file its writer may not write stays as it was.
  if (::geteuid() != 0) {
    ::chmod(file.c_str(), 0440);
    EXPECT_THROW(write_file_safely(file, "x"), vemocommon::PermissionError);
    EXPECT_EQ(support::read_file(file), "new content");
  }
  EXPECT_THROW(write_file_safely((dir / "missing" / "f").string(), "x"),
               vemocommon::FileNotFoundError);
}

}  // namespace
