// SPDX-License-Identifier: Apache-2.0
#include "report/output_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "page/file_error.h"

namespace vestara {

namespace {

// ---- The plan ----

// The folder part of a path without its last "/" ("/" for a file in the root), or "."
// for a bare file name; and the name after it.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct statx& st) {
    return {makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
}

bool has_attribute(const struct statx& st, std::uint64_t attribute) {
    return (st.stx_attributes_mask & attribute) != 0 && (st.stx_attributes & attribute) != 0;
}

// A resolved output: where it lies, and what it is now.
struct Resolved {
    PlannedOutput output;
    Identity file;    // of the existing file
    Identity folder;  // of its folder
};

Resolved resolve_output(Disk& disk, const std::string& path) {
    Resolved r;
    r.output.path = path;
    if (path.empty()) {
        fail_on_file(path, error_text(ENOENT));
    }
    bool path_exists = false;
    struct statx link {};
    if (const int error =
            disk.status(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, link)) {
        if (error != ENOENT) {
            fail_on_file(path, error_text(error));
        }
    } else if (S_ISLNK(link.stx_mode)) {
        path_exists = true;
        struct statx st {};
        if (const int error = disk.status(AT_FDCWD, path.c_str(), 0, STATX_TYPE, st)) {
            fail_on_file(path, error == ENOENT ? "dangling symbolic link" : error_text(error));
        }
        std::string real;
        if (const int error = disk.resolve(path.c_str(), real)) {
            fail_on_file(path, error_text(error));
        }
        std::tie(r.output.folder, r.output.name) = split_path(real);
    } else {
        path_exists = true;
    }
    if (r.output.name.empty()) {
        std::tie(r.output.folder, r.output.name) = split_path(path);
    }
    if (r.output.name.empty() || r.output.name == "." || r.output.name == "..") {
        // "name/" where nothing is named so is no folder, as cp says.
        fail_on_file(path, error_text(path_exists ? EISDIR : ENOTDIR));
    }

    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_NLINK;
    struct statx folder {};
    if (const int error = disk.status(AT_FDCWD, r.output.folder.c_str(), 0, mask, folder)) {
        fail_on_file(path, error_text(error));
    }
    if (!S_ISDIR(folder.stx_mode)) {
        fail_on_file(path, error_text(ENOTDIR));
    }
    // A deleted folder (the working folder, say) is still there for the process that is in
    // it, but nothing can be made in it.
    if ((folder.stx_mask & STATX_NLINK) != 0 && folder.stx_nlink == 0) {
        fail_on_file(path, error_text(ENOENT));
    }
    r.folder = identity_of(folder);
    const std::string target = r.output.folder + "/" + r.output.name;
    struct statx file {};
    if (const int error = disk.status(AT_FDCWD, target.c_str(), 0, mask, file)) {
        if (error != ENOENT) {
            fail_on_file(path, error_text(error));
        }
    } else {
        if (S_ISDIR(file.stx_mode)) {
            fail_on_file(path, error_text(EISDIR));
        }
        if (!S_ISREG(file.stx_mode)) {
            fail_on_file(path, "not a regular file");
        }
        // The same test as opening the file for writing, so a file the user may not write
        // is refused as cp would refuse it, and one that root may write is replaced.
        if (const int error = disk.access(target.c_str(), W_OK)) {
            fail_on_file(path, error_text(error));
        }
        // Writable, yet its name cannot be given to another file.
        if (has_attribute(file, STATX_ATTR_APPEND) || has_attribute(file, STATX_ATTR_IMMUTABLE) ||
            has_attribute(folder, STATX_ATTR_APPEND)) {
            fail_on_file(path, error_text(EPERM));
        }
        if (has_attribute(file, STATX_ATTR_MOUNT_ROOT)) {
            fail_on_file(path, error_text(EBUSY));
        }
        const uid_t user = geteuid();
        if ((folder.stx_mode & S_ISVTX) != 0 && user != 0 && user != file.stx_uid &&
            user != folder.stx_uid) {
            fail_on_file(path, error_text(EPERM));
        }
        r.output.exists = true;
        r.file = identity_of(file);
    }
    // The new file is made in the target's folder and named there.
    if (const int error = disk.access(r.output.folder.c_str(), W_OK | X_OK)) {
        fail_on_file(path, error_text(error));
    }
    if (has_attribute(folder, STATX_ATTR_IMMUTABLE)) {
        fail_on_file(path, error_text(EPERM));
    }
    return r;
}

// ---- Signals during the commit ----

// The catchable signals whose default action ends the process. SIGKILL cannot be caught,
// and the signals a fault raises must not wait.
constexpr int deferred_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE,
                                    SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
                                    SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};

volatile sig_atomic_t arrived[_NSIG] = {};

extern "C" void record_signal(int sig) {
    arrived[sig] = 1;
}

// While it is on, the deferred signals (the real-time ones too) are caught by handlers of
// the whole process, so a signal to any thread only records itself. Afterwards the old
// handlers come back, and each recorded signal is raised again, so the run ends as that
// signal would have ended it.
class SignalDeferral {
  public:
    SignalDeferral() = default;
    SignalDeferral(const SignalDeferral&) = delete;
    SignalDeferral& operator=(const SignalDeferral&) = delete;
    ~SignalDeferral() { end(); }

