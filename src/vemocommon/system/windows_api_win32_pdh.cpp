// The Windows port: performance data through PDH (windows_api_win32.hpp).
#ifdef _WIN32

#include "vemocommon/system/windows_api_win32.hpp"

namespace vemocommon::system::win32 {

namespace {

void check_pdh(PDH_STATUS status, const char* function) {
  if (status != ERROR_SUCCESS) raise_winerror(static_cast<uint32_t>(status), function);
}

}  // namespace

uint32_t Win32Api::perf_name_index(const std::string& english_name) {
  // The English names stand in the registry as pairs of texts: index, name.
  HKEY key = nullptr;
  check_status(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                             L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009", 0,
                             KEY_READ, &key),
               "RegOpenKeyEx");
  struct Close {
    HKEY k;
    ~Close() { RegCloseKey(k); }
  } close_key{key};
  const RegistryData data = reg_query_value_ex(as_handle(key), "Counter");
  std::vector<wchar_t> text(data.data.size() / sizeof(wchar_t) + 2, L'\0');
  std::memcpy(text.data(), data.data.data(), data.data.size());
  const auto entries = multi_sz(text.data());
  for (std::size_t i = 0; i + 1 < entries.size(); i += 2)
    if (entries[i + 1] == english_name) return static_cast<uint32_t>(std::stoul(entries[i]));
  raise_winerror(static_cast<uint32_t>(PDH_CSTATUS_NO_OBJECT), "PerfNameIndex");
}

std::string Win32Api::pdh_lookup_perf_name_by_index(uint32_t index) {
  DWORD size = 0;
  PdhLookupPerfNameByIndexW(nullptr, index, nullptr, &size);
  std::vector<wchar_t> name(size + 1, L'\0');
  check_pdh(PdhLookupPerfNameByIndexW(nullptr, index, name.data(), &size),
            "PdhLookupPerfNameByIndex");
  return narrow(name.data());
}

Win32Api::PdhItems Win32Api::pdh_enum_object_items(const std::string& object) {
  const std::wstring name = wide(object);
  DWORD counters_size = 0, instances_size = 0;
  PDH_STATUS status = PdhEnumObjectItemsW(nullptr, nullptr, name.c_str(), nullptr, &counters_size,
                                          nullptr, &instances_size, PERF_DETAIL_WIZARD, 0);
  if (status != static_cast<PDH_STATUS>(PDH_MORE_DATA)) check_pdh(status, "PdhEnumObjectItems");
  std::vector<wchar_t> counters(counters_size + 1, L'\0'), instances(instances_size + 1, L'\0');
  check_pdh(PdhEnumObjectItemsW(nullptr, nullptr, name.c_str(), counters.data(), &counters_size,
                                instances.data(), &instances_size, PERF_DETAIL_WIZARD, 0),
            "PdhEnumObjectItems");
  return {multi_sz(counters.data()), multi_sz(instances.data())};
}

WinHandle Win32Api::pdh_open_query() {
  PDH_HQUERY query = nullptr;
  check_pdh(PdhOpenQueryW(nullptr, 0, &query), "PdhOpenQuery");
  return as_handle(query);
}

std::string Win32Api::pdh_make_counter_path(const std::string& object, const std::string& instance,
                                            const std::string& counter) {
  std::wstring o = wide(object), i = wide(instance), c = wide(counter);
  PDH_COUNTER_PATH_ELEMENTS_W elements{};
  elements.szObjectName = o.data();
  elements.szInstanceName = i.data();
  elements.dwInstanceIndex = static_cast<DWORD>(-1);
  elements.szCounterName = c.data();
  DWORD size = 0;
  PdhMakeCounterPathW(&elements, nullptr, &size, 0);
  std::vector<wchar_t> path(size + 1, L'\0');
  check_pdh(PdhMakeCounterPathW(&elements, path.data(), &size, 0), "PdhMakeCounterPath");
  return narrow(path.data());
}

WinHandle Win32Api::pdh_add_counter(WinHandle query, const std::string& path) {
  PDH_HCOUNTER counter = nullptr;
  check_pdh(PdhAddCounterW(as_ptr<void>(query), wide(path).c_str(), 0, &counter), "PdhAddCounter");
  return as_handle(counter);
}

void Win32Api::pdh_collect_query_data(WinHandle query) {
  check_pdh(PdhCollectQueryData(as_ptr<void>(query)), "PdhCollectQueryData");
}

int64_t Win32Api::pdh_get_formatted_long(WinHandle counter) {
  PDH_FMT_COUNTERVALUE value{};
  check_pdh(PdhGetFormattedCounterValue(as_ptr<void>(counter), PDH_FMT_LONG, nullptr, &value),
            "PdhGetFormattedCounterValue");
  return value.longValue;
}

void Win32Api::pdh_remove_counter(WinHandle counter) {
  check_pdh(PdhRemoveCounter(as_ptr<void>(counter)), "PdhRemoveCounter");
}

void Win32Api::pdh_close_query(WinHandle query) {
  check_pdh(PdhCloseQuery(as_ptr<void>(query)), "PdhCloseQuery");
}

}  // namespace vemocommon::system::win32

#endif  // _WIN32
