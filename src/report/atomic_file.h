// Replacing a report file as a whole. The path is checked first: only a regular file, or
// a place for a new one, is ever replaced, and a symbolic link is followed to the file it
// names. The new content goes to a file in a private folder made beside that file, is
// flushed to disk, given the permission bits, owner and group of the file it replaces, and
// renamed over it; the private folder is then removed. A reader of the target sees the old
// file or the new one, never a part of either.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vestara {

// A report file about to be replaced.
struct OutputFile {
    std::string path;    // as the caller gave it; error messages name it
    std::string target;  // the file replaced: `path` itself, or where its links lead
    bool exists = false;
    mode_t mode = 0;  // permission bits, owner and group of the existing file
    uid_t uid = 0;
    gid_t gid = 0;
};

// Checks `path` before anything is written. Throws std::runtime_error("<path>: <reason>")
// when it names a folder ("Is a directory"), a device, FIFO or socket ("not a regular
// file"), a symbolic link that leads nowhere ("dangling symbolic link"), a file the
// process may not write or a folder it may not write in ("Permission denied", or the
// system's reason, such as "Read-only file system"), or a folder that does not exist.
OutputFile check_output_file(const std::string& path);

// A file being written in its own private folder beside the target. `fd` is open for
// writing while the file exists.
struct TempFile {
    std::string folder;
    std::string path;
    int fd = -1;
    int slot = -1;  // index in the signal-cleanup registry, -1 when not registered
};

// Installs handlers for SIGHUP, SIGINT, SIGQUIT and SIGTERM that remove the private
// folders still in progress and then let the signal take its default effect. A signal
// that the process ignores stays ignored, and a handler that someone else installed stays
// in place. SIGXFSZ is ignored, so that a write past the file-size limit fails with EFBIG
// and is reported like any other write error. Safe to call again.
void install_temp_file_cleanup();

// Makes the private folder ".<name>.XXXXXX" beside output.target, and in it a new, empty
// file that only the process may open. Throws std::runtime_error("<path>: <reason>") when
// either cannot be made.
TempFile create_temp_file(const OutputFile& output);

// Gives the temporary file the permission bits of the file it replaces (an ordinary new
// file's 0666 minus umask when there is none) and, where the process may set them, its
// owner and group; flushes it to disk, closes it and renames it over output.target, then
// removes the private folder. On failure everything temporary is removed and
// std::runtime_error("<path>: <reason>") is thrown; the target is then left as it was.
void commit_temp_file(TempFile& temp, const OutputFile& output);

// Closes and removes the temporary file and its folder. Never throws.
void discard_temp_file(TempFile& temp) noexcept;

// Writes `content` through a temporary file as above.
void write_file_atomically(const OutputFile& output, std::string_view content);

}  // namespace vestara
