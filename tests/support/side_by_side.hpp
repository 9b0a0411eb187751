// Changes made by several processes at once, as administrators' tools and the agent make them
// on one server. A call that comes back with an error (most often a lock not had within its
// time-out on a loaded machine) is a refused change, not a lost one: its text is kept for the
// test's output, and the change is tried again a few times. Only a change whose call came back
// is one the store must keep.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace support {

struct SideBySide {
  // The keys of every change asked for, and of those whose call came back.
  std::set<std::string> asked, acknowledged;
  // Per writer, how many of its changes came back.
  std::vector<int> acknowledged_by;
  // "<key>: <error text>", one for every refused call.
  std::vector<std::string> refusals;
  // Writers that did not end by themselves, with how they ended.
  std::vector<std::string> failures;
  // The acknowledged changes that `stored` lacks.
  std::vector<std::string> lost(const std::multiset<std::string>& stored) const;
  // The refusals and failures, one per line (empty when there were none).
  std::string report() const;
};

// `writers` processes at once; writer w makes the changes keys(w), in their order, each through
// change(key), tried up to `tries` times while it is refused.
SideBySide changes_side_by_side(int writers,
                                const std::function<std::vector<std::string>(int)>& keys,
                                const std::function<void(const std::string&)>& change,
                                int tries = 5);

}  // namespace support
