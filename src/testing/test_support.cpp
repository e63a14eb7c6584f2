// SPDX-License-Identifier: Apache-2.0
#include "testing/test_support.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable; child_environment reads it.
extern char** environ;

namespace vestara::testing_support {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream buffers its output, so a full disk may show only when close flushes it. Testing
    // the stream before this would miss that failure.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void set_file_time(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    // The access time comes first, then the modification time, as utimensat expects.
    const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                               {static_cast<time_t>(seconds), nanoseconds}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set the times of " + path.string());
    }
}

std::string acl_text(const fs::path& path, bool default_list) {
    const acl_t acl = acl_get_file(path.c_str(), default_list ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS);
    if (acl == nullptr) {
        return "(none)";
    }
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string out = text != nullptr ? text : "(none)";
    acl_free(text);
    acl_free(acl);
    return out;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets tests compare the list with a literal
    // one.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> hidden_entries(const fs::path& folder) {
    std::vector<std::string> names = folder_entries(folder);
    std::erase_if(names, [](const std::string& name) { return name.front() != '.'; });
    return names;
}

ScratchFolder::ScratchFolder(const std::string& prefix) {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the name of the folder it made.
    std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder " + pattern);
    }
    path = pattern;
}

// Errors go into ec and are dropped, since an exception leaving a destructor would end the test
// program.
ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    // Deleting an entry needs write and search permission on its folder, so folders are opened up
    // before remove_all. The iterator gives a folder before it descends into it, so the change
    // comes in time for the walk itself.
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Changing permissions follows symbolic links; without the second test, a link could open
        // up a folder outside the scratch folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

Identity unprivileged_identity() {
    if (geteuid() != 0) {
        return {geteuid(), getegid()};
    }
    const passwd* user = getpwnam("nobody");
    const group* group = getgrnam("nogroup");
    return {user ? user->pw_uid : 65534, group ? group->gr_gid : 65534};
}

namespace {

// Builds the "KEY=value" strings for execve. The map gives each key one value, so a later step
// replaces an earlier one.
std::vector<std::string> child_environment(const RunOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = kv.substr(0, eq);
        if (key == "LANG" || key.rfind("LC_", 0) == 0) {
            continue;
        }
        env[key] = kv.substr(eq + 1);
    }
    env["LC_ALL"] = "C.UTF-8";
    // Applied last, so a test can replace or remove even the LC_ALL set above.
    for (const auto& [key, value] : options.env) {
        if (value) {
            env[key] = *value;
        } else {
            env.erase(key);
        }
    }
    std::vector<std::string> out;
    for (const auto& [key, value] : env) {
        out.push_back(key + "=" + value);
    }
    return out;
}

// The pointers lead into `strings`, which must outlive them and stay unchanged. The closing null
// is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

std::string read_all_of(int fd) {
    std::string out;
    std::vector<char> buffer(65536);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

// Runs in the forked child: only calls that are safe there, no allocation.
[[noreturn]] void exec_child(const RunOptions& options, const Identity& identity, const char* cwd,
                             char** argv, char** envp, int out_fd, int err_fd) {
    sigset_t none;
    sigemptyset(&none);
    // A signal that the test runner ignores would stay ignored across execve, so each one is put
    // back to its default. SIGKILL and SIGSTOP cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            signal(sig, SIG_DFL);
        }
    }
    // The signal mask also survives execve.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in_fd = open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 stay open in the program.
    if (in_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
        // _exit skips the exit handlers and stream buffers copied from the test runner, whose
        // pending output would otherwise appear twice.
        _exit(127);
    }
    // The program gets the three standard streams and nothing else the test runner happens
    // to hold open, so that a limit on open files means the same in every environment.
    close_range(3, ~0u, 0);
    // This comes before execve, so a relative argv[0] is looked up from the new working folder.
    if (chdir(cwd) != 0) {
        _exit(127);
    }
    // Soft and hard limits get the same value. Raising a hard limit needs privilege, so this comes
    // before the identity change.
    for (const auto& [resource, value] : options.limits) {
        const rlimit limit{value, value};
        if (setrlimit(resource, &limit) != 0) {
            _exit(127);
        }
    }
    if (options.in_child && !options.in_child()) {
        _exit(127);
    }
    if (options.unprivileged && geteuid() == 0) {
        // The user id goes last: once root is given up, the process may no longer change its
        // groups.
        if (setgroups(0, nullptr) != 0 || setgid(identity.gid) != 0 || setuid(identity.uid) != 0) {
            _exit(127);
        }
    }
    execve(argv[0], argv, envp);
    _exit(127);
}

}  // namespace

RunningProgram start_program(const std::vector<std::string>& argv, const RunOptions& options) {
    // All strings, pointer lists and the identity are prepared before the fork, because the child
    // must not allocate memory.
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers(args);
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> envp = pointers(env);
    const std::string cwd = options.cwd.string();
    const Identity identity = unprivileged_identity();

    RunningProgram program;
    // Unlike a pipe, a memory file does not fill up after a few pages, so the program does not
    // block on output that is read only after it ends.
    program.out_fd = memfd_create("stdout", MFD_CLOEXEC);
    program.err_fd = memfd_create("stderr", MFD_CLOEXEC);
    // pid stays -1 here, and finish_program still closes whichever descriptor was opened.
    if (program.out_fd < 0 || program.err_fd < 0) {
        return program;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        exec_child(options, identity, cwd.c_str(), argp.data(), envp.data(), program.out_fd,
                   program.err_fd);
    }
    program.pid = pid;
    return program;
}

// Resets pid and both descriptors to -1, so a second call gives an empty result with status -1 and
// does not wait or close again.
RunResult finish_program(RunningProgram& program) {
    RunResult result;
    if (program.pid > 0) {
        int wstatus = 0;
        pid_t done;
        do {
            done = waitpid(program.pid, &wstatus, 0);
        } while (done < 0 && errno == EINTR);
        if (done == program.pid) {
            // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
            result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
        program.pid = -1;
    }
    for (int* fd : {&program.out_fd, &program.err_fd}) {
        if (*fd >= 0) {
            (fd == &program.out_fd ? result.out : result.err) = read_all_of(*fd);
            close(*fd);
            *fd = -1;
        }
    }
    return result;
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    RunningProgram program = start_program(argv, options);
    return finish_program(program);
}

fs::path vestara_binary() {
    return fs::path(VESTARA_BINARY_DIR) / "vestara";
}

fs::path install_vestara(const fs::path& prefix) {
    // The two paths are passed as $0 and $1, so the shell does not parse spaces or quotes in them.
    // The shell is there to find cmake on PATH, which execve does not search.
    const RunResult result =
        run_program({"/bin/sh", "-c", "exec cmake --install \"$0\" --prefix \"$1\"",
                     VESTARA_BINARY_DIR, prefix.string()});
    if (result.status != 0) {
        throw std::runtime_error("cannot install into " + prefix.string() + ": " + result.err);
    }
    return prefix / "bin" / "vestara";
}

fs::path copy_of_vestara_in(const fs::path& folder) {
    const fs::path copy = folder / "vestara";
    fs::copy_file(vestara_binary(), copy, fs::copy_options::overwrite_existing);
    // Replaces the copied permission bits with 0755, whatever the build's file mode or the umask
    // was.
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy;
}

FileIdentity file_identity(const fs::path& path) {
    struct stat st {};
    // lstat describes a symbolic link itself, not its target. A path that cannot be examined gives
    // all zeros.
    if (lstat(path.c_str(), &st) != 0) {
        return {};
    }
    // The mask drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

}  // namespace vestara::testing_support
