// A strict reader of cpio streams in the portable ASCII form ("070707") and the new ASCII forms
// ("070701", "070702"). It sits between an archive and the cpio tool: every header is parsed in
// full (every digit valid, the name closed by its one NUL, padding zero) and judged before any of
// its bytes go on, and nothing after the trailer goes on. So the tool never reads a header that
// was not judged, or reads one differently (it is lenient with digits and junk; this is not).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vemocommon::package {

class CpioScanner {
 public:
  struct Member {
    std::string name;    // as recorded, without its NUL
    uint32_t mode = 0;   // file type and permission bits
    uint64_t size = 0;   // bytes of data
    std::string target;  // a symbolic link's target (its data)
  };
  // The longest name and link target taken (the kernel's PATH_MAX).
  static constexpr std::size_t MAX_NAME = 4096;

  // Called for every member but the trailer before any of its bytes go on. It may clear bits of
  // `mode` (the header passed on is rewritten to match) and throws to refuse the member.
  std::function<void(Member&)> on_member;

  // Takes from the front of `input` what it can decide on and appends the bytes to pass on to
  // `output`. ValueError naming the offset for anything that is not a well-formed cpio record.
  void consume(std::string& input, std::string& output);
  // Whether the trailer has been passed; the scanner takes nothing after it.
  bool finished() const { return state_ == State::Done; }
  // At the end of the stream: ValueError when it ended before the trailer.
  void finish() const;

 private:
  enum class State { Header, Name, Link, Data, Done };
  enum class Form { Portable, New };
  [[noreturn]] void fail(const std::string& why) const;
  void step(std::string_view& input, std::string& output);
  void parse_header(std::string_view input);
  void begin_member(std::string_view& input, std::string& output);
  void take(std::string_view& input, std::size_t n);

  State state_ = State::Header;
  Form form_ = Form::New;
  uint64_t offset_ = 0;  // stream offset of the front of the input
  std::size_t header_size_ = 0, name_size_ = 0, name_pad_ = 0, data_pad_ = 0;
  uint64_t left_ = 0;  // data and padding still to pass on
  Member member_;
};

}  // namespace vemocommon::package
