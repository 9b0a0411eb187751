// Tar and cpio archives, optionally compressed with gzip, bzip2 or zstd, read and written by
// the system's own tools (tar, cpio, pigz or gzip, bzip2, zstd). Extraction never hands a tool a
// member it has not judged: the uncompressed stream passes this process's member guard first,
// so names that climb out of the target and links that lead out are refused before anything of
// them is written. Logs under "vemo.general".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/package/member_guard.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::Util::File {

using Message::ProgressSubject;

// Whether gzip work may use pigz (at least 2.2.3, and not switched off in the main configuration
// file), and whether the zstd tool runs. Decided on the first call, kept for the process.
bool is_pigz_available();
bool is_zstd_available();

// ".zst", ".gz", ".bzip2", ".cpio" or ".tar" from the first 262 bytes of the file;
// NotImplementedError for any other content.
std::string getFileType(const std::string& filename);

class BaseArchive {
 public:
  // A compression given ("gzip", "bzip2", "zstd", any case) wins over the file's content; none
  // given, an existing file is probed. ValueError "Compression '...' not supported".
  explicit BaseArchive(const std::string& filename,
                       const std::optional<std::string>& compression = std::nullopt,
                       ProgressSubject* progressSubject = nullptr);
  virtual ~BaseArchive() = default;

  const std::string& getFilename() const { return filename_; }
  // No value, "gzip", "bzip2" or "zstd".
  const std::optional<std::string>& getCompression() const { return compression_; }
  ProgressSubject* getProgressSubject() const { return progress_; }
  using SpecialBits = vemocommon::package::MemberGuard::SpecialBits;
  // Which of setuid, setgid and sticky extracted members keep; by default none.
  void setSpecialBits(SpecialBits keep) { keep_ = keep; }

  virtual std::vector<std::string> content() = 0;
  // Every member, or those whose name holds a match of one of the patterns ("*" stands for any
  // run of characters), below `targetPath`.
  virtual void extract(const std::string& targetPath = ".",
                       const std::vector<std::string>& patterns = {}) = 0;
  // A new archive of the listed paths, named relative to `baseDir`.
  virtual void create(const std::vector<std::string>& fileList, const std::string& baseDir = ".",
                      bool dereference = false) = 0;
  virtual std::string getClass() const = 0;

 protected:
  // zstd work without a working zstd tool fails with "Zstd not available".
  void require_zstd() const;
  // The decompressor that reads the archive on its standard input; empty without compression.
  std::vector<std::string> decompress_stage() const;
  // The reader that feeds cpio for listing (the archive as its argument).
  std::vector<std::string> list_stage() const;
  // The compressor after the archiver; empty without compression.
  std::vector<std::string> compress_stage(bool after_cpio) const;
  // Runs the archiver (fed the names, one a line) and the compressor into the archive file.
  void run_create(const std::vector<std::string>& archiver, const std::vector<std::string>& files,
                  const std::string& baseDir);
  // Relays the judged stream into the extracting tool; progress from the lines it lists on
  // its standard output (tar) or error output (cpio).
  void run_extract(const std::vector<std::string>& extractor, const std::string& target, bool cpio,
                   int64_t expected);

  std::string filename_;
  std::optional<std::string> compression_;
  ProgressSubject* progress_;
  SpecialBits keep_ = SpecialBits::Clear;
};

class TarArchive : public BaseArchive {
 public:
  using BaseArchive::BaseArchive;
  std::vector<std::string> content() override;
  void extract(const std::string& targetPath = ".",
               const std::vector<std::string>& patterns = {}) override;
  void create(const std::vector<std::string>& fileList, const std::string& baseDir = ".",
              bool dereference = false) override;
  std::string getClass() const override { return "TarArchive"; }

 private:
  // The option that makes tar read the compression itself (listing); empty without one.
  std::vector<std::string> tar_option() const;
};

class CpioArchive : public BaseArchive {
 public:
  using BaseArchive::BaseArchive;
  std::vector<std::string> content() override;
  void extract(const std::string& targetPath = ".",
               const std::vector<std::string>& patterns = {}) override;
  void create(const std::vector<std::string>& fileList, const std::string& baseDir = ".",
              bool dereference = false) override;
  std::string getClass() const override { return "CpioArchive"; }
};

// A TarArchive or CpioArchive for the file: by `format` ("tar", "cpio") when given, else by
// the file's content and then its name. RuntimeError "Failed to guess archive type of '...'".
std::unique_ptr<BaseArchive> Archive(const std::string& filename,
                                     const std::optional<std::string>& format = std::nullopt,
                                     const std::optional<std::string>& compression = std::nullopt,
                                     ProgressSubject* progressSubject = nullptr);

namespace detail {
// The answers of the two checks, not cached; the pigz one reads `conf_file` for its switch.
bool decide_pigz_available(const std::string& conf_file);
bool decide_zstd_available();
// The names taken by the patterns, in listing order; ValueError "Bad pattern '...': ...".
std::vector<std::string> taken_names(const std::vector<std::string>& names,
                                     const std::vector<std::string>& patterns);
// Counts line feeds in the growing text a tool writes, from where the last call stopped.
class LineCounter {
 public:
  int64_t feed(const std::string& so_far);

 private:
  std::size_t seen_ = 0;
};
}  // namespace detail

}  // namespace VEMO::Util::File
