// SPDX-License-Identifier: Apache-2.0
// The file-system calls that putting the report files on disk makes, behind one seam: the
// real calls by default, and in tests a stand-in that makes any one of them fail with the
// error a full disk, a file-size limit, a failing device or an odd file system gives.
// Every call answers 0 or an error number; the two opens answer a descriptor or -errno.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace vestara {

struct Disk {
    virtual ~Disk() = default;

    // A file with no name in the folder `folder` (a descriptor), open for writing, with
    // the permissions `open(O_CREAT, mode)` would give it there (O_TMPFILE).
    virtual int open_anonymous(int folder, mode_t mode);

    // A new file `name` in `folder`, open for writing; fails with EEXIST when the name is
    // taken (O_CREAT | O_EXCL).
    virtual int open_new(int folder, const char* name, mode_t mode);

    // Writes all of `bytes` at the file's current position.
    virtual int write(int fd, std::string_view bytes);

    // Gives the new file `fd` the permission bits, access control list and extended
    // attributes of the old file `old_fd`, and its owner and group where the process may
    // set them. Where the owner or group cannot be kept, the group and other classes get
    // nothing, and set-user-ID and set-group-ID are dropped, so that the new file never
    // grants more than the old one did.
    virtual int copy_protections(int old_fd, int fd);

    // Flushes a file's data, or a folder's entries, to the device.
    virtual int sync(int fd);

    // Gives the anonymous file `fd` the name `name` in `folder`; never replaces a file
    // (EEXIST).
    virtual int link(int fd, int folder, const char* name);

    // renameat2 within one folder: flags 0 replaces `to`, RENAME_NOREPLACE fails with
    // EEXIST, RENAME_EXCHANGE swaps the two names.
    virtual int rename(int folder, const char* from, const char* to, unsigned flags);

    // Removes the name `name` from `folder`.
    virtual int remove(int folder, const char* name);
};

// The real file system.
Disk& real_disk();

// The two ways to name an anonymous file, which Disk::link tries in this order: linkat
// with AT_EMPTY_PATH (which older kernels grant only to a privileged process), and
// linkat through the descriptor's entry in /proc/self/fd (which needs /proc).
int link_by_descriptor(int fd, int folder, const char* name);
int link_through_proc(int fd, int folder, const char* name);

}  // namespace vestara
