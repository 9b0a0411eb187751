#include "tftpsrv/netascii.hpp"

namespace tftpsrv {

Netascii::Netascii(std::unique_ptr<ByteFile> file, bool windows_line_ends)
    : file_(std::move(file)), windows_(windows_line_ends) {}

std::string Netascii::to_netascii(std::string_view data) const {
  std::string out;
  out.reserve(data.size() + data.size() / 8);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (windows_) {
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
        out += "\r\n";
        ++i;
      } else if (c == '\r') {
        out += std::string_view("\r\0", 2);
      } else {
        out.push_back(c);
      }
    } else if (c == '\n') {
      out += "\r\n";
    } else if (c == '\r') {
      out += std::string_view("\r\0", 2);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Netascii::from_netascii(std::string_view data) const {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
      out += windows_ ? "\r\n" : "\n";
      ++i;
    } else if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\0') {
      out.push_back('\r');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Netascii::read(std::size_t size) {
  const std::size_t held = buffer_.size();
  if (size > held) buffer_ += to_netascii(file_->read(size - held));
  std::string chunk = buffer_.substr(0, size);
  buffer_.erase(0, chunk.size());
  return chunk;
}

std::size_t Netascii::write(std::string_view data) {
  std::string joined = buffer_;
  buffer_.clear();
  joined += data;
  // a CR ending this chunk may pair with the first byte of the next one
  if (!joined.empty() && joined.back() == '\r') {
    buffer_ = "\r";
    joined.pop_back();
  }
  file_->write(from_netascii(joined));
  return 0;
}

}  // namespace tftpsrv
