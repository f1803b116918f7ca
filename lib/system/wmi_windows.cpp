#include "lib/system/wmi_windows.h"

#include <objbase.h>
#include <wbemidl.h>

#include <future>
#include <memory>

#include <fmt/format.h>

#include "lib/base/threads.h"
#include "lib/base/win32.h"

namespace z7::system {
namespace {

struct ComRelease {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease>;

class Bstr {
 public:
  explicit Bstr(std::string_view text) : value_(::SysAllocString(base::ToWide(text).c_str())) {}
  ~Bstr() { ::SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// COM for the calling thread, for as long as the object lives.
class ComApartment {
 public:
  ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  HRESULT result() const { return result_; }

 private:
  const HRESULT result_;
};

std::string Select(const WmiQuery& query) {
  std::string wql = fmt::format("SELECT {} FROM {}", fmt::join(query.properties, ", "), query.class_name);
  if (!query.condition.empty()) wql += " " + query.condition;
  return wql;
}

base::Error Failed(const WmiQuery& query, std::string_view step, HRESULT result) {
  return base::Error::WithDetail(fmt::format("WMI query '{}' in {}: {} failed (HRESULT 0x{:08X})", Select(query),
                                             query.name_space, step, static_cast<unsigned long>(result)),
                                 WmiFailure{static_cast<long>(result)});
}

std::string VariantText(const VARIANT& value) {
  switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return {};
    case VT_BSTR:
      return value.bstrVal == nullptr ? std::string() : base::ToUtf8(value.bstrVal);
    case VT_BOOL:
      return value.boolVal == VARIANT_FALSE ? "false" : "true";
    default: {
      VARIANT text;
      ::VariantInit(&text);
      std::string converted;
      if (SUCCEEDED(::VariantChangeType(&text, const_cast<VARIANT*>(&value), 0, VT_BSTR)) && text.bstrVal != nullptr) {
        converted = base::ToUtf8(text.bstrVal);
      }
      ::VariantClear(&text);
      return converted;
    }
  }
}

base::Result<std::vector<WmiRow>> RunQuery(const WmiQuery& query) {
  const ComApartment com;
  if (FAILED(com.result())) return base::Unexpected(Failed(query, "CoInitializeEx", com.result()));

  IWbemLocator* raw_locator = nullptr;
  HRESULT result = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      reinterpret_cast<void**>(&raw_locator));
  if (FAILED(result)) return base::Unexpected(Failed(query, "CoCreateInstance(WbemLocator)", result));
  const ComPtr<IWbemLocator> locator(raw_locator);

  IWbemServices* raw_services = nullptr;
  const Bstr name_space(query.name_space);
  result = locator->ConnectServer(name_space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &raw_services);
  if (FAILED(result)) return base::Unexpected(Failed(query, "ConnectServer", result));
  const ComPtr<IWbemServices> services(raw_services);
  result = ::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(result)) return base::Unexpected(Failed(query, "CoSetProxyBlanket", result));

  IEnumWbemClassObject* raw_rows = nullptr;
  const Bstr language("WQL");
  const Bstr wql(Select(query));
  result = services->ExecQuery(language.get(), wql.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                               nullptr, &raw_rows);
  if (FAILED(result)) return base::Unexpected(Failed(query, "ExecQuery", result));
  const ComPtr<IEnumWbemClassObject> rows(raw_rows);

  std::vector<std::wstring> names;
  for (const auto& property : query.properties) names.push_back(base::ToWide(property));
  std::vector<WmiRow> answer;
  while (true) {
    IWbemClassObject* raw_row = nullptr;
    ULONG returned = 0;
    result = rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, &raw_row, &returned);
    if (FAILED(result)) return base::Unexpected(Failed(query, "reading its rows", result));
    if (returned == 0) break;
    const ComPtr<IWbemClassObject> row(raw_row);
    WmiRow& values = answer.emplace_back();
    for (size_t i = 0; i < names.size(); ++i) {
      VARIANT value;
      ::VariantInit(&value);
      result = row->Get(names[i].c_str(), 0, &value, nullptr, nullptr);
      // A provider that leaves a selected property out of its class (wine's, for some) answers
      // it as missing: the row has no value for it, as for a null one.
      if (FAILED(result) && result != static_cast<HRESULT>(WBEM_E_NOT_FOUND)) {
        return base::Unexpected(Failed(query, "reading " + query.properties[i], result));
      }
      values[query.properties[i]] = VariantText(value);
      ::VariantClear(&value);
    }
  }
  return answer;
}

}  // namespace

base::Result<std::vector<WmiRow>> QueryWmi(WmiQuery query, std::chrono::milliseconds limit) {
  using Answer = base::Result<std::vector<WmiRow>>;
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  base::DetachedThreads().Add(1);
  auto thread = base::StartThread("wmi query", [query, answer] {
    answer->set_value(RunQuery(query));
    base::DetachedThreads().Done();
  });
  if (!thread) {
    base::DetachedThreads().Done();
    return base::Unexpected(base::Errorf("WMI query '{}': {}", Select(query), thread.error()));
  }
  thread->detach();
  if (future.wait_for(limit) != std::future_status::ready) {
    return base::Unexpected(base::Error(fmt::format("WMI query '{}' in {} did not answer within {} ms", Select(query),
                                                    query.name_space, limit.count())));
  }
  return future.get();
}

}  // namespace z7::system
