// Hostile input through the real executable: unreadable, malformed and huge pages, output
// paths that cannot be written, a full disk and a run interrupted by a signal. Every failing
// run must say what went wrong, end with its status and leave existing report files as they
// were, with no temporary file behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string vestara_binary = VESTARA_BINARY_DIR "/vestara";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << p;
}

// One complete grant: header, circles, tax track, average price and one vesting row.
std::string grant_markup(const std::string& track = "Track A") {
    return "<tr><td>Mar 15, 2022</td><td>2,500</td><td>$12.50</td></tr>"
           "<div><span>Shares</span><span>1,200</span></div>"
           "<div><span>Vested</span><span>0</span></div>"
           "<div><span>Unvested</span><span>1,300</span></div>"
           "<div><span>Tax Track</span><span>" +
           track +
           "</span></div>"
           "<div><span>Average Price</span><span>$12.50</span></div>"
           "<li><span>Mar 15, 2026</span><span>25%</span><span>650</span></li>";
}

const std::string archive_date = "Tue, 13 Feb 2024 09:30:05 -0000";

std::string archive_head(const std::string& content_type) {
    return "From: <Saved by Blink>\r\nDate: " + archive_date +
           "\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n\r\n";
}

struct Process {
    pid_t pid = -1;
};

// Starts the executable with its standard streams sent to files in `io`, in `cwd`, under
// a fixed locale and with SIGINT and SIGTERM at their default actions whatever the test
// runner has them set to.
Process start(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& io) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (kv.rfind("LC_", 0) != 0 && kv.rfind("LANG=", 0) != 0) {
            env_strings.push_back(kv);
        }
    }
    env_strings.push_back("LC_ALL=C.UTF-8");
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv = {vestara_binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (io / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (io / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    Process p;
    if (posix_spawn(&p.pid, argp[0], &actions, &attr, argp.data(), envp.data()) != 0) {
        p.pid = -1;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return p;
}

struct Outcome {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

Outcome finish(const Process& p, const fs::path& io) {
    Outcome o;
    int wstatus = 0;
    if (p.pid > 0 && waitpid(p.pid, &wstatus, 0) == p.pid) {
        o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    o.out = read_file(io / "stdout");
    o.err = read_file(io / "stderr");
    return o;
}

// A scratch folder for one test: `work` is the run's working folder, which holds the
// inputs and outputs and nothing else; the standard streams go to a folder beside it.
struct Scratch {
    fs::path root;
    fs::path work;
    fs::path io;

    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "vestara-hostile.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            root = pattern;
            work = root / "work";
            io = root / "io";
            fs::create_directory(work);
            fs::create_directory(io);
        }
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Outcome run(const std::vector<std::string>& args) const {
        return finish(start(args, work, io), io);
    }
};

// Names in a folder that start with ".", the form of the report writers' temporary files.
std::vector<std::string> hidden_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') {
            names.push_back(name);
        }
    }
    return names;
}

const std::string old_workbook = "previous workbook bytes\n";
const std::string old_csv = "previous,csv\r\n";

std::string guidance_on_stderr() {
    return vestara::guidance_text() + "\n";
}

std::string success_line(int grants) {
    return "Successfully processed " + std::to_string(grants) +
           " grants and saved to out.xlsx and out.csv.\n";
}

struct HostileCase {
    const char* name;
    // Prepares the inputs in the working folder and returns the two arguments.
    std::function<std::vector<std::string>(const fs::path& work)> setup;
    int status;
    // Expected standard error, exact; for a successful run, the expected start of
    // standard output (standard error must then be empty).
    std::string expected;
    // Whether out.xlsx and out.csv, present before the run, must be left unchanged.
    bool outputs_untouched;
};

std::vector<std::string> page(const fs::path& work, const std::string& bytes) {
    write_file(work / "page.html", bytes);
    return {"page.html", "out.xlsx"};
}

std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (char& c : bytes) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        c = static_cast<char>(state >> 56);
    }
    return bytes;
}

