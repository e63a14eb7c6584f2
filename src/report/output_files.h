// SPDX-License-Identifier: Apache-2.0
// Putting a run's output files on disk together: all of them or none.
//
// First a plan, before anything is written: each output path is followed through its links
// to the file it names, and a path that cannot take a new file is refused, as is one that
// names the input page or another output. Then each file is written with no name in its
// target's folder (O_TMPFILE), given the old file's protections and flushed to disk, so a
// kill or a power cut during the writing leaves nothing behind. Only when every file is
// whole does the commit give them names: each one takes the place of its old file by
// swapping names with it (renameat2 RENAME_EXCHANGE), the last one by a plain rename; if a
// later file fails, the earlier swaps are undone. The old copies are removed and the
// folders flushed at the end. During the commit the catchable terminating signals wait,
// and the target folders are locked (flock), so a signal or a concurrent run never leaves
// a torn set. Where a file system lacks a step, the commit falls back: a named temporary
// file (O_EXCL) where a file cannot be made or named anonymously, and replacement in order
// where names cannot be swapped, the message then naming what was written.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "page/file_error.h"
#include "report/disk.h"

namespace vestara {

// One output of the plan.
struct PlannedOutput {
    std::string path;    // as the caller gave it; messages name it
    std::string folder;  // the folder the file lies in once links are followed
    std::string name;    // its name in that folder
    bool exists = false;
};

struct OutputPlan {
    std::vector<PlannedOutput> outputs;  // in the order they are committed
};

// Resolves each output path. Throws FileError(<path>, <reason>) for the first that cannot
// take the file:
// - "Is a directory", "not a regular file" (a device, FIFO or socket, also through a
//   link), "dangling symbolic link", "Not a directory" (a path ending in "/" where nothing
//   is), or the system's reason why the path or its folder cannot be reached ("No such
//   file or directory", also for a folder that was deleted);
// - an existing file the process may not write, or a folder it may not write in
//   ("Permission denied", "Read-only file system");
// - a file that cannot be replaced although it may be written: append-only or immutable,
//   in an append-only folder, or owned by another user in a folder with the sticky bit
//   ("Operation not permitted"), or a mount point ("Device or resource busy");
// - "is the input page" when it names the same file as `input_html`, and "is the same file as
//   <earlier path>" when it names the same file as an earlier output.
OutputPlan plan_outputs(const std::string& input_html, const std::vector<std::string>& paths,
                        Disk& disk = real_disk());

// How long a run waits for another run to let go of an output folder.
constexpr std::chrono::milliseconds default_lock_wait{10000};

// Writes contents[i] to plan.outputs[i], all or none, as described at the top. A replaced
// file keeps its permission bits, access control list, extended attributes and, where the
// process may set them, owner and group; a new file gets what open(O_CREAT, 0666) gives,
// the folder's default access control list included. So does a file that was there at the
// plan but is gone when it is replaced; when a file appears where none was, the run fails.
//
// The folders are locked first (flock, polled every 50 ms for at most `lock_wait`; where
// the file system cannot lock, the commit goes on without). From then until the end of the
// commit, the catchable signals that would end the process are recorded by handlers of the
// whole process, every thread included, and raised again once the files are in place and
// the old handlers are back. A write past the file-size limit fails with EFBIG meanwhile.
//
// Throws FileError(<path>, <reason>) when a file fails. Unless the message says otherwise,
// every output is then as it was. Where names could not be swapped, or an undo failed, the
// message ends "(<path> was written)", and names every hidden file left in the folder;
// when the files are in place but an old copy cannot be removed or a folder cannot be
// flushed, it ends "(<path> and <path> were written)". When another run holds a folder
// past `lock_wait`, the reason is "another run is writing this file".
void write_outputs(const OutputPlan& plan, const std::vector<std::string_view>& contents,
                   Disk& disk = real_disk(),
                   std::chrono::milliseconds lock_wait = default_lock_wait);

}  // namespace vestara
