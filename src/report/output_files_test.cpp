// SPDX-License-Identifier: Apache-2.0
#include "report/output_files.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace vestara {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::acl_text;
using testing_support::file_identity;
using testing_support::folder_entries;
using testing_support::read_file;
using testing_support::ScratchFolder;
using testing_support::write_file;

// The calls of the seam, told apart as the failures below name them.
enum class Step {
    // The plan calls this more than once for one output: in the table below the second call of a
    // run is the one that looks at the workbook's folder, so a rule with nth 2 fails that check.
    status,
    resolve,
    access,
    open,
    open_anonymous,
    open_new,
    file_status,
    lock,
    write,
    owner,
    mode,
    protect,
    attributes,
    // Files and folders share this count. For two outputs in one folder, calls 1 and 2 flush the
    // two files and call 3 flushes the folder once the commit is done.
    sync,
    link,
    // This and the next step come from one disk call, told apart by its flag, and are counted
    // separately: a swap doesn't move the count of plain renames on.
    exchange,
    rename,
    remove
};

// A failure of the nth call of one step (counted from 1); nth 0 fails every call.
struct Rule {
    Step step;
    // The count runs over the whole life of the disk object, the plan and both outputs together.
    // So nth 2 of `write` is the CSV's write when the workbook took the first.
    int nth;
    int error;
};

// The real file system, but for the calls the rules make fail; `during` runs before every
// call of a step, so a test may act in the middle of the commit.
struct FailingDisk : RealDisk {
    std::vector<Rule> rules;
    // Counts are not set back, so a rule means what it says only on a fresh disk: the tests make a
    // new one for each run that has rules or a hook.
    std::map<Step, int> calls;
    // May be left empty, and then nothing is called. It also runs before a call that is about to
    // fail, and it sees the step but not the arguments, so a hook that needs to know more looks at
    // the folder itself.
    std::function<void(Step)> during;

    // Decides the fate of one call: 0 lets the override go on to the real disk, anything else is
    // the error it returns in place of the real call. With the rule {write, 2, EFBIG}, the first
    // write counts to 1, matches nothing and is done; the second counts to 2 and gets EFBIG.
    int failure(Step step) {
        if (during) {
            during(step);
        }
        // Counted before the rules are looked at, so a failed call uses up its number too, and a
        // retry of the same step is the next one.
        const int n = ++calls[step];
        for (const Rule& r : rules) {
            // The first matching rule wins. Rules for different steps don't disturb each other,
            // which lets a case combine a failure with the failure of its undo.
            if (r.step == step && (r.nth == n || r.nth == 0)) {
                return r.error;
            }
        }
        return 0;
    }
    // The overrides share one convention: the error is the return value, not `errno`, and a call
    // made to fail never touches the real disk, so its output argument stays as the caller passed
    // it.
    int status(int folder, const char* path, int flags, unsigned mask, struct statx& st) override {
        const int e = failure(Step::status);
        return e != 0 ? e : RealDisk::status(folder, path, flags, mask, st);
    }
    int resolve(const char* path, std::string& real) override {
        const int e = failure(Step::resolve);
        return e != 0 ? e : RealDisk::resolve(path, real);
    }
    int access(const char* path, int mode) override {
        const int e = failure(Step::access);
        return e != 0 ? e : RealDisk::access(path, mode);
    }
    int open(int folder, const char* path, int flags, mode_t mode, Fd& fd) override {
        const int e = failure(Step::open);
        return e != 0 ? e : RealDisk::open(folder, path, flags, mode, fd);
    }
    // EOPNOTSUPP and EISDIR here are the errors after which the run turns to `open_new` and a
    // hidden name; the table shows that another error, such as ENOSPC, fails the run instead.
    int open_anonymous(int folder, mode_t mode, Fd& fd) override {
        const int e = failure(Step::open_anonymous);
        return e != 0 ? e : RealDisk::open_anonymous(folder, mode, fd);
    }
    int open_new(int folder, const char* name, mode_t mode, Fd& fd) override {
        const int e = failure(Step::open_new);
        return e != 0 ? e : RealDisk::open_new(folder, name, mode, fd);
    }
    int file_status(int fd, struct stat& st) override {
        const int e = failure(Step::file_status);
        return e != 0 ? e : RealDisk::file_status(fd, st);
    }
    int lock(int fd) override {
        const int e = failure(Step::lock);
        return e != 0 ? e : RealDisk::lock(fd);
    }
    // A failing write stores no bytes at all, not a part of them. A write that really stops half
    // way is left to the file-size test at the end, which uses the real disk.
    int write(int fd, std::string_view bytes) override {
        const int e = failure(Step::write);
        return e != 0 ? e : RealDisk::write(fd, bytes);
    }
    int change_owner(int fd, uid_t owner, gid_t group) override {
        const int e = failure(Step::owner);
        return e != 0 ? e : RealDisk::change_owner(fd, owner, group);
    }
    int change_mode(int fd, mode_t mode) override {
        const int e = failure(Step::mode);
        return e != 0 ? e : RealDisk::change_mode(fd, mode);
    }
    int copy_permissions(int old_fd, int fd) override {
        const int e = failure(Step::protect);
        return e != 0 ? e : RealDisk::copy_permissions(old_fd, fd);
    }
    int copy_attributes(int old_fd, int fd) override {
        const int e = failure(Step::attributes);
        return e != 0 ? e : RealDisk::copy_attributes(old_fd, fd);
    }
    int sync(int fd) override {
        const int e = failure(Step::sync);
        return e != 0 ? e : RealDisk::sync(fd);
    }
    int link(int fd, int folder, const char* name) override {
        const int e = failure(Step::link);
        return e != 0 ? e : RealDisk::link(fd, folder, name);
    }
    int rename(int folder, const char* from, const char* to, unsigned flags) override {
        // The flag tells a swap from a replacement. When the commit swaps the workbook in, renames
        // the CSV and then swaps back, the rules see exchange 1, rename 1 and exchange 2, and can
        // fail any of the three alone.
        const int e = failure((flags & RENAME_EXCHANGE) != 0 ? Step::exchange : Step::rename);
        return e != 0 ? e : RealDisk::rename(folder, from, to, flags);
    }
    // Removing an old copy, taking back a new file and clearing away a named temporary file share
    // this count; which of them comes first depends on how the commit went.
    int remove(int folder, const char* name) override {
        const int e = failure(Step::remove);
        return e != 0 ? e : RealDisk::remove(folder, name);
    }
};

