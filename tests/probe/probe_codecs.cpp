// Probe commands for the identifier patterns, the codecs, versions and file hashing.
#include <iostream>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/patterns.hpp"

namespace {

using vemocommon::List;
using vemocommon::Value;

// Each line: [pattern name, text]; out: the list of groups (null for a group that took no part)
// or null when the text does not match.
int regex_match(const probe::Args&) {
  probe::for_each_line([](const std::string& line) {
    const Value in = probe::read_value(line);
    const auto& pair = in.as_list();
    const auto* re = vemocommon::types::find_pattern(pair.at(0).as_text());
    if (!re) throw vemocommon::KeyError("unknown pattern " + pair.at(0).display());
    const auto m = re->match(pair.at(1).as_text());
    Value out;
    if (m) {
      List groups;
      for (const auto& g : m->groups()) groups.push_back(g ? Value(*g) : Value());
      out = Value(std::move(groups));
    }
    std::cout << probe::write_value(out) << '\n';
  });
  return 0;
}

probe::Registrar regex_match_cmd{
    "regex-match", "[pattern name, text] lines -> groups of the match or null", regex_match};

}  // namespace
