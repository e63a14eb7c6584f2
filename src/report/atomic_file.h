// Replacing a file as a whole: the new content goes to a temporary file beside the target,
// is flushed to disk and then renamed over the target, so a reader of the target sees the
// old file or the new one, never a part of either.
#pragma once

#include <string>
#include <string_view>

namespace vestara {

// A temporary file beside a target. `fd` is open for writing while the file exists.
struct TempFile {
    std::string path;
    int fd = -1;
    int slot = -1;  // index in the signal-cleanup registry, -1 when not registered
};

// Installs SIGINT and SIGTERM handlers that remove the temporary files still in progress
// and then let the signal take its default effect. A signal that the process ignores stays
// ignored, and a handler that someone else installed stays in place. Safe to call again.
void install_temp_file_cleanup();

// Creates a new, empty file named ".<name>.XXXXXX" in the folder of `target`, with the
// permission bits the target has (or an ordinary new file's 0666 minus umask when there is
// none). Throws std::runtime_error("<target>: <reason>") when it cannot be created.
TempFile create_temp_beside(const std::string& target);

// Flushes the temporary file to disk, closes it and renames it over `target`. On failure
// the temporary file is removed and std::runtime_error("<target>: <reason>") is thrown;
// a file already at `target` is then left as it was.
void commit_temp_file(TempFile& temp, const std::string& target);

// Closes and removes the temporary file. Never throws.
void discard_temp_file(TempFile& temp) noexcept;

// Writes `content` to `target` through a temporary file as above.
void write_file_atomically(const std::string& target, std::string_view content);

}  // namespace vestara
