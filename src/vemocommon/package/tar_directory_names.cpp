#include "vemocommon/package/tar_directory_names.hpp"

#include <algorithm>
#include <cstring>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::package {

namespace {

constexpr std::size_t BLOCK = 512;
constexpr std::size_t NAME = 0, NAME_SIZE = 100;
constexpr std::size_t SIZE = 124, SIZE_SIZE = 12;
constexpr std::size_t CHECKSUM = 148, CHECKSUM_SIZE = 8;
constexpr std::size_t TYPEFLAG = 156;
constexpr std::size_t MAGIC = 257;
constexpr std::size_t PREFIX = 345, PREFIX_SIZE = 155;
// Far beyond any file, far below what rounding up to a block could overflow.
constexpr uint64_t MAX_MEMBER_SIZE = uint64_t(1) << 60;

[[noreturn]] void fail(const std::string& what) { throw RuntimeError("Tar stream: " + what); }

uint64_t padded(uint64_t n) { return (n + BLOCK - 1) / BLOCK * BLOCK; }

std::size_t field_length(const std::string& block, std::size_t offset, std::size_t size) {
  const char* start = block.data() + offset;
  return static_cast<std::size_t>(std::find(start, start + size, '\0') - start);
}

// An octal field (leading blanks allowed) or, with the high bit of its first byte set, a
// big-endian binary number.
uint64_t numeric_field(const std::string& block, std::size_t offset, std::size_t size) {
  const auto* f = reinterpret_cast<const unsigned char*>(block.data() + offset);
  uint64_t value = 0;
  if (f[0] & 0x80) {
    for (std::size_t i = 0; i < size; ++i) {
      if (value > (MAX_MEMBER_SIZE >> 8)) fail("number out of range");
      value = (value << 8) | (i == 0 ? (f[0] & 0x7f) : f[i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < size && f[i] == ' ') ++i;
  for (; i < size && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (value > (MAX_MEMBER_SIZE >> 3)) fail("number out of range");
    value = value * 8 + (f[i] - '0');
  }
  return value;
}

unsigned checksum_of(const std::string& block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < BLOCK; ++i)
    sum += (i >= CHECKSUM && i < CHECKSUM + CHECKSUM_SIZE) ? ' '
                                                           : static_cast<unsigned char>(block[i]);
  return sum;
}

// `digits` octal digits, zero-padded, at `offset`.
void put_octal(std::string& block, std::size_t offset, std::size_t digits, uint64_t value) {
  for (std::size_t i = digits; i-- > 0; value >>= 3) block[offset + i] = char('0' + (value & 7));
}

// As tar writers store it: six digits, a NUL and a blank.
void set_checksum(std::string& block) {
  put_octal(block, CHECKSUM, 6, checksum_of(block));
  block[CHECKSUM + 6] = '\0';
  block[CHECKSUM + 7] = ' ';
}

bool all_zero(const std::string& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// A directory's ustar name without its trailing "/" (the root "/" itself stays).
void strip_ustar_name(std::string& block) {
  const std::size_t name = field_length(block, NAME, NAME_SIZE);
  const bool ustar = block.compare(MAGIC, 5, "ustar") == 0;
  const std::size_t prefix = ustar ? field_length(block, PREFIX, PREFIX_SIZE) : 0;
  if (name == 0 || block[NAME + name - 1] != '/') return;
  if (name > 1) {
    block[NAME + name - 1] = '\0';
    return;
  }
  if (prefix == 0) return;
  // The name field held only the "/": the prefix's last components become the name.
  const std::string whole = block.substr(PREFIX, prefix);
  std::size_t cut = std::string::npos;
  if (whole.size() > NAME_SIZE) {
    cut = whole.find('/', whole.size() - NAME_SIZE - 1);
    if (cut == std::string::npos || cut + 1 == whole.size()) return;
  }
  const std::string new_prefix = cut == std::string::npos ? "" : whole.substr(0, cut);
  const std::string new_name = cut == std::string::npos ? whole : whole.substr(cut + 1);
  std::fill_n(block.begin() + NAME, NAME_SIZE, '\0');
  std::fill_n(block.begin() + PREFIX, PREFIX_SIZE, '\0');
  new_name.copy(block.data() + NAME, new_name.size());
  new_prefix.copy(block.data() + PREFIX, new_prefix.size());
}

std::size_t decimal_digits(std::size_t n) {
  std::size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

struct PaxRecord {
  std::size_t start, length;  // within the data
  std::string_view key, value;
};

// The records "<length> <key>=<value>\n" of an extended header's data.
std::vector<PaxRecord> pax_records(std::string_view data) {
  std::vector<PaxRecord> out;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t length = 0, i = at;
    for (; i < data.size() && data[i] >= '0' && data[i] <= '9'; ++i) {
      length = length * 10 + static_cast<std::size_t>(data[i] - '0');
      if (length > data.size()) fail("malformed extended header");
    }
    if (i == at || i >= data.size() || data[i] != ' ' || length > data.size() - at ||
        length < i - at + 2 || data[at + length - 1] != '\n')
      fail("malformed extended header");
    const std::string_view body = data.substr(i + 1, at + length - 1 - (i + 1));
    const std::size_t equals = body.find('=');
    if (equals == std::string_view::npos) fail("malformed extended header");
    out.push_back({at, length, body.substr(0, equals), body.substr(equals + 1)});
    at += length;
  }
  return out;
}

std::string pax_record(std::string_view key, std::string_view value) {
  const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
  std::size_t digits = decimal_digits(body.size());
  while (decimal_digits(body.size() + digits) != digits) ++digits;
  return std::to_string(body.size() + digits) + body;
}

}  // namespace

TarDirectoryNameFilter::TarDirectoryNameFilter(Output output) : output_(std::move(output)) {
  block_.reserve(BLOCK);
}

void TarDirectoryNameFilter::write(const char* data, std::size_t size) {
  while (size > 0) {
    if (data_left_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<uint64_t>(data_left_, size));
      output_(data, n);
      data += n;
      size -= n;
      data_left_ -= n;
    } else if (extended_left_ > 0) {
      const std::size_t n = std::min(extended_left_, size);
      extended_.append(data, n);
      data += n;
      size -= n;
      extended_left_ -= n;
    } else {
      const std::size_t n = std::min(BLOCK - block_.size(), size);
      block_.append(data, n);
      data += n;
      size -= n;
      if (block_.size() == BLOCK) {
        header_complete();
        block_.clear();
      }
    }
  }
}

void TarDirectoryNameFilter::header_complete() {
  if (all_zero(block_)) {  // the end of the archive
    if (!extended_.empty()) fail("extended header without its member");
    output_(block_.data(), BLOCK);
    return;
  }
  if (numeric_field(block_, CHECKSUM, CHECKSUM_SIZE) != checksum_of(block_))
    fail("header checksum does not match");
  uint64_t size = numeric_field(block_, SIZE, SIZE_SIZE);
  const char type = block_[TYPEFLAG];
  if (type == 'x') {
    if (!extended_.empty()) fail("extended header without its member");
    if (size > MAX_EXTENDED_HEADER)
      fail("extended header of " + std::to_string(size) + " bytes exceeds the limit of " +
           std::to_string(MAX_EXTENDED_HEADER));
    extended_ = block_;
    extended_left_ = static_cast<std::size_t>(padded(size));
    return;
  }
  if (!extended_.empty()) {
    const std::size_t old_size =
        static_cast<std::size_t>(numeric_field(extended_, SIZE, SIZE_SIZE));
    const std::string_view data = std::string_view(extended_).substr(BLOCK, old_size);
    std::string rewritten;
    bool changed = false;
    for (const auto& r : pax_records(data)) {
      if (r.key == "size") {
        size = 0;
        for (char c : r.value) {
          if (c < '0' || c > '9' || size > MAX_MEMBER_SIZE / 10) fail("bad size record");
          size = size * 10 + static_cast<uint64_t>(c - '0');
        }
      }
      if (type == '5' && r.key == "path" && r.value.size() > 1 && r.value.back() == '/') {
        rewritten += pax_record(r.key, r.value.substr(0, r.value.size() - 1));
        changed = true;
      } else {
        rewritten.append(data.substr(r.start, r.length));
      }
    }
    if (changed) {
      std::string header = extended_.substr(0, BLOCK);
      put_octal(header, SIZE, SIZE_SIZE - 1, rewritten.size());
      set_checksum(header);
      rewritten.resize(static_cast<std::size_t>(padded(rewritten.size())), '\0');
      extended_ = header + rewritten;
    }
    output_(extended_.data(), extended_.size());
    extended_.clear();
  }
  if (size > MAX_MEMBER_SIZE) fail("member size out of range");
  if (type == '5') {
    const std::string before = block_;
    strip_ustar_name(block_);
    if (block_ != before) set_checksum(block_);
  }
  output_(block_.data(), BLOCK);
  data_left_ = padded(size);
}

void TarDirectoryNameFilter::finish() {
  if (!block_.empty() || data_left_ > 0 || extended_left_ > 0 || !extended_.empty())
    fail("the stream ends inside a member");
}

}  // namespace vemocommon::package
