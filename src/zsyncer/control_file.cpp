#include "zsyncer/control_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/build_info.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/timestamps.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "zsyncer/checksums.hpp"
#include "zsyncer/file_io.hpp"

namespace zsyncer {

namespace fs = std::filesystem;
using vemocommon::OSError;
using vemocommon::ValueError;

namespace {

// Reads whole blocks into a buffer of many blocks; the last block is padded with zeros.
// `on_block` gets each padded block and the count of real bytes in it.
template <typename OnBlock>
void for_each_block(const fs::path& file, uint32_t block_size, const ProgressCallback& progress,
                    OnBlock&& on_block) {
  vemocommon::utils::UniqueFd fd(open_for_reading(file));
  const int64_t size = file_size_of(fd.get(), file);
  const std::size_t per_read = std::max<std::size_t>(1, (1u << 20) / block_size) * block_size;
  std::vector<unsigned char> buffer(per_read);
  int64_t done = 0;
  if (progress) progress(0, size);
  while (true) {
    const std::size_t got = read_fully(fd.get(), buffer.data(), per_read, file);
    if (got == 0) break;
    for (std::size_t at = 0; at < got; at += block_size) {
      const std::size_t real = std::min<std::size_t>(block_size, got - at);
      if (real < block_size) std::memset(buffer.data() + at + real, 0, block_size - real);
      on_block(buffer.data() + at, real);
    }
    done += int64_t(got);
    if (progress) progress(done, size);
    if (got < per_read) break;
  }
}

BlockInfo block_info(Md4& hasher, const unsigned char* block, uint32_t block_size, int rsum_bytes,
                     int checksum_bytes) {
  BlockInfo info;
  info.rsum = cut_rsum(rolling_sum(block, block_size).value(), std::size_t(rsum_bytes));
  const Md4Digest d = hasher.digest(block, block_size);
  std::memcpy(info.checksum.data(), d.data(), std::size_t(checksum_bytes));
  return info;
}

void check_hash_lengths(int seq_matches, int rsum_bytes, int checksum_bytes) {
  if (seq_matches < 1 || seq_matches > 2 || rsum_bytes < 1 || rsum_bytes > 4 ||
      checksum_bytes < 3 || checksum_bytes > 16)
    throw ValueError("Invalid hash lengths " + std::to_string(seq_matches) + "," +
                     std::to_string(rsum_bytes) + "," + std::to_string(checksum_bytes));
}

// The shortest checksums zsyncmake trusts for a file of that length and block size.
void short_hash_lengths(ZsyncFileInfo& info) {
  const double len = double(std::max<int64_t>(info.length, 1));
  const double bs = double(info.block_size);
  info.seq_matches = info.length > int64_t(info.block_size) ? 2 : 1;
  int rsum_len =
      int(std::ceil(((std::log(len) + std::log(bs)) / std::log(2.0) - 8.6) / info.seq_matches / 8));
  info.rsum_bytes = std::clamp(rsum_len, 2, 4);
  int checksum_len = int(std::ceil((20 + (std::log(len) + std::log(1 + len / bs)) / std::log(2.0)) /
                                   info.seq_matches / 8));
  const int checksum_len2 = int((7.9 + (20 + std::log(1 + len / bs) / std::log(2.0))) / 8);
  info.checksum_bytes = std::clamp(std::max(checksum_len, checksum_len2), 3, 16);
}

[[noreturn]] void invalid(const fs::path& file, const std::string& reason) {
  throw ValueError("Invalid zsync file '" + file.string() + "': " + reason);
}

// A decimal count or size as the header gives it: digits only, within 64 bits.
std::optional<int64_t> decimal(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0)
    return std::nullopt;
  return v;
}

int64_t header_integer(const fs::path& file, const std::string& name, const std::string& text) {
  const auto v = decimal(text);
  if (!v) invalid(file, "bad " + name + " '" + text + "'");
  return *v;
}

bool is_sha1_hex(const std::string& text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string version() { return vemocommon::utils::vemo_version(); }

uint32_t calc_block_size(int64_t file_size) { return file_size < 100000000 ? 2048 : 4096; }

std::vector<BlockInfo> calc_block_infos(const fs::path& file, uint32_t block_size, int rsum_bytes,
                                        int checksum_bytes, const ProgressCallback& progress) {
  if (block_size == 0) throw ValueError("Invalid block size 0");
  check_hash_lengths(1, rsum_bytes, checksum_bytes);
  std::vector<BlockInfo> blocks;
  Md4 hasher;
  for_each_block(file, block_size, progress, [&](const unsigned char* block, std::size_t) {
    blocks.push_back(block_info(hasher, block, block_size, rsum_bytes, checksum_bytes));
  });
  return blocks;
}

ZsyncFileInfo create_zsync_info(const fs::path& file, bool legacy_mode,
                                const ProgressCallback& progress) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) OSError::raise_from_errno(errno, file.string());
  ZsyncFileInfo info;
  info.filename = file.filename().string();
  info.url = info.filename;
  info.mtime = int64_t(st.st_mtime);
  info.length = int64_t(st.st_size);
  info.block_size = calc_block_size(info.length);
  if (!legacy_mode) short_hash_lengths(info);
  info.blocks.reserve(std::size_t(info.block_count()));