// A temporary name's random part (".out.xlsx.XXXXXX"), made fixed so that a message or a
// listing can be compared.
std::string fixed_names(std::string text) {
    for (const std::string prefix : {".out.xlsx.", ".out.csv."}) {
        // Each replacement is as long as what it replaces, so positions found earlier stay valid,
        // and going on from `at + 1` steps past the prefix just handled, which is still in the
        // text and would be found again for ever.
        for (std::size_t at = text.find(prefix); at != std::string::npos;
             at = text.find(prefix, at + 1)) {
            const std::size_t start = at + prefix.size();
            // The length check comes first, so a prefix near the end of the text is not read past.
            // In ".out.csv.a1B2c3" the prefix has 9 characters and the six after it become
            // "XXXXXX"; a shorter rest, or one with another kind of character in it, stays as it
            // is and shows up in the comparison.
            if (start + 6 <= text.size() &&
                std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start),
                            text.begin() + static_cast<std::ptrdiff_t>(start + 6),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
                text.replace(start, 6, "XXXXXX");
            }
        }
    }
    return text;
}

class OutputFilesTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return (scratch.path / name).string(); }

    // Writes both outputs; the message of the failure, or "" on success.
    std::string write_both(Disk& disk, const std::string& workbook = "new workbook",
                           const std::string& csv = "new,csv\n",
                           std::chrono::milliseconds lock_wait = default_lock_wait) {
        // The plan is made on the same disk as the writing, so rules for the path checks take
        // effect and their calls are counted. Only FileError becomes a message; another exception
        // leaves the helper and fails the test.
        try {
            const OutputPlan plan =
                plan_outputs(path("page.html"), {path("out.xlsx"), path("out.csv")}, disk);
            // The contents go in as views of the two parameters, which outlive the call. The order
            // must match the paths given to the plan: workbook first, CSV second.
            write_outputs(plan, {workbook, csv}, disk, lock_wait);
        } catch (const FileError& e) {
            return fixed_names(e.what());
        }
        return "";
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // Fixing the names doesn't disturb a sorted listing when there is one hidden file for each
        // output: ".out.csv." and ".out.xlsx." already differ before the random part.
        for (const std::string& name : folder_entries(scratch.path)) {
            names.push_back(fixed_names(name));
        }
        return names;
    }

    // GoogleTest builds a new fixture for each test, so tests share no files. Within one test the
    // folder is the same throughout, which is why loops over cases clean it or write their files
    // again.
    ScratchFolder scratch{"vestara-outputs"};
};

// The old and new texts of both outputs are four different strings, so reading a file tells which
// run it comes from and whether the two outputs were mixed up.
const std::string old_workbook = "old workbook";
const std::string old_csv = "old,csv\r\n";

struct FailureCase {
    const char* name;
    bool old_files;  // out.xlsx and out.csv exist before the run
    std::vector<Rule> rules;
    std::string message;  // with "D" for the folder; "" for success
    // Kept apart from `csv_new` because the two can differ: without name swaps, or after a failed
    // undo, the workbook is new while the CSV is still old. The message must then say that the
    // workbook was written.
    bool workbook_new;
    bool csv_new;
    // Hidden files are listed with their random part as "XXXXXX". Order doesn't matter here, since
    // the list is sorted before it is compared.
    std::vector<std::string> left;  // what the folder holds besides page.html
};

