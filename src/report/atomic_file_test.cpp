/*
 * Runs the replacement of a report file against the real file system, in a scratch folder that
 * belongs to the test. Most tests go through check_output_file and write_file_atomically by way of
 * two helpers, one that writes and one that turns a failure into its message. The tests that look
 * inside the private folder, or interrupt the work halfway, call the create, commit and discard
 * steps themselves. Listing the folder afterwards is what shows that nothing temporary stayed
 * behind. The two death tests do their work in a child process, and the parent then inspects the
 * files it left.
 */
#include "report/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace vestara {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::file_identity;
using testing_support::FileIdentity;
using testing_support::folder_entries;
using testing_support::read_file;
using testing_support::ScratchFolder;
using testing_support::write_file;

class AtomicFileTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return (scratch.path / name).string(); }

    // GoogleTest builds a new fixture object for each test, so files made by one test are not seen
    // by the next.
    ScratchFolder scratch{"vestara-atomic"};
};

void write_atomically(const std::string& target, const std::string& content) {
    write_file_atomically(check_output_file(target), content);
}

// The marker returned on success cannot equal a "<path>: <reason>" text, so a write that should
// have been refused shows up as a plain mismatch.
std::string error_of(const std::string& target, const std::string& content) {
    try {
        write_atomically(target, content);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(AtomicFileTest, NewFileGetsOrdinaryPermissionsAndReplacedFileKeepsItsOwn) {
    // The mask belongs to the whole process, so the old one is put back before anything is
    // checked. A new file's 0666 becomes 0644 under 022 and 0640 under 027.
    const mode_t old_mask = umask(022);
    write_atomically(path("new.csv"), "fresh");
    umask(027);
    write_atomically(path("other.csv"), "x");
    umask(old_mask);
    EXPECT_EQ(read_file(path("new.csv")), "fresh");
    EXPECT_EQ(file_identity(path("new.csv")).mode, 0644u);
    EXPECT_EQ(file_identity(path("other.csv")).mode, 0640u);

    write_file(path("kept.csv"), "a much longer old content that must not survive in part");
    // With 0604 the group has no access while others may read, which neither mask above would give
    // a new file, so the mode can only have come from the old one.
    chmod(path("kept.csv").c_str(), 0604);
    write_atomically(path("kept.csv"), "new");
    EXPECT_EQ(read_file(path("kept.csv")), "new");
    EXPECT_EQ(file_identity(path("kept.csv")).mode, 0604u);
    EXPECT_THAT(folder_entries(scratch.path), ElementsAre("kept.csv", "new.csv", "other.csv"));
}

// Root may give a file away, so the replacement keeps the old file's owner and group.
TEST_F(AtomicFileTest, ReplacedFileKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only the superuser may give a file to another user";
    }
    const auto other = testing_support::unprivileged_identity();
    write_file(path("out.csv"), "old");
    ASSERT_EQ(chown(path("out.csv").c_str(), other.uid, other.gid), 0);
    ASSERT_EQ(chmod(path("out.csv").c_str(), 0640), 0);
    write_atomically(path("out.csv"), "new");
    EXPECT_EQ(read_file(path("out.csv")), "new");
    EXPECT_EQ(file_identity(path("out.csv")), (FileIdentity{0640, other.uid, other.gid}));
}

// Whatever is at the path and is not a regular file, or a place for a new one, is refused
// before anything is made, and stays as it was.
TEST_F(AtomicFileTest, OnlyRegularFilesAreReplaced) {
    write_file(path("keep.txt"), "old bytes");
    fs::create_directory(path("folder.csv"));
    write_file(path("folder.csv/inside"), "inner");
    ASSERT_EQ(mkfifo(path("fifo.csv").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = path("socket.csv");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    // std::string::copy adds no terminator. The zero-filled address and the strict size check
    // above leave at least one zero byte after the path.
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // This link does lead somewhere, so the reason expected below is that of the device behind it
    // and not that of a dangling link.
    fs::create_symlink("/dev/null", path("null.csv"));
    fs::create_symlink("missing.csv", path("dangling.csv"));
    // A link to itself never resolves; the system gives up with ELOOP, whose text is the expected
    // reason.
    fs::create_symlink("loop.csv", path("loop.csv"));
    const std::vector<std::string> before = folder_entries(scratch.path);

    const struct {
        std::string target;
        std::string reason;
    } cases[] = {
        {path("no-such-dir/out.csv"), "No such file or directory"},
        {path("folder.csv"), "Is a directory"},
        {path("keep.txt/x"), "Not a directory"},
        {path("fifo.csv"), "not a regular file"},
        {path("socket.csv"), "not a regular file"},
        {path("null.csv"), "not a regular file"},
        {"/dev/null", "not a regular file"},
        {path("dangling.csv"), "dangling symbolic link"},
        {path("loop.csv"), "Too many levels of symbolic links"},
    };
    // The message must name the path as the caller gave it, so for a link it is the link's own
    // path and not the file it leads to.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.target, "data"), c.target + ": " + c.reason);
    }
    // Closing a bound Unix socket does not remove its name, so socket.csv still counts in the
    // comparison below.
    close(sock);

    EXPECT_EQ(folder_entries(scratch.path), before);
    EXPECT_THAT(folder_entries(path("folder.csv")), ElementsAre("inside"));
    EXPECT_EQ(read_file(path("keep.txt")), "old bytes");
    EXPECT_TRUE(fs::is_symlink(path("dangling.csv")));
    // Opening the dangling link for writing with O_CREAT would have made this file.
    EXPECT_FALSE(fs::exists(path("missing.csv")));
}

// A link is followed: the file it leads to is replaced in its own folder, keeps its mode,
// and the link stays a link.
TEST_F(AtomicFileTest, SymbolicLinkIsFollowedAndStaysALink) {
    fs::create_directory(path("real"));
    write_file(path("real/report.csv"), "old");
    chmod(path("real/report.csv").c_str(), 0600);
    // The link text is relative, so it has to be resolved from the folder that holds the link. The
    // second link points at the first, which makes a chain of two.
    fs::create_symlink("real/report.csv", path("out.csv"));
    fs::create_symlink("out.csv", path("second.csv"));

    write_atomically(path("second.csv"), "new");

    EXPECT_TRUE(fs::is_symlink(path("out.csv")));
    EXPECT_TRUE(fs::is_symlink(path("second.csv")));
    EXPECT_EQ(fs::read_symlink(path("out.csv")), "real/report.csv");
    EXPECT_EQ(read_file(path("real/report.csv")), "new");
    EXPECT_EQ(file_identity(path("real/report.csv")).mode, 0600u);
    EXPECT_THAT(folder_entries(scratch.path), ElementsAre("out.csv", "real", "second.csv"));
    // The private folder is made beside the real file, so a leftover would be found here and not
    // next to the links.
    EXPECT_THAT(folder_entries(path("real")), ElementsAre("report.csv"));
}

// The temporary file lives in a private folder beside the target, which only the process
// may enter; it gets its final mode only when it is committed.
TEST_F(AtomicFileTest, TemporaryFileIsPrivateUntilCommitted) {
    write_file(path("out.xlsx"), "old");
    chmod(path("out.xlsx").c_str(), 0444);
    const OutputFile output = check_output_file(path("out.xlsx"));
    TempFile temp = create_temp_file(output);
    EXPECT_EQ(fs::path(temp.folder).parent_path(), scratch.path);
    EXPECT_THAT(fs::path(temp.folder).filename().string(), ::testing::StartsWith(".out.xlsx."));
    EXPECT_EQ(fs::path(temp.path).parent_path(), fs::path(temp.folder));
    // With 0700 on the folder, other users cannot reach the file inside, whatever mode the file
    // itself has.
    EXPECT_EQ(file_identity(temp.folder).mode, 0700u);
    EXPECT_EQ(file_identity(temp.path).mode, 0600u);
    EXPECT_EQ(read_file(path("out.xlsx")), "old");
    ASSERT_EQ(write(temp.fd, "new", 3), 3);
    commit_temp_file(temp, output);
    EXPECT_EQ(read_file(path("out.xlsx")), "new");
    EXPECT_EQ(file_identity(path("out.xlsx")).mode, 0444u);
    EXPECT_THAT(folder_entries(scratch.path), ElementsAre("out.xlsx"));

    TempFile dropped = create_temp_file(output);
    // A folder that still holds an entry cannot be removed by rmdir alone, so discarding has to
    // empty it first, including files it did not make.
    write_file(dropped.folder + "/scratch", "left by another writer");
    discard_temp_file(dropped);
    EXPECT_THAT(folder_entries(scratch.path), ElementsAre("out.xlsx"));
}

using AtomicFileDeathTest = AtomicFileTest;

TEST_F(AtomicFileDeathTest, InterruptingSignalRemovesTemporaryFilesAndStillEndsTheProcess) {
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        write_file(path("out.xlsx"), "old");
        // The child dies from its own signal with two private folders open, one for an existing
        // target and one for a new file, so the cleanup must cover more than one. The core limit
        // of zero keeps SIGQUIT, whose default effect dumps core, from leaving a core file. The
        // extra file makes sure a folder that is not empty is removed too.
        EXPECT_EXIT(
            {
                rlimit no_core{};
                setrlimit(RLIMIT_CORE, &no_core);
                install_temp_file_cleanup();
                TempFile a = create_temp_file(check_output_file(path("out.xlsx")));
                TempFile b = create_temp_file(check_output_file(path("out.csv")));
                write_file(a.folder + "/scratch", "x");
                (void)b;
                std::raise(sig);
            },
            ::testing::KilledBySignal(sig), "");
        EXPECT_THAT(folder_entries(scratch.path), ElementsAre("out.xlsx")) << "signal " << sig;
        EXPECT_EQ(read_file(path("out.xlsx")), "old");
    }
}

// Past the file-size limit a write fails with EFBIG instead of ending the process.
TEST_F(AtomicFileDeathTest, FileSizeLimitIsAnErrorAndNotASignal) {
    write_file(path("out.csv"), "old");
    const auto limited_run = [this] {
        // Starts from the default effect, which ends the process, so that only
        // install_temp_file_cleanup can be what makes the signal ignored.
        signal(SIGXFSZ, SIG_DFL);
        install_temp_file_cleanup();
        // The 10000 bytes do not fit under 4096, so the content cannot be written whole and the
        // write has to report EFBIG.
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool write_refused = error_of(path("out.csv"), std::string(10000, 'x')) ==
                                   path("out.csv") + ": File too large";
        // The parent sees only how the child ended, so the result travels as the exit code.
        // std::exit does not destroy the fixture, which leaves the scratch folder for the parent
        // to check.
        std::exit(write_refused ? 0 : 1);
    };
    EXPECT_EXIT(limited_run(), ::testing::ExitedWithCode(0), "");
    EXPECT_THAT(folder_entries(scratch.path), ElementsAre("out.csv"));
    EXPECT_EQ(read_file(path("out.csv")), "old");
}

}  // namespace
}  // namespace vestara
