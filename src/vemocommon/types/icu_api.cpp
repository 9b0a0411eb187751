#include "vemocommon/types/icu_api.hpp"

#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/shared_library.hpp"

// ICU's functions carry its major version in their names (u_charType_72) unless it was built
// without renaming; the header tells which version this was built against.
#define VEMO_ICU_STR2(x) #x
#define VEMO_ICU_STR(x) VEMO_ICU_STR2(x)

namespace vemocommon::types {

namespace {

IcuApi load_icu() {
  static const SharedLibrary lib("libicuuc.so." U_ICU_VERSION_SHORT,
                                 "Unicode character classes and case mapping (ICU)");
  IcuApi api{};
#define VEMO_ICU_BIND(field, name) \
  lib.bind_first(api.field, {#name "_" U_ICU_VERSION_SHORT, #name})
  VEMO_ICU_BIND(charType, u_charType);
  VEMO_ICU_BIND(charDigitValue, u_charDigitValue);
  VEMO_ICU_BIND(charAge, u_charAge);
  VEMO_ICU_BIND(strFromUTF8WithSub, u_strFromUTF8WithSub);
  VEMO_ICU_BIND(strToUTF8WithSub, u_strToUTF8WithSub);
  VEMO_ICU_BIND(strToLower, u_strToLower);
  VEMO_ICU_BIND(strToUpper, u_strToUpper);
#undef VEMO_ICU_BIND
  return api;
}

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

std::string map_case_utf8(std::string_view utf8, CaseMap IcuApi::*which) {
  const IcuApi& api = icu_api();
  const auto n = static_cast<int32_t>(utf8.size());
  std::vector<UChar> wide(utf8.size() + 1);
  int32_t wide_len = 0;
  with_room(wide, wide_len, [&](UChar* dst, int32_t cap, UErrorCode& err) {
    int32_t len = 0;
    api.strFromUTF8WithSub(dst, cap, &len, utf8.data(), n, 0xFFFD, nullptr, &err);
    return len;
  });
  // Full case mappings may grow the text (one character to up to three).
  std::vector<UChar> mapped(static_cast<size_t>(wide_len) + 16);
  int32_t mapped_len = 0;
  with_room(mapped, mapped_len, [&](UChar* dst, int32_t cap, UErrorCode& err) {
    return (api.*which)(dst, cap, wide.data(), wide_len, "", &err);
  });
  std::string out(static_cast<size_t>(mapped_len) * 3, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t out_len = 0;
  api.strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len, mapped.data(),
                       mapped_len, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) case_mapping_failed(err);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

}  // namespace

const IcuApi& icu_api() {
  // A failed load leaves the static unset, so the next call tries (and reports) again.
  static const IcuApi api = load_icu();
  return api;
}

std::string icu_lower_utf8(std::string_view utf8) { return map_case_utf8(utf8, &IcuApi::strToLower); }

std::string icu_upper_utf8(std::string_view utf8) { return map_case_utf8(utf8, &IcuApi::strToUpper); }

}  // namespace vemocommon::types