// Each step failing with the errors a full disk, a size limit, a failing device or a file
// system without the step gives: the exact message, and exactly what the folder holds.
TEST_F(OutputFilesTest, EachStepFailingLeavesWhatItsMessageSays) {
    const std::vector<std::string> both = {"out.csv", "out.xlsx"};
    // How the counts fall: write 1 is the workbook and write 2 the CSV; a third comes when a file
    // that could not be linked is written again under a name. With both old files there, exchange
    // 1 brings in the workbook, rename 1 the CSV, and exchange 2 is the undo. If exchange 1 gives
    // EINVAL, the files are replaced in order instead, so rename 1 is the workbook and rename 2
    // the CSV, and a failure of the second can no longer be undone.
    const FailureCase cases[] = {
        {"no failure", true, {}, "", true, true, both},
        {"write: full disk",
         true,
         {{Step::write, 1, ENOSPC}},
         "D/out.xlsx: No space left on device",
         false,
         false,
         both},
        {"write of the second file: size limit",
         true,
         {{Step::write, 2, EFBIG}},
         "D/out.csv: File too large",
         false,
         false,
         both},
        {"write: device error",
         false,
         {{Step::write, 2, EIO}},
         "D/out.csv: Input/output error",
         false,
         false,
         {}},
        {"protections",
         true,
         {{Step::protect, 2, EPERM}},
         "D/out.csv: cannot keep the permissions of the file it replaces: Operation not "
         "permitted",
         false,
         false,
         both},
        {"owner and group not permitted, as for a user other than root",
         true,
         {{Step::owner, 0, EPERM}},
         "",
         true,
         true,
         both},
        {"owner and group: device error",
         true,
         {{Step::owner, 0, EIO}},
         "D/out.xlsx: cannot keep the permissions of the file it replaces: Input/output error",
         false,
         false,
         both},
        {"extended attributes",
         true,
         {{Step::attributes, 1, EOPNOTSUPP}},
         "D/out.xlsx: cannot keep the permissions of the file it replaces: Operation not "
         "supported",
         false,
         false,
         both},
        {"sync of a file",
         true,
         {{Step::sync, 2, EIO}},
         "D/out.csv: Input/output error",
         false,
         false,
         both},
        {"sync of the folder after the commit",
         true,
         {{Step::sync, 3, EIO}},
         "D/out.xlsx: Input/output error (D/out.xlsx and D/out.csv were written)",
         true,
         true,
         both},
        {"no anonymous files: named ones instead",
         true,
         {{Step::open_anonymous, 1, EOPNOTSUPP}, {Step::open_anonymous, 2, EISDIR}},
         "",
         true,
         true,
         both},
        {"anonymous file: full disk",
         true,
         {{Step::open_anonymous, 2, ENOSPC}},
         "D/out.csv: No space left on device",
         false,
         false,
         both},
        {"named file: full disk",
         true,
         {{Step::open_anonymous, 2, EOPNOTSUPP}, {Step::open_new, 1, ENOSPC}},
         "D/out.csv: No space left on device",
         false,
         false,
         both},
        {"named file: write fails",
         false,
         {{Step::open_anonymous, 1, EOPNOTSUPP}, {Step::write, 1, EIO}},
         "D/out.xlsx: Input/output error",
         false,
         false,
         {}},
        {"no way to link: named files written at the commit",
         true,
         {{Step::link, 1, ENOENT}, {Step::link, 2, EPERM}},
         "",
         true,
         true,
         both},
        {"new files, no way to link",
         false,
         {{Step::link, 1, ENOENT}, {Step::link, 2, ENOENT}},
         "",
         true,
         true,
         both},
        {"named file at the commit fails",
         true,
         {{Step::link, 2, ENOENT}, {Step::write, 3, ENOSPC}},
         "D/out.csv: No space left on device",
         false,
         false,
         both},
        {"link: another device",
         true,
         {{Step::link, 1, EXDEV}},
         "D/out.xlsx: Invalid cross-device link",
         false,
         false,
         both},
        {"link of the second new file fails: the first is removed",
         false,
         {{Step::link, 2, ENOSPC}},
         "D/out.csv: No space left on device",
         false,
         false,
         {}},
        {"exchange fails",
         true,
         {{Step::exchange, 1, EIO}},
         "D/out.xlsx: Input/output error",
         false,
         false,
         both},
        {"exchange unsupported: replaced in order",
         true,
         {{Step::exchange, 1, EINVAL}},
         "",
         true,
         true,
         both},
        {"exchange unsupported and the second rename fails",
         true,
         {{Step::exchange, 1, EINVAL}, {Step::rename, 2, EIO}},
         "D/out.csv: Input/output error (D/out.xlsx was written)",
         true,
         false,
         {"out.csv", "out.xlsx"}},
        {"rename of the last file fails: the first is swapped back",
         true,
         {{Step::rename, 1, EXDEV}},
         "D/out.csv: Invalid cross-device link",
         false,
         false,
         both},
        {"rename fails and so does the swap back",
         true,
         {{Step::rename, 1, EIO}, {Step::exchange, 2, EIO}},
         "D/out.csv: Input/output error (D/out.xlsx was written; its old copy is "
         ".out.xlsx.XXXXXX)",
         true,
         false,
         {".out.xlsx.XXXXXX", "out.csv", "out.xlsx"}},
        {"old copy cannot be removed",
         true,
         {{Step::remove, 1, EIO}},
         "D/out.xlsx: cannot remove the old copy .out.xlsx.XXXXXX: Input/output error "
         "(D/out.xlsx and D/out.csv were written)",
         true,
         true,
         {".out.xlsx.XXXXXX", "out.csv", "out.xlsx"}},
        {"folder turns immutable during the commit: every hidden file is named",
         true,
         {{Step::rename, 1, EPERM}, {Step::exchange, 2, EPERM}, {Step::remove, 1, EPERM}},
         "D/out.csv: Operation not permitted (D/out.xlsx was written; its old copy is "
         ".out.xlsx.XXXXXX; the new D/out.csv is left as .out.csv.XXXXXX)",
         true,
         false,
         {".out.csv.XXXXXX", ".out.xlsx.XXXXXX", "out.csv", "out.xlsx"}},
        {"another run holds the folder past the time limit",
         true,
         {{Step::lock, 0, EWOULDBLOCK}},
         "D/out.xlsx: another run is writing this file",
         false,
         false,
         both},
        {"another run holds the folder past the time limit, named files",
         false,
         {{Step::open_anonymous, 0, EOPNOTSUPP}, {Step::lock, 0, EWOULDBLOCK}},
         "D/out.xlsx: another run is writing this file",
         false,
         false,
         {}},
        {"no locks on this file system: committed without",
         true,
         {{Step::lock, 1, ENOLCK}},
         "",
         true,
         true,
         both},
        {"path check: the folder cannot be looked at",
         true,
         {{Step::status, 2, EACCES}},
         "D/out.xlsx: Permission denied",
         false,
         false,
         both},
        {"path check: the old file may not be written",
         true,
         {{Step::access, 1, EROFS}},
         "D/out.xlsx: Read-only file system",
         false,
         false,
         both},
        {"the folder cannot be opened",
         false,
         {{Step::open, 1, EMFILE}},
         "D/out.xlsx: Too many open files",
         false,
         false,
         {}},
        {"new first file cannot be taken back",
         false,
         {{Step::link, 2, EIO}, {Step::remove, 1, EIO}},
         "D/out.csv: Input/output error (D/out.xlsx was written)",
         true,
         false,
         {"out.xlsx"}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have left hidden files or new outputs behind; they would spoil both
        // the starting state and the exact listing at the end. Cleaning before the case, not after
        // it, also covers the first one.
        for (const std::string& name : folder_entries(scratch.path)) {
            fs::remove(scratch.path / name);
        }
        write_file(path("page.html"), "<p>page</p>");
        if (c.old_files) {
            write_file(path("out.xlsx"), old_workbook);
            write_file(path("out.csv"), old_csv);
        }
        FailingDisk disk;
        disk.rules = c.rules;

        // The short lock wait is for the cases where `lock` fails with EWOULDBLOCK on every call:
        // they use up the whole limit, half a second here instead of the default ten.
        std::string message =
            write_both(disk, "new workbook", "new,csv\n", std::chrono::milliseconds(500));

        if (!c.message.empty()) {
            std::string expected = c.message;
            // Only the letter is replaced and the slash stays: with the folder /tmp/x, "D/out.csv:
            // File too large" becomes "/tmp/x/out.csv: File too large". The search starts afresh
            // each time, as a message may name both files.
            for (std::size_t at; (at = expected.find("D/")) != std::string::npos;) {
                expected.replace(at, 1, scratch.path.string());
            }
            EXPECT_EQ(message, expected);
        } else {
            EXPECT_EQ(message, "");
        }
        // An output that was not there reads as an empty text, so "" stands for "still missing".
        // The listing below tells a missing file from an empty one.
        const std::string workbook_before = c.old_files ? old_workbook : "";
        const std::string csv_before = c.old_files ? old_csv : "";
        EXPECT_EQ(read_file(path("out.xlsx")), c.workbook_new ? "new workbook" : workbook_before);
        EXPECT_EQ(read_file(path("out.csv")), c.csv_new ? "new,csv\n" : csv_before);
        std::vector<std::string> expected_entries = c.left;
        // The input page is expected back in each case, whatever happens to the outputs.
        expected_entries.push_back("page.html");
        std::sort(expected_entries.begin(), expected_entries.end());
        // The whole listing is compared, so a hidden file that the message doesn't account for
        // fails the case as well.
        EXPECT_EQ(entries(), expected_entries);
        // Picks the two cases where the old workbook stays under its hidden name: the failed swap
        // back and the failed removal. The case with four entries begins with the hidden CSV and
        // is not looked at here.
        if (c.left.size() == 3 && c.left[0] == ".out.xlsx.XXXXXX") {
            // The copy left behind is the old workbook, whole.
            for (const std::string& name : folder_entries(scratch.path)) {
                if (name.rfind(".out.xlsx.", 0) == 0) {
                    EXPECT_EQ(read_file(scratch.path / name), old_workbook);
                }
            }
        }
    }
}

// The refusals of the plan, each before anything is written.
TEST_F(OutputFilesTest, PlanRefusesPathsThatCannotOrMustNotTakeAFile) {
    write_file(path("page.html"), "<p>page</p>");
    write_file(path("out.xlsx"), old_workbook);
    fs::create_directory(path("folder"));
    fs::create_symlink("out.xlsx", path("link-to-workbook.csv"));
    // A hard link has a path of its own and no link to follow, so comparing resolved paths would
    // not find it: the two names have to be recognised as one file by its identity.
    fs::create_hard_link(path("out.xlsx"), path("hard.csv"));
    fs::create_symlink("page.html", path("link-to-page.xlsx"));
    fs::create_symlink("gone", path("dangling.xlsx"));
    // A plain open of a FIFO for writing waits until a reader comes, so the plan has to tell from
    // the file's type, not by opening it, that it can't be used.
    ASSERT_EQ(mkfifo(path("fifo.csv").c_str(), 0644), 0);
    const std::string d = scratch.path.string() + "/";
    // Each case gives two outputs and the one message expected. Where both are bad, as in the
    // missing folder, the first is the one named; where only the second is bad, the first must
    // pass its checks without leaving a trace.
    const struct {
        std::vector<std::string> outputs;
        std::string message;
    } cases[] = {
        {{d + "out.xlsx", d + "link-to-workbook.csv"},
         d + "link-to-workbook.csv: is the same file as " + d + "out.xlsx"},
        {{d + "out.xlsx", d + "hard.csv"}, d + "hard.csv: is the same file as " + d + "out.xlsx"},
        {{d + "page.html", d + "page.csv"}, d + "page.html: is the input page"},
        {{d + "new.xlsx", d + "page.html"}, d + "page.html: is the input page"},
        {{d + "link-to-page.xlsx", d + "x.csv"}, d + "link-to-page.xlsx: is the input page"},
        {{d + "dangling.xlsx", d + "x.csv"}, d + "dangling.xlsx: dangling symbolic link"},
        {{d + "folder", d + "x.csv"}, d + "folder: Is a directory"},
        {{d + "none/", d + "none/.csv"}, d + "none/: Not a directory"},
        {{d + "folder/", d + "folder/.csv"}, d + "folder/: Is a directory"},
        {{d + "out.xlsx/", d + "x.csv"}, d + "out.xlsx/: Not a directory"},
        {{d + "x.xlsx", d + "fifo.csv"}, d + "fifo.csv: not a regular file"},
        {{d + "missing/out.xlsx", d + "missing/out.csv"},
         d + "missing/out.xlsx: No such file or directory"},
        {{"", ".csv"}, "'': No such file or directory"},
    };
    const auto before = folder_entries(scratch.path);
    for (const auto& c : cases) {
        // Stays in place when the plan accepts the paths, so a refusal that doesn't come shows as
        // a wrong message rather than passing unnoticed.
        std::string message = "(no error)";
        try {
            plan_outputs(path("page.html"), c.outputs);
        } catch (const FileError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
    }
    // Taken before and after the whole list of cases: accepted first paths such as "new.xlsx" must
    // not have been created by the check. Names alone would not show a truncated file, hence the
    // look at the old workbook next.
    EXPECT_EQ(folder_entries(scratch.path), before);
    EXPECT_EQ(read_file(path("out.xlsx")), old_workbook);
}

// The plan follows links: the file a link leads to is replaced in its own folder.
TEST_F(OutputFilesTest, LinksAreFollowedToTheFileTheyName) {
    fs::create_directory(path("real"));
    write_file(path("real/report.xlsx"), old_workbook);
    fs::create_symlink("real/report.xlsx", path("out.xlsx"));
    const OutputPlan plan = plan_outputs(path("page.html"), {path("out.xlsx"), path("out.csv")});
    ASSERT_EQ(plan.outputs.size(), 2u);
    EXPECT_EQ(plan.outputs[0].folder, path("real"));
    // The name is that of the target, not of the link, because the hidden file and the swap belong
    // in the target's folder. The input page doesn't exist in this test, and the plan accepts
    // that.
    EXPECT_EQ(plan.outputs[0].name, "report.xlsx");
    EXPECT_TRUE(plan.outputs[0].exists);
    EXPECT_EQ(plan.outputs[1].folder, scratch.path.string());
    EXPECT_EQ(plan.outputs[1].name, "out.csv");
    EXPECT_FALSE(plan.outputs[1].exists);
    write_outputs(plan, {"new workbook", "new,csv\n"});
    // A rename onto "out.xlsx" itself would have put a regular file in place of the link and left
    // real/report.xlsx old; the link must survive and lead to the new content.
    EXPECT_TRUE(fs::is_symlink(path("out.xlsx")));
    EXPECT_EQ(read_file(path("real/report.xlsx")), "new workbook");
    // No old copy may stay in the target's folder, which the listing of the scratch folder would
    // not show.
    EXPECT_THAT(folder_entries(path("real")), ElementsAre("report.xlsx"));
}

// The second way to name an anonymous file, on its own: through /proc.
TEST_F(OutputFilesTest, AnonymousFileIsNamedThroughProc) {
    struct ProcOnly : RealDisk {
        // Takes the place of the usual `link`, so that the way through /proc is used even where
        // the first way would have worked.
        int link(int fd, int folder, const char* name) override {
            return link_through_proc(fd, folder, name);
        }
    } disk;
    // Only the workbook exists beforehand, so the run names one file that replaces an old one and
    // one that is new.
    write_file(path("out.xlsx"), old_workbook);
    EXPECT_EQ(write_both(disk), "");
    EXPECT_EQ(read_file(path("out.xlsx")), "new workbook");
    EXPECT_EQ(read_file(path("out.csv")), "new,csv\n");
    EXPECT_THAT(folder_entries(scratch.path), ElementsAre("out.csv", "out.xlsx"));
}

// Returns void because the ASSERT macros need it; a failed one ends this helper, not the test that
// called it. ACL_TYPE_DEFAULT applies to folders, whose default list is handed down to files made
// in them.
void set_acl(const std::string& file, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
    const acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    ASSERT_EQ(acl_set_file(file.c_str(), type, acl), 0) << file << ": " << text;
    acl_free(acl);
}

std::string xattr_of(const std::string& file, const char* name) {
    char value[256];
    // The value comes without a terminating zero, so the string is built from the returned length.
    // A missing attribute, like any other failure, gives "(none)", which can't be mistaken for the
    // value set in the test.
    const ssize_t n = getxattr(file.c_str(), name, value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
}

// A replaced file keeps its access control list and extended attributes; a new file gets
// the folder's default list, as any new file there would; and a replaced file without a
// list of its own gets none from the folder's default.
TEST_F(OutputFilesTest, ProtectionsOfTheOldFileAndTheFolderDefault) {
    const auto nobody = testing_support::unprivileged_identity();
    // The user is given by number, so the entry needs no account name. A list with a named user
    // must also have a mask, which is why the lists built with this entry carry one.
    const std::string named = "user:" + std::to_string(nobody.uid) + ":rw-";
    write_file(path("out.xlsx"), old_workbook);
    set_acl(path("out.xlsx"), ("user::rw-,group::r--,other::---,mask::rw-," + named).c_str());
    ASSERT_EQ(setxattr(path("out.xlsx").c_str(), "user.origin", "portal", 6, 0), 0);
    const std::string workbook_acl = acl_text(path("out.xlsx"));

    fs::create_directory(path("shared"));
    set_acl(path("shared"), ("user::rwx,group::r-x,other::---,mask::rwx," + named).c_str(),
            ACL_TYPE_DEFAULT);
    // Made after the default list is set, so the file inherits it, and the next line then takes it
    // away. A replacement made in the same folder inherits it too and must lose it again to match.
    write_file(path("shared/old.xlsx"), old_workbook);
    set_acl(path("shared/old.xlsx"), "user::rw-,group::---,other::---");
    const std::string old_acl = acl_text(path("shared/old.xlsx"));
    write_file(path("shared/made.csv"), "");  // what open(O_CREAT, 0666) gives there
    const std::string made_acl = acl_text(path("shared/made.csv"));
    // Makes sure the folder's default really reached the sample file. Without this, two files with
    // no list at all would compare equal below and the test would prove nothing.
    ASSERT_NE(made_acl.find(named), std::string::npos);

    write_both(real_disk());
    write_outputs(
        plan_outputs(path("page.html"), {path("shared/old.xlsx"), path("shared/old.csv")}),
        {"new workbook", "new,csv\n"});

    EXPECT_EQ(read_file(path("out.xlsx")), "new workbook");
    EXPECT_EQ(acl_text(path("out.xlsx")), workbook_acl);
    // With a mask in the list, the group bits of the mode show the mask and not the group entry:
    // user rw-, mask rw- and other --- make 0660, although the group entry is r--.
    EXPECT_EQ(file_identity(path("out.xlsx")).mode, 0660u);
    EXPECT_EQ(xattr_of(path("out.xlsx"), "user.origin"), "portal");
    EXPECT_EQ(acl_text(path("shared/old.xlsx")), old_acl);
    EXPECT_EQ(file_identity(path("shared/old.xlsx")).mode, 0600u);
    // Compared with a file made by an ordinary create in the same folder, not with a fixed text,
    // so the expected list and mode follow whatever the system and the umask give there.
    EXPECT_EQ(acl_text(path("shared/old.csv")), made_acl);
    EXPECT_EQ(file_identity(path("shared/old.csv")).mode,
              file_identity(path("shared/made.csv")).mode);
}

// A new file gets 0666 less the umask; a replaced one its own mode, however odd.
TEST_F(OutputFilesTest, ModesOfNewAndReplacedFiles) {
    write_file(path("out.csv"), old_csv);
    // A mode that creation under the umask below can't yield: 0604 less 027 is 0600. Keeping it
    // therefore takes an explicit change of mode after the file is made.
    ASSERT_EQ(chmod(path("out.csv").c_str(), 0604), 0);
    const mode_t previous = umask(027);
    write_both(real_disk());
    // The umask belongs to the whole process, so it is put back before the checks and later tests
    // are not affected.
    umask(previous);
    // 0666 less 027 is 0640: the group loses write, others lose everything.
    EXPECT_EQ(file_identity(path("out.xlsx")).mode, 0640u);
    EXPECT_EQ(file_identity(path("out.csv")).mode, 0604u);
}

// Root may give a file away, so the replacement keeps the old file's owner and group.
TEST_F(OutputFilesTest, ReplacedFileKeepsItsOwnerAndGroup) {
    // Other users get EPERM from such a change of owner, which the run accepts; the table above
    // covers that by a rule.
    if (geteuid() != 0) {
        GTEST_SKIP() << "only the superuser may give a file to another user";
    }
    const auto other = testing_support::unprivileged_identity();
    write_file(path("out.csv"), old_csv);
    ASSERT_EQ(chown(path("out.csv").c_str(), other.uid, other.gid), 0);
    ASSERT_EQ(chmod(path("out.csv").c_str(), 0640), 0);
    EXPECT_EQ(write_both(real_disk()), "");
    // Mode, owner and group are compared together, since a change of owner that loses the mode, or
    // the reverse, would be just as wrong.
    EXPECT_EQ(file_identity(path("out.csv")),
              (testing_support::FileIdentity{0640, other.uid, other.gid}));
}

// An old file that goes away after the plan: the new file is made as any new file in its
// folder is made; but where another file has appeared in its place, the run fails and
// leaves that file alone.
TEST_F(OutputFilesTest, OldFileGoneAfterThePlan) {
    // Fixed so that the mode expected of the newly made file is known: 0666 less 022 is 0644.
    const mode_t previous = umask(022);
    // Both moments come after the plan has recorded the workbook as existing, so its `exists` is
    // out of date when the file is to be put in place.
    for (const Step moment : {Step::write, Step::lock}) {
        for (const bool another_appears : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(moment)) + " " +
                         std::to_string(another_appears));
            for (const std::string& name : folder_entries(scratch.path)) {
                fs::remove(scratch.path / name);
            }
            write_file(path("out.xlsx"), old_workbook);
            // Differs from what a new file gets, so the check of the mode shows whether the
            // replacement wrongly kept the permissions of a file that is no longer there.
            ASSERT_EQ(chmod(path("out.xlsx").c_str(), 0600), 0);
            write_file(path("out.csv"), old_csv);
            FailingDisk disk;
            bool gone = false;
            disk.during = [&](Step step) {
                // `gone` limits the removal to the first call of the step; a later call, such as
                // the second file's write, must not take away what has appeared under that name
                // since.
                if (step == moment && !gone) {
                    gone = true;
                    fs::remove(path("out.xlsx"));
                }
                // Acts just before a file is given its name, and only while the path is vacant:
                // the latest point at which another program could still get there first. The run
                // must then fail with EEXIST rather than replace the stranger's file.
                if (step == Step::link && another_appears && !fs::exists(path("out.xlsx"))) {
                    write_file(path("out.xlsx"), "another file");
                }
            };
            const std::string message = write_both(disk);
            if (another_appears) {
                EXPECT_EQ(message, path("out.xlsx") + ": File exists");
                EXPECT_EQ(read_file(path("out.xlsx")), "another file");
                // The CSV is untouched too, although nothing was wrong with it: the set is all or
                // none.
                EXPECT_EQ(read_file(path("out.csv")), old_csv);
            } else {
                EXPECT_EQ(message, "");
                EXPECT_EQ(read_file(path("out.xlsx")), "new workbook");
                EXPECT_EQ(file_identity(path("out.xlsx")).mode, 0644u);
                EXPECT_EQ(read_file(path("out.csv")), "new,csv\n");
            }
            EXPECT_THAT(folder_entries(scratch.path), ElementsAre("out.csv", "out.xlsx"));
        }
    }
    umask(previous);
}

// Another process holds the folder's lock: the run waits for it a little at a time, and
// fails when the time is up; once the lock is free, it goes ahead.
TEST_F(OutputFilesTest, LockHeldByAnotherProcess) {
    write_file(path("out.xlsx"), old_workbook);
    write_file(path("out.csv"), old_csv);
    // The child sends one byte once it holds the lock, and the parent waits for it, so the first
    // run can't start before the folder is really locked.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The lock belongs to this open folder, so it lasts until the child closes it or ends. A
        // separate process is used so that killing it lets go of the lock.
        const int folder = open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY);
        flock(folder, LOCK_EX);
        (void)!::write(ready[1], "x", 1);
        pause();
        // Ends the child without destructors or exit handlers, so a copy of the test never goes on
        // running in it.
        std::_Exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(write_both(real_disk(), "new workbook", "new,csv\n", std::chrono::milliseconds(500)),
              path("out.xlsx") + ": another run is writing this file");
    const auto waited = std::chrono::steady_clock::now() - started;
    // At least the whole limit must have been waited. The upper bound leaves room for a slow
    // machine yet is well below the default ten seconds, so it shows that the limit passed in was
    // the one used.
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(read_file(path("out.xlsx")), old_workbook);
    EXPECT_EQ(read_file(path("out.csv")), old_csv);
    EXPECT_THAT(folder_entries(scratch.path), ElementsAre("out.csv", "out.xlsx"));

    // The release has to come from another thread, because the run blocks this one while it waits.
    // It comes after about 200 ms, far within the default limit, so the run finds the folder free
    // at one of its next tries.
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(holder, SIGKILL);
    });
    EXPECT_EQ(write_both(real_disk()), "");
    // Joined before the thread object goes out of scope, since destroying it unjoined would end
    // the program. The wait for the child after it clears away the killed process.
    release.join();
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(read_file(path("out.xlsx")), "new workbook");
}

