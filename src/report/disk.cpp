// SPDX-License-Identifier: Apache-2.0
#include "report/disk.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vestara {

namespace {

int error_or(int fallback) {
    return errno != 0 ? errno : fallback;
}

}  // namespace

int Disk::open_anonymous(int folder, mode_t mode) {
    const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
}

int Disk::open_new(int folder, const char* name, mode_t mode) {
    const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
}

int Disk::write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int Disk::copy_protections(int old_fd, int fd) {
    struct stat old {};
    if (fstat(old_fd, &old) != 0) {
        return errno;
    }
    // Owner and group first: changing them clears set-user-ID and set-group-ID, which the
    // permissions copied next bring back only where both were kept.
    // Only the superuser keeps another owner, and only a member of the group keeps it: what
    // cannot be kept (EPERM, or EINVAL for an id this user namespace does not map) is left to
    // the comparison below.
    if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM && errno != EINVAL) {
        return errno;
    }
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        return errno;
    }
    errno = 0;
    if (perm_copy_fd(nullptr, old_fd, nullptr, fd, nullptr) != 0) {
        return error_or(EPERM);
    }
    errno = 0;
    if (attr_copy_fd(nullptr, old_fd, nullptr, fd, nullptr, nullptr) != 0) {
        return error_or(EPERM);
    }
    if (now.st_gid != old.st_gid || now.st_uid != old.st_uid) {
        // The group class now means another group, or the owner another user: what the
        // old file granted its group (named entries included, through the mask) is not
        // handed to them, and neither is a set-ID bit.
        const mode_t keep = now.st_gid != old.st_gid ? 0707 : 0777;
        if (fchmod(fd, old.st_mode & keep) != 0) {
            return errno;
        }
    }
    return 0;
}

int Disk::sync(int fd) {
    return fsync(fd) == 0 ? 0 : errno;
}

int link_by_descriptor(int fd, int folder, const char* name) {
    return linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

int link_through_proc(int fd, int folder, const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int Disk::link(int fd, int folder, const char* name) {
    const int error = link_by_descriptor(fd, folder, name);
    // Without the privilege the kernel answers ENOENT (or EPERM); /proc may still serve.
    if (error == ENOENT || error == EPERM || error == EACCES || error == EINVAL) {
        return link_through_proc(fd, folder, name);
    }
    return error;
}

int Disk::rename(int folder, const char* from, const char* to, unsigned flags) {
    return renameat2(folder, from, folder, to, flags) == 0 ? 0 : errno;
}

int Disk::remove(int folder, const char* name) {
    return unlinkat(folder, name, 0) == 0 ? 0 : errno;
}

Disk& real_disk() {
    static Disk disk;
    return disk;
}

}  // namespace vestara
