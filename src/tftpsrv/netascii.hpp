// Netascii (RFC 1350): the host's line ends on disk, CR LF and CR NUL on the wire.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tftpsrv {

// A file opened for bytes, as the reader, the writer and Netascii use it.
class ByteFile {
 public:
  virtual ~ByteFile() = default;
  // Up to `size` bytes; fewer only at the end of the file.
  virtual std::string read(std::size_t size) = 0;
  // The same bytes appended to `out`; a file that can spares the copy in between.
  virtual void read_append(std::string& out, std::size_t size) { out += read(size); }
  // Writes everything; returns the number of bytes written.
  virtual std::size_t write(std::string_view data) = 0;
  virtual void close() = 0;
  virtual bool closed() const = 0;
  virtual void flush() {}
};

class Netascii : public ByteFile {
 public:
  // `windows_line_ends`: the host line end is CR LF instead of LF.
  explicit Netascii(std::unique_ptr<ByteFile> file, bool windows_line_ends = false);
  std::string read(std::size_t size) override;
  // Returns 0: the translated length says nothing about the bytes taken.
  std::size_t write(std::string_view data) override;
  void close() override { file_->close(); }
  bool closed() const override { return file_->closed(); }
  void flush() override { file_->flush(); }

  std::string to_netascii(std::string_view data) const;
  std::string from_netascii(std::string_view data) const;

 private:
  std::unique_ptr<ByteFile> file_;
  bool windows_;
  std::string buffer_;
};

}  // namespace tftpsrv
