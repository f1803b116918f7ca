// Versioned migrations of stored state: an updater knows the layout version on disk, the target
// version and its steps; Update runs the shortest chain of steps from one to the other and
// records the new version once the whole chain has worked.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace z7::updater {

struct UpdaterEdge {
  int from;
  int to;
};

class IUpdater {
 public:
  using Step = std::function<base::Result<void>()>;
  virtual ~IUpdater() = default;

  virtual std::string_view TypeName() const = 0;
  virtual base::Result<void> SetVersion(int version) = 0;
  virtual std::vector<UpdaterEdge> getEdges() const = 0;
  virtual base::Result<int> getFromVersion() = 0;
  virtual int getToVersion() const = 0;
  // The steps by name ("Updater_2_3").
  virtual std::map<std::string, Step> Steps() = 0;
};

const base::Error& ErrNoPath();          // "Updater find no path"
const base::Error& ErrNoEdgeFunction();  // "No corresponding edge function"
const base::Error& ErrEdgeFailed();      // "Update edge failed"

base::Result<void> Update(IUpdater& updater);

// A version file: the version as decimal digits and nothing else.
base::Result<int> ReadVersionFile(const std::string& path);
base::Result<void> WriteVersionFile(const std::string& path, int version);

}  // namespace z7::updater
