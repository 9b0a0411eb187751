// Text files and placeholders: the native codecs and both ways of splitting lines against
// Debian's Python on the same bytes, detection, the selection, insertion and deletion tables,
// writes that keep a file whole, and placeholder patching with its parameters files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "support/allocation_count.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemoscript/file/placeholders.hpp"
#include "vemoscript/file/text_file.hpp"

namespace {

using namespace vemoscript::file;
using namespace vemocommon::codecs;
using vemocommon::List;
using vemocommon::Value;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs a Python program on a JSON value given on its standard input; its JSON answer.
Value python_peer(const std::string& program, const Value& input) {
  vemocommon::system::RunOptions options;
  options.input = vemocommon::utils::json_encode(input);
  const auto done = vemocommon::system::run({support::python(), "-c", program}, options);
  EXPECT_EQ(done.returncode, 0) << done.err;
  return vemocommon::utils::json_decode(done.out);
}

// Where two large texts part, with a little of each from there; empty when they are equal.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "at byte " + std::to_string(at) + ": got \"" + got.substr(at, 24) + "\", want \"" +
         want.substr(at, 24) + "\"";
}

List texts_of(const std::vector<std::string>& texts) {
  List out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

vemoscript::RetryConfig once() { return vemoscript::no_retry(); }

TextFile text_file(const std::filesystem::path& path, TextFileOptions options = {}) {
  if (!options.retry_config) options.retry_config = once();
  return TextFile(path.string(), std::move(options));
}

// Root-logger records of one test.
struct RootCapture {
  RootCapture() : logger(vemocommon::logging::get_logger()), old_level(logger.level()) {
    logger.set_level(vemocommon::logging::DEBUG);
    logger.add_handler(capture);
  }
  ~RootCapture() {
    logger.remove_handler(capture);
    logger.set_level(old_level);
  }
  bool has(const std::string& part) const {
    for (const auto& r : capture->records)
      if (r.get_message().find(part) != std::string::npos) return true;
    return false;
  }
  vemocommon::logging::VEMOLogger& logger;
  int old_level;
  std::shared_ptr<support::CaptureHandler> capture = std::make_shared<support::CaptureHandler>();
};

// Decoding and encoding in the native codecs give Python's text, bytes and error texts.
TEST(TextCodecs, AgreeWithPython) {
  const std::vector<std::string> inputs = {"plain\n",
                                           "x\xE9\n",
                                           "\xE9\n",
                                           "\x81",
                                           "\xF0\x90\x80",
                                           "\xE1\x80"
                                           "A",
                                           "\xED\xA0\x80",
                                           "\xC3\xA9\xE2\x82\xAC",
                                           "\xFF\xFE"
                                           "a\0",
                                           "\xFE\xFF\0a\xD8\0",
                                           "\0\xD8",
                                           "\0\xDC"
                                           "A\0",
                                           "\0\xD8"
                                           "A\0",
                                           "\xFF\xFE\0\xD8",
                                           "\x3D\xD8\x00\xDE",
                                           "\x80\x8A\x98\xFF",
                                           "",
                                           "\xEF\xBB\xBF"
                                           "bom"};
  List table;
  for (const auto& in : inputs) table.emplace_back(hex(in));
  const Value peer = python_peer(
      "import json,sys\n"
      "out=[]\n"
      "for h in json.load(sys.stdin):\n"
      "  row=[]\n"
      "  for enc in ('utf-8','utf-16','cp1250','latin-1'):\n"
      "    try: row.append(['ok', bytes.fromhex(h).decode(enc)])\n"
      "    except UnicodeDecodeError as e: row.append(['error', str(e)])\n"
      "  out.append(row)\n"
      "print(json.dumps(out))",
      Value(table));
  const NativeCodec codecs[] = {NativeCodec::utf_8, NativeCodec::utf_16, NativeCodec::cp1250,
                                NativeCodec::latin_1};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      std::string storage;
      List ours;
      try {
        const auto text =
            decode_native(codecs[k], std::make_shared<const std::string>(inputs[i]), storage);
        ours = {Value("ok"), Value(std::string(text))};
      } catch (const UnicodeDecodeError& e) {
        ours = {Value("error"), Value(std::string(e.what()))};
      }
      EXPECT_EQ(Value(ours), peer.as_list()[i].as_list()[k]) << hex(inputs[i]) << " codec " << k;
    }
  }

  const std::vector<std::string> texts = {"", "x\xC3\xA9\n", "\xE2\x82\xAC \xC5\xA0",
                                          "\xF0\x9F\x98\x80", "\xE6\x97\xA5"};
  const Value encoded = python_peer(
      "import json,sys\n"
      "out=[]\n"
      "for t in json.load(sys.stdin):\n"
      "  row=[t.encode('utf-16').hex() if t else '']\n"
      "  try: row.append(t.encode('cp1250').hex())\n"
      "  except UnicodeEncodeError as e: row.append(str(e))\n"
      "  try: row.append(t.encode('latin-1').hex())\n"
      "  except UnicodeEncodeError as e: row.append(str(e))\n"
      "  out.append(row)\n"
      "print(json.dumps(out))",
      Value(texts_of(texts)));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string utf16;
    encode_native(NativeCodec::utf_16, texts[i], utf16, !texts[i].empty());
    EXPECT_EQ(hex(utf16), encoded.as_list()[i].as_list()[0].as_text()) << i;
    std::string cp;
    std::string result;
    try {
      encode_native(NativeCodec::cp1250, texts[i], cp, true);
      result = hex(cp);
    } catch (const UnicodeEncodeError& e) {
      result = e.what();
    }
    EXPECT_EQ(result, encoded.as_list()[i].as_list()[1].as_text()) << i;
    std::string latin;
    try {
      encode_native(NativeCodec::latin_1, texts[i], latin, true);
      result = hex(latin);
    } catch (const UnicodeEncodeError& e) {
      result = e.what();
    }
    EXPECT_EQ(result, encoded.as_list()[i].as_list()[2].as_text()) << i;
  }
}