// The run leaves the process's signal dispositions as it found them, SIGXFSZ included.
TEST_F(OutputFilesTest, SignalDispositionsComeBack) {
    const int signals[] = {SIGTERM, SIGINT, SIGUSR1, SIGXFSZ, SIGRTMIN, SIGRTMAX};
    std::map<int, struct sigaction> before;
    for (const int sig : signals) {
        sigaction(sig, nullptr, &before[sig]);
    }
    EXPECT_EQ(write_both(real_disk()), "");
    FailingDisk disk;
    disk.rules = {{Step::write, 1, ENOSPC}};
    // The second run leaves through an exception, so the handlers must come back on that way out
    // as well. One comparison after both runs covers the two paths.
    EXPECT_NE(write_both(disk), "");
    for (const int sig : signals) {
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, before[sig].sa_handler) << sig;
        // The C library adds its own flag (SA_RESTORER) to whatever it installs.
        constexpr int restorer = 0x04000000;
        // A disposition that was never set can read as flags 0 before and 0x04000000 once it has
        // been put back. With that bit masked out on both sides, both are 0 and compare equal.
        EXPECT_EQ(now.sa_flags & ~restorer, before[sig].sa_flags & ~restorer) << sig;
    }
}

using OutputFilesDeathTest = OutputFilesTest;

