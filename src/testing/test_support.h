// SPDX-License-Identifier: Apache-2.0
// What the tests share: reading and writing whole files, private scratch folders, and
// running a program (the vestara executable above all) with its status and both output
// streams captured, optionally as an unprivileged user or under resource limits.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vestara::testing_support {

namespace fs = std::filesystem;

// The whole content of a file; "" when it cannot be read.
std::string read_file(const fs::path& path);

// Creates or truncates a file and writes `bytes` to it; throws std::runtime_error on failure.
void write_file(const fs::path& path, std::string_view bytes);

// Sets a file's access and modification times to `seconds` and `nanoseconds` after the
// epoch; throws std::runtime_error on failure.
void set_file_time(const fs::path& path, std::int64_t seconds, long nanoseconds);

// The names in a folder, sorted.
std::vector<std::string> folder_entries(const fs::path& folder);

// The names in a folder that begin with ".", the form the report writers give their
// temporary files and folders.
std::vector<std::string> hidden_entries(const fs::path& folder);

// A file's access control list as text with numeric ids ("user::rw-,group::r--,..."), its
// default list when `default_list` is set (folders only); "(none)" when it has none.
std::string acl_text(const fs::path& path, bool default_list = false);

// A new, empty folder under the system's temporary folder, removed with all it holds when
// the value goes away (after its permission bits are opened up again, so a test may close
// parts of it).
struct ScratchFolder {
    fs::path path;

    explicit ScratchFolder(const std::string& prefix = "vestara-test");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// The user and group an unprivileged run takes: nobody and nogroup when the test runs as
// root, or the test's own user and group otherwise.
struct Identity {
    uid_t uid;
    gid_t gid;
};
Identity unprivileged_identity();

// How a program is started.
struct RunOptions {
    fs::path cwd = ".";
    // Changes to the environment. The child starts from the test's environment without
    // LANG and LC_* and with LC_ALL=C.UTF-8; a value sets a variable, std::nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    // Runs as unprivileged_identity(), with no supplementary groups.
    bool unprivileged = false;
    // Resource limits (setrlimit) applied in the child, e.g. RLIMIT_FSIZE.
    std::map<int, rlim_t> limits;
    // Runs in the child just before the program starts, after the limits and before the
    // identity changes; returns false to stop the start (the child then exits with 127).
    std::function<bool()> in_child;
};

// The outcome of a finished run.
struct RunResult {
    int status = -1;  // exit status, or 128 + the number of the signal that ended it
    std::string out;
    std::string err;
};

// A program that was started and not yet waited for.
struct RunningProgram {
    pid_t pid = -1;
    int out_fd = -1;  // anonymous files that receive its standard output and error
    int err_fd = -1;
};

// Starts argv[0] (a path) with standard input from /dev/null, every signal at its default
// action and none blocked. pid is -1 when it cannot be started.
RunningProgram start_program(const std::vector<std::string>& argv, const RunOptions& options);

// Waits for the program and collects what it wrote.
RunResult finish_program(RunningProgram& program);

// start_program, then finish_program.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// The vestara executable of this build.
fs::path vestara_binary();

// Installs this build under `prefix` (cmake --install) and gives the installed executable;
// throws std::runtime_error on failure.
fs::path install_vestara(const fs::path& prefix);

// A copy of the vestara executable in `folder`, readable and executable by every user:
// the build folder may lie where an unprivileged user cannot reach it.
fs::path copy_of_vestara_in(const fs::path& folder);

// A file's permission bits, owner and group.
struct FileIdentity {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity file_identity(const fs::path& path);

inline std::ostream& operator<<(std::ostream& os, const FileIdentity& id) {
    return os << "mode " << std::oct << id.mode << std::dec << " owner " << id.uid << ":" << id.gid;
}

}  // namespace vestara::testing_support