  // The whole file's SHA-1 is read beside the blocks, on a thread of its own (the page cache
  // serves both readers).
  auto sha1 = std::async(std::launch::async, [&] { return file_digest(file, "sha1"); });
  Md4 hasher;
  int64_t length = 0;
  try {
    for_each_block(
        file, info.block_size, progress, [&](const unsigned char* block, std::size_t real) {
          info.blocks.push_back(
              block_info(hasher, block, info.block_size, info.rsum_bytes, info.checksum_bytes));
          length += int64_t(real);
        });
  } catch (...) {
    sha1.wait();
    throw;
  }
  // The file may have changed since stat; the blocks describe what was read.
  info.length = length;
  info.sha1 = vemocommon::utils::hex_text(sha1.get());
  return info;
}

std::string zsync_file_bytes(const ZsyncFileInfo& info) {
  check_hash_lengths(info.seq_matches, info.rsum_bytes, info.checksum_bytes);
  if (int64_t(info.blocks.size()) != info.block_count())
    throw ValueError("The zsync info has " + std::to_string(info.blocks.size()) +
                     " blocks where its length needs " + std::to_string(info.block_count()));
  std::string out = "zsync: " + info.version + "\n";
  out += "Filename: " + info.filename + "\n";
  if (info.mtime) out += "MTime: " + vemocommon::utils::http_date(*info.mtime) + "\n";
  out += "Blocksize: " + std::to_string(info.block_size) + "\n";
  out += "Length: " + std::to_string(info.length) + "\n";
  out += "Hash-Lengths: " + std::to_string(info.seq_matches) + "," +
         std::to_string(info.rsum_bytes) + "," + std::to_string(info.checksum_bytes) + "\n";
  // The zsync client refuses a control file without URL, even when every block is local.
  out += "URL: " + (info.url.empty() ? info.filename : info.url) + "\n";
  if (!info.sha1.empty()) out += "SHA-1: " + info.sha1 + "\n";
  out += "\n";
  const std::size_t per_block = std::size_t(info.rsum_bytes + info.checksum_bytes);
  out.reserve(out.size() + info.blocks.size() * per_block);
  for (const BlockInfo& b : info.blocks) {
    const unsigned char rsum[4] = {uint8_t(b.rsum >> 24), uint8_t(b.rsum >> 16),
                                   uint8_t(b.rsum >> 8), uint8_t(b.rsum)};
    out.append(reinterpret_cast<const char*>(rsum) + 4 - info.rsum_bytes,
               std::size_t(info.rsum_bytes));
    out.append(reinterpret_cast<const char*>(b.checksum.data()), std::size_t(info.checksum_bytes));
  }
  return out;
}

void write_zsync_file(const ZsyncFileInfo& info, const fs::path& zsync_file) {
  const std::string bytes = zsync_file_bytes(info);
  std::ofstream out(zsync_file, std::ios::binary | std::ios::trunc);
  if (!out) OSError::raise_from_errno(errno, zsync_file.string());
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out.flush()) OSError::raise_from_errno(errno, zsync_file.string());
}

void create_zsync_file(const fs::path& file, const fs::path& zsync_file, bool legacy_mode,
                       const ProgressCallback& progress) {
  write_zsync_file(create_zsync_info(file, legacy_mode, progress), zsync_file);
}

ZsyncFileInfo read_zsync_file(const fs::path& zsync_file) {
  std::ifstream in(zsync_file, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno, zsync_file.string());
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_zsync_file(data, zsync_file);
}

