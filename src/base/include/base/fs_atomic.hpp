#pragma once
// Files the program writes are replaced atomically: a temporary file in the same folder, fsync,
// rename over the target, fsync of the folder. A reader never sees a half-written file.
//
// What the program stores is private to its user: files are created 0600 and folders 0700, and
// never exist with wider permissions in between.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quillamar {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// Writes `bytes` to `path` atomically. `mode` is applied to the new file.
// The error text is the system's description.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               unsigned mode = kPrivateFileMode);

// Reads a whole file; the error text is the system's description.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates `dir` and any missing parent with mode 0700, and takes the group and other bits off
// `dir` itself when it already exists (its parents, made by others, are left as they are).
// The error text is the system's description.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Takes the group and other permission bits off `path` (a file or folder; links are not followed).
// A missing entry is no error.
Result<void> make_private(const std::filesystem::path& path);

// Whether `name` is the name of a temporary file of write_file_atomic (".<target>.tmp-XXXXXX").
bool is_atomic_write_temp_name(std::string_view name);

// Removes the temporary files that killed writes left in `dir` (not in its sub-folders). A
// temporary file that a live writer still holds is kept. Answers how many were removed.
size_t remove_abandoned_temp_files(const std::filesystem::path& dir);

// Fault injection for tests: called at each step of every write_file_atomic, with the target.
enum class AtomicWriteStep { temp_created, temp_written, renamed };
using AtomicWriteObserver = void (*)(AtomicWriteStep step, const std::filesystem::path& target);
void set_atomic_write_observer(AtomicWriteObserver observer);

}  // namespace quillamar
