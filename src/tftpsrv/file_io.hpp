// The file side of the TFTP server: requested names confined to the served directory, files
// read and written chunk by chunk, netascii applied for that mode. Every open goes through a
// descriptor of the served directory and is resolved below it by the kernel, so a symbolic link
// (or a linked parent) that leads out is "not found" whatever the name looks like as text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tftpsrv/netascii.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace tftpsrv {

// How names are read on the platform: Windows also splits at "\" and reserves device names.
struct NameRules {
  bool windows = false;
  // The running platform's rules.
  static NameRules host();
};

// The requested name as an absolute path below `root` (the current working directory when
// empty, read at each call). FileNotFoundError for a name that leaves the directory or, under
// Windows rules, names a reserved device.
std::filesystem::path sanitize_fname(std::string_view fname, const std::filesystem::path& root = {},
                                     NameRules rules = NameRules::host());

// The served directory: `root`, or the working directory when empty. ValueError when it is the
// file system root, which is never served (a server inside a process that runs from "/" would
// hand out the whole machine).
std::filesystem::path served_root(const std::filesystem::path& root = {});

// A descriptor of the served directory, opened afresh for one request (the working directory is
// read at each request when `root` is empty). PermissionError when it is the file system root.
vemocommon::utils::UniqueFd open_served_dir(const std::filesystem::path& root = {});

class FileReader {
 public:
  // FileNotFoundError (also for a name or link that leads out of `root`), PermissionError (also
  // for a FIFO, a device or a socket: only regular files are served, and opening one never
  // blocks) or another OSError when the file cannot be opened (a directory among them). `root`:
  // the served directory, the working directory when empty.
  FileReader(std::string_view fname, std::size_t chunk_size = 0, std::string_view mode = "octet",
             const std::filesystem::path& root = {});
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The next chunk of at most `size` bytes (chunk_size when not given); shorter or empty at the
  // end, which sets `finished`.
  std::string read_chunk(std::optional<std::size_t> size = std::nullopt);
  // The same chunk appended to `out` (a packet being built in place); returns its length.
  std::size_t read_chunk_into(std::string& out, std::optional<std::size_t> size = std::nullopt);
  // Size of the stored file, not of its netascii form.
  int64_t file_size() const;
  bool finished() const { return finished_; }
  const std::filesystem::path& fname() const { return fname_; }
  std::size_t chunk_size() const { return chunk_size_; }

 private:
  std::filesystem::path fname_;
  std::size_t chunk_size_;
  bool finished_ = false;
  int64_t size_ = 0;
  std::unique_ptr<ByteFile> file_;
};

// Writes into an unnamed file in the target directory and gives it its name only when the last
// chunk has arrived, so that an upload that ends early leaves nothing behind and never a file
// that looks complete. The name is held for the writer from its construction: a second writer of
// the same name in this process is refused at once, not at its last chunk.
class FileWriter {
 public:
  // FileExistsError when the name is taken or being written, FileNotFoundError for a missing
  // directory, a refused name or a symbolic link on the way, PermissionError, or another OSError.
  FileWriter(std::string_view fname, std::size_t chunk_size = 0, std::string_view mode = "octet",
             const std::filesystem::path& root = {});
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Writes a chunk; a chunk that is empty or shorter than chunk_size is the last one: the file
  // then gets its name (FileExistsError when it was taken meanwhile) and is closed. Returns the
  // bytes written, nothing in netascii mode. Write failures raise OSError with their errno.
  std::optional<std::size_t> write_chunk(std::string_view data);
  void flush();
  bool completed() const { return completed_; }
  const std::filesystem::path& fname() const { return fname_; }
  std::size_t chunk_size() const { return chunk_size_; }

 private:
  class Staged;
  class Claim;
  std::filesystem::path fname_;
  std::size_t chunk_size_;
  bool netascii_ = false;
  bool completed_ = false;
  Staged* staged_ = nullptr;  // owned by file_ (the raw file under the netascii wrapper)
  std::unique_ptr<Claim> claim_;
  std::unique_ptr<ByteFile> file_;
};

}  // namespace tftpsrv