ZsyncFileInfo parse_zsync_file(std::string_view data, const fs::path& zsync_file) {
  ZsyncFileInfo info;
  info.mtime.reset();
  bool have_version = false, have_length = false, have_block_size = false;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = data.find('\n', at);
    if (end == std::string::npos) invalid(zsync_file, "header not ended by an empty line");
    std::string line(data.substr(at, end - at));
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) invalid(zsync_file, "header line without colon '" + line + "'");
    const std::string name = vemocommon::utils::trim(line.substr(0, colon));
    const std::string value = vemocommon::utils::trim(line.substr(colon + 1));
    if (name == "zsync") {
      info.version = value;
      have_version = true;
    } else if (name == "Filename") {
      info.filename = value;
    } else if (name == "MTime") {
      info.mtime = vemocommon::utils::parse_http_date(value);
    } else if (name == "Blocksize") {
      const int64_t bs = header_integer(zsync_file, name, value);
      if (bs == 0 || (bs & (bs - 1)) != 0 || bs > (1 << 24))
        invalid(zsync_file, "bad Blocksize '" + value + "'");
      info.block_size = uint32_t(bs);
      have_block_size = true;
    } else if (name == "Length") {
      info.length = header_integer(zsync_file, name, value);
      have_length = true;
    } else if (name == "Hash-Lengths") {
      // Three small counts: anything else (a fourth item, a sign, 2^40) is refused before any
      // of them sizes a read.
      int lengths[3] = {0, 0, 0};
      std::size_t from = 0, items = 0;
      bool good = true;
      while (good && items < 3) {
        const std::size_t comma = value.find(',', from);
        const auto v = decimal(std::string_view(value).substr(
            from, comma == std::string::npos ? std::string::npos : comma - from));
        good = v && *v <= 16 && (comma == std::string::npos) == (items == 2);
        if (good) lengths[items++] = int(*v);
        from = comma + 1;
      }
      try {
        if (!good) throw ValueError("");
        check_hash_lengths(lengths[0], lengths[1], lengths[2]);
      } catch (const ValueError&) {
        invalid(zsync_file, "bad Hash-Lengths '" + value + "'");
      }
      info.seq_matches = lengths[0];
      info.rsum_bytes = lengths[1];
      info.checksum_bytes = lengths[2];
    } else if (name == "URL") {
      if (info.url.empty()) info.url = value;
    } else if (name == "SHA-1") {
      info.sha1 = value;
      for (char& ch : info.sha1) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      // The one check of the whole result: a value that cannot be a SHA-1 is refused here
      // rather than failing every patch later.
      if (!is_sha1_hex(info.sha1)) invalid(zsync_file, "bad SHA-1 '" + value + "'");
    } else if (name == "Z-Map2") {
      // The block map of a compressed form of the file, which we never fetch: skipped.
      const int64_t count = header_integer(zsync_file, name, value);
      if (count > int64_t((data.size() - at) / 4)) invalid(zsync_file, "Z-Map2 cut short");
      at += std::size_t(count) * 4;
    }
  }
  if (!have_version) invalid(zsync_file, "no zsync header");
  if (!have_length) invalid(zsync_file, "no Length header");
  if (!have_block_size) invalid(zsync_file, "no Blocksize header");
  const int64_t blocks = info.block_count();
  const std::size_t per_block = std::size_t(info.rsum_bytes + info.checksum_bytes);
  const std::size_t given = data.size() - at;
  if (int64_t(given / per_block) < blocks)
    invalid(zsync_file, "block checksums cut short (" + std::to_string(blocks) + " blocks)");
  // The checksums are the only witness of the length: more of them than Length needs means a
  // Length that was cut, and a file built to it would lose its tail.
  if (given != std::size_t(blocks) * per_block)
    invalid(zsync_file, "Length " + std::to_string(info.length) + " needs " +
                            std::to_string(blocks) + " block checksums of " +
                            std::to_string(per_block) + " bytes, the file holds " +
                            std::to_string(given) + " bytes of them");
  info.blocks.resize(std::size_t(blocks));
  const auto* raw = reinterpret_cast<const unsigned char*>(data.data()) + at;
  for (BlockInfo& b : info.blocks) {
    uint32_t r = 0;
    for (int i = 0; i < info.rsum_bytes; ++i) r = (r << 8) | *raw++;
    b.rsum = r;
    std::memcpy(b.checksum.data(), raw, per_block - std::size_t(info.rsum_bytes));
    raw += info.checksum_bytes;
  }
  return info;
}

}  // namespace zsyncer
