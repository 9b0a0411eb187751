// Reading dhcpd.conf into the model.
#include "VEMO/Util/File/dhcpd_conf_detail.hpp"
#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/utf8.hpp"

namespace VEMO::Util::File {

using vemocommon::Value;
using vemocommon::ValueError;

namespace dhcpd_detail {

std::vector<std::string> dhcpd_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t next = i + 1;
    bool space = false;
    if (c < 0x80) {
      space = dhcpd_ascii_space(c);
    } else {
      std::size_t j = i;
      if (const auto cp = vemocommon::utf8::decode(text, j)) {
        space = vemocommon::types::is_unicode_space(*cp);
        next = j;
      }
    }
    if (space) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.append(text.substr(i, next - i));
      in_word = true;
    }
    i = next;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool dhcpd_reads_back(std::string_view text, bool comma_ends) {
  char quote = 0;
  for (const char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' || c == ';' || c == '{' || c == '}' || (comma_ends && c == ',')) {
      return false;
    }
  }
  return quote == 0;
}

}  // namespace dhcpd_detail

using namespace dhcpd_detail;

namespace {

std::string dhcpd_join(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool dhcpd_blank(std::string_view text) {
  for (const char c : text)
    if (!dhcpd_ascii_space(static_cast<unsigned char>(c))) {
      // Non-ASCII spaces are rare enough to take the slow path only then.
      return vemocommon::types::unicode_strip(text).empty();
    }
  return true;
}

std::vector<std::string> dhcpd_option_values(std::string_view rest) {
  std::vector<std::string> values;
  std::string current;
  bool any = false;
  char quote = 0;
  for (const char c : rest) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        current += c;
      any = true;
    } else if (c == '"' || c == '\'') {
      quote = c;
      any = true;
    } else if (c == ',') {
      values.push_back(vemocommon::types::unicode_strip(current));
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) values.push_back(vemocommon::types::unicode_strip(current));
  return values;
}

[[noreturn]] void dhcpd_parse_error(int64_t line, const std::string& what) {
  throw ValueError("Parse error in line " + std::to_string(line) + ": " + what);
}

// Far beyond any real configuration (ISC dhcpd nests a few levels), and shallow enough that every
// walk over the tree, which recurses per level, stays well within a thread's stack.
constexpr int DHCPD_MAX_DEPTH = 256;

}  // namespace

std::shared_ptr<DHCPDConf_GlobalBlock> parseDHCPDConf(const std::vector<std::string>& lines) {
  auto global = std::make_shared<DHCPDConf_GlobalBlock>();
  global->endLine = static_cast<int64_t>(lines.size());
  std::shared_ptr<DHCPDConf_Block> current = global;
  std::string pending;
  // How far the pending text has been searched for a token, and which quote is open there:
  // a quote of the other kind inside a quoted part is an ordinary character, so an apostrophe
  // in a double-quoted value does not leave the rest of the file quoted.
  std::size_t scanned = 0;
  char quote = 0;
  std::size_t next = 0;
  int64_t line_no = 0;
  int depth = 0;
  const auto take_line = [&] {
    if (next >= lines.size()) return false;
    pending += lines[next++];
    ++line_no;
    return true;
  };
  const auto restart = [&](std::size_t keep_scanned) {
    scanned = keep_scanned;
    quote = 0;
  };
  for (;;) {
    if (dhcpd_blank(pending)) {
      if (!take_line()) break;
      if (dhcpd_blank(pending)) {
        current->addComponent(std::make_shared<DHCPDConf_EmptyLine>(line_no, current));
        pending.clear();
        restart(0);
        continue;
      }
    }
    std::size_t token = std::string::npos;
    for (; scanned < pending.size(); ++scanned) {
      const char c = pending[scanned];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#' || c == ';' || c == '{' || c == '}') {
        token = scanned;
        break;
      }
    }
    if (token == std::string::npos) {
      if (!take_line()) break;
      continue;
    }
    const char kind = pending[token];
    if (kind == '#') {
      std::string text = vemocommon::types::unicode_strip_sides(
          std::string_view(pending).substr(token + 1), false, true);
      current->addComponent(std::make_shared<DHCPDConf_Comment>(line_no, current, std::move(text)));
      pending.resize(token);
      restart(token);
      continue;
    }
    const std::string before = pending.substr(0, token);
    pending.erase(0, token + 1);
    restart(0);
    if (kind == ';') {
      const auto words = dhcpd_words(before);
      if (words.empty()) continue;  // a stray ";" carries nothing
      if (!dhcpd_reads_back(words[0], false) ||
          (words[0] == "option" && words.size() >= 2 && !dhcpd_reads_back(words[1], false)))
        dhcpd_parse_error(line_no, "unpaired quote in the name of a statement");
      if (words[0] != "option") {
        std::string value = dhcpd_join(words, 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        current->addComponent(
            std::make_shared<DHCPDConf_Parameter>(line_no, current, words[0], Value(value)));
      } else {
        if (words.size() < 2) dhcpd_parse_error(line_no, "option without a name");
        current->addComponent(std::make_shared<DHCPDConf_Option>(
            line_no, current, words[1], dhcpd_option_values(dhcpd_join(words, 2))));
      }
    } else if (kind == '{') {
      auto words = dhcpd_words(before);
      if (words.empty()) dhcpd_parse_error(line_no, "block without a header");
      if (depth == DHCPD_MAX_DEPTH)
        dhcpd_parse_error(line_no, "blocks nested deeper than " + std::to_string(DHCPD_MAX_DEPTH));
      ++depth;
      std::string type = words[0];
      auto block =
          std::make_shared<DHCPDConf_Block>(line_no, current, std::move(type), std::move(words));
      current->addComponent(block);
      current = std::move(block);
    } else {
      auto parent = current->getParentBlock();
      if (!parent) dhcpd_parse_error(line_no, "'}' without an open block");
      current->endLine = line_no;
      current = std::move(parent);
      --depth;
    }
  }
  return global;
}
}  // namespace VEMO::Util::File