// A catchable signal that arrives during the commit waits until both files are in place,
// then ends the process as it would have; one that arrives while the files are written
// leaves nothing behind.
TEST_F(OutputFilesDeathTest, SignalsWaitForTheCommitOrLeaveNothing) {
    // `write` comes before the commit, when a signal still ends the process at once; the other
    // three fall inside it, when the signal is held back.
    for (const Step moment : {Step::write, Step::exchange, Step::rename, Step::remove}) {
        for (const int sig : {SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGRTMIN + 1}) {
            // Written again in each round, because a round that commits leaves the new contents,
            // and the next must start from the old ones.
            write_file(path("out.xlsx"), old_workbook);
            write_file(path("out.csv"), old_csv);
            write_file(path("page.html"), "<p>page</p>");
            // The block runs in a child process, so the signal ends that and not the test. The
            // child has to die of the very signal raised: if the run swallowed it, the child would
            // reach its normal exit with 0 and the expectation would fail.
            EXPECT_EXIT(
                {
                    rlimit no_core{};
                    setrlimit(RLIMIT_CORE, &no_core);
                    FailingDisk disk;
                    disk.during = [&](Step step) {
                        if (step == moment) {
                            std::raise(sig);
                        }
                    };
                    write_both(disk);
                    std::_Exit(0);
                },
                ::testing::KilledBySignal(sig), "");
            // A signal during the first write must leave the old files; at any later step here,
            // both new ones must be in place before the process dies.
            const bool committed = moment != Step::write;
            EXPECT_EQ(read_file(path("out.xlsx")), committed ? "new workbook" : old_workbook);
            EXPECT_EQ(read_file(path("out.csv")), committed ? "new,csv\n" : old_csv);
            // Also shows that no old copy is left when the signal comes at `remove`, and that the
            // unfinished file of a killed write had no name to leave behind.
            EXPECT_THAT(folder_entries(scratch.path),
                        ElementsAre("out.csv", "out.xlsx", "page.html"));
        }
    }
}

