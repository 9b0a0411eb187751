#include "vemocommon/logging/levels.hpp"

#include <array>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::logging {

namespace {
struct Row {
  int user;
  int internal;
  const char* name;
  const char* color;  // "" for none
};
constexpr std::array<Row, 10> kRows{{
    {0, 100, "NONE", ""},
    {1, 90, "ESSENTIAL", "bold_cyan"},
    {2, 80, "CRITICAL", "bold_red"},
    {3, 70, "ERROR", "red"},
    {4, 60, "WARNING", "bold_yellow"},
    {5, 50, "NOTICE", "bold_green"},
    {6, 40, "INFO", "bold_white"},
    {7, 30, "DEBUG", "white"},
    {8, 20, "TRACE", "thin_white"},
    {9, 10, "SECRET", "thin_yellow"},
}};
}  // namespace

const std::map<int, std::string>& level_to_name() {
  static const auto table = [] {
    std::map<int, std::string> m;
    for (const auto& r : kRows) m.emplace(r.internal, r.name);
    return m;
  }();
  return table;
}

const std::map<std::string, int, std::less<>>& name_to_level() {
  static const auto table = [] {
    std::map<std::string, int, std::less<>> m;
    for (const auto& r : kRows) m.emplace(r.name, r.internal);
    return m;
  }();
  return table;
}

const std::map<int, int>& level_to_vemo_level() {
  static const auto table = [] {
    std::map<int, int> m;
    for (const auto& r : kRows) m.emplace(r.internal, r.user);
    return m;
  }();
  return table;
}

const std::map<int, int>& vemo_level_to_level() {
  static const auto table = [] {
    std::map<int, int> m;
    for (const auto& r : kRows) m.emplace(r.user, r.internal);
    return m;
  }();
  return table;
}

const std::map<std::string, std::string, std::less<>>& log_colors() {
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const auto& r : kRows)
      if (*r.color) m.emplace(r.name, r.color);
    return m;
  }();
  return table;
}

int to_internal_level(int level) {
  if (level >= 10) return level;
  const auto& t = vemo_level_to_level();
  auto it = t.find(level);
  if (it == t.end()) throw KeyError(std::to_string(level));
  return it->second;
}

int to_vemo_level(int level) {
  // Table levels are the multiples of ten from 10 to 100.
  if (level >= 10 && level <= 100 && level % 10 == 0) return 10 - level / 10;
  return level;
}

std::string level_name(int level) {
  if (level >= 10 && level <= 100 && level % 10 == 0) return kRows[10 - level / 10].name;
  return "Level " + std::to_string(level);
}

int level_from_name(std::string_view name) {
  const auto& t = name_to_level();
  auto it = t.find(name);
  if (it == t.end()) throw ValueError("Unknown level: " + text_repr(name));
  return it->second;
}

std::string color_code(std::string_view color) {
  std::string attrs;
  if (color.starts_with("bold_")) {
    attrs = "1;";
    color.remove_prefix(5);
  } else if (color.starts_with("thin_")) {
    attrs = "2;";
    color.remove_prefix(5);
  }
  static constexpr std::array<std::string_view, 8> kNames{"black", "red",     "green", "yellow",
                                                          "blue",  "magenta", "cyan",  "white"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == color) return "\x1b[" + attrs + std::to_string(30 + i) + "m";
  return "";
}

}  // namespace vemocommon::logging
