// Patching a file in one call, in blocks: against TextFile's read, patch and flush of the same
// bytes at block sizes down to one byte, so that every line break, CR LF pair, UTF-8 sequence
// and placeholder is cut by a block border somewhere; what stays on disk, whether the file was
// rewritten at all, the log records, and the ways a write keeps the file whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemoscript/file/patch_file.hpp"
#include "vemoscript/file/text_file.hpp"

namespace {

using namespace vemoscript::file;

PatchParams patch_file_params() {
  PatchParams params;
  params.set("X", "1");
  params.set("Y", "two words");
  params.set("E", "");
  params.set("L", "{{ L }}");  // brings itself back
  params.set("N", "<{{ X }}>");
  params.set("HOST", "h");
  params.set("U", "\xC3\xA9\xE2\x82\xAC");
  return params;
}

PatchFileOptions in_blocks(std::size_t block) {
  PatchFileOptions options;
  options.retry_config = vemoscript::no_retry();
  options.block_size = block;
  return options;
}

// What the whole-file path leaves: the bytes, and whether it wrote the file.
struct PatchOutcome {
  std::string bytes;
  bool rewritten;
};

ino_t patch_file_inode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

PatchOutcome whole_file_patch(const std::filesystem::path& path, const std::string& input) {
  support::write_file(path, input);
  const ino_t before = patch_file_inode(path);
  TextFileOptions options;
  options.retry_config = vemoscript::no_retry();
  TextFile file(path.string(), options);
  file.read();
  file.patch({.params = patch_file_params()});
  file.flush();
  return {support::read_file(path), patch_file_inode(path) != before};
}

PatchOutcome block_patch(const std::filesystem::path& path, const std::string& input,
                         std::size_t block) {
  support::write_file(path, input);
  const ino_t before = patch_file_inode(path);
  patch_text_file(path.string(), {.params = patch_file_params()}, in_blocks(block));
  return {support::read_file(path), patch_file_inode(path) != before};
}

std::string utf16_with_bom(std::string_view utf8) {
  std::string out;
  vemocommon::codecs::encode_native(vemocommon::codecs::NativeCodec::utf_16, utf8, out, true);
  return out;
}

struct PatchCase {
  const char* name;
  std::string input;
};

const std::vector<PatchCase>& patch_cases() {
  static const std::vector<PatchCase> cases = [] {
    std::vector<PatchCase> c = {
        {"lf", "a {{ X }} b\nplain\nx #@HOST# y\n"},
        {"crlf", "a {{X}}\r\nb\r\n{{ Y }} and {{E}}\r\n"},
        {"mixed endings, the first CR LF decides", "a\r\nb {{ X }}\nc\rd\r\n"},
        {"lone CRs before the first LF", "one\rtwo {{X}}\rthree\nfour\r\n"},
        {"a change before the ending is known", "a\r{{X}}\rb\r\nc\n"},
        {"only lone CRs: the default ending", "a\r{{X}}\rb"},
        {"no final break on a changed line", "k={{X}}"},
        {"no final break on a plain line", "{{X}}\nlast"},
        {"a CR at the very end", "{{X}}\r"},
        {"a CR LF split wherever blocks end", "ab\r\n{{X}}\r\n\r\n"},
        {"empty", ""},
        {"no placeholders", "nothing\r\nhere\n"},
        {"an undefined key", "a {{ Z }}\nb #@Q#\n"},
        {"older syntax", "h=#@HOST***##\nnone=#@#\n"},
        {"a value that brings itself back", "{{ L }}\n"},
        {"a value with a placeholder", "{{ N }} #@HOST#\n"},
        {"markers that are none", "{ {X}} {X}}\n{{X\n#@\n@#X#\n"},
        {"multibyte text and values",
         "\xE2\x82\xAC {{ U }} \xF0\x9F\x98\x80\n\xC3\xA9{{X}}\xC3\xA9\n"},
        {"a UTF-8 byte-order mark", "\xEF\xBB\xBF{{X}}\n"},
        {"NUL bytes", std::string("a\0{{X}}\n\0\n", 11)},
        {"blank lines", "\n\n{{X}}\n\n"},
        {"not UTF-8 after a change: cp1250", "{{X}}\nx\xE9\n"},
        {"not UTF-8 before a change: cp1250", "x\xE9\n{{X}}\n"},
        {"UTF-16 with its byte-order mark", utf16_with_bom("{{X}}\r\nb\r\n")},
    };
    std::string prefix;
    for (int i = 0; i < 60; ++i) prefix += "p\rq\r\n";
    c.push_back({"a late change after lines to normalise", prefix + "{{X}}\n"});
    std::string long_lines(700, 'q');
    long_lines.append("{{X}}").append(700, 'r').append("\n").append(900, 's');
    c.push_back({"lines longer than a block", long_lines.append("\ntail {{ X }}\n")});
    std::string many;
    for (int i = 0; i < 2000; ++i) many += i % 10 ? "option = plain value\n" : "v = {{ X }}\n";
    c.push_back({"many lines", many});
    return c;
  }();
  return cases;
}

// Every case at block sizes that cut it everywhere, and at the default.
TEST(PatchFile, SameBytesAsTheWholeFilePathWhereverBlocksEnd) {
  support::TempDir dir;
  for (const auto& c : patch_cases()) {
    const PatchOutcome want = whole_file_patch(dir / "whole", c.input);
    for (const std::size_t block : {1u, 2u, 3u, 4u, 5u, 7u, 13u, 64u, 1000u, 256u << 10}) {
      const PatchOutcome got = block_patch(dir / "blocks", c.input, block);
      EXPECT_EQ(got.bytes, want.bytes) << c.name << ", block " << block;
      EXPECT_EQ(got.rewritten, want.rewritten) << c.name << ", block " << block;
    }
  }
  // Nothing left behind by a write abandoned for another encoding.
  EXPECT_EQ(support::directory_entries(dir.path()).size(), 2u);
}

// A few outcomes stated outright, so that the comparison above cannot pass on a shared fault.
TEST(PatchFile, KnownResults) {
  support::TempDir dir;
  const struct {
    std::string input, output;
  } cases[] = {
      {"a\r\nb {{ X }}\nc\rd", "a\r\nb 1\r\nc\r\nd\r\n"},
      {"a\r{{X}}\rb", "a\n1\nb\n"},
      {"x {{ N }} #@HOST**#\n", "x <1> h\n"},
      {"{{X}}\nx\xE9\n", "1\nx\xE9\n"},
  };
  for (const auto& c : cases)
    for (const std::size_t block : {1u, 3u, 4096u})
      EXPECT_EQ(block_patch(dir / "f", c.input, block).bytes, c.output) << c.input;
}

// The records the whole-file path logs, here too (the read's records come once the whole file
// has been read, as it is read only now).
TEST(PatchFile, LogsWhatTheWholeFilePathLogs) {
  support::TempDir dir;
  for (const std::string input : {"a {{ X }} {{ Z }}\r\nb #@HOST#\r\n", "plain\n", "x\r{{X}}"}) {
    std::vector<std::string> logged[2];
    for (int blocks = 0; blocks < 2; ++blocks) {
      auto capture = std::make_shared<support::CaptureHandler>();
      auto& logger = vemocommon::logging::get_logger();
      const int old_level = logger.level();
      logger.set_level(vemocommon::logging::DEBUG);
      logger.add_handler(capture);
      if (blocks)
        block_patch(dir / "f", input, 2);
      else
        whole_file_patch(dir / "f", input);
      logger.remove_handler(capture);
      logger.set_level(old_level);
      for (const auto& r : capture->records) logged[blocks].push_back(r.get_message());
      std::sort(logged[blocks].begin(), logged[blocks].end());
    }
    EXPECT_EQ(logged[1], logged[0]) << input;
    EXPECT_FALSE(logged[1].empty());
  }
}

// The file stays what it was through a write: a link stays a link, hard links stay joined, the
// mode stays; errors leave it untouched and name the file that could not be read first.
TEST(PatchFile, WritesKeepTheFileWholeAndErrorsLeaveItAlone) {
  support::TempDir dir;
  support::write_file(dir / "target", "v={{X}}\n");
  ::chmod((dir / "target").c_str(), 0640);
  std::filesystem::create_symlink("target", dir / "link");
  patch_text_file((dir / "link").string(), {.params = patch_file_params()}, in_blocks(3));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(support::read_file(dir / "target"), "v=1\n");
  struct stat st {};
  ::stat((dir / "target").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::filesystem::create_hard_link(dir / "target", dir / "twin");
  support::write_file(dir / "target", "w={{ Y }}\r\n");
  patch_text_file((dir / "target").string(), {.params = patch_file_params()}, in_blocks(2));
  EXPECT_EQ(support::read_file(dir / "twin"), "w=two words\r\n");

  support::write_file(dir / "kept", "k={{X}}\n");
  const ino_t before = patch_file_inode(dir / "kept");
  PatchOptions missing{.params_file = (dir / "no-params").string()};
  EXPECT_THROW(patch_text_file((dir / "kept").string(), missing, in_blocks(4)),
               vemocommon::FileNotFoundError);
  EXPECT_EQ(support::read_file(dir / "kept"), "k={{X}}\n");
  EXPECT_EQ(patch_file_inode(dir / "kept"), before);
  // A file no candidate decodes is the first error, as it is read before the parameters.
  support::write_file(dir / "bad", "\x81");
  EXPECT_THROW(patch_text_file((dir / "bad").string(), missing, in_blocks(4)),
               vemocommon::codecs::UnicodeDecodeError);
  EXPECT_EQ(support::read_file(dir / "bad"), "\x81");

  // A missing file stays missing; a directory is the read's error.
  patch_text_file((dir / "absent").string(), {.params = patch_file_params()}, in_blocks(4));
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  std::filesystem::create_directory(dir / "sub");
  EXPECT_THROW(
      patch_text_file((dir / "sub").string(), {.params = patch_file_params()}, in_blocks(4)),
      vemocommon::OSError);
  EXPECT_EQ(support::directory_entries(dir.path()).size(), 6u);
}

}  // namespace
