// A system root at a given folder, as the agent sees one through VELMZ7IA_ROOT: paths below it,
// its data folder, and files written into it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace z7::testing {

class RootFolder {
 public:
  explicit RootFolder(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // Path of a file or folder relative to the root.
  std::string Path(std::string_view relative) const;
  // The agent's data folder inside this root.
  std::string DataFolder() const;
  std::string DataPath(std::string_view name) const { return DataFolder() + "/" + std::string(name); }

  // Creates the data folder with its log folder.
  void MakeDataFolder() const;
  // Writes a file (folders created as needed), relative to the root; throws std::runtime_error
  // naming the file when it cannot.
  void Write(std::string_view relative, std::string_view content) const;
  // Writes a file of the data folder.
  void WriteData(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace z7::testing
