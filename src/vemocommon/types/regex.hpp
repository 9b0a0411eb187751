// The one regular-expression wrapper of the system (PCRE2, backtracking). Every pattern is
// compiled once with Unicode classes (\w, \d, \s see all of Unicode) and with "$" meaning the
// very end of the text: a trailing newline never slips through an identifier check.
// Identifiers arrive from the network, so every match is bounded in work and memory: a text
// that would cost more than the bounds to judge is judged not to match.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemocommon::types {

class RegexMatch {
 public:
  explicit RegexMatch(std::vector<std::optional<std::string>> groups)
      : groups_(std::move(groups)) {}
  // Group 0 is the whole match; a group that took no part is nullopt.
  const std::optional<std::string>& group(std::size_t i) const { return groups_.at(i); }
  // Number of capture groups, not counting group 0.
  std::size_t group_count() const { return groups_.size() - 1; }
  const std::vector<std::optional<std::string>>& groups() const { return groups_; }

 private:
  std::vector<std::optional<std::string>> groups_;
};

class Regex {
 public:
  // What a shortcut says about a text.
  enum class Shortcut : signed char { NoMatch, Match, AskPattern };
  struct Options {
    bool ignore_case = false;
    // The most characters the pattern can match from start to end; match() refuses a longer
    // text before running the pattern. Only for patterns that are anchored at both ends.
    std::size_t max_length = std::string_view::npos;
    // Compile on first use rather than here: for the patterns fixed in the program, which are
    // built before main, so that a program does not pay at start for patterns it never uses.
    // A pattern that does not compile then raises on each use instead.
    bool compile_on_first_use = false;
    // Judges a text of ASCII characters exactly as the pattern would, without running it, or
    // passes it on (AskPattern); texts with other characters always go to the pattern. Only for
    // patterns anchored at both ends, so that a match is always the whole text; match() of a
    // pattern with capture groups still runs the pattern for them.
    Shortcut (*ascii_match)(std::string_view text) = nullptr;
  };
  // Raises ValueError for a pattern that does not compile (unless compiled on first use).
  explicit Regex(std::string_view pattern) : Regex(pattern, Options{}) {}
  Regex(std::string_view pattern, Options options);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }
  std::size_t max_length() const;
  // Match that starts at the beginning of the text and may end anywhere (prefix test unless the
  // pattern ends in "$"). Text that is not UTF-8 never matches.
  std::optional<RegexMatch> match(std::string_view text) const;
  bool matches(std::string_view text) const;
  // First match anywhere in the text.
  std::optional<RegexMatch> search(std::string_view text) const;

 private:
  struct Compiled;
  const Compiled& compiled() const;
  std::optional<RegexMatch> run(std::string_view text, bool anchored, bool want_groups) const;
  std::string pattern_;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace vemocommon::types