    void start() {
        if (on_) {
            return;
        }
        on_ = true;
        struct sigaction record {};
        record.sa_handler = record_signal;
        record.sa_flags = SA_RESTART;
        sigemptyset(&record.sa_mask);
        for_each_signal([&](int sig) { sigaddset(&record.sa_mask, sig); });
        for_each_signal([&](int sig) {
            arrived[sig] = 0;
            struct sigaction old {};
            if (sigaction(sig, &record, &old) != 0) {
                return;
            }
            if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) {
                // Ignored: nothing to wait for.
                sigaction(sig, &old, nullptr);
                return;
            }
            previous_.emplace_back(sig, old);
        });
    }

    void end() {
        if (!on_) {
            return;
        }
        on_ = false;
        for (const auto& [sig, old] : previous_) {
            sigaction(sig, &old, nullptr);
        }
        for (const auto& [sig, old] : previous_) {
            if (arrived[sig] != 0) {
                arrived[sig] = 0;
                raise_again(sig);
            }
        }
        previous_.clear();
    }

  private:
    template <typename F>
    static void for_each_signal(F f) {
        for (const int sig : deferred_signals) {
            f(sig);
        }
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
            f(sig);
        }
    }
    // On this thread when it takes the signal, so it acts before the call returns;
    // otherwise to the process, for a thread that takes it.
    static void raise_again(int sig) {
        sigset_t mask;
        if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, sig) == 0) {
            raise(sig);
        } else {
            kill(getpid(), sig);
        }
    }

    bool on_ = false;
    std::vector<std::pair<int, struct sigaction>> previous_;
};

// A write past the file-size limit fails with EFBIG instead of ending the process, while
// the files are written; the old disposition comes back afterwards.
class FileSizeLimitAsError {
  public:
    FileSizeLimitAsError() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        changed_ = sigaction(SIGXFSZ, nullptr, &previous_) == 0 &&
                   (previous_.sa_flags & SA_SIGINFO) == 0 && previous_.sa_handler == SIG_DFL &&
                   sigaction(SIGXFSZ, &ignore, nullptr) == 0;
    }
    FileSizeLimitAsError(const FileSizeLimitAsError&) = delete;
    FileSizeLimitAsError& operator=(const FileSizeLimitAsError&) = delete;
    ~FileSizeLimitAsError() {
        if (changed_) {
            sigaction(SIGXFSZ, &previous_, nullptr);
        }
    }

  private:
    struct sigaction previous_ {};
    bool changed_ = false;
};

