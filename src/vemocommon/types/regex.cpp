#include "vemocommon/types/regex.hpp"

#include <pcre2.h>

#include <memory>
#include <mutex>
#include <new>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::types {

// Two compiled forms: anchored at the start for match() (JIT does not honour an anchoring option
// given at match time), compiled in the constructor or on first use as asked, and free-floating
// for search(), always on first use.
struct Regex::Compiled {
  std::string source;
  uint32_t flags = 0;
  std::size_t max_length = std::string_view::npos;
  pcre2_code* anchored = nullptr;
  pcre2_code* floating = nullptr;
  std::once_flag anchored_once;
  std::once_flag floating_once;
  uint32_t capture_count = 0;
  ~Compiled() {
    // Only what was compiled: a pattern never used leaves the library unloaded at exit too.
    if (anchored) pcre2_code_free(anchored);
    if (floating) pcre2_code_free(floating);
  }
};

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
    return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

// The service side's "\s" is exactly this set (str.isspace): it counts the separators U+001C to
// U+001F as white space and U+180E not, where PCRE2's own "\s" does the reverse.
constexpr std::string_view kSpaceSet =
    R"(\t-\r\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";

// Rewrites "\s" and "\S" to that set; everything else is passed through unchanged.
std::string translate_space_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      if (e == 's') {
        out += in_class ? std::string(kSpaceSet) : "[" + std::string(kSpaceSet) + "]";
      } else if (e == 'S' && !in_class) {
        out += "[^" + std::string(kSpaceSet) + "]";
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const std::size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

pcre2_code* compile(const std::string& source, uint32_t flags) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   flags, &error, &offset, nullptr);
  if (!code)
    throw ValueError("Invalid regular expression at position " + std::to_string(offset) + ": " +
                     pcre2_message(error));
  // JIT is only a speed-up: where it is unavailable the interpreter gives the same answers.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

// The bounds of every match. Tens of thousands of labels (far beyond any real name) still fit
// the heap bound; the hostile texts these bounds are for (megabytes of labels) would otherwise
// cost hundreds of megabytes and many seconds.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kHeapLimitKiB = 32 * 1024;

// Set once for the whole process and only read by matches, so every thread shares it.
pcre2_match_context* bounded_context() {
  static pcre2_match_context* const context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (!c) throw std::bad_alloc();
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_heap_limit(c, kHeapLimitKiB);
    return c;
  }();
  return context;
}

bool over_bound(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_DEPTHLIMIT;
}

// Characters of UTF-8 text (the count of bytes that do not continue a character).
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Match data for up to kCachedPairs groups is kept per thread; larger patterns get their own.
constexpr uint32_t kCachedPairs = 32;

struct MatchData {
  pcre2_match_data* data;
  bool owned;
  explicit MatchData(uint32_t pairs) : data(nullptr), owned(pairs > kCachedPairs) {
    if (owned) {
      data = pcre2_match_data_create(pairs, nullptr);
    } else {
      thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> cached(
          pcre2_match_data_create(kCachedPairs, nullptr), pcre2_match_data_free);
      data = cached.get();
    }
    if (!data) throw std::bad_alloc();
  }
  ~MatchData() {
    if (owned) pcre2_match_data_free(data);
  }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

}  // namespace

Regex::Regex(std::string_view pattern, Options options)
    : pattern_(pattern), compiled_(std::make_unique<Compiled>()) {
  compiled_->flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
  if (options.ignore_case) compiled_->flags |= PCRE2_CASELESS;
  compiled_->max_length = options.max_length;
  compiled_->source = translate_space_classes(pattern_);
  if (!options.compile_on_first_use) compiled();
}

Regex::~Regex() = default;

// A compile that throws leaves the flag unset, so every later use raises the same error.
const Regex::Compiled& Regex::compiled() const {
  std::call_once(compiled_->anchored_once, [c = compiled_.get()] {
    c->anchored = compile(c->source, c->flags | PCRE2_ANCHORED);
    pcre2_pattern_info(c->anchored, PCRE2_INFO_CAPTURECOUNT, &c->capture_count);
  });
  return *compiled_;
}

std::size_t Regex::max_length() const { return compiled_->max_length; }

std::optional<RegexMatch> Regex::run(std::string_view text, bool anchored) const {
  const Compiled& c = compiled();
  // Bytes are never fewer than characters, so most texts skip the count.
  if (anchored && text.size() > c.max_length && utf8_length(text) > c.max_length)
    return std::nullopt;
  const pcre2_code* code = c.anchored;
  if (!anchored) {
    std::call_once(compiled_->floating_once,
                   [this] { compiled_->floating = compile(compiled_->source, compiled_->flags); });
    code = compiled_->floating;
  }
  MatchData md(c.capture_count + 1);
  pcre2_match_context* bounds = bounded_context();
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.data,
                       bounds);
  // The JIT's machine stack is small and fixed: a long text with many backtracking points (a
  // name of thousands of labels) overflows it. The interpreter keeps its backtracking frames on
  // the heap (within the heap bound) and gives the same answer, so the text is judged rather
  // than refused with an error.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_JIT,
                     md.data, bounds);
  if (rc == PCRE2_ERROR_NOMATCH || over_bound(rc)) return std::nullopt;
  // Malformed UTF-8 cannot be a well-formed identifier, so it simply does not match.
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return std::nullopt;
  if (rc < 0) throw RuntimeError("Regular expression match failed: " + pcre2_message(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md.data);
  std::vector<std::optional<std::string>> groups(c.capture_count + 1);
  for (uint32_t i = 0; i <= c.capture_count; ++i) {
    if (static_cast<int>(i) >= rc || ovector[2 * i] == PCRE2_UNSET) continue;
    groups[i].emplace(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
  }
  return RegexMatch(std::move(groups));
}

std::optional<RegexMatch> Regex::match(std::string_view text) const { return run(text, true); }

bool Regex::matches(std::string_view text) const { return run(text, true).has_value(); }

std::optional<RegexMatch> Regex::search(std::string_view text) const { return run(text, false); }

}  // namespace vemocommon::types