// Reading splits as Python's universal newlines do (LF, CR LF, lone CR only) and takes the
// first CR LF or LF as the ending; write_text splits as str.splitlines does.
TEST(TextFile, SplitsLinesAsPythonDoes) {
  support::TempDir dir;
  const std::vector<std::string> texts = {
      "a\r\nb\nc", "a\rb\nc\r\n", "a\n\n",           "one",        "",
      "\r\r\n",    "v\x0Bw\x0C",  "x\x1Cy\x1Dz\x1E", "n\xC2\x85m", "l\xE2\x80\xA8p\xE2\x80\xA9q",
      "tail\r",    "\n"};
  List table;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    support::write_file(dir / std::to_string(i), texts[i]);
    table.emplace_back(List{Value((dir / std::to_string(i)).string()), Value(texts[i])});
  }
  const Value peer = python_peer(
      "import json,sys\n"
      "out=[]\n"
      "for path, text in json.load(sys.stdin):\n"
      "  with open(path, encoding='utf-8', newline='') as f:\n"
      "    read=[l.rstrip('\\r\\n') for l in f]\n"
      "  out.append([read, text.splitlines()])\n"
      "print(json.dumps(out))",
      Value(table));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto file = text_file(dir / std::to_string(i));
    List read, written;
    for (const auto& l : file.get_lines()) read.emplace_back(l);
    EXPECT_EQ(Value(read), peer.as_list()[i].as_list()[0]) << i;
    file.write_text(texts[i]);
    for (const auto& l : file.get_lines()) written.emplace_back(l);
    EXPECT_EQ(Value(written), peer.as_list()[i].as_list()[1]) << i;
  }
  EXPECT_EQ(text_file(dir / "0").get_line_ending(), "\r\n");
  EXPECT_EQ(text_file(dir / "1").get_line_ending(), "\n");  // the lone CR decides nothing
  EXPECT_EQ(text_file(dir / "3").get_line_ending(), "\n");  // the platform's
  EXPECT_EQ(text_file(dir / "2").read_text(), "a\n\n");
}

TEST(TextFile, DetectionTakesTheFirstCandidateThatDecodesWhole) {
  support::TempDir dir;
  RootCapture logs;
  support::write_file(dir / "cp", "x\xE9\n");
  auto cp = text_file(dir / "cp");
  EXPECT_EQ(cp.get_lines(), std::vector<std::string>{"x\xC3\xA9"});
  EXPECT_EQ(cp.get_encoding(), "cp1250");
  EXPECT_TRUE(logs.has("Failed to read file '" + (dir / "cp").string() +
                       "' with encoding 'utf-16': 'utf-16-le' codec can't decode byte 0x0a in "
                       "position 2: truncated data"));
  EXPECT_TRUE(logs.has("Detected line ending '\\n' for file"));

  // Valid UTF-16, whatever it looks like; the failed UTF-8 attempt leaves no line behind.
  support::write_file(dir / "u16", "\xE9\n");
  auto u16 = text_file(dir / "u16");
  EXPECT_EQ(u16.get_lines(), std::vector<std::string>{"\xE0\xAB\xA9"});
  EXPECT_EQ(u16.get_encoding(), "utf-16");

  // A set encoding is the only candidate.
  auto forced = text_file(dir / "cp", {.encoding = "utf-8"});
  EXPECT_THROW(forced.get_lines(), UnicodeDecodeError);
  EXPECT_FALSE(forced.file_read());

  support::write_file(dir / "bad", "\x81\x81\x81");
  auto bad = text_file(dir / "bad");
  EXPECT_EQ(support::error_of<UnicodeDecodeError>([&] { bad.get_line_count(); }),
            "'charmap' codec can't decode byte 0x81 in position 0: character maps to <undefined>");
  EXPECT_FALSE(bad.file_read());
}