// ---- The files on their way ----

// An output folder, open once however many outputs lie in it.
struct Folder {
    Fd fd;
    bool readable = false;  // open for reading: it can be locked and flushed
    Identity id;
};

enum class TempHolds { nothing, new_file, old_copy };
enum class Placed { no, as_new, by_exchange, by_rename };

struct Output {
    const PlannedOutput* plan = nullptr;
    std::string_view content;
    std::size_t folder = 0;  // in Job::folders
    bool exists = false;     // an old file is there to be replaced
    bool vanished = false;   // the old file went away after the plan
    Fd pin;                  // holds the old file during the commit
    Fd fd;                   // the new file
    bool anonymous = false;
    std::string temp;  // a temporary name in the folder
    TempHolds temp_holds = TempHolds::nothing;
    Placed placed = Placed::no;
};

// What made a step fail: the output it failed on and why. `all_written` when every output
// already holds its new file.
struct Problem {
    const Output* output = nullptr;
    std::string reason;
    bool all_written = false;
};
using Status = std::optional<Problem>;

Status problem(const Output& o, int error, const std::string& what = {}) {
    return Problem{&o, what + error_text(error)};
}

// One call's files on their way. Whatever a failure leaves half done (temporary names
// holding new files, descriptors, locks) is cleared when it goes away, the deferred
// signals last.
struct Job {
    Disk& disk;
    std::chrono::milliseconds lock_wait;
    SignalDeferral signals;
    std::vector<Folder> folders;
    std::vector<Output> outputs;
    bool locks_taken = false;

    Job(Disk& d, std::chrono::milliseconds wait) : disk(d), lock_wait(wait) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
        for (Output& o : outputs) {
            if (o.temp_holds == TempHolds::new_file) {
                disk.remove(folder_of(o), o.temp.c_str());
            }
        }
    }
    int folder_of(const Output& o) const { return folders[o.folder].fd.get(); }
};

// A fresh temporary name beside the target: ".<name>.XXXXXX", within the usual 255-byte
// limit for a name.
std::string temp_name(const std::string& name) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    static unsigned counter = 0;
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        unsigned value = static_cast<unsigned>(getpid()) * 2654435761u + ++counter * 40503u;
        for (unsigned char& c : random) {
            c = static_cast<unsigned char>(value);
            value = value * 1103515245u + 12345u;
        }
    }
    std::string out = "." + name.substr(0, 200) + ".";
    for (const unsigned char c : random) {
        out += letters[c % (sizeof letters - 1)];
    }
    return out;
}

// Errors that say a file cannot be made without a name of its own here.
bool anonymous_unsupported(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}
bool exchange_unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

constexpr int name_attempts = 100;

// Takes every output folder's lock, in one order for every run so that two runs never wait
// on each other. Another run's lock is waited for, a little at a time, so that a signal
// still ends the run as it would before the commit.
Status lock_folders(Job& job) {
    if (job.locks_taken) {
        return {};
    }
    job.locks_taken = true;
    std::vector<std::size_t> order;
    for (std::size_t f = 0; f < job.folders.size(); ++f) {
        if (job.folders[f].readable) {
            order.push_back(f);
        }
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Identity& x = job.folders[a].id;
        const Identity& y = job.folders[b].id;
        return std::pair(x.dev, x.ino) < std::pair(y.dev, y.ino);
    });
    constexpr std::chrono::milliseconds poll{50};
    for (const std::size_t f : order) {
        const auto deadline = std::chrono::steady_clock::now() + job.lock_wait;
        for (;;) {
            const int error = job.disk.lock(job.folders[f].fd.get());
            // Where a lock cannot be taken (some network file systems), the commit goes on
            // without it.
            if (error != EWOULDBLOCK) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                const auto first = std::find_if(job.outputs.begin(), job.outputs.end(),
                                                [&](const Output& o) { return o.folder == f; });
                return Problem{&*first, "another run is writing this file"};
            }
            std::this_thread::sleep_for(poll);
        }
    }
    return {};
}

