#include "report/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vestara {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vestara-atomic-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::vector<std::string> entries(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir;
};

std::string read_all(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_plain(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

std::string error_of(const std::string& target, const std::string& content) {
    try {
        write_file_atomically(target, content);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(AtomicFileTest, NewFileGetsOrdinaryPermissionsAndReplacedFileKeepsItsOwn) {
    const mode_t old_mask = umask(022);
    write_file_atomically(path("new.csv"), "fresh");
    umask(027);
    write_file_atomically(path("other.csv"), "x");
    umask(old_mask);
    EXPECT_EQ(read_all(path("new.csv")), "fresh");
    EXPECT_EQ(mode_of(path("new.csv")), 0644u);
    EXPECT_EQ(mode_of(path("other.csv")), 0640u);

    write_plain(path("kept.csv"), "a much longer old content that must not survive in part");
    chmod(path("kept.csv").c_str(), 0600);
    write_file_atomically(path("kept.csv"), "new");
    EXPECT_EQ(read_all(path("kept.csv")), "new");
    EXPECT_EQ(mode_of(path("kept.csv")), 0600u);
    EXPECT_THAT(entries(dir), ::testing::ElementsAre("kept.csv", "new.csv", "other.csv"));
}

TEST_F(AtomicFileTest, FailuresNameTheTargetAndLeaveTheFolderAsItWas) {
    write_plain(path("keep.txt"), "old bytes");
    fs::create_directory(path("folder.csv"));
    write_plain(path("folder.csv/inside"), "inner");

    const std::string missing = path("no-such-dir/out.csv");
    EXPECT_EQ(error_of(missing, "data"), missing + ": No such file or directory");
    EXPECT_EQ(error_of(path("folder.csv"), "data"), path("folder.csv") + ": Is a directory");
    EXPECT_EQ(error_of(path("keep.txt/x"), "data"), path("keep.txt/x") + ": Not a directory");

    EXPECT_THAT(entries(dir), ::testing::ElementsAre("folder.csv", "keep.txt"));
    EXPECT_THAT(entries(path("folder.csv")), ::testing::ElementsAre("inside"));
    EXPECT_EQ(read_all(path("keep.txt")), "old bytes");
    EXPECT_EQ(read_all(path("folder.csv/inside")), "inner");
}

TEST_F(AtomicFileTest, ReadOnlyFolderIsRefusedWithTheFileUntouched) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    write_plain(path("out.csv"), "old");
    chmod(dir.c_str(), 0555);
    EXPECT_EQ(error_of(path("out.csv"), "new"), path("out.csv") + ": Permission denied");
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(read_all(path("out.csv")), "old");
    EXPECT_THAT(entries(dir), ::testing::ElementsAre("out.csv"));
}

TEST_F(AtomicFileTest, TemporaryFileIsHiddenBesideTheTargetUntilCommitted) {
    write_plain(path("out.xlsx"), "old");
    TempFile temp = create_temp_beside(path("out.xlsx"));
    EXPECT_EQ(fs::path(temp.path).parent_path(), fs::path(dir));
    EXPECT_THAT(fs::path(temp.path).filename().string(), ::testing::StartsWith(".out.xlsx."));
    EXPECT_EQ(read_all(path("out.xlsx")), "old");
    ASSERT_EQ(write(temp.fd, "new", 3), 3);
    commit_temp_file(temp, path("out.xlsx"));
    EXPECT_EQ(read_all(path("out.xlsx")), "new");
    EXPECT_THAT(entries(dir), ::testing::ElementsAre("out.xlsx"));

    TempFile dropped = create_temp_beside(path("out.xlsx"));
    discard_temp_file(dropped);
    EXPECT_THAT(entries(dir), ::testing::ElementsAre("out.xlsx"));
}

using AtomicFileDeathTest = AtomicFileTest;

TEST_F(AtomicFileDeathTest, InterruptingSignalRemovesTemporaryFilesAndStillEndsTheProcess) {
    for (const int sig : {SIGINT, SIGTERM}) {
        write_plain(path("out.xlsx"), "old");
        EXPECT_EXIT(
            {
                install_temp_file_cleanup();
                TempFile a = create_temp_beside(path("out.xlsx"));
                TempFile b = create_temp_beside(path("out.csv"));
                (void)a;
                (void)b;
                std::raise(sig);
            },
            ::testing::KilledBySignal(sig), "");
        EXPECT_THAT(entries(dir), ::testing::ElementsAre("out.xlsx")) << "signal " << sig;
        EXPECT_EQ(read_all(path("out.xlsx")), "old");
    }
}

}  // namespace
}  // namespace vestara
