#include "VEMO/UI/ui_text.hpp"

#include <algorithm>
#include <cstdio>

#include "vemocommon/utils/strings.hpp"

namespace VEMO::UI {

using vemocommon::List;
using vemocommon::Value;
using vemocommon::utils::split;

namespace {

std::string two_digits(int64_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

}  // namespace

std::string maskConfidential(std::string text, const std::vector<std::string>& confidential) {
  for (const auto& secret : confidential) {
    if (secret.empty()) continue;
    std::string out;
    std::size_t start = 0;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, start)) {
      out.append(text, start, at - start);
      out.append(CONFIDENTIAL_REPLACEMENT);
      start = at + secret.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
  }
  return text;
}

int textLineCount(std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::string messageBoxText(std::string_view text, int textHeight) {
  std::vector<std::string> lines;
  for (auto& line : split(text, '\n')) {
    if (line.find('\r') == std::string::npos || line.find_first_not_of('\r') == std::string::npos) {
      lines.push_back(std::move(line));
      continue;
    }
    std::string latest;
    for (auto& part : split(line, '\r'))
      if (!part.empty()) latest = std::move(part);
    lines.push_back(latest + "\r");
  }
  const std::size_t keep = static_cast<std::size_t>(std::max(textHeight, 0));
  const std::size_t first = lines.size() > keep ? lines.size() - keep : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string etaPrefix(int64_t timeLeft) {
  timeLeft = std::max<int64_t>(timeLeft, 0);
  const int64_t minutes = timeLeft < 60 ? 0 : timeLeft / 60;
  const int64_t seconds = timeLeft - minutes * 60;
  return "[" + two_digits(minutes) + ":" + two_digits(seconds) + " ETA] ";
}

DialogSize messageDialogSize(int screenWidth, int width, int height, std::string_view text) {
  return {width > 0 ? width : screenWidth - 15, height > 0 ? height : textLineCount(text) + 2};
}

DialogSize yesnoDialogSize(int screenWidth, int width, int height, std::string_view text) {
  if (width <= 0) width = std::min(screenWidth - 15, static_cast<int>(text.size()) + 5);
  return {width, height > 0 ? height : 10};
}

ValueDialogLayout valueDialogLayout(int screenWidth, int screenHeight, int width, int height,
                                    std::string_view text) {
  ValueDialogLayout out;
  out.width = width > 0 ? width : screenWidth - 15;
  const int lines = textLineCount(text);
  if (height > 0) {
    out.height = height;
    if (!text.empty()) out.textHeight = height - lines + 1;
  } else if (!text.empty()) {
    out.height = screenHeight - 15;
    out.textHeight = std::min(std::max(out.height - 5, 2), lines + 1);
  }
  return out;
}

SelectionLayout selectionLayout(int screenWidth, int screenHeight, int width, int height,
                                int entries, std::string_view text) {
  SelectionLayout out;
  out.width = width > 0 ? width : screenWidth - 15;
  const int lines = textLineCount(text);
  if (height <= 14) {
    height = 13 + entries;
    if (!text.empty()) height += lines + 1;
    height = std::min(height, screenHeight - 5);
  }
  out.height = height;
  out.entriesHeight = std::min(entries, height - 13);
  if (!text.empty()) {
    out.textHeight = lines + 1;
    const int overflow = out.textHeight + out.entriesHeight + 13 - height;
    if (overflow > 0) {
      out.entriesHeight -= overflow;
      if (out.entriesHeight < 3) {
        out.textHeight = out.textHeight - 3 + out.entriesHeight;
        out.entriesHeight = 3;
      }
    }
  }
  return out;
}

ValuesLayout valuesLayout(int screenWidth, int screenHeight, int width, int height,
                          const std::vector<std::string>& names, std::string_view text) {
  ValuesLayout out;
  const int entries = static_cast<int>(names.size());
  out.width = width > 0 ? width : screenWidth - 15;
  const int lines = textLineCount(text);
  if (height <= 0) {
    height = 11 + entries + (text.empty() ? 0 : lines);
    height = std::min(height, screenHeight - 10);
  }
  out.height = height;
  if (!text.empty()) {
    out.textHeight = lines;
    const int overflow = out.textHeight + entries + 11 - height;
    if (overflow > 0) out.textHeight -= overflow;
  }
  out.labelWidth = 10;
  for (const auto& name : names) out.labelWidth = std::max(out.labelWidth, int(name.size()));
  out.entryWidth = std::max(out.width - out.labelWidth, 5);
  return out;
}

Value typedEntryValue(const std::string& typed, bool multivalue) {
  if (!multivalue || typed.find(',') == std::string::npos) return Value(typed);
  List parts;
  for (const auto& part : split(typed, ',')) parts.emplace_back(vemocommon::utils::trim(part));
  return Value(std::move(parts));
}

std::string entryValueText(const Value& value) {
  if (value.is_null()) return "";
  if (!value.is_list()) return value.text();
  std::string out;
  const auto& items = value.as_list();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].text();
  }
  return out;
}

}  // namespace VEMO::UI
