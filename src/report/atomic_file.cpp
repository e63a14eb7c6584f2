#include "report/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "page/file_error.h"

namespace vestara {

namespace {

// Private folders in progress, kept in fixed buffers so that the signal handler can reach
// them without allocating.
constexpr int slot_count = 4;
constexpr std::size_t slot_path_size = 4096;

struct CleanupSlot {
    char path[slot_path_size];
    volatile std::sig_atomic_t active;
};

CleanupSlot cleanup_slots[slot_count];
bool cleanup_installed = false;

constexpr int cleanup_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Removes what a private folder holds, then the folder. Only system calls, so that a
// signal handler may use it: besides the file being written, the folder may hold a
// scratch file of the workbook writer caught between its creation and its removal.
void remove_private_folder(const char* folder) {
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        alignas(dirent64) char buffer[4096];
        for (;;) {
            const ssize_t n = getdents64(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
                    unlinkat(fd, name, 0);
                }
                at += entry->d_reclen;
            }
        }
        close(fd);
    }
    rmdir(folder);
}

void remove_temps_and_reraise(int sig) {
    const int saved_errno = errno;
    for (auto& slot : cleanup_slots) {
        if (slot.active) {
            remove_private_folder(slot.path);
        }
    }
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

// Blocks the cleanup signals while a private folder comes into being or goes away, so the
// registry never misses one that exists.
struct SignalBlock {
    sigset_t old_mask;
};

SignalBlock block_cleanup_signals() {
    sigset_t mask;
    sigemptyset(&mask);
    for (const int sig : cleanup_signals) {
        sigaddset(&mask, sig);
    }
    SignalBlock block;
    sigprocmask(SIG_BLOCK, &mask, &block.old_mask);
    return block;
}

void unblock_cleanup_signals(const SignalBlock& block) {
    sigprocmask(SIG_SETMASK, &block.old_mask, nullptr);
}

int register_folder(const std::string& path) {
    if (path.size() >= slot_path_size) {
        return -1;
    }
    for (int i = 0; i < slot_count; ++i) {
        CleanupSlot& slot = cleanup_slots[i];
        if (!slot.active) {
            std::memcpy(slot.path, path.c_str(), path.size() + 1);
            slot.active = 1;
            return i;
        }
    }
    return -1;
}

void unregister_folder(int slot) {
    if (slot >= 0 && slot < slot_count) {
        cleanup_slots[slot].active = 0;
    }
}

// The folder part of a path, including its last "/", or "" for a bare file name.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The folder of a path as a path of its own: "." for a bare file name.
std::string folder_path_of(const std::string& path) {
    const std::string folder = folder_of(path);
    return folder.empty() ? std::string(".") : folder;
}

// The permission bits of an ordinary new file: 0666 minus the umask.
mode_t new_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Makes the rename itself durable; a failure here does not undo the replacement.
void sync_folder(const std::string& target) {
    const int fd = open(folder_path_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

OutputFile check_output_file(const std::string& path) {
    OutputFile output;
    output.path = path;
    output.target = path;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            fail_on_file(path, error_text(errno));
        }
    } else {
        if (S_ISLNK(st.st_mode)) {
            if (stat(path.c_str(), &st) != 0) {
                if (errno == ENOENT) {
                    fail_on_file(path, "dangling symbolic link");
                }
                fail_on_file(path, error_text(errno));
            }
            const std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr),
                                                              &free);
            if (!real) {
                fail_on_file(path, error_text(errno));
            }
            output.target = real.get();
        }
        if (S_ISDIR(st.st_mode)) {
            fail_on_file(path, error_text(EISDIR));
        }
        if (!S_ISREG(st.st_mode)) {
            fail_on_file(path, "not a regular file");
        }
        // The same test as opening the file for writing, so a file the user may not write
        // is refused as it would be by cp, and one that root may write is replaced.
        if (faccessat(AT_FDCWD, output.target.c_str(), W_OK, AT_EACCESS) != 0) {
            fail_on_file(path, error_text(errno));
        }
        output.exists = true;
        output.mode = st.st_mode & 0777;
        output.uid = st.st_uid;
        output.gid = st.st_gid;
    }
    // The new file is made in the target's folder and renamed there.
    if (faccessat(AT_FDCWD, folder_path_of(output.target).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        fail_on_file(path, error_text(errno));
    }
    return output;
}

