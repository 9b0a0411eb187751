#include "vemocommon/types/icu_api.hpp"

#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::types {

namespace {

using CaseMap = decltype(&::u_strToLower);

[[noreturn]] void case_mapping_failed(UErrorCode err) {
  throw RuntimeError("ICU case mapping failed with code " + std::to_string(static_cast<int>(err)));
}

// ICU's preflighting: each call says how much room it needs when the first guess is short.
template <class Call>
void with_room(std::vector<UChar>& buf, int32_t& len, Call call) {
  UErrorCode err = U_ZERO_ERROR;
  len = call(buf.data(), static_cast<int32_t>(buf.size()), err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    buf.resize(static_cast<size_t>(len));
    err = U_ZERO_ERROR;
    len = call(buf.data(), static_cast<int32_t>(buf.size()), err);
  }
  if (U_FAILURE(err)) case_mapping_failed(err);
}

std::string map_case_utf8(std::string_view utf8, CaseMap map) {
  const auto n = static_cast<int32_t>(utf8.size());
  std::vector<UChar> wide(utf8.size() + 1);
  int32_t wide_len = 0;
  with_room(wide, wide_len, [&](UChar* dst, int32_t cap, UErrorCode& err) {
    int32_t len = 0;
    u_strFromUTF8WithSub(dst, cap, &len, utf8.data(), n, 0xFFFD, nullptr, &err);
    return len;
  });
  // Full case mappings may grow the text (one character to up to three).
  std::vector<UChar> mapped(static_cast<size_t>(wide_len) + 16);
  int32_t mapped_len = 0;
  with_room(mapped, mapped_len, [&](UChar* dst, int32_t cap, UErrorCode& err) {
    return map(dst, cap, wide.data(), wide_len, "", &err);
  });
  std::string out(static_cast<size_t>(mapped_len) * 3, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t out_len = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len, mapped.data(),
                     mapped_len, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) case_mapping_failed(err);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

}  // namespace

std::string icu_lower_utf8(std::string_view utf8) { return map_case_utf8(utf8, &u_strToLower); }

std::string icu_upper_utf8(std::string_view utf8) { return map_case_utf8(utf8, &u_strToUpper); }

}  // namespace vemocommon::types
