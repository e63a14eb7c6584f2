// SPDX-License-Identifier: Apache-2.0
#include "report/disk.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vestara {

namespace {

// Carries out the disk operations as system calls and turns each outcome into 0 or an error
// number. answer does this for calls that return 0 on success, take for calls that return a
// descriptor, and error_or for library copies that may fail without setting errno. errno has to be
// read before another call can change it. An opened descriptor passes straight into an Fd, which
// closes it when reset, reassigned or destroyed.
int error_or(int fallback) {
    return errno != 0 ? errno : fallback;
}

int answer(int result) {
    return result == 0 ? 0 : errno;
}

// On failure `out` keeps the descriptor it had; on success the assignment closes that one first.
int take(int fd, Fd& out) {
    if (fd < 0) {
        return errno;
    }
    out = Fd(fd);
    return 0;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then release -1, losing the
    // file.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the descriptor as gone, so a later reset or the destructor cannot close a reused
        // number.
        fd_ = -1;
    }
}

int RealDisk::status(int folder, const char* path, int flags, unsigned mask, struct statx& st) {
    return answer(::statx(folder, path, flags, mask, &st));
}

int RealDisk::resolve(const char* path, std::string& real) {
    // Given a null buffer, realpath allocates the result with malloc, so it must go back through
    // free.
    const std::unique_ptr<char, decltype(&free)> resolved(::realpath(path, nullptr), &free);
    if (!resolved) {
        return errno;
    }
    real = resolved.get();
    return 0;
}

int RealDisk::access(const char* path, int mode) {
    return answer(::faccessat(AT_FDCWD, path, mode, AT_EACCESS));
}

int RealDisk::open(int folder, const char* path, int flags, mode_t mode, Fd& fd) {
    return take(::openat(folder, path, flags, mode), fd);
}

int RealDisk::open_anonymous(int folder, mode_t mode, Fd& fd) {
    // O_TMPFILE takes a folder as its path, here `folder` itself. O_EXCL is left out because with
    // O_TMPFILE it would forbid naming the file later through link.
    return take(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode), fd);
}

int RealDisk::open_new(int folder, const char* name, mode_t mode, Fd& fd) {
    return take(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode),
                fd);
}

int RealDisk::file_status(int fd, struct stat& st) {
    return answer(::fstat(fd, &st));
}

int RealDisk::lock(int fd) {
    int result = -1;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    // A held lock ends the loop with EWOULDBLOCK; only an interrupted call is repeated.
    return answer(result);
}

int RealDisk::write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A write may take only part: if 4 of 10 bytes go out, the next call starts at the fifth.
        // After an error the bytes already written stay in the file.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int RealDisk::change_owner(int fd, uid_t owner, gid_t group) {
    return answer(::fchown(fd, owner, group));
}

int RealDisk::change_mode(int fd, mode_t mode) {
    return answer(::fchmod(fd, mode));
}

int RealDisk::copy_permissions(int old_fd, int fd) {
    // Cleared first, so that an old errno is not reported as the reason for this failure.
    errno = 0;
    return perm_copy_fd(nullptr, old_fd, nullptr, fd, nullptr) == 0 ? 0 : error_or(EPERM);
}

int RealDisk::copy_attributes(int old_fd, int fd) {
    errno = 0;
    return attr_copy_fd(nullptr, old_fd, nullptr, fd, nullptr, nullptr) == 0 ? 0 : error_or(EPERM);
}

int RealDisk::sync(int fd) {
    return answer(::fsync(fd));
}

bool cannot_link_here(int error) {
    // Without the privilege linkat(AT_EMPTY_PATH) answers ENOENT (or EPERM); without /proc
    // the other way answers ENOENT; some file systems cannot link at all.
    return error == ENOENT || error == EPERM || error == EACCES || error == EINVAL ||
           error == EOPNOTSUPP || error == ENOSYS;
}

int link_by_descriptor(int fd, int folder, const char* name) {
    return answer(::linkat(fd, "", folder, name, AT_EMPTY_PATH));
}

int link_through_proc(int fd, int folder, const char* name) {
    // The prefix has 14 characters and a descriptor at most 10 digits, so 64 bytes are ample.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // The /proc entry is itself a symbolic link; AT_SYMLINK_FOLLOW makes linkat name the open file
    // behind it.
    return answer(::linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW));
}

int RealDisk::link(int fd, int folder, const char* name) {
    const int error = link_by_descriptor(fd, folder, name);
    // EEXIST is not among these errors, so a taken name is reported at once. When the second way
    // is tried, its answer replaces the first error.
    if (cannot_link_here(error)) {
        return link_through_proc(fd, folder, name);
    }
    return error;
}

int RealDisk::rename(int folder, const char* from, const char* to, unsigned flags) {
    return answer(::renameat2(folder, from, folder, to, flags));
}

int RealDisk::remove(int folder, const char* name) {
    return answer(::unlinkat(folder, name, 0));
}

Disk& real_disk() {
    static RealDisk disk;
    return disk;
}

}  // namespace vestara
