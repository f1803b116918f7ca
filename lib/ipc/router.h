// The route table of the sign-in socket: action name to handler, and whether the action
// needs a connection that has signed in.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/ipc/envelope.h"

namespace z7::ipc {

class IHandler {
 public:
  virtual ~IHandler() = default;
  // Runs after `response` has been written to the client.
  virtual void AfterHandle(const Response& response) = 0;
  // Serves one request; `data` is the raw JSON text of its data, empty when absent.
  virtual Response Handle(std::string_view data) = 0;
};

struct Config {
  bool NeedAuthenticated = false;
  std::shared_ptr<IHandler> Handler;
};

class Router {
 public:
  void AddRoute(std::string action, Config config) { routeMap[std::move(action)] = std::move(config); }
  // The action's route, or null when the table has none.
  const Config* Route(std::string_view action) const {
    auto it = routeMap.find(action);
    return it == routeMap.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Config, std::less<>> routeMap;
};

inline Router NewRouter() { return Router(); }

}  // namespace z7::ipc
