// A private system root for fuzz targets whose parsers read files under the root: made once
// per process, so that every input is written where the code under test looks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/utils/system_root.h"

namespace z7::fuzz {

// Creates the root (a fresh folder under the temporary directory) and points VELMZ7IA_ROOT at
// it; call from LLVMFuzzerInitialize, before anything reads the root.
void UsePrivateRoot();

// The root made by UsePrivateRoot, for code that is given its root.
const utils::SystemRoot& PrivateRoot();

// Replaces the file at `relative` below the root with `bytes`, creating its folders.
void WriteRootFile(std::string_view relative, std::string_view bytes);

inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace z7::fuzz
