// Which actions the sign-in socket offers in which device status.
#include "lib/service/ipc_routes.h"

#include <gtest/gtest.h>

#include "lib/activity/pending.h"

namespace z7::service {
namespace {

// Accepts every call and keeps nothing: the tests only look routes up and run no handler, so the
// activity log merely needs a store to be built on.
class NoActivities : public activity::ActivityStore {
 public:
  base::Result<void> Insert(std::span<const db::ActivityCtx>) override { return {}; }
  base::Result<std::vector<db::ActivityCtx>> List(size_t) override { return std::vector<db::ActivityCtx>{}; }
  base::Result<void> Delete(std::span<const std::uint64_t>) override { return {}; }
};

TEST(IpcRoutesTest, HandedBackOrRestrictedDevicesOfferOnlySetConnected) {
  utils::FlagWatcher flags;
  NoActivities store;
  activity::PendingActivities pending;
  activity::ActivityLog activities(store, pending, "pc1");
  // The values follow the field order of PipeActionParts. The null abort signal and the empty
  // callbacks will do because the handlers are constructed here but not run.
  const PipeActionParts parts{flags,
                              [] {},
                              nullptr,
                              [] { return base::Result<std::unique_ptr<crypto::Protector>>(); },
                              [] { return false; },
                              [] {},
                              activities};
  // "set_connected" is left out of this list because both groups of statuses offer it, and it is
  // checked separately.
  const char* actions[] = {"get_random_key", "check_websocket_connected", "check_master_key", "check_login",
                           "add_activity"};
  // For these statuses the table must end after its first entry, so looking up any of the other
  // five actions gives null.
  for (const char* status : {"removed", "restricted", "device_uuid_duplicated", "device_signature_changed"}) {
    SCOPED_TRACE(status);
    const ipc::Router routes = getIpcRouteMap(status, parts);
    EXPECT_NE(routes.Route("set_connected"), nullptr);
    for (const char* action : actions) EXPECT_EQ(routes.Route(action), nullptr) << action;
  }
  // Even "uninstalling" gets the full table; only the statuses of the first loop cut it short.
  for (const char* status : {"approved", "staged", "init", "uninstalling"}) {
    SCOPED_TRACE(status);
    const ipc::Router routes = getIpcRouteMap(status, parts);
    ASSERT_NE(routes.Route("set_connected"), nullptr);
    EXPECT_FALSE(routes.Route("set_connected")->NeedAuthenticated);
    for (const char* action : actions) {
      const ipc::Config* route = routes.Route(action);
      // An assertion rather than an expectation, because the next line dereferences the route.
      ASSERT_NE(route, nullptr) << action;
      // The comparison is itself the expected flag: true for "get_random_key", false for the other
      // four.
      EXPECT_EQ(route->NeedAuthenticated, std::string_view(action) == "get_random_key") << action;
    }
  }
  // Each table has a key holder of its own.
  EXPECT_NE(getIpcRouteMap("approved", parts).Route("get_random_key")->Handler,
            getIpcRouteMap("approved", parts).Route("get_random_key")->Handler);
}

}  // namespace
}  // namespace z7::service
