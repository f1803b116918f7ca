/*
 * Brings stored state from its recorded version to a target by running a chain of named steps.
 * Update asks the updater for both versions, finds the shortest path through its edges, and looks
 * up and runs one step for each hop. The target version is written once, after the last step, so a
 * failure on the way leaves the old version recorded. The version file helpers keep that number as
 * bare decimal text.
 */
#include "lib/updater/updater.h"

#include <deque>
#include <set>

#include "lib/base/fd_io.h"
#include "lib/logger/component_levels.h"
#include "lib/updater/log.h"
#include "lib/utils/files.h"

namespace z7::updater {
namespace {

// The shortest chain of versions from `from` to `to` (breadth-first), or empty.
std::vector<int> ShortestPath(const std::vector<UpdaterEdge>& edges, int from, int to) {
  // Maps each reached version to the one it was reached from, and so also marks it as visited. The
  // start maps to itself.
  std::map<int, int> previous{{from, from}};
  std::deque<int> queue{from};
  while (!queue.empty()) {
    const int at = queue.front();
    queue.pop_front();
    if (at == to) break;
    for (const UpdaterEdge& e : edges) {
      if (e.from == at && !previous.contains(e.to)) {
        previous[e.to] = at;
        queue.push_back(e.to);
      }
    }
  }
  if (!previous.contains(to)) return {};
  // The chain is walked back from the target and then reversed. With edges 1-2, 2-3, 3-4 and 1-3,
  // going from 1 to 4 collects 4, 3, 1 and returns 1, 3, 4.
  std::vector<int> path{to};
  while (path.back() != from) path.push_back(previous[path.back()]);
  return {path.rbegin(), path.rend()};
}

bool NamedByAnEdge(const std::vector<UpdaterEdge>& edges, int version) {
  for (const UpdaterEdge& e : edges) {
    if (e.from == version || e.to == version) return true;
  }
  return false;
}

}  // namespace

// One static object per error lets callers recognise it with Is.
const base::Error& ErrNoPath() {
  static const base::Error error("Updater find no path");
  return error;
}
const base::Error& ErrNoEdgeFunction() {
  static const base::Error error("No corresponding edge function");
  return error;
}
const base::Error& ErrEdgeFailed() {
  static const base::Error error("Update edge failed");
  return error;
}

base::Result<void> Update(IUpdater& updater) {
  Log().Info("Start to update {}", updater.TypeName());
  const int to = updater.getToVersion();
  auto from = updater.getFromVersion();
  if (!from) return base::Unexpected(from.error());
  // Equal versions return before the edges are read, so no step runs and SetVersion is not called.
  if (*from == to) {
    Log().Info("Already Up-to-date");
    return {};
  }
  const std::vector<UpdaterEdge> edges = updater.getEdges();
  const std::vector<int> path = NamedByAnEdge(edges, *from) ? ShortestPath(edges, *from, to) : std::vector<int>{};
  // A usable path has at least two versions; an empty one means that the start is unknown or the
  // target cannot be reached.
  if (path.size() < 2) {
    Log().Error("Failed to find update path from {} to {}", *from, to);
    return base::Unexpected(ErrNoPath());
  }
  auto steps = updater.Steps();
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const std::string name = fmt::format("Updater_{}_{}", path[i], path[i + 1]);
    const auto step = steps.find(name);
    // Each step is looked up just before it would run, so earlier steps may already have run when
    // a name is missing.
    if (step == steps.end()) {
      Log().Error("Cannot find function of {}", name);
      return base::Unexpected(ErrNoEdgeFunction());
    }
    if (auto done = step->second(); !done) {
      Log().Error("{} failed, {}", name, done.error());
      // The caller gets the general error; the step's own cause goes to the log.
      return base::Unexpected(ErrEdgeFailed());
    }
  }
  if (auto recorded = updater.SetVersion(to); !recorded) return recorded;
  Log().Info("Update {} success from {} to {}", updater.TypeName(), *from, to);
  return {};
}

base::Result<int> ReadVersionFile(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (!text) return base::Unexpected(text.error());
  long long version = 0;
  // Parsing into a wider type first lets the range check catch numbers that would not fit an int.
  if (!logger::ParseWholeInt(*text, version) || version < INT32_MIN || version > INT32_MAX) {
    return base::Unexpected(base::Error(fmt::format("version file '{}' holds no plain decimal number", path)));
  }
  return static_cast<int>(version);
}

base::Result<void> WriteVersionFile(const std::string& path, int version) {
  // No newline is added, because ReadVersionFile refuses "6\n".
  return utils::WriteFile(path, std::to_string(version), utils::kWriteWholeFile, 0600);
}

}  // namespace z7::updater
