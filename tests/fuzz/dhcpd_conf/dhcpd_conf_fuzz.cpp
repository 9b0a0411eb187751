// libFuzzer target of dhcpd.conf: arbitrary bytes as a file. Only the documented parse errors may
// come out; a tree that reads is written, and the written text reads back to the same tree.
#include <string>

#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;
using namespace VEMO::Util::File;

namespace {

// An option value with a quoted empty text between two words ("x '' y") reads with two spaces
// where the quotes stood; every read folds runs of white space between words, so no written form
// keeps them. Option values are compared with such runs folded.
std::string dhcpd_fuzz_folded(const std::string& value) {
  std::string out;
  for (const char c : value)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

// Kinds, keys, values and nesting, without line numbers (a rewrite moves items between lines).
void dhcpd_fuzz_shape(const DHCPDConf_Block& block, std::string& out) {
  out += "{";
  for (const auto& s : block.settings) out += s + "\x1f";
  for (const auto& c : block.components) {
    if (const auto* b = dynamic_cast<const DHCPDConf_Block*>(c.get())) {
      dhcpd_fuzz_shape(*b, out);
    } else if (const auto* p = dynamic_cast<const DHCPDConf_Parameter*>(c.get())) {
      out += "P" + p->key + "\x1f" + p->value.display();
    } else if (const auto* o = dynamic_cast<const DHCPDConf_Option*>(c.get())) {
      out += "O" + o->key;
      for (const auto& v : o->value) out += "\x1f" + dhcpd_fuzz_folded(v);
    } else if (const auto* m = dynamic_cast<const DHCPDConf_Comment*>(c.get())) {
      out += "C" + m->text;
    } else {
      out += "E";
    }
    out += "\x1e";
  }
  out += "}";
}

}  // namespace

VEMO_FUZZ_TARGET(dhcpd_conf) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<DHCPDConf_GlobalBlock> tree;
  try {
    tree = parseDHCPDConf(splitTextLines(decodeTextFile(bytes)));
  } catch (const vemocommon::ValueError&) {
    return 0;
  }
  const std::string text = tree->asText();
  require(tree->asText() == text);
  // The file's own path reads the decoded text whole; it must build the same tree.
  const auto whole = parseDHCPDConfText(decodeTextFile(bytes));
  require(whole->asText() == text && whole->endLine == tree->endLine);
  const auto again = parseDHCPDConf(splitTextLines(text));
  std::string a, b;
  dhcpd_fuzz_shape(*tree, a);
  dhcpd_fuzz_shape(*again, b);
  require(a == b);
  return 0;
}
