// SPDX-License-Identifier: Apache-2.0
#include "report/output_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>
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

Resolved resolve_output(const std::string& path) {
    Resolved r;
    r.output.path = path;
    if (path.empty()) {
        fail_on_file(path, error_text(ENOENT));
    }
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0) {
        if (errno != ENOENT) {
            fail_on_file(path, error_text(errno));
        }
    } else if (S_ISLNK(link.st_mode)) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            fail_on_file(path, errno == ENOENT ? "dangling symbolic link" : error_text(errno));
        }
        const std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
        if (!real) {
            fail_on_file(path, error_text(errno));
        }
        std::tie(r.output.folder, r.output.name) = split_path(real.get());
    }
    if (r.output.name.empty()) {
        std::tie(r.output.folder, r.output.name) = split_path(path);
    }
    if (r.output.name.empty() || r.output.name == "." || r.output.name == "..") {
        fail_on_file(path, error_text(EISDIR));
    }

    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO;
    struct statx folder {};
    if (statx(AT_FDCWD, r.output.folder.c_str(), 0, mask, &folder) != 0) {
        fail_on_file(path, error_text(errno));
    }
    if (!S_ISDIR(folder.stx_mode)) {
        fail_on_file(path, error_text(ENOTDIR));
    }
    r.folder = identity_of(folder);
    const std::string target = r.output.folder + "/" + r.output.name;
    struct statx file {};
    if (statx(AT_FDCWD, target.c_str(), 0, mask, &file) != 0) {
        if (errno != ENOENT) {
            fail_on_file(path, error_text(errno));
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
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            fail_on_file(path, error_text(errno));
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
    if (faccessat(AT_FDCWD, r.output.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        fail_on_file(path, error_text(errno));
    }
    if (has_attribute(folder, STATX_ATTR_IMMUTABLE)) {
        fail_on_file(path, error_text(EPERM));
    }
    return r;
}

// ---- Signals during the commit ----

// The catchable signals wait while they are held; the ones a fault raises cannot.
struct SignalHold {
    sigset_t previous{};
    bool held = false;

    void hold() {
        if (held) {
            return;
        }
        sigset_t all;
        sigfillset(&all);
        for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
            sigdelset(&all, sig);
        }
        held = sigprocmask(SIG_BLOCK, &all, &previous) == 0;
    }
    // A signal that arrived meanwhile takes effect here.
    void release() {
        if (held) {
            held = false;
            sigprocmask(SIG_SETMASK, &previous, nullptr);
        }
    }
    ~SignalHold() { release(); }
};

// ---- The files on their way ----

enum class TempHolds { nothing, new_file, old_copy };
enum class Placed { no, as_new, by_exchange, by_rename };

struct Output {
    const PlannedOutput* plan = nullptr;
    std::string_view content;
    int folder = -1;
    bool folder_opened = false;  // open for reading: it can be locked and flushed
    Identity folder_id;
    bool owns_folder = false;  // the descriptor is this output's to close
    int pin = -1;              // holds the old file during the commit
    int fd = -1;               // the new file
    bool anonymous = false;
    std::string temp;  // a temporary name in the folder
    TempHolds temp_holds = TempHolds::nothing;
    Placed placed = Placed::no;
};

// One call's files on their way. Whatever a failure leaves half done (temporary names
// holding new files, descriptors, locks) is cleared when it goes away, the held signals
// last.
struct Job {
    Disk& disk;
    std::vector<Output> outputs;
    SignalHold signals;
    std::vector<int> locked;

    explicit Job(Disk& d) : disk(d) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
        for (const int fd : locked) {
            flock(fd, LOCK_UN);
        }
        for (Output& o : outputs) {
            if (o.temp_holds == TempHolds::new_file) {
                disk.remove(o.folder, o.temp.c_str());
            }
        }
        // Folders last: outputs share them.
        for (Output& o : outputs) {
            if (o.pin >= 0) {
                close(o.pin);
            }
            if (o.fd >= 0) {
                close(o.fd);
            }
            if (o.owns_folder) {
                close(o.folder);
            }
        }
    }
};