std::vector<HostileCase> hostile_cases() {
    const std::string unknown = "x-no-such-charset";
    return {
        {"missing input",
         [](const fs::path&) -> std::vector<std::string> {
             return {"missing.html", "out.xlsx"};
         },
         2, "vestara: missing.html: No such file or directory\n", true},
        {"input is a folder",
         [](const fs::path& work) -> std::vector<std::string> {
             fs::create_directory(work / "page.d");
             return {"page.d", "out.xlsx"};
         },
         2, "vestara: page.d: Is a directory\n", true},
        {"empty input", [](const fs::path& work) { return page(work, ""); }, 1,
         guidance_on_stderr(), true},
        {"binary noise", [](const fs::path& work) { return page(work, noise(1 << 16)); }, 1,
         guidance_on_stderr(), true},
        // The part ends in the middle of a soft line break, with no closing boundary and no
        // end tags: what was saved is still read.
        {"truncated archive",
         [](const fs::path& work) {
             return page(work, archive_head("multipart/related; boundary=\"b\"") +
                                   "--b\r\nContent-Type: text/html\r\n"
                                   "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                                   "<html><body><table>" +
                                   grant_markup() + "<tr><td>Ap=");
         },
         0, success_line(1), false},
        // No part is ever found, so the whole file is read as the page.
        {"archive boundary never appears",
         [](const fs::path& work) {
             return page(work, archive_head("multipart/related; boundary=\"never-seen\"") +
                                   "--other\r\nContent-Type: text/html\r\n\r\n" + grant_markup() +
                                   "\r\n--other--\r\n");
         },
         0, success_line(1), false},
        {"unknown charset",
         [unknown](const fs::path& work) {
             return page(work,
                         archive_head("text/html; charset=\"" + unknown + "\"") + grant_markup());
         },
         2, "vestara: page.html: unknown character set \"" + unknown + "\"\n", true},
        {"count of 30 digits",
         [](const fs::path& work) {
             return page(work,
                         "<table><tr><td>Jan 1, 2020</td>"
                         "<td>123456789012345678901234567890</td><td>$5</td></tr>"
                         "<tr><td>Tax Track</td><td>A</td></tr></table>");
         },
         2, "vestara: page.html: count \"123456789012345678901234567890\" is too large\n", true},
        {"output folder missing",
         [](const fs::path& work) -> std::vector<std::string> {
             write_file(work / "page.html", grant_markup());
             return {"page.html", "no-such-folder/out.xlsx"};
         },
         2, "vestara: no-such-folder/out.xlsx: No such file or directory\n", true},
        // The CSV path beside "out.d" is out.csv, which must survive the failed workbook.
        {"output path is a folder",
         [](const fs::path& work) -> std::vector<std::string> {
             write_file(work / "page.html", grant_markup());
             fs::create_directory(work / "out.d");
             return {"page.html", "out.d"};
         },
         2, "vestara: out.d: Is a directory\n", true},
    };
}

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, ReportsAndKeepsExistingFiles) {
    const HostileCase& c = GetParam();
    Scratch s;
    ASSERT_FALSE(s.root.empty());
    write_file(s.work / "out.xlsx", old_workbook);
    write_file(s.work / "out.csv", old_csv);
    const std::vector<std::string> args = c.setup(s.work);

    const Outcome o = s.run(args);

    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status == 0) {
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out.substr(0, c.expected.size()), c.expected) << o.out;
        EXPECT_NE(read_file(s.work / "out.csv").find("\"Mar 15, 2022\",2500,1200,Track A,"),
                  std::string::npos);
    } else {
        EXPECT_EQ(o.err, c.expected);
        EXPECT_EQ(o.out, "");
    }
    if (c.outputs_untouched) {
        EXPECT_EQ(read_file(s.work / "out.xlsx"), old_workbook);
        EXPECT_EQ(read_file(s.work / "out.csv"), old_csv);
    }
    EXPECT_EQ(hidden_files(s.work), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BadInput, Hostile, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// The workbook is written and in place before the CSV file is started: when only the CSV
// path cannot be written, the run fails after replacing the workbook, and the CSV path is
// left alone.
TEST(HostileOutput, CsvPathIsAFolder) {
    Scratch s;
    write_file(s.work / "out.xlsx", old_workbook);
    fs::create_directory(s.work / "out.csv");
    write_file(s.work / "page.html", grant_markup());

    const Outcome o = s.run({"page.html", "out.xlsx"});

    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "vestara: out.csv: Is a directory\n");
    EXPECT_EQ(o.out, "");
    EXPECT_NE(read_file(s.work / "out.xlsx"), old_workbook);
    EXPECT_TRUE(fs::is_directory(s.work / "out.csv"));
    EXPECT_EQ(hidden_files(s.work), std::vector<std::string>{});
}

