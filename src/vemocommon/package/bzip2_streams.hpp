// Bzip2 on several CPUs: written as independent streams of whole blocks one after another (a
// file every bzip2 reader takes: bzip2, tar, libarchive, Python), read by cutting a file where
// streams start and decoding the pieces side by side. A piece that does not decode on its own
// into whole streams (someone else's single-stream file, a damaged or hostile one) turns the
// rest of the file over to one decoder reading on from there, so any input gives exactly what
// decoding it from start to end gives.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vemocommon::package {

class Bzip2StreamWriter {
 public:
  using Output = std::function<void(const char* data, std::size_t size)>;
  // One whole stream for `in` (bzip2's own by default; a test puts another in its place).
  using Compress = std::function<std::string(const std::string& in, int level)>;
  struct Options {
    int level = 9;
    // Every stream is decoded again by the thread that made it and compared with its input
    // before it is output: a fault of the compressor or of memory fails the write instead of
    // leaving an archive that does not decode.
    bool check_streams = false;
    Compress compress = nullptr;
  };
  // `threads` compress at once; 1 compresses in the caller's thread. Output keeps input order.
  Bzip2StreamWriter(Output output, unsigned threads, int level = 9);
  Bzip2StreamWriter(Output output, unsigned threads, Options options);
  // Without finish() the pending input is dropped.
  ~Bzip2StreamWriter();
  Bzip2StreamWriter(const Bzip2StreamWriter&) = delete;
  Bzip2StreamWriter& operator=(const Bzip2StreamWriter&) = delete;
  void write(const char* data, std::size_t size);
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Bzip2StreamReader {
 public:
  // read(2)-like source of the compressed bytes from the start of the file: 0 at its end.
  using Input = std::function<std::size_t(char* buffer, std::size_t size)>;
  Bzip2StreamReader(Input input, unsigned threads);
  ~Bzip2StreamReader();
  Bzip2StreamReader(const Bzip2StreamReader&) = delete;
  Bzip2StreamReader& operator=(const Bzip2StreamReader&) = delete;
  // Decompressed bytes in order, 0 at the end; RuntimeError for damaged or truncated data.
  std::size_t read(char* buffer, std::size_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bytes of bzip2 tables kept for the next stream while writers or readers live; none once
// the last of them is gone.
std::size_t bzip2_tables_kept();

}  // namespace vemocommon::package