void install_temp_file_cleanup() {
    if (cleanup_installed) {
        return;
    }
    cleanup_installed = true;
    const auto replace_default = [](int sig, void (*handler)(int)) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0) {
            return;
        }
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction action {};
            action.sa_handler = handler;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;
            sigaction(sig, &action, nullptr);
        }
    };
    for (const int sig : cleanup_signals) {
        replace_default(sig, remove_temps_and_reraise);
    }
    replace_default(SIGXFSZ, SIG_IGN);
}

TempFile create_temp_file(const OutputFile& output) {
    const std::string folder = folder_of(output.target);
    const std::string name = output.target.substr(folder.size());
    // Keep the folder's name within the usual 255-byte limit for a long file name.
    std::string pattern = folder + "." + name.substr(0, 200) + ".XXXXXX";

    TempFile temp;
    const SignalBlock block = block_cleanup_signals();
    if (mkdtemp(pattern.data()) == nullptr) {
        const int error = errno;
        unblock_cleanup_signals(block);
        fail_on_file(output.path, error_text(error));
    }
    temp.folder = pattern;
    temp.slot = register_folder(temp.folder);
    unblock_cleanup_signals(block);

    temp.path = temp.folder + "/" + name;
    temp.fd = open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (temp.fd < 0) {
        const int error = errno;
        discard_temp_file(temp);
        fail_on_file(output.path, error_text(error));
    }
    return temp;
}

void commit_temp_file(TempFile& temp, const OutputFile& output) {
    int error = 0;
    // Owner and group where the process may set them; else at least the group; else the
    // file keeps the process's own.
    if (output.exists && fchown(temp.fd, output.uid, output.gid) != 0 &&
        fchown(temp.fd, static_cast<uid_t>(-1), output.gid) != 0) {
        errno = 0;
    }
    if (fchmod(temp.fd, output.exists ? output.mode : new_file_mode()) != 0) {
        error = errno;
    }
    if (error == 0 && fsync(temp.fd) != 0) {
        error = errno;
    }
    const int fd = temp.fd;
    temp.fd = -1;
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        const SignalBlock block = block_cleanup_signals();
        if (rename(temp.path.c_str(), output.target.c_str()) == 0) {
            remove_private_folder(temp.folder.c_str());
            unregister_folder(temp.slot);
            temp.slot = -1;
            temp.path.clear();
            temp.folder.clear();
        } else {
            error = errno;
        }
        unblock_cleanup_signals(block);
    }
    if (error != 0) {
        discard_temp_file(temp);
        fail_on_file(output.path, error_text(error));
    }
    sync_folder(output.target);
}

void discard_temp_file(TempFile& temp) noexcept {
    if (temp.fd >= 0) {
        close(temp.fd);
        temp.fd = -1;
    }
    const SignalBlock block = block_cleanup_signals();
    if (!temp.folder.empty()) {
        remove_private_folder(temp.folder.c_str());
    }
    unregister_folder(temp.slot);
    temp.slot = -1;
    temp.path.clear();
    temp.folder.clear();
    unblock_cleanup_signals(block);
}

void write_file_atomically(const OutputFile& output, std::string_view content) {
    TempFile temp = create_temp_file(output);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(temp.fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            discard_temp_file(temp);
            fail_on_file(output.path, error_text(error));
        }
        done += static_cast<std::size_t>(n);
    }
    commit_temp_file(temp, output);
}

}  // namespace vestara
