// SPDX-License-Identifier: Apache-2.0
// Every file-system call that putting the report files on disk makes, behind one seam: the
// real calls in RealDisk, and in tests a stand-in that makes any one of them fail with the
// error a full disk, a file-size limit, a failing device or an odd file system gives.
// Every call answers 0 or an error number; a call that opens a file hands its descriptor
// over in an Fd.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace vestara {

// A descriptor and the duty to close it: one owner, moved and never copied.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

  private:
    int fd_ = -1;
};

struct Disk {
    virtual ~Disk() = default;

    // statx of `path` in `folder` (AT_FDCWD for the working folder); `flags` as statx
    // takes them (AT_SYMLINK_NOFOLLOW to see a link itself).
    virtual int status(int folder, const char* path, int flags, unsigned mask,
                       struct statx& st) = 0;

    // The path with every link followed and every "." and ".." taken out (realpath).
    virtual int resolve(const char* path, std::string& real) = 0;

    // Whether the process may use `path` as `mode` asks (faccessat, by the effective
    // user and group).
    virtual int access(const char* path, int mode) = 0;

    // openat(folder, path, flags, mode).
    virtual int open(int folder, const char* path, int flags, mode_t mode, Fd& fd) = 0;

    // A file with no name in the folder `folder`, open for writing, with the permissions
    // `open(O_CREAT, mode)` would give it there (O_TMPFILE).
    virtual int open_anonymous(int folder, mode_t mode, Fd& fd) = 0;

    // A new file `name` in `folder`, open for writing; fails with EEXIST when the name is
    // taken (O_CREAT | O_EXCL).
    virtual int open_new(int folder, const char* name, mode_t mode, Fd& fd) = 0;

    // fstat.
    virtual int file_status(int fd, struct stat& st) = 0;

    // An exclusive lock on the open file, never waiting for it (flock LOCK_EX | LOCK_NB):
    // EWOULDBLOCK while another process holds it.
    virtual int lock(int fd) = 0;

    // Writes all of `bytes` at the file's current position.
    virtual int write(int fd, std::string_view bytes) = 0;

    // fchown; -1 leaves the owner or the group as it is.
    virtual int change_owner(int fd, uid_t owner, gid_t group) = 0;

    // fchmod.
    virtual int change_mode(int fd, mode_t mode) = 0;

    // Gives `fd` the permission bits and access control list of `old_fd`.
    virtual int copy_permissions(int old_fd, int fd) = 0;

    // Gives `fd` the extended attributes of `old_fd` (the access control list aside).
    virtual int copy_attributes(int old_fd, int fd) = 0;

    // Flushes a file's data, or a folder's entries, to the device.
    virtual int sync(int fd) = 0;

    // Gives the anonymous file `fd` the name `name` in `folder`; never replaces a file
    // (EEXIST).
    virtual int link(int fd, int folder, const char* name) = 0;

    // renameat2 within one folder: flags 0 replaces `to`, RENAME_NOREPLACE fails with
    // EEXIST, RENAME_EXCHANGE swaps the two names.
    virtual int rename(int folder, const char* from, const char* to, unsigned flags) = 0;

    // Removes the name `name` from `folder`.
    virtual int remove(int folder, const char* name) = 0;
};

// The real file system.
struct RealDisk : Disk {
    int status(int folder, const char* path, int flags, unsigned mask, struct statx& st) override;
    int resolve(const char* path, std::string& real) override;
    int access(const char* path, int mode) override;
    int open(int folder, const char* path, int flags, mode_t mode, Fd& fd) override;
    int open_anonymous(int folder, mode_t mode, Fd& fd) override;
    int open_new(int folder, const char* name, mode_t mode, Fd& fd) override;
    int file_status(int fd, struct stat& st) override;
    int lock(int fd) override;
    int write(int fd, std::string_view bytes) override;
    int change_owner(int fd, uid_t owner, gid_t group) override;
    int change_mode(int fd, mode_t mode) override;
    int copy_permissions(int old_fd, int fd) override;
    int copy_attributes(int old_fd, int fd) override;
    int sync(int fd) override;
    int link(int fd, int folder, const char* name) override;
    int rename(int folder, const char* from, const char* to, unsigned flags) override;
    int remove(int folder, const char* name) override;
};

Disk& real_disk();

// The errors with which a file system or kernel says an anonymous file cannot be given a
// name this way here, so another way is tried.
bool cannot_link_here(int error);

// The two ways to name an anonymous file, which RealDisk::link tries in this order: linkat
// with AT_EMPTY_PATH (which older kernels grant only to a privileged process), and
// linkat through the descriptor's entry in /proc/self/fd (which needs /proc).
int link_by_descriptor(int fd, int folder, const char* name);
int link_through_proc(int fd, int folder, const char* name);

}  // namespace vestara