TEST(TextFile, UnchangedFilesAreNotWrittenAndWritesKeepModeAndEncoding) {
  support::TempDir dir;
  const auto crlf = dir / "crlf.txt";
  support::write_file(crlf, "\xC3\xA4 one\r\ntwo\r\n");
  ::chmod(crlf.c_str(), 0640);
  struct stat before {};
  ::stat(crlf.c_str(), &before);
  auto file = text_file(crlf);
  file.read();
  EXPECT_EQ(file.get_encoding(), "utf-8");
  EXPECT_EQ(file.get_line_ending(), "\r\n");
  file.flush();
  struct stat after {};
  ::stat(crlf.c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // To UTF-16 with its byte-order mark, as Python writes it; the mode stays.
  file.set_encoding("utf-16");
  EXPECT_TRUE(file.changed());
  file.flush();
  EXPECT_EQ(hex(support::read_file(crlf)),
            python_peer("import json,sys; print(json.dumps(json.load(sys.stdin).encode("
                        "'utf-16').hex()))",
                        Value("\xC3\xA4 one\r\ntwo\r\n"))
                .as_text());
  ::stat(crlf.c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  auto again = text_file(crlf);
  EXPECT_EQ(again.get_encoding(), "utf-16");
  EXPECT_EQ(again.get_lines(), (std::vector<std::string>{"\xC3\xA4 one", "two"}));

  // A character cp1250 cannot hold fails before the file is touched, and stays to be written.
  again.set_encoding("cp1250");
  again.insert_line("\xE6\x97\xA5", "bottom");
  const std::string kept = support::read_file(crlf);
  EXPECT_EQ(support::error_of<UnicodeEncodeError>([&] { again.flush(); }),
            "'charmap' codec can't encode character '\\u65e5' in position 0: character maps to "
            "<undefined>");
  EXPECT_EQ(support::read_file(crlf), kept);
  EXPECT_TRUE(again.changed());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Large files are read in pieces: a CR LF across the boundary of two pieces is one break, and
// a byte that is no UTF-8 far into the file still hands the file to the next candidate.
TEST(TextFile, LargeFilesAcrossPieces) {
  support::TempDir dir;
  const std::string first(1024 * 1024 - 1, 'x');
  support::write_file(dir / "big", first + "\r\nsecond\rthird\n");
  auto big = text_file(dir / "big");
  EXPECT_EQ(big.get_lines(), (std::vector<std::string>{first, "second", "third"}));
  EXPECT_EQ(big.get_line_ending(), "\r\n");

  std::string many;
  for (int i = 0; i < 300000; ++i) many += "line\n";
  support::write_file(dir / "late", many + "x\xE9\n");  // an odd length: no UTF-16 either
  auto late = text_file(dir / "late");
  EXPECT_EQ(late.get_encoding(), "cp1250");
  EXPECT_EQ(late.get_line_count(), 300001);
  late.select_last_line();
  EXPECT_EQ(late.get_line(), "x\xC3\xA9");
  late.set_encoding("utf-8");
  late.flush();
  EXPECT_EQ(support::read_file(dir / "late"), many + "x\xC3\xA9\n");
}

// Wherever the reader's pieces end (a CR LF, a UTF-8 sequence or a lone CR cut in two), the
// lines are Python's; written back after an edit they are those lines and nothing else.
TEST(TextFile, LinesSplitAsPythonDoesWhereverReadPiecesEnd) {
  support::TempDir dir;
  const std::string payload =
      "\r\n\xE2\x82\xAC\xF0\x9F\x98\x80\r\r\xC3\xA9z\r\n"
      "tail";
  List table;
  std::vector<std::filesystem::path> files;
  for (const std::size_t boundary : {64u << 10, 256u << 10}) {
    for (std::size_t back = 0; back <= 12; ++back) {
      std::string text;
      for (int i = 0; text.size() + 40 < boundary - back; ++i)
        text += "filler line " + std::to_string(i) + "\n";
      text.append(boundary - back - text.size(), 'p');
      text += payload;
      const auto file = dir / (std::to_string(boundary) + "_" + std::to_string(back));
      support::write_file(file, text);
      files.push_back(file);
      table.emplace_back(file.string());
    }
  }
  // One line longer than several pieces, and a file of breaks only.
  files.push_back(dir / "long");
  support::write_file(files.back(), "x" + std::string(1 << 20, 'y') + "\r\nz\r\n");
  table.emplace_back(files.back().string());
  files.push_back(dir / "breaks");
  support::write_file(files.back(), std::string(100000, '\n') + "\r\r\n");
  table.emplace_back(files.back().string());

  const Value peer = python_peer(
      "import json,sys\n"
      "out=[]\n"
      "for path in json.load(sys.stdin):\n"
      "  with open(path, encoding='utf-8', newline='') as f:\n"
      "    out.append([l.rstrip('\\r\\n') for l in f])\n"
      "print(json.dumps(out))",
      Value(table));
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto file = text_file(files[i]);
    const List& want = peer.as_list()[i].as_list();
    const auto lines = file.get_lines();
    ASSERT_EQ(lines.size(), want.size()) << files[i];
    for (std::size_t k = 0; k < lines.size(); ++k)
      ASSERT_EQ(Value(lines[k]), want[k]) << files[i] << " line " << k;
    EXPECT_EQ(file.get_encoding(), "utf-8");

    file.set_line("edited");
    file.flush();
    const std::string ending = file.get_line_ending();
    std::string expected = "edited" + ending;
    for (std::size_t k = 1; k < want.size(); ++k)
      expected += std::string(want[k].as_text()) + ending;
    EXPECT_EQ(first_difference(support::read_file(files[i]), expected), "") << files[i];
  }
}

// Edits mix lines copied in with lines that still view the text read: what is written is the
// lines as edited, each followed by the ending, whatever break followed a line in the file.
TEST(TextFile, EditsAfterAReadWriteExactlyTheEditedLines) {
  support::TempDir dir;
  std::vector<std::string> model;
  std::string text;
  for (int i = 0; i < 30000; ++i) {
    model.push_back("line " + std::to_string(i) + (i % 7 ? "" : " \xC3\xA9"));
    // A few lines end in CR LF or a lone CR inside an LF file.
    text += model.back() + (i == 2000 ? "\r\n" : i == 2001 ? "\r" : "\n");
  }
  model.push_back("last, without a break");
  text += model.back();
  const auto path = dir / "edited.txt";
  support::write_file(path, text);

  auto f = text_file(path);
  ASSERT_TRUE(f.get_lines() == model);
  EXPECT_EQ(f.get_line_ending(), "\n");
  const auto written = [&] {
    std::string out;
    for (const auto& line : model) out += line + "\n";
    return out;
  };

  f.select_line_number(10);
  f.set_line("ten");
  model[9] = "ten";
  f.select_line_number(15000);
  f.insert_lines({"new a", "", "new b"}, "below_selected");
  model.insert(model.begin() + 15000, {"new a", "", "new b"});
  f.select_line_number(100);
  f.delete_lines("selected", 5);
  model.erase(model.begin() + 99, model.begin() + 104);
  f.insert_line("first", "top");
  model.insert(model.begin(), "first");
  EXPECT_TRUE(f.get_lines() == model);
  f.flush();
  EXPECT_EQ(first_difference(support::read_file(path), written()), "");

  // Lines rewritten over and over leave copies no line views any more; however they are packed
  // away, the lines stay what they were set to, those read from the file included.
  auto g = text_file(path);
  for (int round = 0; round < 400; ++round) {
    g.select_line_number(5 + round % 3);
    const std::string big(8000 + round, static_cast<char>('a' + round % 26));
    g.set_line(big);
    model[static_cast<std::size_t>(4 + round % 3)] = big;
  }
  EXPECT_TRUE(g.get_lines() == model);
  g.select_line_number(20);
  g.delete_lines("below_selected", 29000);
  model.erase(model.begin() + 20, model.begin() + 29020);
  for (int round = 0; round < 300; ++round) {
    g.select_line_number(1);
    const std::string big(9000, static_cast<char>('A' + round % 26));
    g.set_line(big);
    model[0] = big;
  }
  EXPECT_TRUE(g.get_lines() == model);
  g.flush();
  EXPECT_EQ(first_difference(support::read_file(path), written()), "");

  // Empty lines that no text backs (appended, inserted, set) are searched like any other.
  ASSERT_EQ(g.get_line_count(), 1000);
  g.select_line_number(1003);
  g.insert_line("", "top");
  g.set_line("");
  EXPECT_EQ(g.find_line("^$", "top"), 1);
  EXPECT_EQ(g.find_line("^$", "below_selected"), 1002);
  EXPECT_EQ(g.find_line("x*", "bottom"), 1004);

  // write_text replaces the text that the lines view; later edits work on the new one.
  g.write_text("p\r\nq\rr");
  g.select_line_number(2);
  g.set_line("Q");
  EXPECT_EQ(g.get_lines(), (std::vector<std::string>{"p", "Q", "r"}));
  EXPECT_EQ(g.read_text(), "p\nQ\nr\n");

  // An empty file: read, left as it is, then given a line.
  support::write_file(dir / "empty.txt", "");
  struct stat before {};
  ::stat((dir / "empty.txt").c_str(), &before);
  auto empty = text_file(dir / "empty.txt");
  EXPECT_EQ(empty.get_line_count(), 0);
  EXPECT_EQ(empty.read_text(), "");
  empty.flush();
  struct stat after {};
  ::stat((dir / "empty.txt").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  empty.insert_line("one");
  empty.flush();
  EXPECT_EQ(support::read_file(dir / "empty.txt"), "one\n");
}

// The other native encodings decode into a text of their own; edits and writes give the bytes
// Python gives for the edited text.
TEST(TextFile, OtherNativeEncodingsStayByteExactAfterEdits) {
  support::TempDir dir;
  std::string text;  // UTF-8
  for (int i = 0; i < 5000; ++i)
    text += "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 " + std::to_string(i) + "\r\n";
  const Value encoded = python_peer(
      "import json,sys\n"
      "t=json.load(sys.stdin)\n"
      "e=t.replace('\\u017dlu\\u0165ou\\u010dk\\u00fd k\\u016f\\u0148 7\\r\\n','edited\\r\\n',1)\n"
      "print(json.dumps([t.encode(c).hex() for c in ('cp1250','utf-16')] +"
      "                 [e.encode(c).hex() for c in ('cp1250','utf-16')]))",
      Value(text));
  const auto bytes_of = [](const std::string& hex_text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2)
      out += static_cast<char>(std::stoi(hex_text.substr(i, 2), nullptr, 16));
    return out;
  };
  const std::string encodings[] = {"cp1250", "utf-16"};
  for (std::size_t k = 0; k < 2; ++k) {
    const auto path = dir / encodings[k];
    support::write_file(path, bytes_of(std::string(encoded.as_list()[k].as_text())));
    // Even-sized cp1250 bytes decode as UTF-16 too: that candidate is named.
    auto f = k == 0 ? text_file(path, {.encoding = "cp1250"}) : text_file(path);
    EXPECT_EQ(f.get_encoding(), encodings[k]);
    EXPECT_EQ(f.get_line_ending(), "\r\n");
    EXPECT_EQ(f.get_line_count(), 5000);
    EXPECT_EQ(f.read_text(), text);
    f.select_line_number(8);
    f.set_line("edited");
    f.flush();
    EXPECT_EQ(hex(support::read_file(path)), encoded.as_list()[2 + k].as_text()) << encodings[k];
  }
}

TEST(TextFile, MissingFilesOneLineFilesAndEmptyEndings) {
  support::TempDir dir;
  auto fresh = text_file(dir / "new.txt");
  EXPECT_EQ(fresh.get_line_count(), 0);
  EXPECT_EQ(fresh.get_encoding(), "utf-8");
  EXPECT_EQ(fresh.get_line(), "");
  EXPECT_EQ(fresh.get_selected_line_number(), 1);
  EXPECT_EQ(fresh.insert_line("first", "top"), 1);
  fresh.flush();
  EXPECT_EQ(support::read_file(dir / "new.txt"), "first\n");

  support::write_file(dir / "one.txt", "only");
  auto one = text_file(dir / "one.txt");
  one.insert_line("more");
  one.flush();
  EXPECT_EQ(support::read_file(dir / "one.txt"), "only\nmore\n");

  auto joined = text_file(dir / "one.txt");
  joined.set_line_ending("");
  joined.read();  // a set ending survives reading
  EXPECT_EQ(joined.get_line_ending(), "");
  joined.set_line("ONLY");
  joined.flush();
  EXPECT_EQ(support::read_file(dir / "one.txt"), "ONLYmore");

  // Settings alone before any read never empty a file.
  support::write_file(dir / "keep.txt", "keep\n");
  auto unread = text_file(dir / "keep.txt", {.encoding = "utf-16", .line_ending = "\r\n"});
  unread.flush();
  EXPECT_EQ(support::read_file(dir / "keep.txt"), "keep\n");

  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { unread.set_line_ending("\r"); }),
            "Line ending must be '\\n', '\\r\\n' or ''");
  const auto bad_encoding =
      support::error_of<vemocommon::ValueError>([&] { unread.set_encoding("UTF-8"); });
  EXPECT_EQ(bad_encoding.rfind(
                "Encoding 'UTF-8' is not available on this system. Available encodings: ", 0),
            0u)
      << bad_encoding;
  EXPECT_NE(bad_encoding.find("utf_8"), std::string::npos);
  EXPECT_NO_THROW(unread.set_encoding("windows-1250"));
}