// A page of about 100 MB on one line, the grant at its very end.
TEST(HostileSize, HundredMegabytePageOnOneLine) {
    Scratch s;
    {
        std::ofstream out(s.work / "page.html", std::ios::binary);
        const std::string cell = "<td class=\"pad\">filler &amp; text $1,0 Tax</td>";
        std::string chunk;
        for (int i = 0; i < 1000; ++i) {
            chunk += cell;
        }
        for (std::size_t written = 0; written < 100'000'000; written += chunk.size()) {
            out << chunk;
        }
        out << "<table>" << grant_markup() << "</table>";
        ASSERT_TRUE(out.good());
    }

    const Outcome o = s.run({"page.html", "out.xlsx"});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.substr(0, success_line(1).size()), success_line(1));
    EXPECT_NE(read_file(s.work / "out.csv").find("\"Mar 15, 2022\",2500,1200,Track A,$12.50,"),
              std::string::npos);
}

// A million nested elements that are never closed, then the grant inside them.
TEST(HostileSize, MillionNestedUnclosedElements) {
    Scratch s;
    std::string html;
    for (int i = 0; i < 1'000'000; ++i) {
        html += i % 2 == 0 ? "<div>" : "<span>";
    }
    html += grant_markup() + "</p></b>";
    write_file(s.work / "page.html", html);

    const Outcome o = s.run({"page.html", "out.xlsx"});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.substr(0, success_line(1).size()), success_line(1));
}

// A saved page with `grants` complete grants.
std::string many_grants(int grants) {
    std::string html = "<html><body><table>";
    for (int i = 0; i < grants; ++i) {
        html += grant_markup("Track " + std::to_string(i));
    }
    return html + "</table></body></html>";
}

// A file system of `size` bytes mounted on `folder`, unmounted when done; only root can
// make one.
struct SmallFileSystem {
    fs::path folder;
    bool mounted = false;

    SmallFileSystem(const fs::path& where, const std::string& size) : folder(where) {
        fs::create_directory(folder);
        const std::string options = "size=" + size + ",mode=0755";
        mounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted) {
            umount2(folder.c_str(), MNT_DETACH);
        }
    }
};

TEST(HostileOutput, FullDisk) {
    Scratch s;
    SmallFileSystem disk(s.root / "disk", "64k");
    if (!disk.mounted) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    write_file(s.work / "page.html", many_grants(200));
    write_file(disk.folder / "out.xlsx", old_workbook);
    write_file(disk.folder / "out.csv", old_csv);
    // Take up every free block; the filler goes with the file system.
    {
        const int fd = open((disk.folder / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    const std::string output = (disk.folder / "out.xlsx").string();

    const Outcome o = s.run({"page.html", output});

    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "vestara: " + output + ": No space left on device\n");
    EXPECT_EQ(read_file(disk.folder / "out.xlsx"), old_workbook);
    EXPECT_EQ(read_file(disk.folder / "out.csv"), old_csv);
    EXPECT_EQ(hidden_files(disk.folder), std::vector<std::string>{});
}

// A signal that arrives while the workbook is being written removes the temporary file and
// ends the run by that signal; the previous report files stay as they were.
class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, LeavesNoTemporaryFileAndKeepsTheOldReport) {
    const int sig = GetParam();
    Scratch s;
    write_file(s.work / "page.html", many_grants(200'000));
    write_file(s.work / "out.xlsx", old_workbook);
    write_file(s.work / "out.csv", old_csv);

    const Process p = start({"page.html", "out.xlsx"}, s.work, s.io);
    ASSERT_GT(p.pid, 0);
    bool seen = false;
    while (!seen) {
        for (const std::string& name : hidden_files(s.work)) {
            seen = seen || name.rfind(".out.xlsx.", 0) == 0;
        }
        if (seen || waitpid(p.pid, nullptr, WNOHANG) != 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(seen) << "the run ended before its temporary workbook appeared";
    kill(p.pid, sig);
    const Outcome o = finish(p, s.io);

    EXPECT_EQ(o.status, 128 + sig) << o.err;
    EXPECT_EQ(hidden_files(s.work), std::vector<std::string>{});
    EXPECT_EQ(read_file(s.work / "out.xlsx"), old_workbook);
    EXPECT_EQ(read_file(s.work / "out.csv"), old_csv);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

}  // namespace