// From the first name given to a new file to the end of the commit: the folders locked,
// then the signals deferred.
Status guard_commit(Job& job) {
    if (Status s = lock_folders(job)) {
        return s;
    }
    job.signals.start();
    return {};
}

// Gives the new file `fd` the permission bits, access control list and extended
// attributes of the old file `old_fd` (whose status is `old`), and its owner and group
// where the process may set them. Where the owner or group cannot be kept, the group and
// other classes get nothing, and set-user-ID and set-group-ID are dropped, so that the new
// file never grants more than the old one did.
int copy_protections(Disk& disk, int old_fd, const struct stat& old, int fd) {
    // Owner and group first: changing them clears set-user-ID and set-group-ID, which the
    // permissions copied next bring back only where both were kept.
    // Only the superuser keeps another owner, and only a member of the group keeps it: what
    // cannot be kept (EPERM, or EINVAL for an id this user namespace does not map) is left to
    // the comparison below; any other failure is the run's.
    if (disk.change_owner(fd, old.st_uid, old.st_gid) != 0) {
        const int error = disk.change_owner(fd, static_cast<uid_t>(-1), old.st_gid);
        if (error != 0 && error != EPERM && error != EINVAL) {
            return error;
        }
    }
    struct stat now {};
    if (const int error = disk.file_status(fd, now)) {
        return error;
    }
    if (const int error = disk.copy_permissions(old_fd, fd)) {
        return error;
    }
    if (const int error = disk.copy_attributes(old_fd, fd)) {
        return error;
    }
    if (now.st_gid != old.st_gid || now.st_uid != old.st_uid) {
        // The group class now means another group, or the owner another user: what the
        // old file granted its group (named entries included, through the mask) is not
        // handed to them, and neither is a set-ID bit.
        const mode_t keep = now.st_gid != old.st_gid ? 0707 : 0777;
        return disk.change_mode(fd, old.st_mode & keep);
    }
    return 0;
}

// Gives the new file the protections of the file it replaces. The old file is open only
// meanwhile: both new files stay open until the commit, and a run must make do with few
// descriptors. `gone` is set when the old file is no longer there.
Status copy_old_protections(Job& job, Output& o, bool& gone) {
    constexpr int flags = O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    const int folder = job.folder_of(o);
    Fd old;
    int error = job.disk.open(folder, o.plan->name.c_str(), O_RDONLY | flags, 0, old);
    if (error == EACCES) {
        // Writable but not readable: opened without truncation, for its attributes.
        error = job.disk.open(folder, o.plan->name.c_str(), O_WRONLY | flags, 0, old);
    }
    if (error == ENOENT) {
        gone = true;
        return {};
    }
    struct stat st {};
    if (error == 0) {
        error = job.disk.file_status(old.get(), st);
    }
    if (error != 0) {
        return problem(o, error);
    }
    if (!S_ISREG(st.st_mode)) {
        return Problem{&o, "not a regular file"};
    }
    if (const int e = copy_protections(job.disk, old.get(), st, o.fd.get())) {
        return problem(o, e, "cannot keep the permissions of the file it replaces: ");
    }
    return {};
}

Status make_file(Job& job, Output& o);

// The old file went away after the plan: the new one is made afresh, as any new file in
// its folder is made.
Status make_as_new(Job& job, Output& o) {
    o.exists = false;
    o.vanished = true;
    o.pin.reset();
    o.fd.reset();
    if (o.temp_holds == TempHolds::new_file) {
        if (const int error = job.disk.remove(job.folder_of(o), o.temp.c_str())) {
            return problem(o, error);
        }
        o.temp_holds = TempHolds::nothing;
    }
    o.temp.clear();
    return make_file(job, o);
}