// Past the file-size limit a write fails with EFBIG instead of ending the process.
TEST_F(OutputFilesDeathTest, FileSizeLimitIsAnErrorAndNotASignal) {
    write_file(path("out.csv"), old_csv);
    const auto limited_run = [this] {
        // The default action would end the process at the limit. It is set here so that the test
        // doesn't depend on an inherited setting; the run itself must keep the signal from taking
        // effect.
        signal(SIGXFSZ, SIG_DFL);
        // 4096 bytes let the 5 of the workbook through and stop the 10000 of the CSV. The system
        // may first store the part that fits and report a short write, and fail with EFBIG only
        // when the rest is tried.
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string message = write_both(real_disk(), "small", std::string(10000, 'x'));
        // The limit and the signal setting stay in the child, and so would a failed expectation;
        // the exit code is how the result reaches the parent, 0 for exactly the expected message.
        std::exit(message == path("out.csv") + ": File too large" ? 0 : 1);
    };
    EXPECT_EXIT(limited_run(), ::testing::ExitedWithCode(0), "");
    // The workbook was written whole but must not appear, since the second file failed before the
    // commit.
    EXPECT_THAT(folder_entries(scratch.path), ElementsAre("out.csv"));
    EXPECT_EQ(read_file(path("out.csv")), old_csv);
}

}  // namespace
}  // namespace vestara