TEST(TextFile, SelectionInsertionAndSearch) {
  support::TempDir dir;
  support::write_file(dir / "f", "a\nb\nc\n");
  auto f = text_file(dir / "f");
  EXPECT_EQ(f.select_line_number(5), 5);
  EXPECT_EQ(f.get_lines(), (std::vector<std::string>{"a", "b", "c", "", ""}));
  EXPECT_EQ(f.select_line_number(0), 1);
  EXPECT_EQ(f.select_line_number(-4), 1);
  EXPECT_EQ(f.select_previous_line(), 1);
  EXPECT_EQ(f.select_last_line(), 5);
  EXPECT_EQ(f.select_next_line(), 6);

  f.write_text("a\nb\nc\n");
  EXPECT_EQ(f.select_line_number(2), 2);
  EXPECT_EQ(f.insert_lines({"x", "y"}, "above_selected"), 3);
  EXPECT_EQ(f.set_line("z"), 3);
  EXPECT_EQ(f.insert_line("w", "bottom"), 6);
  EXPECT_EQ(f.get_lines(), (std::vector<std::string>{"a", "x", "z", "b", "c", "w"}));

  f.write_text("# one\nplain\n# two\n");
  EXPECT_EQ(f.select_line_number(2), 2);
  EXPECT_EQ(f.find_line("^#", "top"), 1);
  EXPECT_EQ(f.find_line("^#"), 3);
  EXPECT_EQ(f.find_line("^#", "bottom"), 3);
  EXPECT_EQ(f.find_line("^#", "above_selected"), 1);
  EXPECT_EQ(f.find_line("^#", "above_selected"), 0);
  EXPECT_EQ(f.get_selected_line_number(), 1);
  EXPECT_EQ(f.find_line("PLAIN", "top"), 0);
  EXPECT_EQ(f.find_line("PLAIN", "top", true), 2);
  EXPECT_EQ(f.find_line(R"(^\w+$)", "top"), 2);  // a Unicode-aware, end-anchored pattern
  EXPECT_THROW(f.find_line("(", "top"), vemocommon::ValueError);

  // Selections off the lines never reach past them.
  f.select_first_line();
  f.write_text("");
  EXPECT_EQ(f.insert_lines({"p", "q"}, "below_selected"), 3);
  EXPECT_EQ(f.get_line(), "");
  EXPECT_EQ(f.set_line("r"), 3);
  EXPECT_EQ(f.get_lines(), (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_EQ(f.insert_lines({}, "top"), 0);
  EXPECT_EQ(f.get_line(), "");
  EXPECT_EQ(f.delete_line(), 1);
  EXPECT_EQ(f.get_lines(), (std::vector<std::string>{"q", "r"}));
}

TEST(TextFile, DeletionTable) {
  support::TempDir dir;
  support::write_file(dir / "f", "a\nb\nc\nd\n");
  struct Case {
    std::string where;
    std::optional<int64_t> count;
    int64_t result;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"above_selected", std::nullopt, 1, {"c", "d"}},
      {"above_selected", 1, 2, {"a", "c", "d"}},
      {"above_selected", 0, 1, {"c", "d"}},
      {"above_selected", 9, 1, {"c", "d"}},
      {"selected", std::nullopt, 3, {"a", "b", "d"}},
      {"selected", 0, 3, {"a", "b", "d"}},
      {"selected", 5, 2, {"a", "b"}},
      {"below_selected", std::nullopt, 3, {"a", "b", "c"}},
      {"below_selected", 0, 3, {"a", "b", "c"}},
      {"top", std::nullopt, 1, {}},
      {"top", 1, 2, {"b", "c", "d"}},
      {"bottom", std::nullopt, 1, {}},
      {"bottom", 1, 3, {"a", "b", "c"}},
      {"bottom", 3, 1, {"a"}},
      {"selected", -2, 3, {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    auto f = text_file(dir / "f");
    f.select_line_number(3);
    EXPECT_EQ(f.delete_lines(c.where, c.count), c.result) << c.where;
    EXPECT_EQ(f.get_lines(), c.left) << c.where << " " << c.count.value_or(-99);
    EXPECT_TRUE(f.changed());
  }
  auto empty = text_file(dir / "none");
  EXPECT_EQ(empty.delete_lines("top"), 1);
  EXPECT_FALSE(empty.changed());
}

TEST(TextFile, PositionsAreCheckedBeforeAnyRead) {
  support::TempDir dir;
  std::filesystem::create_directory(dir / "unreadable");
  auto f = text_file(dir / "unreadable");
  const std::string names =
      ", must be one of: 'selected', 'above_selected', 'below_selected', 'top', 'bottom'";
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { f.find_line("x", "middle"); }),
            "Invalid start position 'middle'" + names);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { f.insert_line("x", "up"); }),
            "Invalid insert position 'up'" + names);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { f.delete_lines("it's"); }),
            "Invalid delete position \"it's\"" + names);
  EXPECT_THROW(f.get_lines(), vemocommon::OSError);
}

