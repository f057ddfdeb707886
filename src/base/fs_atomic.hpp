#pragma once
// Files the program writes are replaced atomically: a temporary file in the same folder, fsync,
// rename over the target, fsync of the folder. A reader never sees a half-written file.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quillamar {

// Writes `bytes` to `path` atomically. `mode` is applied to the new file (e.g. 0600 for secrets).
// The error text is the system's description.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Reads a whole file; the error text is the system's description.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quillamar
