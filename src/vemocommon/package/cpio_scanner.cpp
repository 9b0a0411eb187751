#include "vemocommon/package/cpio_scanner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::package {

namespace {

constexpr std::size_t CPIO_PORTABLE_HEADER = 76;
constexpr std::size_t CPIO_NEW_HEADER = 110;
constexpr std::size_t CPIO_MAGIC = 6;
constexpr char CPIO_TRAILER[] = "TRAILER!!!";

struct CpioField {
  std::size_t at, width;
};
// Where the fields this reader needs lie in each form.
constexpr CpioField PORTABLE_MODE{18, 6}, PORTABLE_NAMESIZE{59, 6}, PORTABLE_FILESIZE{65, 11};
constexpr CpioField NEW_MODE{14, 8}, NEW_FILESIZE{54, 8}, NEW_NAMESIZE{94, 8};

int cpio_digit(char c, unsigned base) {
  if (c >= '0' && c <= '7') return c - '0';
  if (base == 8) return -1;
  if (c >= '8' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t cpio_pad(uint64_t n) { return static_cast<std::size_t>((4 - n % 4) % 4); }

bool cpio_all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

}  // namespace

void CpioScanner::fail(const std::string& why) const {
  throw ValueError("Bad cpio data at offset " + std::to_string(offset_) + ": " + why);
}

void CpioScanner::parse_header(std::string_view input) {
  const unsigned base = form_ == Form::Portable ? 8 : 16;
  // Every character of every field is a digit of the form's base: the tool reads some fields
  // leniently, and a header read two ways is how a member slips past the check.
  for (std::size_t i = CPIO_MAGIC; i < header_size_; ++i)
    if (cpio_digit(input[i], base) < 0) fail("a header field holds a character that is no digit");
  auto number = [&](CpioField f) {
    uint64_t v = 0;
    for (std::size_t i = f.at; i < f.at + f.width; ++i)
      v = v * base + static_cast<uint64_t>(cpio_digit(input[i], base));
    return v;
  };
  const bool portable = form_ == Form::Portable;
  member_ = Member{};
  member_.mode = static_cast<uint32_t>(number(portable ? PORTABLE_MODE : NEW_MODE));
  member_.size = number(portable ? PORTABLE_FILESIZE : NEW_FILESIZE);
  const uint64_t name_size = number(portable ? PORTABLE_NAMESIZE : NEW_NAMESIZE);
  if (name_size < 2 || name_size > MAX_NAME + 1) fail("the name size is out of range");
  name_size_ = static_cast<std::size_t>(name_size);
  name_pad_ = portable ? 0 : cpio_pad(header_size_ + name_size_);
  data_pad_ = portable ? 0 : cpio_pad(member_.size);
}

void CpioScanner::begin_member(std::string_view& input, std::string& output) {
  const uint32_t recorded = member_.mode;
  if (on_member) on_member(member_);
  const std::size_t head = header_size_ + name_size_ + name_pad_;
  const std::size_t at = output.size();
  output.append(input.substr(0, head));
  if (member_.mode != recorded) {
    if ((member_.mode & ~recorded) != 0) fail("a member's mode may only lose bits");
    const CpioField f = form_ == Form::Portable ? PORTABLE_MODE : NEW_MODE;
    char digits[16];
    std::snprintf(digits, sizeof digits, form_ == Form::Portable ? "%06o" : "%08X",
                  static_cast<unsigned>(member_.mode));
    std::memcpy(output.data() + at + f.at, digits, f.width);
  }
  take(input, head);
  left_ = member_.size + data_pad_;
  state_ = State::Data;
}

void CpioScanner::take(std::string_view& input, std::size_t n) {
  input.remove_prefix(n);
  offset_ += n;
}

void CpioScanner::consume(std::string& buffer, std::string& output) {
  std::string_view input = buffer;
  step(input, output);
  buffer.erase(0, buffer.size() - input.size());
}

void CpioScanner::step(std::string_view& input, std::string& output) {
  while (true) {
    switch (state_) {
      case State::Done:
        return;
      case State::Header: {
        if (input.size() < CPIO_MAGIC) return;
        const std::string_view magic(input.data(), CPIO_MAGIC);
        if (magic == "070707") {
          form_ = Form::Portable;
          header_size_ = CPIO_PORTABLE_HEADER;
        } else if (magic == "070701" || magic == "070702") {
          form_ = Form::New;
          header_size_ = CPIO_NEW_HEADER;
        } else {
          fail("no cpio header (an unknown or binary form)");
        }
        if (input.size() < header_size_) return;
        parse_header(input);
        state_ = State::Name;
        break;
      }
      case State::Name: {
        if (input.size() < header_size_ + name_size_ + name_pad_) return;
        const std::string_view name(input.data() + header_size_, name_size_);
        if (name.back() != '\0' || name.find('\0') != name_size_ - 1)
          fail("a name is not closed by its one NUL");
        if (!cpio_all_zero(input.substr(header_size_ + name_size_, name_pad_)))
          fail("the padding after a name is not zero");
        member_.name.assign(name.data(), name_size_ - 1);
        if (member_.name == CPIO_TRAILER) {
          if (member_.size != 0) fail("the trailer holds data");
          const std::size_t head = header_size_ + name_size_ + name_pad_;
          output.append(input.substr(0, head));
          take(input, head);
          state_ = State::Done;
          return;
        }
        if (S_ISLNK(member_.mode)) {
          if (member_.size == 0 || member_.size > MAX_NAME)
            fail("a link target size is out of range");
          state_ = State::Link;
          break;
        }
        begin_member(input, output);
        break;
      }
      case State::Link: {
        const std::size_t head = header_size_ + name_size_ + name_pad_;
        const auto size = static_cast<std::size_t>(member_.size);
        if (input.size() < head + size + data_pad_) return;
        member_.target.assign(input.substr(head, size));
        if (member_.target.find('\0') != std::string::npos) fail("a link target holds a NUL");
        if (!cpio_all_zero(input.substr(head + size, data_pad_)))
          fail("the padding after data is not zero");
        begin_member(input, output);
        break;
      }
      case State::Data: {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(left_, input.size()));
        output.append(input.substr(0, n));
        take(input, n);
        left_ -= n;
        if (left_ > 0) return;
        state_ = State::Header;
        break;
      }
    }
  }
}

void CpioScanner::finish() const {
  if (state_ != State::Done) fail("the archive ends before its trailer");
}

}  // namespace vemocommon::package
