#include "VEMO/System/Posix/tool_output.hpp"

namespace VEMO::System::Posix {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::vector<std::string> ToolOutputLines::feed(std::string_view chunk) {
  const std::string text = latin1_to_utf8(chunk);
  pieces_.clear();
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    pieces_.push_back(text.substr(from, i - from));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    from = i + 1;
  }
  // A chunk that ends on a line break leaves an empty piece: the next line starts afresh.
  pieces_.push_back(text.substr(from));
  pieces_.front() = incomplete_ + pieces_.front();
  std::vector<std::string> lines(pieces_.begin(), pieces_.end() - 1);
  incomplete_ = pieces_.back();
  if (!lines.empty()) last_ = lines.back();
  return lines;
}

}  // namespace VEMO::System::Posix
