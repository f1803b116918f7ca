#include "lib/service/route_tables.h"

#include <map>

#include <gtest/gtest.h>

namespace z7::service {
namespace {

class Named : public websocket::MessageHandlerInterface {
 public:
  void Handle(const protocol::Body&) override {}
};

TEST(RouteTablesTest, EachTableRoutesEveryCloudChannelAsTheStatusAllows) {
  std::map<std::string, HandlerPtr> by_name;
  // The assignment stores the new handler and returns the same pointer, so by_name and the
  // HandlerSet share one object per name. A name used twice would replace the first entry, and
  // name_of could no longer find that handler.
  auto make = [&](const char* name) { return by_name[name] = std::make_shared<Named>(); };
  const HandlerSet handlers{
      .dummy = make("Dummy"),
      .deviceMetaKey = make("DeviceMetaKey"),
      .deviceStatus = make("DeviceStatus"),
      .error = make("Error"),
      .command = make("Command"),
      .deviceUpgrade = make("DeviceUpgrade"),
      .user = make("User"),
      .userChange = make("UserChange"),
      .notifyWithoutSync = make("NotifyDevice"),
      .notifyWithSync = make("NotifyDevice+sync"),
      .groupChangeWithSync = make("GroupChange+sync"),
  };
  auto name_of = [&](const HandlerPtr& handler) {
    for (const auto& [name, h] : by_name) {
      if (h == handler) return name;
    }
    // Matches no expected name, so a null or unregistered handler shows up as a mismatch.
    return std::string("?");
  };

  const std::vector<std::string> channels = {"notifyDevice",     "deviceStatus",      "deviceMetaKey", "user",
                                             "userChangedEvent", "groupChangedEvent", "command",       "error",
                                             "deviceUpgrade"};
  struct Case {
    RouteTable table;
    std::vector<std::string> want;  // in the order of `channels`
  };
  // Each list pairs with `channels` by index: in kStaged, position 0 is notifyDevice with sync and
  // position 8 is deviceUpgrade.
  const Case cases[] = {
      {RouteTable::kIgnoring, {"Dummy", "Dummy", "Dummy", "Dummy", "Dummy", "Dummy", "Dummy", "Dummy", "Dummy"}},
      {RouteTable::kBeforeMasterKey,
       {"NotifyDevice", "Dummy", "DeviceMetaKey", "Dummy", "Dummy", "Dummy", "Dummy", "Error", "Dummy"}},
      {RouteTable::kBeforeDeviceStatus,
       {"NotifyDevice", "DeviceStatus", "Dummy", "Dummy", "Dummy", "Dummy", "Dummy", "Error", "Dummy"}},
      {RouteTable::kStaged,
       {"NotifyDevice+sync", "Dummy", "Dummy", "Dummy", "Dummy", "Dummy", "Dummy", "Error", "DeviceUpgrade"}},
      {RouteTable::kApproved,
       {"NotifyDevice+sync", "Dummy", "Dummy", "User", "UserChange", "GroupChange+sync", "Command", "Error",
        "DeviceUpgrade"}},
      {RouteTable::kRestricted,
       {"NotifyDevice+sync", "Dummy", "Dummy", "Dummy", "Dummy", "Dummy", "Dummy", "Error", "Dummy"}},
  };
  for (const Case& c : cases) {
    const auto routes = BuildRouteMap(c.table, handlers);
    // Equal sizes, together with finding each listed channel below, prove that the map holds no
    // extra channel.
    EXPECT_EQ(routes->size(), channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
      const auto it = routes->find(channels[i]);
      // An ASSERT, because the next line dereferences the iterator.
      ASSERT_NE(it, routes->end()) << channels[i];
      EXPECT_EQ(name_of(it->second), c.want[i]) << "table " << static_cast<int>(c.table) << ", " << channels[i];
    }
  }
}

}  // namespace
}  // namespace z7::service