TEST(Placeholders, PatchLines) {
  PatchParams params;
  params.set("X", "1");
  params.set("Y", "2");
  params.set("HOST", "h");
  params.set("", "empty");
  params.set("two words", "2w");
  params.set("NESTED", "[{{ X }} #@HOST#]");
  params.set("OLDNEST", "<{{ Y }}>");
  params.set("SELF", "again {{ SELF }}");
  params.set(
      "\xC3\xBC"
      "ber",
      "u");
  struct Case {
    std::string line, expected;
  };
  const std::vector<Case> cases = {
      {"a {{ X }} b {{Y}} c", "a 1 b 2 c"},
      {"a {{ X }} b {{Z}} c", "a {{ X }} b {{Z}} c"},  // the undefined last one ends the pass
      {"a {{Z}} b {{ X }} #@HOST#", "a {{Z}} b 1 h"},
      {"#@HOST# #@HOST## #@HOST***# #@#", "h h h #@#"},
      {"{{}} {{ two words }}", "empty 2w"},
      {"{{NESTED}}", "[1 h]"},
      {"#@OLDNEST#", "<{{ Y }}>"},  // the current syntax's pass is over
      {"#@\xC3\xBC"
       "ber#",
       "u"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) {
    std::string line = c.line;
    EXPECT_EQ(patch_line(line, params, "f"), c.line != c.expected) << c.line;
    EXPECT_EQ(line, c.expected);
  }
  RootCapture logs;
  std::string line = "x {{SELF}} y";
  EXPECT_TRUE(patch_line(line, params, "f"));
  EXPECT_TRUE(logs.has("Stopped patching placeholder 'SELF' in file 'f' after 1000"));
  EXPECT_NE(line.find("{{ SELF }} y"), std::string::npos);
}

// The scan finds what the documented patterns find, on lines made to trip a scanner up.
TEST(Placeholders, TheScanAgreesWithThePatterns) {
  const vemocommon::types::Regex current(PLACEHOLDER_REGEX_NEW);
  const vemocommon::types::Regex older(PLACEHOLDER_REGEX);
  const std::vector<std::string> lines = {"{{a}}",
                                          "x{{ a }}y{{b}}z",
                                          "{{{b}}}",
                                          "{{ }}",
                                          "{{}}",
                                          "}}{{",
                                          "{{a}} {{",
                                          "{{ a b }}",
                                          "{{\t\xc2\xa0k\xe2\x80\x83}}",
                                          "{{k\x1f}}",
                                          "{{\x1fk}}",
                                          "{{\xc2\x85k\xc2\x85}}",
                                          "{{\x1c}}",
                                          "{{x}}}}",
                                          "a{{b{{c}}d",
                                          "{{a}b}}",
                                          "{{ a } }}",
                                          "{}}",
                                          "{{\xe3\x80\x80}}",
                                          "#@X#",
                                          "#@X",
                                          "#@X*#",
                                          "#@X**##rest",
                                          "#@#",
                                          "#@_1#",
                                          "#@\xc3\xbc#",
                                          "#@a b#",
                                          "#@a#@b#",
                                          "#@a#@b",
                                          "x#@\xc2\xb2#",
                                          "#@@a#",
                                          "##@a##",
                                          "#@a*",
                                          "#@a*x#",
                                          "#@\xe2\x80\x83#",
                                          "{{a}} #@b# {{c}} #@d#x",
                                          ""};
  for (const auto& line : lines)
    for (const bool old_syntax : {false, true}) {
      const auto m = (old_syntax ? older : current).search(line);
      const auto found = find_placeholder(line, old_syntax);
      ASSERT_EQ(found.has_value(), m.has_value()) << line << " " << old_syntax;
      if (!m) continue;
      EXPECT_EQ(found->first, m->group(1)->size()) << line << " " << old_syntax;
      EXPECT_EQ(found->second, *m->group(2)) << line << " " << old_syntax;
    }
}

// A value that brings its own placeholder back: the line stops growing at its bound and the
// patching after a bounded number of replacements, each made in place. So the work is bounded
// however long the value is, and counted rather than timed: the replacements the log reports,
// and the bytes allocated, under eight times the bounded line for a value ten times as long too
// (the line's storage doubles as it grows). Copying the line for each replacement allocates
// hundreds of lines' worth; without the bound on its size the line grew to a thousand values.
TEST(Placeholders, AValueBringingItsPlaceholderBackIsBoundedInWork) {
  for (const std::size_t size : {1000, 10000}) {
    SCOPED_TRACE(size);
    PatchParams params;
    params.set("X", std::string(size, 'a') + "{{X}}");
    params.set("Y", "#@Y#" + std::string(size, 'b'));
    const std::string given = "pre {{X}} #@Y# post";
    const std::size_t bound = MAX_PATCHED_LINE_BASE + 8 * (given.size() + size + 5);
    std::string line = given;
    std::size_t replacements = 0;
    {
      RootCapture logs;
      patch_line(line, params, "f");
      for (const auto& r : logs.capture->records)
        if (r.get_message().starts_with("Patching placeholder")) ++replacements;
      EXPECT_TRUE(logs.has("its value brings placeholders back"));
    }
    EXPECT_LE(replacements, 2u * MAX_REPLACEMENTS_PER_LINE);
    EXPECT_LE(line.size(), bound);
    EXPECT_GT(line.size(), MAX_PATCHED_LINE_BASE);  // it did grow as far as the bound lets it
    // Again without the log's records, whose keeping is not the patching's work.
    auto& root = vemocommon::logging::get_logger();
    const int level = root.level();
    root.set_level(vemocommon::logging::ERROR);
    std::string again = given;
    const std::size_t bytes = support::bytes_allocated_by([&] { patch_line(again, params, "f"); });
    root.set_level(level);
    EXPECT_EQ(again, line);
    EXPECT_LT(bytes, 8 * bound) << replacements << " replacements";
  }
}

TEST(Placeholders, ParamsFilesAndUnescaping) {
  support::TempDir dir;
  const auto file = dir / "params";
  support::write_file(file,
                      "# comment\n"
                      "  ; also a comment\r\n"
                      "KEY\r"
                      "LATE = first\n"
                      "A = b = c\n"
                      "HOST = a\\tb\n"
                      "NL=one\\ntwo\n"
                      "ESC = \\x41\\101\\777\\q\\u00e9\\\\ \n"
                      "BAD = x\\\n"
                      "SPACE = \\x20kept?\\x20\n"
                      "UTF = \\xc3\\xa9\xFF\n"
                      "LATE = second\n"
                      "\n");
  RootCapture logs;
  const auto params = get_params_from_file(file.string());
  // "\777" is the byte 0xFF, which is no UTF-8: that value stays as read.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"KEY", ""},      {"LATE", "second"}, {"A", "b = c"},
      {"HOST", "a\tb"}, {"NL", "one\ntwo"}, {"ESC", "\\x41\\101\\777\\q\\u00e9\\\\"},
      {"BAD", "x\\"},   {"SPACE", "kept?"}, {"UTF", "\xC3\xA9\xEF\xBF\xBD"}};
  EXPECT_EQ(params.items(), want);
  EXPECT_TRUE(logs.has("Failed to escape decode ' x\\': Trailing \\ in string"));

  // The unescaping itself against Python's escape decoder.
  const std::vector<std::string> values = {"a\\tb",       "\\x41\\101\\1",   "\\q\\u00e9",
                                           "\\\\\\'\\\"", "\\a\\b\\f\\v\\r", "\\x4",
                                           "end\\",       "\\xc3\\xa9",      "\\400\\0"};
  const Value peer = python_peer(
      "import codecs,json,sys,warnings\n"
      "warnings.simplefilter('ignore')\n"
      "out=[]\n"
      "for v in json.load(sys.stdin):\n"
      "  try: out.append(codecs.escape_decode(v.encode())[0].decode())\n"
      "  except Exception as e: out.append('error: '+str(e))\n"
      "print(json.dumps(out))",
      Value(texts_of(values)));
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string ours;
    try {
      ours = c_unescape(values[i]);
    } catch (const vemocommon::ValueError& e) {
      ours = std::string("error: ") + e.what();
    }
    EXPECT_EQ(Value(ours), peer.as_list()[i]) << values[i];
  }
  EXPECT_THROW(get_params_from_file((dir / "missing").string()), vemocommon::FileNotFoundError);
}