// The content, the old file's protections, then all of it on the device.
Status fill(Job& job, Output& o) {
    if (const int error = job.disk.write(o.fd.get(), o.content)) {
        return problem(o, error);
    }
    if (o.exists) {
        bool gone = false;
        if (Status s = copy_old_protections(job, o, gone)) {
            return s;
        }
        if (gone) {
            return make_as_new(job, o);
        }
    }
    if (const int error = job.disk.sync(o.fd.get())) {
        return problem(o, error);
    }
    return {};
}

// The fallback: a named temporary file, filled anew. It has a name from the start, so the
// commit's guard holds from now until the commit is over.
Status write_named(Job& job, Output& o) {
    if (Status s = guard_commit(job)) {
        return s;
    }
    o.fd.reset();
    o.anonymous = false;
    const mode_t mode = o.exists ? 0600 : 0666;
    int error = EEXIST;
    for (int i = 0; i < name_attempts && error == EEXIST; ++i) {
        o.temp = temp_name(o.plan->name);
        error = job.disk.open_new(job.folder_of(o), o.temp.c_str(), mode, o.fd);
    }
    if (error != 0) {
        o.temp.clear();
        return problem(o, error);
    }
    o.temp_holds = TempHolds::new_file;
    return fill(job, o);
}

// A new file's permissions are what an ordinary new file gets here; a replacement is
// closed to all but the process until it takes the old file's.
Status make_file(Job& job, Output& o) {
    const int error = job.disk.open_anonymous(job.folder_of(o), o.exists ? 0600 : 0666, o.fd);
    if (error == 0) {
        o.anonymous = true;
        return fill(job, o);
    }
    if (anonymous_unsupported(error)) {
        return write_named(job, o);
    }
    return problem(o, error);
}

// Opens the output's folder, or finds it open for an earlier output: by its path, or by
// its device and inode when two paths name one folder.
Status open_folder(Job& job, Output& o) {
    for (const Output& earlier : job.outputs) {
        if (&earlier == &o) {
            break;
        }
        if (earlier.plan->folder == o.plan->folder) {
            o.folder = earlier.folder;
            return {};
        }
    }
    const char* path = o.plan->folder.c_str();
    Folder folder;
    int error = job.disk.open(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, folder.fd);
    folder.readable = error == 0;
    if (error == EACCES) {
        // A folder the user may write in but not list.
        error = job.disk.open(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, folder.fd);
    }
    struct stat st {};
    if (error == 0) {
        error = job.disk.file_status(folder.fd.get(), st);
    }
    if (error != 0) {
        return problem(o, error);
    }
    folder.id = {st.st_dev, st.st_ino};
    for (std::size_t f = 0; f < job.folders.size(); ++f) {
        if (job.folders[f].id == folder.id) {
            // One descriptor, and so one lock, for each folder.
            o.folder = f;
            return {};
        }
    }
    o.folder = job.folders.size();
    job.folders.push_back(std::move(folder));
    return {};
}

// Gives an anonymous file a temporary name, or falls back to a named file.
Status name_temporarily(Job& job, Output& o) {
    int error = EEXIST;
    for (int i = 0; i < name_attempts && error == EEXIST; ++i) {
        o.temp = temp_name(o.plan->name);
        error = job.disk.link(o.fd.get(), job.folder_of(o), o.temp.c_str());
    }
    if (error == 0) {
        o.temp_holds = TempHolds::new_file;
        return {};
    }
    o.temp.clear();
    if (cannot_link_here(error)) {
        return write_named(job, o);
    }
    return problem(o, error);
}