[[noreturn]] void fail(const Output& o, int error, const std::string& what = {}) {
    fail_on_file(o.plan->path, what + error_text(error));
}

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

// Errors that say a file cannot be made or named without a name of its own here.
bool anonymous_unsupported(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}
bool link_unsupported(int error) {
    return error == ENOENT || error == EPERM || error == EACCES || error == EINVAL ||
           error == EOPNOTSUPP || error == ENOSYS;
}
bool exchange_unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

constexpr int name_attempts = 100;

// Gives the new file the protections of the file it replaces. The old file is open only
// meanwhile: both new files stay open until the commit, and a run must make do with few
// descriptors.
void copy_old_protections(Job& job, Output& o) {
    constexpr int flags = O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    int old = openat(o.folder, o.plan->name.c_str(), O_RDONLY | flags);
    if (old < 0 && errno == EACCES) {
        // Writable but not readable: opened without truncation, for its attributes.
        old = openat(o.folder, o.plan->name.c_str(), O_WRONLY | flags);
    }
    struct stat st {};
    if (old < 0 || fstat(old, &st) != 0) {
        const int error = errno;
        if (old >= 0) {
            close(old);
        }
        fail(o, error);
    }
    const int error = S_ISREG(st.st_mode) ? job.disk.copy_protections(old, o.fd) : 0;
    close(old);
    if (!S_ISREG(st.st_mode)) {
        fail_on_file(o.plan->path, "not a regular file");
    }
    if (error != 0) {
        fail(o, error, "cannot keep the permissions of the file it replaces: ");
    }
}

// The content, the old file's protections, then all of it on the device.
void fill(Job& job, Output& o) {
    if (const int error = job.disk.write(o.fd, o.content)) {
        fail(o, error);
    }
    if (o.plan->exists) {
        copy_old_protections(job, o);
    }
    if (const int error = job.disk.sync(o.fd)) {
        fail(o, error);
    }
}

// The fallback: a named temporary file, filled anew. It has a name from the start, so the
// catchable signals wait from now until the commit is over.
void write_named(Job& job, Output& o) {
    job.signals.hold();
    if (o.fd >= 0) {
        close(o.fd);
        o.fd = -1;
    }
    o.anonymous = false;
    const mode_t mode = o.plan->exists ? 0600 : 0666;
    int error = EEXIST;
    for (int i = 0; i < name_attempts && error == EEXIST; ++i) {
        o.temp = temp_name(o.plan->name);
        const int fd = job.disk.open_new(o.folder, o.temp.c_str(), mode);
        error = fd >= 0 ? 0 : -fd;
        if (fd >= 0) {
            o.fd = fd;
            o.temp_holds = TempHolds::new_file;
        }
    }
    if (error != 0) {
        o.temp.clear();
        fail(o, error);
    }
    fill(job, o);
}

