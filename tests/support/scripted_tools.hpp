// Fake outside programs that answer by their arguments: each call's argument text (joined by
// blanks) picks its answers, the n-th call with that text the n-th answer (the last again after
// the end); other texts answer nothing with status 0. Every call is recorded with its standard
// input (read only when a test says the tool takes one), for tools such as sfdisk that are
// called many times with different questions in one operation.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/fake_tools.hpp"

namespace support {

struct ScriptedAnswer {
  std::string out;
  int status = 0;
};

struct ScriptedCall {
  std::string args;
  std::string input;
};

class ScriptedTools {
 public:
  using Answers = std::map<std::string, std::vector<ScriptedAnswer>>;

  // Arguments containing none of `no_input_words` make a tool that `reads_input` read its
  // standard input into the record.
  void add(const std::string& name, const Answers& answers,
           const std::vector<std::string>& no_input_words = {}, bool reads_input = false);
  // Replaces the answers (the call counts stay).
  void set_answers(const std::string& name, const Answers& answers);
  std::vector<ScriptedCall> calls(const std::string& name) const;
  // Plain recording fakes (FakeTools) in the same directory.
  FakeTools& plain() { return fakes_; }

 private:
  FakeTools fakes_;
};

}  // namespace support