// Puts one file in place. `swap` says whether to swap it with its old file (so that it
// can be undone) or to rename over it; it is cleared when the file system cannot swap.
Status place(Job& job, Output& o, bool last, bool& swap) {
    Disk& disk = job.disk;
    const int folder = job.folder_of(o);
    const char* name = o.plan->name.c_str();
    if (!o.exists) {
        int error = 0;
        if (o.anonymous && o.temp.empty()) {
            error = disk.link(o.fd.get(), folder, name);
            if (cannot_link_here(error)) {
                if (Status s = write_named(job, o)) {
                    return s;
                }
            }
        }
        if (!o.temp.empty()) {
            error = disk.rename(folder, o.temp.c_str(), name, RENAME_NOREPLACE);
            if (error == EINVAL) {
                error = disk.rename(folder, o.temp.c_str(), name, 0);
            }
            if (error == 0) {
                o.temp_holds = TempHolds::nothing;
            }
        }
        if (error == 0) {
            o.placed = Placed::as_new;
            return {};
        }
        // A file that appeared where none was is replaced like an old one when the plan
        // found none (another run made it), but not where the old file went away: the
        // file there now is not the one the user chose to replace.
        if (error != EEXIST || o.vanished) {
            return problem(o, error);
        }
    }
    if (o.temp.empty()) {
        if (Status s = name_temporarily(job, o)) {
            return s;
        }
    }
    if (!last && swap) {
        const int error = disk.rename(folder, o.temp.c_str(), name, RENAME_EXCHANGE);
        if (error == 0) {
            o.temp_holds = TempHolds::old_copy;
            o.placed = Placed::by_exchange;
            return {};
        }
        if (error == ENOENT && !o.vanished) {
            // The old file went away just now.
            o.exists = false;
            o.vanished = true;
            return place(job, o, last, swap);
        }
        if (!exchange_unsupported(error)) {
            return problem(o, error);
        }
        swap = false;
    }
    const int error = disk.rename(folder, o.temp.c_str(), name, 0);
    if (error != 0) {
        return problem(o, error);
    }
    o.temp_holds = TempHolds::nothing;
    o.placed = Placed::by_rename;
    return {};
}

Status commit(Job& job) {
    if (Status s = guard_commit(job)) {
        return s;
    }
    // An old file that loses its last name is freed there and then, which can take the file
    // system milliseconds; held open, it is freed only once the commit is over. An old file
    // gone since the plan leaves the output a new one.
    for (Output& o : job.outputs) {
        if (o.exists) {
            const int error = job.disk.open(job.folder_of(o), o.plan->name.c_str(),
                                            O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, o.pin);
            if (error == ENOENT) {
                if (Status s = make_as_new(job, o)) {
                    return s;
                }
            }
        }
    }
    // Every replacement gets its temporary name first, so that the files are then put in
    // place by renames alone, one straight after the other.
    for (Output& o : job.outputs) {
        if (o.exists && o.anonymous && o.temp.empty()) {
            if (Status s = name_temporarily(job, o)) {
                return s;
            }
        }
    }
    bool swap = true;
    for (std::size_t k = 0; k < job.outputs.size(); ++k) {
        if (Status s = place(job, job.outputs[k], k + 1 == job.outputs.size(), swap)) {
            return s;
        }
    }
    // From here on every output holds its new file, and a failure says so.
    for (Output& o : job.outputs) {
        if (o.temp_holds == TempHolds::old_copy) {
            if (const int error = job.disk.remove(job.folder_of(o), o.temp.c_str())) {
                return Problem{
                    &o, "cannot remove the old copy " + o.temp + ": " + error_text(error), true};
            }
            o.temp_holds = TempHolds::nothing;
        }
    }
    std::vector<bool> synced(job.folders.size(), false);
    for (const Output& o : job.outputs) {
        if (!job.folders[o.folder].readable || synced[o.folder]) {
            continue;
        }
        synced[o.folder] = true;
        const int error = job.disk.sync(job.folder_of(o));
        // Some file systems cannot flush a folder at all; that is no failure.
        if (error != 0 && error != EINVAL && error != EROFS && error != EBADF) {
            return Problem{&o, error_text(error), true};
        }
    }
    return {};
}

