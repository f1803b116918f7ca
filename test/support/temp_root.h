// A temporary system root for one test: a fresh directory that VELMZ7IA_ROOT points at while
// the object lives, removed afterwards.
#pragma once

#include <string>
#include <string_view>

namespace z7::testing {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // Path of a file or folder relative to the root.
  std::string Path(std::string_view relative) const;
  // The agent's data folder inside this root.
  std::string DataFolder() const;
  std::string DataPath(std::string_view name) const { return DataFolder() + "/" + std::string(name); }

  // Creates the data folder with its log folder.
  void MakeDataFolder() const;
  // Writes a file (folders created as needed), relative to the root.
  void Write(std::string_view relative, std::string_view content) const;
  // Writes a file of the data folder.
  void WriteData(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The passwd lines of root and of the account the agent shares its stores with, as a PC's
// etc/passwd holds them.
inline constexpr std::string_view kRootPasswdLine = "root:x:0:0:root:/root:/bin/bash\n";
inline constexpr std::string_view kServiceAccountPasswdLine =
    "velmz7iaaccount:x:990:990::/nonexistent:/usr/sbin/nologin\n";
inline const std::string kRootAndServiceAccountPasswd =
    std::string(kRootPasswdLine) + std::string(kServiceAccountPasswdLine);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

}  // namespace z7::testing