void prepare(Job& job, Output& o) {
    const PlannedOutput& plan = *o.plan;
    // Outputs in one folder share its descriptor.
    for (const Output& earlier : job.outputs) {
        if (&earlier != &o && earlier.folder >= 0 && earlier.plan->folder == plan.folder) {
            o.folder = earlier.folder;
            o.folder_opened = earlier.folder_opened;
            o.folder_id = earlier.folder_id;
        }
    }
    if (o.folder < 0) {
        o.folder = open(plan.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        o.folder_opened = o.folder >= 0;
        if (o.folder < 0 && errno == EACCES) {
            // A folder the user may write in but not list.
            o.folder = open(plan.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        o.owns_folder = o.folder >= 0;
        struct stat folder {};
        if (o.folder < 0 || fstat(o.folder, &folder) != 0) {
            fail(o, errno);
        }
        o.folder_id = {folder.st_dev, folder.st_ino};
    }
    // A new file's permissions are what an ordinary new file gets here; a replacement is
    // closed to all but the process until it takes the old file's.
    const int fd = job.disk.open_anonymous(o.folder, plan.exists ? 0600 : 0666);
    if (fd >= 0) {
        o.fd = fd;
        o.anonymous = true;
        fill(job, o);
    } else if (anonymous_unsupported(-fd)) {
        write_named(job, o);
    } else {
        fail(o, -fd);
    }
}

// Gives an anonymous file a temporary name, or falls back to a named file.
int name_temporarily(Job& job, Output& o) {
    int error = EEXIST;
    for (int i = 0; i < name_attempts && error == EEXIST; ++i) {
        o.temp = temp_name(o.plan->name);
        error = job.disk.link(o.fd, o.folder, o.temp.c_str());
    }
    if (error == 0) {
        o.temp_holds = TempHolds::new_file;
        return 0;
    }
    o.temp.clear();
    if (link_unsupported(error)) {
        write_named(job, o);
        return 0;
    }
    return error;
}

// Puts one file in place. `swap` says whether to swap it with its old file (so that it
// can be undone) or to rename over it; it is cleared when the file system cannot swap.
int place(Job& job, Output& o, bool last, bool& swap) {
    Disk& disk = job.disk;
    const char* name = o.plan->name.c_str();
    bool old_there = o.plan->exists;
    if (!old_there) {
        int error = 0;
        if (o.anonymous) {
            error = disk.link(o.fd, o.folder, name);
            if (link_unsupported(error)) {
                write_named(job, o);
            }
        }
        if (!o.anonymous) {
            error = disk.rename(o.folder, o.temp.c_str(), name, RENAME_NOREPLACE);
            if (error == EINVAL) {
                error = disk.rename(o.folder, o.temp.c_str(), name, 0);
            }
            if (error == 0) {
                o.temp_holds = TempHolds::nothing;
            }
        }
        if (error == 0) {
            o.placed = Placed::as_new;
            return 0;
        }
        if (error != EEXIST) {
            return error;
        }
        // Another run made the file meanwhile: it is replaced like an old one.
        old_there = true;
    }
    if (o.temp.empty()) {
        if (const int error = name_temporarily(job, o)) {
            return error;
        }
    }
    if (!last && swap) {
        const int error = disk.rename(o.folder, o.temp.c_str(), name, RENAME_EXCHANGE);
        if (error == 0) {
            o.temp_holds = TempHolds::old_copy;
            o.placed = Placed::by_exchange;
            return 0;
        }
        if (!exchange_unsupported(error)) {
            return error;
        }
        swap = false;
    }
    const int error = disk.rename(o.folder, o.temp.c_str(), name, 0);
    if (error == 0) {
        o.temp_holds = TempHolds::nothing;
        o.placed = Placed::by_rename;
    }
    return error;
}

// Takes back what was placed before a failure; says what could not be taken back.
std::string undo(Job& job) {
    std::vector<std::string> written;
    std::string kept_copies;
    for (auto it = job.outputs.rbegin(); it != job.outputs.rend(); ++it) {
        Output& o = *it;
        const char* name = o.plan->name.c_str();
        bool undone = false;
        if (o.placed == Placed::as_new) {
            undone = job.disk.remove(o.folder, name) == 0;
        } else if (o.placed == Placed::by_exchange) {
            undone = job.disk.rename(o.folder, o.temp.c_str(), name, RENAME_EXCHANGE) == 0;
            if (undone) {
                o.temp_holds = TempHolds::new_file;
            } else {
                kept_copies += "; its old copy is " + o.temp;
            }
        } else if (o.placed == Placed::no) {
            continue;
        }
        if (!undone) {
            written.insert(written.begin(), o.plan->path);
        }
        o.placed = Placed::no;
    }
    if (written.empty()) {
        return "";
    }
    return " (" + joined_paths(written) + (written.size() == 1 ? " was" : " were") + " written" +
           kept_copies + ")";
}

void lock_folders(Job& job) {
    std::vector<std::pair<Identity, int>> folders;
    for (const Output& o : job.outputs) {
        const bool seen = std::any_of(folders.begin(), folders.end(),
                                      [&](const auto& f) { return f.first == o.folder_id; });
        if (o.folder_opened && !seen) {
            folders.emplace_back(o.folder_id, o.folder);
        }
    }
    // One order for every run, so two runs never wait on each other.
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return std::pair(a.first.dev, a.first.ino) < std::pair(b.first.dev, b.first.ino);
    });
    for (const auto& folder : folders) {
        int result = -1;
        do {
            result = flock(folder.second, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        // Where a lock cannot be taken (some network file systems), the commit goes on
        // without it.
        if (result == 0) {
            job.locked.push_back(folder.second);
        }
    }
}

void commit(Job& job) {
    job.signals.hold();
    lock_folders(job);
    // An old file that loses its last name is freed there and then, which can take the file
    // system milliseconds; held open, it is freed only once the commit is over.
    for (Output& o : job.outputs) {
        if (o.plan->exists) {
            o.pin = openat(o.folder, o.plan->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
    }
    // Every replacement gets its temporary name first, so that the files are then put in
    // place by renames alone, one straight after the other.
    for (Output& o : job.outputs) {
        if (o.plan->exists && o.anonymous && o.temp.empty()) {
            if (const int error = name_temporarily(job, o)) {
                fail(o, error);
            }
        }
    }
    bool swap = true;
    for (std::size_t k = 0; k < job.outputs.size(); ++k) {
        Output& o = job.outputs[k];
        int error = 0;
        try {
            error = place(job, o, k + 1 == job.outputs.size(), swap);
        } catch (const std::runtime_error& e) {
            // A fallback file that could not be written.
            throw std::runtime_error(e.what() + undo(job));
        }
        if (error != 0) {
            const std::string note = undo(job);
            fail_on_file(o.plan->path, error_text(error) + note);
        }
    }
    std::vector<std::string> all;
    for (const Output& o : job.outputs) {
        all.push_back(o.plan->path);
    }
    const std::string written =
        " (" + joined_paths(all) + (all.size() == 1 ? " was" : " were") + " written)";
    // From here on every output holds its new file, and a failure says so.
    for (Output& o : job.outputs) {
        if (o.temp_holds == TempHolds::old_copy) {
            if (const int error = job.disk.remove(o.folder, o.temp.c_str())) {
                fail_on_file(o.plan->path, "cannot remove the old copy " + o.temp + ": " +
                                               error_text(error) + written);
            }
            o.temp_holds = TempHolds::nothing;
        }
    }
    std::vector<Identity> synced;
    for (const Output& o : job.outputs) {
        if (!o.folder_opened ||
            std::find(synced.begin(), synced.end(), o.folder_id) != synced.end()) {
            continue;
        }
        synced.push_back(o.folder_id);
        const int error = job.disk.sync(o.folder);
        // Some file systems cannot flush a folder at all; that is no failure.
        if (error != 0 && error != EINVAL && error != EROFS && error != EBADF) {
            fail_on_file(o.plan->path, error_text(error) + written);
        }
    }
}

}  // namespace

std::string joined_paths(const std::vector<std::string>& paths) {
    std::string out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) {
            out += i + 1 == paths.size() ? " and " : ", ";
        }
        out += paths[i].empty() ? std::string("''") : paths[i];
    }
    return out;
}

OutputPlan plan_outputs(const std::string& input, const std::vector<std::string>& paths) {
    Identity input_id;
    struct statx st {};
    const bool input_known =
        statx(AT_FDCWD, input.c_str(), 0, STATX_INO, &st) == 0 && !input.empty();
    if (input_known) {
        input_id = identity_of(st);
    }
    std::vector<Resolved> resolved;
    OutputPlan plan;
    for (const std::string& path : paths) {
        Resolved r = resolve_output(path);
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
                   Disk& disk) {
    if (contents.size() != plan.outputs.size()) {
        throw std::logic_error("write_outputs: one content per output");
    }
    // A write past the file-size limit fails with EFBIG instead of ending the process.
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL) {
        signal(SIGXFSZ, SIG_IGN);
    }
    Job job(disk);
    job.outputs.resize(plan.outputs.size());
    for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
        job.outputs[i].plan = &plan.outputs[i];
        job.outputs[i].content = contents[i];
    }
    for (Output& o : job.outputs) {
        prepare(job, o);
    }
    commit(job);
}

}  // namespace vestara