// After a failure: takes back what was placed, and removes the new files' temporary names;
// says what was written and which hidden files stay.
void undo(Job& job, std::vector<std::string>& written, std::vector<std::string>& left) {
    for (auto it = job.outputs.rbegin(); it != job.outputs.rend(); ++it) {
        Output& o = *it;
        if (o.placed == Placed::no) {
            continue;
        }
        const int folder = job.folder_of(o);
        const char* name = o.plan->name.c_str();
        bool undone = false;
        if (o.placed == Placed::as_new) {
            undone = job.disk.remove(folder, name) == 0;
        } else if (o.placed == Placed::by_exchange) {
            undone = job.disk.rename(folder, o.temp.c_str(), name, RENAME_EXCHANGE) == 0;
            if (undone) {
                o.temp_holds = TempHolds::new_file;
            } else {
                left.push_back("its old copy is " + o.temp);
            }
        }
        if (!undone) {
            written.insert(written.begin(), o.plan->path);
        }
        o.placed = Placed::no;
    }
    for (Output& o : job.outputs) {
        if (o.temp_holds == TempHolds::new_file) {
            if (job.disk.remove(job.folder_of(o), o.temp.c_str()) != 0) {
                left.push_back("the new " + joined_paths({o.plan->path}) + " is left as " + o.temp);
            }
            o.temp_holds = TempHolds::nothing;
        }
    }
}

Status write_all(Job& job) {
    // Every folder is open before any file is made, so that the locks, taken with the first
    // named file, cover them all.
    for (Output& o : job.outputs) {
        if (Status s = open_folder(job, o)) {
            return s;
        }
    }
    for (Output& o : job.outputs) {
        if (Status s = make_file(job, o)) {
            return s;
        }
    }
    return commit(job);
}

}  // namespace

OutputPlan plan_outputs(const std::string& input_html, const std::vector<std::string>& paths,
                        Disk& disk) {
    Identity input_id;
    struct statx st {};
    const bool input_known =
        !input_html.empty() && disk.status(AT_FDCWD, input_html.c_str(), 0, STATX_INO, st) == 0;
    if (input_known) {
        input_id = identity_of(st);
    }
    std::vector<Resolved> resolved;
    OutputPlan plan;
    for (const std::string& path : paths) {
        Resolved r = resolve_output(disk, path);
        if (r.output.exists && input_known && r.file == input_id) {
            fail_on_file(path, "is the input page");
        }
        for (const Resolved& earlier : resolved) {
            const bool same = r.output.exists
                                  ? earlier.output.exists && earlier.file == r.file
                                  : !earlier.output.exists && earlier.folder == r.folder &&
                                        earlier.output.name == r.output.name;
            if (same) {
                fail_on_file(path, "is the same file as " + joined_paths({earlier.output.path}));
            }
        }
        plan.outputs.push_back(r.output);
        resolved.push_back(std::move(r));
    }
    return plan;
}

void write_outputs(const OutputPlan& plan, const std::vector<std::string_view>& contents,
                   Disk& disk, std::chrono::milliseconds lock_wait) {
    if (contents.size() != plan.outputs.size()) {
        throw std::logic_error("write_outputs: one content per output");
    }
    const FileSizeLimitAsError file_size_limit;
    Job job(disk, lock_wait);
    job.outputs.resize(plan.outputs.size());
    for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
        job.outputs[i].plan = &plan.outputs[i];
        job.outputs[i].content = contents[i];
        job.outputs[i].exists = plan.outputs[i].exists;
    }
    const Status status = write_all(job);
    if (!status) {
        return;
    }
    std::vector<std::string> written;
    std::vector<std::string> left;
    if (status->all_written) {
        for (const Output& o : job.outputs) {
            written.push_back(o.plan->path);
        }
    } else {
        undo(job, written, left);
    }
    throw FileError(status->output->plan->path, status->reason, written, left);
}

}  // namespace vestara
