#include "vemoscript/file/text_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vemoscript::file {

namespace {

constexpr std::size_t kBlock = 256 * 1024;
// Copies that no line views any more are packed away once they outgrow the lines by this much.
constexpr std::size_t kSlack = 1 << 20;

// Whether `size` bytes from `part` lie in `whole` (addresses compared as numbers: a line may lie
// in another block altogether).
bool text_lines_within(const char* part, std::size_t size, std::string_view whole) {
  const auto at = reinterpret_cast<std::uintptr_t>(part);
  const auto from = reinterpret_cast<std::uintptr_t>(whole.data());
  return at >= from && at - from <= whole.size() && size <= whole.size() - (at - from);
}

}  // namespace

void TextLines::assign(std::shared_ptr<const void> owner, std::string_view text,
                       std::vector<std::string_view> views) {
  clear();
  owner_ = std::move(owner);
  text_ = text;
  lines_ = std::move(views);
  for (const auto line : lines_) viewed_ += line.size();
  held_ = viewed_;
}

void TextLines::clear() {
  owner_.reset();
  text_ = {};
  lines_.clear();
  blocks_.clear();
  free_ = nullptr;
  room_ = 0;
  held_ = viewed_ = 0;
}

void TextLines::grow(std::size_t count) {
  if (count > lines_.size()) lines_.resize(count);
}

std::string_view TextLines::keep(std::string_view line) {
  if (line.empty()) return {};
  char* at = nullptr;
  if (line.size() > kBlock / 4) {
    // A long line has a block of its own rather than wasting the rest of a shared one.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(line.size()));
    at = blocks_.back().get();
  } else {
    if (room_ < line.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      free_ = blocks_.back().get();
      room_ = kBlock;
    }
    at = free_;
    free_ += line.size();
    room_ -= line.size();
  }
  std::memcpy(at, line.data(), line.size());
  held_ += line.size();
  viewed_ += line.size();
  return {at, line.size()};
}

void TextLines::forget(std::string_view line) { viewed_ -= line.size(); }

void TextLines::compact_if_wasteful() {
  if (held_ - viewed_ <= viewed_ + kSlack) return;
  // Every line moves into one block of its own size: the text and the old blocks go.
  auto block = std::make_unique_for_overwrite<char[]>(viewed_ ? viewed_ : 1);
  char* at = block.get();
  for (auto& line : lines_) {
    if (line.empty()) {
      line = {};
      continue;
    }
    std::memcpy(at, line.data(), line.size());
    line = {at, line.size()};
    at += line.size();
  }
  owner_.reset();
  text_ = {};
  blocks_.clear();
  blocks_.push_back(std::move(block));
  free_ = nullptr;
  room_ = 0;
  held_ = viewed_;
}

void TextLines::set(std::size_t i, std::string_view line) {
  const std::string_view kept = keep(line);
  forget(lines_[i]);
  lines_[i] = kept;
  compact_if_wasteful();
}

void TextLines::splice(std::size_t first, std::size_t last, const std::vector<std::string>& lines) {
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  for (const auto& line : lines) kept.push_back(keep(line));
  for (std::size_t i = first; i < last; ++i) forget(lines_[i]);
  const auto at = lines_.begin() + static_cast<std::ptrdiff_t>(first);
  const std::size_t common = std::min(last - first, kept.size());
  std::copy_n(kept.begin(), common, at);
  if (kept.size() > common)
    lines_.insert(at + static_cast<std::ptrdiff_t>(common), kept.begin() + common, kept.end());
  else
    lines_.erase(at + static_cast<std::ptrdiff_t>(common),
                 lines_.begin() + static_cast<std::ptrdiff_t>(last));
  compact_if_wasteful();
}

std::vector<std::string> TextLines::to_vector() const {
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

bool TextLines::followed_in_text(std::string_view line, std::string_view after) const {
  if (!line.data() || !text_.data()) return false;
  return text_lines_within(line.data(), line.size() + after.size(), text_) &&
         std::memcmp(line.data() + line.size(), after.data(), after.size()) == 0;
}

}  // namespace vemoscript::file