TEST(Placeholders, PatchMergesSourcesAndWritesOnlyChanges) {
  support::TempDir dir;
  support::write_file(dir / "params", "X = file\nY = file\n");
  support::write_file(dir / "t.conf", "x={{X}}\r\ny=#@Y#\r\nz={{ Z }}\r\n");
  PatchParams given;
  given.set("X", "map");
  {
    RootCapture logs;
    auto f = text_file(dir / "t.conf");
    f.read();
    f.patch({.params = given, .params_file = (dir / "params").string()});
    EXPECT_TRUE(f.changed());
    f.flush();
    EXPECT_TRUE(logs.has("Params:\n   X = map\n   Y = file\n"));
    EXPECT_TRUE(logs.has("Cannot patch placeholder 'Z' in file '" + (dir / "t.conf").string() +
                         "': param not defined"));
  }
  EXPECT_EQ(support::read_file(dir / "t.conf"), "x=map\r\ny=file\r\nz={{ Z }}\r\n");

  struct stat before {};
  ::stat((dir / "t.conf").c_str(), &before);
  auto again = text_file(dir / "t.conf");
  again.read();
  again.patch({.params = given});
  EXPECT_FALSE(again.changed());

  // The kernel's own command line, keys lower-cased.
  std::ifstream cmdline("/proc/cmdline");
  std::string word;
  if (cmdline >> word) {
    const std::string key = vemocommon::utils::lower_ascii(word.substr(0, word.find('=')));
    const auto eq = word.find('=');
    support::write_file(dir / "k", "[{{" + key + "}}]\n");
    auto k = text_file(dir / "k");
    k.patch({.kernel_params = true});
    EXPECT_EQ(k.get_line(), "[" + (eq == std::string::npos ? "" : word.substr(eq + 1)) + "]");
  }
}

}  // namespace
