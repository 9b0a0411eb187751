// libFuzzer target of filters in SQL: the input is a filter of hosts as JSON. Whatever it
// holds, the condition is either made or refused with the errors of attribute names and filter
// values; a made condition holds no value in its text (each is bound, its placeholder named
// once), only column names of the filter, the placeholders and the words of the translation,
// and SQLite prepares it against the HOST table.
#include <cctype>
#include <string>
#include <string_view>

#include "VEMO/Backend/SQLite/sqlite.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

VEMO::Backend::SQLiteBackend& sql_filter_backend() {
  static VEMO::Backend::SQLiteBackend* backend = [] {
    VEMO::Backend::BackendArgs args;
    args.options = vemocommon::Map{{"depotId", vemocommon::Value("d.example.org")},
                                   {"auditHardwareConfigFile", vemocommon::Value("/dev/null")}};
    auto* b = new VEMO::Backend::SQLiteBackend(args);
    b->backend_createBase();
    return b;
  }();
  return *backend;
}

// The text without the column references and placeholders: only the translation's own words.
bool sql_filter_only_words(std::string text, const vemocommon::Map& filter,
                           const vemocommon::Map& params) {
  for (const auto& [key, value] : filter) {
    const std::string ref = "`" + std::string(key.view()) + "`";
    for (auto at = text.find(ref); at != std::string::npos; at = text.find(ref))
      text.replace(at, ref.size(), " ");
  }
  for (const auto& [name, value] : params) {
    const std::string ref = ":" + std::string(name.view());
    std::size_t count = 0;
    for (auto at = text.find(ref); at != std::string::npos; at = text.find(ref, at)) {
      const std::size_t end = at + ref.size();
      // ":__f1" is no use of ":__f10".
      if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
        at = end;
        continue;
      }
      text.replace(at, ref.size(), " ");
      ++count;
    }
    if (count != 1) return false;
  }
  std::string word;
  auto allowed = [](const std::string& w) {
    // CAST, AS, REAL: SQLite reads the column of a comparison as a number.
    static const char* words[] = {"and", "or", "in",   "is",   "NULL", "LIKE", "ESCAPE",
                                  "1",   "0",  "'\\'", "CAST", "AS",   "REAL"};
    if (w.find_first_not_of("<>=") == std::string::npos) return true;
    for (const char* a : words)
      if (w == a) return true;
    return false;
  };
  for (char c : text + " ") {
    if (c == ' ' || c == '(' || c == ')' || c == ',') {
      if (!word.empty() && !allowed(word)) return false;
      word.clear();
    } else {
      word += c;
    }
  }
  return true;
}

}  // namespace

VEMO_FUZZ_TARGET(sql_filter) {
  vemocommon::Value v;
  try {
    v = vemocommon::utils::json_decode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vemocommon::ValueError&) {
    return 0;
  }
  if (!v.is_map()) return 0;
  auto& backend = sql_filter_backend();
  const auto& host = vemocommon::objects::get_object_type("Host");
  std::pair<std::vector<std::string>, vemocommon::Map> adjusted;
  try {
    adjusted = backend._adjustAttributes(host, {}, v.as_map());
  } catch (const vemocommon::ValueError& e) {
    vemo_fuzz::require(std::string(e.what()).starts_with("Invalid attribute '"));
    return 0;
  }
  VEMO::Backend::BoundSQL where;
  try {
    where = backend._filterToSql(adjusted.second);
  } catch (const vemocommon::BackendBadValueError& e) {
    vemo_fuzz::require(std::string(e.what()).find("Invalid filter value for '") !=
                       std::string::npos);
    return 0;
  }
  vemo_fuzz::require(sql_filter_only_words(where.text, adjusted.second, where.params));
  if (where.empty()) return 0;
  // Prepared against the table: a condition SQLite cannot read fails only for a comparison
  // operator it does not know ("=>", "<<=").
  try {
    auto scope = backend.sql().session(false);
    backend.sql().getRow(*scope, "select 1 from `HOST` where " + where.text + " limit 0",
                         where.params);
  } catch (const VEMO::Backend::DatabaseError& e) {
    bool odd_operator = false;
    for (std::size_t i = 0; i + 1 < where.text.size(); ++i)
      if (where.text[i] == ' ' &&
          std::string_view("<>=").find(where.text[i + 1]) != std::string_view::npos) {
        const std::size_t end = where.text.find(' ', i + 1);
        const std::string op = where.text.substr(i + 1, end - i - 1);
        if (op != "=" && op != "<" && op != ">" && op != "<=" && op != ">=" && op != "==" &&
            op != "<>")
          odd_operator = true;
      }
    vemo_fuzz::require(odd_operator);
  }
  return 0;
}
