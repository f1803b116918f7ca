// WMI queries over COM. Each query runs on a thread of its own and the caller waits at most a
// time limit for its rows: a hanging provider fails the question, not the caller; the thread
// is left to finish on its own.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace z7::system {

inline constexpr std::string_view kDefaultWmiNamespace = "ROOT\\CIMV2";

struct WmiQuery {
  // `properties`: exactly those selected, each row holding one text for each; `condition`:
  // "WHERE ..." or empty.
  WmiQuery(std::string class_name, std::vector<std::string> properties, std::string condition = {},
           std::string_view name_space = kDefaultWmiNamespace)
      : class_name(std::move(class_name)),
        properties(std::move(properties)),
        condition(std::move(condition)),
        name_space(name_space) {}

  std::string class_name;
  std::vector<std::string> properties;
  std::string condition;
  std::string name_space;
};

// A row's properties as text: strings as they are, numbers in decimal, a null or missing value
// empty.
using WmiRow = std::map<std::string, std::string, std::less<>>;

// The detail of a failed query's error: the HRESULT that WMI or COM answered.
struct WmiFailure {
  long code = 0;
};
// The namespace does not exist (WBEM_E_INVALID_NAMESPACE), as BitLocker's on editions without it.
inline constexpr long kWmiInvalidNamespace = static_cast<long>(0x8004100EL);

inline constexpr std::chrono::seconds kWmiTimeLimit{60};

base::Result<std::vector<WmiRow>> QueryWmi(WmiQuery query, std::chrono::milliseconds limit = kWmiTimeLimit);

}  // namespace z7::system
