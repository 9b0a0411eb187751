// The Windows port: COM and the WMI queries (windows_api_win32.hpp).
#ifdef _WIN32

#include "vemocommon/system/windows_api_win32.hpp"

namespace vemocommon::system::win32 {

namespace {

// --- WMI -----------------------------------------------------------------------------------------

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// COM for the duration of one query; balanced only when this call started it.
struct ComScope {
  bool started;
  ComScope() : started(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComScope() {
    if (started) CoUninitialize();
  }
};

void check_hr(HRESULT hr, const char* what) {
  if (FAILED(hr)) raise_winerror(static_cast<uint32_t>(hr), what);
}

std::string variant_text(const VARIANT& v) {
  if (v.vt == VT_BSTR && v.bstrVal) return narrow(v.bstrVal, SysStringLen(v.bstrVal));
  VARIANT copy;
  VariantInit(&copy);
  std::string out;
  if (SUCCEEDED(VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_BSTR)) && copy.bstrVal)
    out = narrow(copy.bstrVal, SysStringLen(copy.bstrVal));
  VariantClear(&copy);
  return out;
}

// Rows of a WQL query on root\cimv2, each property as text (WMI hands 64-bit counts as text).
std::vector<std::vector<std::string>> wmi_query(const std::wstring& wql,
                                                const std::vector<std::wstring>& properties) {
  ComScope com;
  ComPtr<IWbemLocator> locator;
  check_hr(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                            reinterpret_cast<void**>(locator.out())),
           "CoCreateInstance(WbemLocator)");
  ComPtr<IWbemServices> services;
  BSTR root = SysAllocString(L"ROOT\\CIMV2");
  const HRESULT connected =
      locator->ConnectServer(root, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
  SysFreeString(root);
  check_hr(connected, "IWbemLocator::ConnectServer");
  check_hr(
      CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                        RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
      "CoSetProxyBlanket");
  ComPtr<IEnumWbemClassObject> rows;
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(wql.c_str());
  const HRESULT ran = services->ExecQuery(
      language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, rows.out());
  SysFreeString(language);
  SysFreeString(query);
  check_hr(ran, "IWbemServices::ExecQuery");
  std::vector<std::vector<std::string>> out;
  for (;;) {
    ComPtr<IWbemClassObject> row;
    ULONG got = 0;
    const HRESULT next = rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, row.out(), &got);
    check_hr(next, "IEnumWbemClassObject::Next");
    if (got == 0) break;
    std::vector<std::string> values;
    for (const auto& property : properties) {
      VARIANT v;
      VariantInit(&v);
      check_hr(row->Get(property.c_str(), 0, &v, nullptr, nullptr), "IWbemClassObject::Get");
      values.push_back(v.vt == VT_NULL || v.vt == VT_EMPTY ? std::string() : variant_text(v));
      VariantClear(&v);
    }
    out.push_back(std::move(values));
  }
  return out;
}

uint64_t count_of(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoull(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// A text inside single quotes of a WQL string.
std::wstring wql_quoted(const std::string& text) {
  std::wstring out = L"'";
  for (const wchar_t c : wide(text)) {
    if (c == L'\'' || c == L'\\') out += L'\\';
    out += c;
  }
  return out + L"'";
}

}  // namespace

std::vector<std::string> Win32Api::computer_system_product_uuids() {
  std::vector<std::string> out;
  for (auto& row : wmi_query(L"SELECT UUID FROM Win32_ComputerSystemProduct", {L"UUID"}))
    out.push_back(row.at(0));
  return out;
}

void Win32Api::co_initialize() {
  const HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) raise_winerror(static_cast<uint32_t>(hr), "CoInitialize");
}

void Win32Api::co_uninitialize() { CoUninitialize(); }

std::vector<Win32Api::WmiNetworkRow> Win32Api::wmi_network_interfaces(
    const std::optional<std::string>& name) {
  std::wstring wql =
      L"SELECT Name, BytesReceivedPersec, BytesSentPersec FROM "
      L"Win32_PerfRawData_Tcpip_NetworkInterface";
  if (name) wql += L" WHERE Name = " + wql_quoted(*name);
  std::vector<WmiNetworkRow> out;
  for (auto& row : wmi_query(wql, {L"Name", L"BytesReceivedPersec", L"BytesSentPersec"}))
    out.push_back({row.at(0), count_of(row.at(1)), count_of(row.at(2))});
  return out;
}

}  // namespace vemocommon::system::win32

#endif  // _WIN32
