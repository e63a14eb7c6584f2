#include "report/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace vestara {

namespace {

// Paths of the temporary files in progress, kept in fixed buffers so that the signal
// handler can reach them without allocating.
constexpr int slot_count = 4;
constexpr std::size_t slot_path_size = 4096;

struct CleanupSlot {
    char path[slot_path_size];
    volatile std::sig_atomic_t active;
};

CleanupSlot cleanup_slots[slot_count];
bool cleanup_installed = false;

void remove_temps_and_reraise(int sig) {
    const int saved_errno = errno;
    for (auto& slot : cleanup_slots) {
        if (slot.active) {
            unlink(slot.path);
        }
    }
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

// Blocks SIGINT and SIGTERM while a temporary file comes into being or goes away, so the
// registry never misses a file that exists.
struct SignalBlock {
    sigset_t old_mask;
};

SignalBlock block_cleanup_signals() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    SignalBlock block;
    sigprocmask(SIG_BLOCK, &mask, &block.old_mask);
    return block;
}

void unblock_cleanup_signals(const SignalBlock& block) {
    sigprocmask(SIG_SETMASK, &block.old_mask, nullptr);
}

int register_temp(const std::string& path) {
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

void unregister_temp(int slot) {
    if (slot >= 0 && slot < slot_count) {
        cleanup_slots[slot].active = 0;
    }
}

// The system's description of an error number, the same whatever the locale.
std::string error_text(int error) {
    const char* text = strerrordesc_np(error);
    if (text == nullptr) {
        return "error " + std::to_string(error);
    }
    return text;
}

[[noreturn]] void fail(const std::string& target, int error) {
    throw std::runtime_error(target + ": " + error_text(error));
}

// The permission bits for the replacement: those of the file being replaced, or an
// ordinary new file's.
mode_t replacement_mode(const std::string& target) {
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return st.st_mode & 0777;
    }
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The folder part of a path, including its last "/", or "" for a bare file name.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Makes the rename itself durable; a failure here does not undo the replacement.
void sync_folder(const std::string& target) {
    std::string folder = folder_of(target);
    if (folder.empty()) {
        folder = ".";
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

void install_temp_file_cleanup() {
    if (cleanup_installed) {
        return;
    }
    cleanup_installed = true;
    for (const int sig : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0) {
            continue;
        }
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction action {};
            action.sa_handler = remove_temps_and_reraise;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;
            sigaction(sig, &action, nullptr);
        }
    }
}

TempFile create_temp_beside(const std::string& target) {
    const std::string folder = folder_of(target);
    // Keep the temporary name within the usual 255-byte limit for a long target name.
    std::string name = target.substr(folder.size()).substr(0, 200);
    std::string pattern = folder + "." + name + ".XXXXXX";
    const mode_t mode = replacement_mode(target);

    const SignalBlock block = block_cleanup_signals();
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        unblock_cleanup_signals(block);
        fail(target, error);
    }
    TempFile temp{pattern, fd, register_temp(pattern)};
    unblock_cleanup_signals(block);

    if (fchmod(fd, mode) != 0) {
        const int error = errno;
        discard_temp_file(temp);
        fail(target, error);
    }
    return temp;
}

void commit_temp_file(TempFile& temp, const std::string& target) {
    int error = 0;
    if (fsync(temp.fd) != 0) {
        error = errno;
    }
    const int fd = temp.fd;
    temp.fd = -1;
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        const SignalBlock block = block_cleanup_signals();
        if (rename(temp.path.c_str(), target.c_str()) == 0) {
            unregister_temp(temp.slot);
            temp.slot = -1;
        } else {
            error = errno;
        }
        unblock_cleanup_signals(block);
    }
    if (error != 0) {
        discard_temp_file(temp);
        fail(target, error);
    }
    sync_folder(target);
}

void discard_temp_file(TempFile& temp) noexcept {
    if (temp.fd >= 0) {
        close(temp.fd);
        temp.fd = -1;
    }
    const SignalBlock block = block_cleanup_signals();
    if (!temp.path.empty()) {
        unlink(temp.path.c_str());
    }
    unregister_temp(temp.slot);
    temp.slot = -1;
    unblock_cleanup_signals(block);
}

void write_file_atomically(const std::string& target, std::string_view content) {
    TempFile temp = create_temp_beside(target);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(temp.fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            discard_temp_file(temp);
            fail(target, error);
        }
        done += static_cast<std::size_t>(n);
    }
    commit_temp_file(temp, target);
}

}  // namespace vestara
