// SPDX-License-Identifier: Apache-2.0
// Hostile input through the real executable: unreadable, malformed and huge pages, output
// paths that cannot or must not be written, permissions, a full disk, resource limits and
// a run interrupted by a signal. Every failing run must say on one line what went wrong,
// end with its status and leave existing files as they were, with no temporary file behind.
#include <acl/libacl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include "app/cli.h"
#include "report/files.h"
#include "testing/test_support.h"
#include "testing/workbook_cells.h"

namespace fs = std::filesystem;

namespace {

using vestara::testing_support::acl_text;
using vestara::testing_support::file_identity;
using vestara::testing_support::FileIdentity;
using vestara::testing_support::finish_program;
using vestara::testing_support::hidden_entries;
using vestara::testing_support::read_file;
using vestara::testing_support::RunOptions;
using vestara::testing_support::RunResult;
using vestara::testing_support::ScratchFolder;
using vestara::testing_support::start_program;
using vestara::testing_support::unprivileged_identity;
using vestara::testing_support::write_file;

// One complete grant: header, circles, tax track, average price and vesting rows.
std::string grant_markup(const std::string& track = "Track A", const std::string& shares = "1,200",
                         int vests = 1) {
    std::string html =
        "<tr><td>Mar 15, 2022</td><td>2,500</td><td>$12.50</td></tr>"
        "<div><span>Shares</span><span>" +
        shares +
        "</span></div>"
        "<div><span>Vested</span><span>0</span></div>"
        "<div><span>Unvested</span><span>1,300</span></div>"
        "<div><span>Tax Track</span><span>" +
        track +
        "</span></div>"
        "<div><span>Average Price</span><span>$12.50</span></div>";
    for (int i = 0; i < vests; ++i) {
        html += "<li><span>Mar 15, " + std::to_string(2026 + i) +
                "</span><span>25%</span><span>650</span></li>";
    }
    return html;
}

const std::string archive_date = "Tue, 13 Feb 2024 09:30:05 -0000";

std::string archive_head(const std::string& content_type) {
    return "From: <Saved by Blink>\r\nDate: " + archive_date +
           "\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n\r\n";
}

// Makes a file or folder the unprivileged runner's (a no-op unless the test runs as root).
void give_to_runner(const fs::path& path) {
    const auto runner = unprivileged_identity();
    ASSERT_EQ(lchown(path.c_str(), runner.uid, runner.gid), 0) << path;
}

// A scratch folder for one test: `work` is the run's working folder, which holds the
// inputs and outputs; the executable is copied beside it, where every user may run it.
struct Scratch {
    ScratchFolder folder{"vestara-hostile"};
    fs::path work = folder.path / "work";
    fs::path program;

    Scratch() {
        fs::create_directory(work);
        fs::permissions(folder.path, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        program = vestara::testing_support::copy_of_vestara_in(folder.path);
    }
    RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const {
        options.cwd = work;
        std::vector<std::string> argv = {program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return vestara::testing_support::run_program(argv, options);
    }
};

// Everything under a folder: each entry's kind, permission bits, owner and group, and a
// file's bytes or a link's target. A failed run must leave it exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const FileIdentity id = file_identity(entry.path());
        std::ostringstream description;
        description << id << " ";
        if (entry.is_symlink()) {
            description << "link to " << fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            const std::string bytes = read_file(entry.path());
            if (bytes.size() <= (1 << 16)) {
                description << "file " << bytes;
            } else {
                description << "file of " << bytes.size() << " bytes, hash "
                            << std::hash<std::string>{}(bytes);
            }
        } else if (entry.is_directory()) {
            description << "folder";
        } else {
            description << "special file";
        }
        entries[fs::relative(entry.path(), folder).string()] = description.str();
    }
    return entries;
}

std::string csv_path(const std::string& workbook) {
    return vestara::csv_path_for(workbook);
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
    };
}

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, ReportsAndKeepsExistingFiles) {
    const HostileCase& c = GetParam();
    Scratch s;
    write_file(s.work / "out.xlsx", old_workbook);
    write_file(s.work / "out.csv", old_csv);
    const std::vector<std::string> args = c.setup(s.work);

    const RunResult o = s.run(args);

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
    EXPECT_EQ(hidden_entries(s.work), std::vector<std::string>{});
}

std::string test_name(std::string name) {
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(BadInput, Hostile, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return test_name(info.param.name); });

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

    const RunResult o = s.run({"page.html", "out.xlsx"});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.substr(0, success_line(1).size()), success_line(1));
    EXPECT_NE(read_file(s.work / "out.csv").find("\"Mar 15, 2022\",2500,1200,Track A,$12.50,"),
              std::string::npos);
}

// A tax track of escape look-alikes longer than a cell: the workbook holds exactly its
// first 32,767 characters, although escaped they take seven times as many; the CSV file
// holds all of them. Run as an ordinary user too.
TEST(HostileSize, LongEscapedTextIsCutInTheWorkbookOnly) {
    std::string track;
    for (int i = 0; i < 5000; ++i) {
        track += "_x0041_";
    }
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "ordinary user" : "superuser");
        Scratch s;
        write_file(s.work / "page.html", "<table>" + grant_markup(track) + "</table>");
        give_to_runner(s.work);
        RunOptions options;
        options.unprivileged = unprivileged;

        const RunResult o = s.run({"page.html", "out.xlsx"}, options);

        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        const auto book = vestara::testing_support::read_workbook((s.work / "out.xlsx").string());
        EXPECT_TRUE(book.cells.at("D4").value == track.substr(0, 32767));
        EXPECT_NE(read_file(s.work / "out.csv").find(",1200," + track + ",$12.50,"),
                  std::string::npos);
        EXPECT_EQ(hidden_entries(s.work), std::vector<std::string>{});
    }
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

    const RunResult o = s.run({"page.html", "out.xlsx"});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.substr(0, success_line(1).size()), success_line(1));
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizers need far more stack than the run
// A small stack: the run raises its soft limit where the hard limit allows, and refuses in
// one line when the hard limit leaves too little, writing nothing. It never crashes.
TEST(HostileLimits, SmallStack) {
    Scratch s;
    write_file(s.work / "page.html", "<html><body>" + grant_markup() + "</body></html>");
    write_file(s.work / "page.mht", archive_head("multipart/related; boundary=\"b\"") +
                                        "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
                                        grant_markup() + "\r\n--b--\r\n");
    // The same archive in windows-1252, with a few characters of that code page.
    write_file(s.work / "page-1252.mht",
               archive_head("multipart/related; boundary=\"b\"") +
                   "--b\r\nContent-Type: text/html; charset=windows-1252\r\n\r\n<p>\x93"
                   "caf\xE9\x94</p>" +
                   grant_markup() + "\r\n--b--\r\n");
    constexpr rlim_t small = 64 << 10;
    for (const char* page : {"page.html", "page.mht", "page-1252.mht"}) {
        SCOPED_TRACE(page);
        RunOptions soft_only;
        soft_only.in_child = [] {
            rlimit limit{};
            getrlimit(RLIMIT_STACK, &limit);
            limit.rlim_cur = small;
            return setrlimit(RLIMIT_STACK, &limit) == 0;
        };
        const RunResult raised = s.run({page, "out.xlsx"}, soft_only);
        EXPECT_EQ(raised.status, 0) << raised.err;
        EXPECT_EQ(raised.err, "");
        EXPECT_EQ(raised.out.substr(0, success_line(1).size()), success_line(1));
        EXPECT_TRUE(fs::exists(s.work / "out.xlsx"));
        fs::remove(s.work / "out.xlsx");
        fs::remove(s.work / "out.csv");

        RunOptions both;
        both.limits = {{RLIMIT_STACK, small}};
        const RunResult refused = s.run({page, "out.xlsx"}, both);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err,
                  "vestara: the stack size limit of 64 KiB is too small: the run needs 256 KiB "
                  "(ulimit -s)\n");
        EXPECT_EQ(refused.out, "");
        EXPECT_FALSE(fs::exists(s.work / "out.xlsx"));
        EXPECT_FALSE(fs::exists(s.work / "out.csv"));
    }
}
#endif

// A saved page with `grants` complete grants, each with `vests` vesting rows.
std::string many_grants(int grants, int vests = 1) {
    std::string html = "<html><body><table>";
    for (int i = 0; i < grants; ++i) {
        html += grant_markup("Track " + std::to_string(i), "1,200", vests);
    }
    return html + "</table></body></html>";
}

// A run that must be refused: status 2, the exact one-line message, nothing on standard
// output, and every file in the working folder as it was, with its mode and owner.
struct RefusedCase {
    const char* name;
    // Prepares the working folder (which holds a page and old report files) and returns
    // the arguments.
    std::function<std::vector<std::string>(const fs::path& work)> setup;
    std::string message;
    bool unprivileged = false;  // run as an ordinary user (nobody when the test is root)
    std::map<int, rlim_t> limits;
};

std::vector<std::string> default_args(const fs::path&) {
    return {"page.html", "out.xlsx"};
}

void make_socket(const fs::path& path) {
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    ASSERT_LT(name.size(), sizeof address.sun_path);
    name.copy(address.sun_path, name.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(sock);
}

std::vector<RefusedCase> refused_cases() {
    const auto replace = [](const fs::path& path, auto make) {
        fs::remove(path);
        make(path);
    };
    return {
        {"output folder missing",
         [](const fs::path&) -> std::vector<std::string> {
             return {"page.html", "no-such-folder/out.xlsx"};
         },
         "vestara: no-such-folder/out.xlsx: No such file or directory\n",
         false,
         {}},
            // As cp says for a folder that is not there.
            {"workbook path ends in a slash and names nothing",
             [](const fs::path&) -> std::vector<std::string> {
                 return {"page.html", "nothere/"};
             },
             "vestara: nothere/: Not a directory\n",
             false,
             {}},
            // The CSV path beside "out.d" is out.csv, which must survive the refused workbook.
            {"workbook path is a folder",
             [](const fs::path& work) -> std::vector<std::string> {
                 fs::create_directory(work / "out.d");
                 return {"page.html", "out.d"};
             },
             "vestara: out.d: Is a directory\n",
             false,
             {}},
            // Both paths are checked before anything is written: the workbook is not replaced.
            {"CSV path is a folder",
             [=](const fs::path& work) {
                 replace(work / "out.csv", [](const fs::path& p) { fs::create_directory(p); });
                 return default_args(work);
             },
             "vestara: out.csv: Is a directory\n",
             false,
             {}},
            {"workbook path is a FIFO",
             [=](const fs::path& work) {
                 replace(work / "out.xlsx", [](const fs::path& p) { mkfifo(p.c_str(), 0644); });
                 return default_args(work);
             },
             "vestara: out.xlsx: not a regular file\n",
             false,
             {}},
            {"CSV path is a socket",
             [=](const fs::path& work) {
                 replace(work / "out.csv", make_socket);
                 return default_args(work);
             },
             "vestara: out.csv: not a regular file\n",
             false,
             {}},
            {"workbook path links to a device",
             [=](const fs::path& work) {
                 replace(work / "out.xlsx",
                         [](const fs::path& p) { fs::create_symlink("/dev/null", p); });
                 return default_args(work);
             },
             "vestara: out.xlsx: not a regular file\n",
             false,
             {}},
            {"workbook path is the null device",
             [](const fs::path&) -> std::vector<std::string> {
                 return {"page.html", "/dev/null"};
             },
             "vestara: /dev/null: not a regular file\n",
             false,
             {}},
            {"dangling link at the workbook path",
             [=](const fs::path& work) {
                 replace(work / "out.xlsx",
                         [](const fs::path& p) { fs::create_symlink("gone.xlsx", p); });
                 return default_args(work);
             },
             "vestara: out.xlsx: dangling symbolic link\n",
             false,
             {}},
            {"dangling link at the CSV path",
             [=](const fs::path& work) {
                 replace(work / "out.csv",
                         [](const fs::path& p) { fs::create_symlink("gone/out.csv", p); });
                 return default_args(work);
             },
             "vestara: out.csv: dangling symbolic link\n",
             false,
             {}},
            {"output path with a newline",
             [](const fs::path&) -> std::vector<std::string> {
                 return {"page.html", "new\nfolder/out.xlsx"};
             },
             "vestara: new\\nfolder/out.xlsx: No such file or directory\n",
             false,
             {}},
            {"input path with control characters",
             [](const fs::path&) -> std::vector<std::string> {
                 return {"missing\x01\t\xc2\x9b.html", "out.xlsx"};
             },
             "vestara: missing\\x01\\t\\u009b.html: No such file or directory\n",
             false,
             {}},
            {"share total too large",
             [](const fs::path& work) {
                 write_file(work / "page.html",
                            "<table>" + grant_markup("A", "10,000,000,000,000,000,000") +
                                grant_markup("B", "10,000,000,000,000,000,000") + "</table>");
                 return default_args(work);
             },
             "vestara: page.html: portfolio summary: share total is too large\n",
             false,
             {}},
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory needs far more room
            // The page, its twenty million text strings and the libraries cannot all fit in
            // 64 MB.
            {"page too large for memory",
             [](const fs::path& work) {
                 std::string page;
                 for (int i = 0; i < 20'000'000; ++i) {
                     page += "x<b>";
                 }
                 write_file(work / "page.html", page);
                 return default_args(work);
             },
             "vestara: page.html: Cannot allocate memory\n",
             false,
             {{RLIMIT_AS, 64 << 20}}},
#endif
            // The workbook passes the limit; it is refused whole, with the system's reason.
            {"file-size limit",
             [](const fs::path& work) {
                 write_file(work / "page.html", many_grants(5000));
                 return default_args(work);
             },
             "vestara: out.xlsx: File too large\n",
             false,
             {{RLIMIT_FSIZE, 100 << 10}}},
            {"unreadable page",
             [](const fs::path& work) {
                 fs::permissions(work / "page.html", fs::perms::none);
                 return default_args(work);
             },
             "vestara: page.html: Permission denied\n",
             true,
             {}},
            {"read-only workbook",
             [](const fs::path& work) {
                 fs::permissions(work / "out.xlsx", fs::perms::owner_read | fs::perms::group_read |
                                                        fs::perms::others_read);
                 return default_args(work);
             },
             "vestara: out.xlsx: Permission denied\n",
             true,
             {}},
            {"read-only CSV file",
             [](const fs::path& work) {
                 fs::permissions(work / "out.csv", fs::perms::owner_read);
                 return default_args(work);
             },
             "vestara: out.csv: Permission denied\n",
             true,
             {}},
            // A file the user may not write, in a folder the user may write: refused like cp
            // refuses it, not replaced behind its owner's back.
            {"workbook of another user",
             [](const fs::path& work) {
                 const auto runner = unprivileged_identity();
                 if (geteuid() == 0) {
                     EXPECT_EQ(chown((work / "out.xlsx").c_str(), 0, 0), 0);
                 }
                 fs::permissions(work / "out.xlsx",
                                 geteuid() == 0 && runner.uid != 0
                                     ? fs::perms::owner_all | fs::perms::others_read
                                     : fs::perms::owner_read);
                 return default_args(work);
             },
             "vestara: out.xlsx: Permission denied\n",
             true,
             {}},
            // The same file through a link: writing the CSV file would destroy the workbook.
            {"CSV path links to the workbook",
             [=](const fs::path& work) {
                 replace(work / "out.csv",
                         [](const fs::path& p) { fs::create_symlink("out.xlsx", p); });
                 return default_args(work);
             },
             "vestara: out.csv: is the same file as out.xlsx\n",
             false,
             {}},
            {"CSV path is a hard link to the workbook",
             [=](const fs::path& work) {
                 replace(work / "out.csv",
                         [&](const fs::path& p) { fs::create_hard_link(work / "out.xlsx", p); });
                 return default_args(work);
             },
             "vestara: out.csv: is the same file as out.xlsx\n",
             false,
             {}},
            // The saved page is often not to be had again: it is never written over.
            {"workbook path is the input page",
             [](const fs::path&) -> std::vector<std::string> {
                 return {"page.html", "page.html"};
             },
             "vestara: page.html: is the input page\n",
             false,
             {}},
            {"workbook path links to the input page",
             [=](const fs::path& work) {
                 replace(work / "out.xlsx",
                         [](const fs::path& p) { fs::create_symlink("page.html", p); });
                 return default_args(work);
             },
             "vestara: out.xlsx: is the input page\n",
             false,
             {}},
            {"derived CSV path is the input page",
             [](const fs::path& work) -> std::vector<std::string> {
                 write_file(work / "out.csv", "<table>" + grant_markup() + "</table>");
                 return {"out.csv", "out.xlsx"};
             },
             "vestara: out.csv: is the input page\n",
             false,
             {}},
            {"empty output path",
             [](const fs::path&) -> std::vector<std::string> {
                 return {"page.html", ""};
             },
             "vestara: '': No such file or directory\n",
             false,
             {}},
            {"read-only folder",
             [](const fs::path& work) {
                 fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
                 return default_args(work);
             },
             "vestara: out.xlsx: Permission denied\n",
             true,
             {}},
    };
}

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, OneLineAndNothingTouched) {
    const RefusedCase& c = GetParam();
    Scratch s;
    write_file(s.work / "page.html", "<table>" + grant_markup() + "</table>");
    write_file(s.work / "out.xlsx", old_workbook);
    write_file(s.work / "out.csv", old_csv);
    for (const auto* name : {"page.html", "out.xlsx", "out.csv"}) {
        fs::permissions(s.work / name, fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read);
    }
    if (c.unprivileged) {
        give_to_runner(s.work);
        give_to_runner(s.work / "out.xlsx");
        give_to_runner(s.work / "out.csv");
    }
    const std::vector<std::string> args = c.setup(s.work);
    const auto before = snapshot(s.work);
    const FileIdentity work_before = file_identity(s.work);

    RunOptions options;
    options.unprivileged = c.unprivileged;
    options.limits = c.limits;
    const RunResult o = s.run(args, options);

    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(snapshot(s.work), before);
    EXPECT_EQ(file_identity(s.work), work_before);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

INSTANTIATE_TEST_SUITE_P(BadOutput, Refused, ::testing::ValuesIn(refused_cases()),
                         [](const auto& info) { return test_name(info.param.name); });

// A link at an output path is followed: the file it leads to is replaced in its own folder
// and keeps its mode, and the link stays a link.
TEST(HostileOutput, LinksAreFollowedAndStayLinks) {
    Scratch s;
    write_file(s.work / "page.html", "<table>" + grant_markup() + "</table>");
    fs::create_directory(s.work / "real");
    write_file(s.work / "real/report.xlsx", old_workbook);
    write_file(s.work / "real/report.csv", old_csv);
    fs::permissions(s.work / "real/report.csv", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("real/report.xlsx", s.work / "out.xlsx");
    fs::create_symlink("real/report.csv", s.work / "out.csv");
    fs::create_hard_link(s.work / "real/report.xlsx", s.work / "kept.xlsx");

    const RunResult o = s.run({"page.html", "out.xlsx"});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fs::read_symlink(s.work / "out.xlsx"), "real/report.xlsx");
    EXPECT_EQ(fs::read_symlink(s.work / "out.csv"), "real/report.csv");
    EXPECT_NE(read_file(s.work / "real/report.csv").find("\"Mar 15, 2022\",2500,1200,Track A,"),
              std::string::npos);
    EXPECT_EQ(vestara::testing_support::read_workbook((s.work / "real/report.xlsx").string())
                  .cells.at("D4")
                  .value,
              "Track A");
    EXPECT_EQ(file_identity(s.work / "real/report.csv").mode, 0600u);
    // Another hard link to the old workbook keeps the old content.
    EXPECT_EQ(read_file(s.work / "kept.xlsx"), old_workbook);
    EXPECT_EQ(hidden_entries(s.work), std::vector<std::string>{});
    EXPECT_EQ(hidden_entries(s.work / "real"), std::vector<std::string>{});
}

// Replaced files keep their permission bits, owner and group: as root, files of another
// user stay that user's; as an ordinary user, the user's own files keep their modes.
TEST(HostileOutput, ReplacedFilesKeepModeOwnerAndGroup) {
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "ordinary user" : "superuser");
        Scratch s;
        write_file(s.work / "page.html", "<table>" + grant_markup() + "</table>");
        write_file(s.work / "out.xlsx", old_workbook);
        write_file(s.work / "out.csv", old_csv);
        give_to_runner(s.work);
        give_to_runner(s.work / "out.xlsx");
        give_to_runner(s.work / "out.csv");
        fs::permissions(s.work / "out.xlsx",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        fs::permissions(s.work / "out.csv",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        const FileIdentity workbook = file_identity(s.work / "out.xlsx");
        const FileIdentity csv = file_identity(s.work / "out.csv");

        RunOptions options;
        options.unprivileged = unprivileged;
        const RunResult o = s.run({"page.html", "out.xlsx"}, options);

        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(read_file(s.work / "out.xlsx"), old_workbook);
        EXPECT_NE(read_file(s.work / "out.csv"), old_csv);
        EXPECT_EQ(file_identity(s.work / "out.xlsx"), workbook);
        EXPECT_EQ(file_identity(s.work / "out.csv"), csv);
        EXPECT_EQ(hidden_entries(s.work), std::vector<std::string>{});
    }
}

// When the CSV file fails, the workbook is not replaced either: both are committed
// together. The grants share one long tax track of double quotes, which the CSV file
// writes doubled on every line, so only the CSV file passes the file-size limit.
TEST(HostileOutput, CsvFailureLeavesBothOldFiles) {
    Scratch s;
    const std::string track = "Track " + std::string(2000, '"');
    std::string html = "<table>";
    for (int i = 0; i < 2000; ++i) {
        html += grant_markup(track);
    }
    write_file(s.work / "page.html", html + "</table>");
    write_file(s.work / "out.xlsx", old_workbook);
    write_file(s.work / "out.csv", old_csv);
    const auto before = snapshot(s.work);

    RunOptions options;
    options.limits = {{RLIMIT_FSIZE, 6 << 20}};
    const RunResult o = s.run({"page.html", "out.xlsx"}, options);

    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "vestara: out.csv: File too large\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(snapshot(s.work), before);
}

// Runs in the child before the executable starts: a mount namespace of its own with a
// small file system at `where`, filled up. Returns false where the machine does not allow
// it (no privilege for namespaces or mounts).
bool full_file_system_at(const char* where) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", where, "tmpfs", 0, "size=64k,mode=1777") != 0) {
        return false;
    }
    char filler[256];
    std::snprintf(filler, sizeof filler, "%s/filler", where);
    const int fd = open(filler, O_WRONLY | O_CREAT, 0644);
    static const char block[4096] = {};
    while (fd >= 0 && write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    return true;
}

bool mount_namespaces_allowed() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(full_file_system_at("/mnt") ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The system's temporary folder is full: the workbook is built in memory and nothing goes
// there, so the run succeeds with a whole workbook.
TEST(HostileOutput, FullSystemTemporaryFolderDoesNotMatter) {
    if (!mount_namespaces_allowed()) {
        GTEST_SKIP() << "no mount namespace with a small file system here (needs privilege)";
    }
    Scratch s;
    write_file(s.work / "page.html", many_grants(200));
    write_file(s.work / "out.xlsx", old_workbook);

    RunOptions options;
    options.env = {{"TMPDIR", std::nullopt}};
    options.in_child = [] { return full_file_system_at("/tmp"); };
    // The scratch folder may itself lie in /tmp, hidden once the full one is mounted
    // there: the child reaches the program and its files through its working folder.
    const std::string program = "../vestara";
    options.cwd = s.work;
    const RunResult o =
        vestara::testing_support::run_program({program, "page.html", "out.xlsx"}, options);

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const auto book = vestara::testing_support::read_workbook((s.work / "out.xlsx").string());
    EXPECT_EQ(book.cells.at("D203").value, "Track 199");
    EXPECT_EQ(hidden_entries(s.work), std::vector<std::string>{});
}

// Both new files stay open, unnamed, until they are committed together; with old files to
// replace, one of those is open for a moment too, and the attribute library may read its
// configuration meanwhile. Eight open files (the standard streams, the folder, both new
// files, an old one and the library's) are enough for a whole report; with five, the run
// says so on one line and leaves the folder as it was.
TEST(HostileOutput, FewOpenFiles) {
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "ordinary user" : "superuser");
        for (const rlim_t limit : {5, 8}) {
            SCOPED_TRACE(limit);
#if defined(__SANITIZE_ADDRESS__)
            // The sanitizer runtime opens a pipe to check each virtual call.
            if (limit == 5) {
                continue;
            }
#endif
            Scratch s;
            write_file(s.work / "page.html", many_grants(200));
            write_file(s.work / "out.xlsx", old_workbook);
            write_file(s.work / "out.csv", old_csv);
            give_to_runner(s.work);
            give_to_runner(s.work / "out.xlsx");
            give_to_runner(s.work / "out.csv");
            const auto before = snapshot(s.work);
            RunOptions options;
            options.unprivileged = unprivileged;
            options.limits = {{RLIMIT_NOFILE, limit}};
            const RunResult o = s.run({"page.html", "out.xlsx"}, options);

            if (limit == 5) {
                EXPECT_EQ(o.status, 2);
                EXPECT_EQ(o.err, "vestara: out.xlsx: Too many open files\n");
                EXPECT_EQ(snapshot(s.work), before);
                continue;
            }
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.err, "");
            const auto book =
                vestara::testing_support::read_workbook((s.work / "out.xlsx").string());
            EXPECT_EQ(book.cells.at("D203").value, "Track 199");
            EXPECT_EQ(vestara::testing_support::folder_entries(s.work),
                      (std::vector<std::string>{"out.csv", "out.xlsx", "page.html"}));
        }
    }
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

// The output's own file system is full: the workbook cannot be written, and the message
// gives the system's reason.
TEST(HostileOutput, FullDisk) {
    Scratch s;
    SmallFileSystem disk(s.folder.path / "disk", "64k");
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
    const auto before = snapshot(disk.folder);
    const std::string output = (disk.folder / "out.xlsx").string();

    const RunResult o = s.run({"page.html", output});

    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "vestara: " + output + ": No space left on device\n");
    EXPECT_EQ(snapshot(disk.folder), before);
}

// A run stopped by a signal at a random moment. Each output then holds its old file or
// its new one, whole, and the folder holds nothing else. A catchable signal waits while
// the files are committed, so it never leaves a new workbook beside an old CSV file.
// SIGKILL cannot be held off: only a kill inside the commit itself, a window of some
// microseconds, may leave a temporary name (".out.xlsx.XXXXXX") or a torn pair; those are
// counted and printed.
class KilledAtRandom : public ::testing::TestWithParam<int> {};

// ".out.xlsx.XXXXXX" or ".out.csv.XXXXXX", XXXXXX being letters and digits.
bool is_temporary_name(const std::string& name) {
    for (const std::string prefix : {".out.xlsx.", ".out.csv."}) {
        if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0 &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
            return true;
        }
    }
    return false;
}

TEST_P(KilledAtRandom, EachFileOldOrNewAndNothingElse) {
    const int sig = GetParam();
    Scratch s;
    const int grants = 1000;
    write_file(s.work / "page.html", many_grants(grants));
    const auto started = std::chrono::steady_clock::now();
    const RunResult reference = s.run({"page.html", "out.xlsx"});
    const auto duration = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string new_csv = read_file(s.work / "out.csv");
    const std::string new_workbook = read_file(s.work / "out.xlsx");
    ASSERT_EQ(vestara::testing_support::read_workbook((s.work / "out.xlsx").string())
                  .cells.at("D" + std::to_string(grants + 3))
                  .value,
              "Track " + std::to_string(grants - 1));

    std::mt19937_64 random(static_cast<std::uint64_t>(sig));
    std::uniform_int_distribution<std::int64_t> delay(
        0, std::chrono::duration_cast<std::chrono::microseconds>(duration).count() * 6 / 5);
    const int runs = sig == SIGKILL ? 100 : 20;
    int replaced = 0;
    int torn = 0;
    int debris = 0;
    for (int run = 0; run < runs; ++run) {
        write_file(s.work / "out.xlsx", old_workbook);
        write_file(s.work / "out.csv", old_csv);
        RunOptions options;
        options.cwd = s.work;
        options.limits = {{RLIMIT_CORE, 0}};
        auto p = start_program({s.program.string(), "page.html", "out.xlsx"}, options);
        ASSERT_GT(p.pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(p.pid, sig);
        const RunResult o = finish_program(p);

        const std::string csv = read_file(s.work / "out.csv");
        const bool csv_new = csv == new_csv;
        EXPECT_TRUE(csv_new || csv == old_csv) << "run " << run;
        // The same page always gives the same workbook bytes.
        const std::string workbook = read_file(s.work / "out.xlsx");
        const bool workbook_new = workbook == new_workbook;
        EXPECT_TRUE(workbook_new || workbook == old_workbook) << "run " << run;
        EXPECT_TRUE(o.status == 0 || o.status == 128 + sig) << o.err;
        if (o.status == 0) {
            EXPECT_TRUE(csv_new && workbook_new);
        }
        int left = 0;
        for (const std::string& name : vestara::testing_support::folder_entries(s.work)) {
            if (name == "page.html" || name == "out.xlsx" || name == "out.csv") {
                continue;
            }
            EXPECT_TRUE(is_temporary_name(name)) << name;
            fs::remove(s.work / name);
            ++left;
        }
        if (sig != SIGKILL) {
            EXPECT_EQ(left, 0) << "run " << run;
            EXPECT_EQ(csv_new, workbook_new) << "run " << run;
        }
        replaced += csv_new && workbook_new;
        torn += csv_new != workbook_new;
        debris += left;
    }
    std::cout << sigabbrev_np(sig) << ": " << runs << " runs, " << replaced << " replaced both, "
              << torn << " torn pairs, " << debris << " temporary names left\n";
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledAtRandom,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                                           SIGALRM, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A run whose working folder was deleted: nothing can be made there, and the message says
// so as touch would.
TEST(HostileOutput, DeletedWorkingFolder) {
    Scratch s;
    write_file(s.work / "page.html", many_grants(2));
    fs::create_directory(s.work / "gone");
    const std::string page = (s.work / "page.html").string();
    RunOptions options;
    options.cwd = s.work;
    const RunResult run = vestara::testing_support::run_program(
        {"/bin/sh", "-c", "cd gone && rmdir ../gone && exec \"$0\" \"$1\" out.xlsx",
         s.program.string(), page},
        options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vestara: out.xlsx: No such file or directory\n");
    EXPECT_EQ(vestara::testing_support::folder_entries(s.work),
              std::vector<std::string>{"page.html"});
}

// A second thread that takes every signal, as a desktop toolkit's worker threads do, and
// a signal sent to the whole process at each step of the writing. Before the commit (the
// files flushed) the signal ends the run with both old files in place; during it (the
// temporary names, the swap, the rename, the old copy's removal, the folder's flush) the
// signal waits for the commit and then ends the run with both new files in place. Either
// way the folder holds nothing else.
TEST(HostileOutput, SignalToAnotherThreadWaitsForTheCommit) {
    Scratch s;
    write_file(s.work / "page.html", many_grants(50));
    const RunResult reference = s.run({"page.html", "out.xlsx"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string new_workbook = read_file(s.work / "out.xlsx");
    const std::string new_csv = read_file(s.work / "out.csv");
    const struct {
        const char* at;
        bool committed;
    } steps[] = {{"fsync:1", false},   {"fsync:2", false},    {"linkat:1", true},
                 {"linkat:2", true},   {"renameat2:1", true}, {"renameat2:2", true},
                 {"unlinkat:1", true}, {"fsync:3", true}};
    for (const auto& step : steps) {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGALRM, SIGRTMIN + 2}) {
            SCOPED_TRACE(std::string(step.at) + " " + std::to_string(sig));
            write_file(s.work / "out.xlsx", old_workbook);
            write_file(s.work / "out.csv", old_csv);
            RunOptions options;
            options.limits = {{RLIMIT_CORE, 0}};
            options.env = {{"LD_PRELOAD", VESTARA_BINARY_DIR "/vestara_signal_preload.so"},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                           {"VESTARA_TEST_SIGNAL_AT", step.at},
                           {"VESTARA_TEST_SIGNAL", std::to_string(sig)}};
            const RunResult o = s.run({"page.html", "out.xlsx"}, options);
            EXPECT_EQ(o.status, 128 + sig) << o.err;
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(read_file(s.work / "out.xlsx"), step.committed ? new_workbook : old_workbook);
            EXPECT_EQ(read_file(s.work / "out.csv"), step.committed ? new_csv : old_csv);
            EXPECT_EQ(vestara::testing_support::folder_entries(s.work),
                      (std::vector<std::string>{"out.csv", "out.xlsx", "page.html"}));
        }
    }
}

// Another process holds the output folder's lock: a signal still ends the run at once,
// with both old files in place and nothing else.
TEST(HostileOutput, SignalWhileAnotherRunHoldsTheFolder) {
    Scratch s;
    write_file(s.work / "page.html", many_grants(5));
    write_file(s.work / "out.xlsx", old_workbook);
    write_file(s.work / "out.csv", old_csv);
    const int folder = open(s.work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(flock(folder, LOCK_EX), 0);
    RunOptions options;
    options.cwd = s.work;
    options.limits = {{RLIMIT_CORE, 0}};
    const auto started = std::chrono::steady_clock::now();
    auto p = start_program({s.program.string(), "page.html", "out.xlsx"}, options);
    ASSERT_GT(p.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(p.pid, SIGTERM);
    const RunResult o = finish_program(p);
    const auto waited = std::chrono::steady_clock::now() - started;
    close(folder);
    EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(read_file(s.work / "out.xlsx"), old_workbook);
    EXPECT_EQ(read_file(s.work / "out.csv"), old_csv);
    EXPECT_EQ(vestara::testing_support::folder_entries(s.work),
              (std::vector<std::string>{"out.csv", "out.xlsx", "page.html"}));
}

// Twenty runs that write the same outputs at once: every round ends with the workbook and
// the CSV file of one and the same run.
TEST(HostileOutput, ConcurrentRunsLeaveAMatchingPair) {
    Scratch s;
    constexpr int writers = 20;
    for (int k = 0; k < writers; ++k) {
        write_file(s.work / ("page" + std::to_string(k) + ".html"),
                   "<table>" + grant_markup("Run " + std::to_string(k)) + "</table>");
    }
    for (int round = 0; round < 8; ++round) {
        std::vector<vestara::testing_support::RunningProgram> running;
        RunOptions options;
        options.cwd = s.work;
        for (int k = 0; k < writers; ++k) {
            running.push_back(start_program(
                {s.program.string(), "page" + std::to_string(k) + ".html", "out.xlsx"}, options));
        }
        for (auto& p : running) {
            const RunResult o = finish_program(p);
            EXPECT_EQ(o.status, 0) << o.err;
        }
        const auto book = vestara::testing_support::read_workbook((s.work / "out.xlsx").string());
        const std::string track = book.cells.at("D4").value;
        EXPECT_NE(read_file(s.work / "out.csv").find(",1200," + track + ",$12.50,"),
                  std::string::npos)
            << "round " << round << ": the workbook is from " << track;
        EXPECT_EQ(hidden_entries(s.work), std::vector<std::string>{});
    }
}

// A replaced file keeps its access control list (here a group entry narrower than the
// mask, and a named user) and its extended attributes, for root and for an ordinary user
// who owns the file. Where the ordinary user cannot keep the file's group, the group
// class gets nothing rather than handing the old group's rights to the user's own.
TEST(HostileOutput, AccessControlListAndAttributesAreKept) {
    const auto runner = unprivileged_identity();
    const std::string named = "user:" + std::to_string(runner.uid) + ":rw-";
    const std::string list = "user::rw-,group::r--,other::---,mask::rw-," + named;
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "ordinary user" : "superuser");
        Scratch s;
        write_file(s.work / "page.html", "<table>" + grant_markup() + "</table>");
        write_file(s.work / "out.xlsx", old_workbook);
        write_file(s.work / "out.csv", old_csv);
        give_to_runner(s.work);
        give_to_runner(s.work / "out.xlsx");
        give_to_runner(s.work / "out.csv");
        const acl_t acl = acl_from_text(list.c_str());
        ASSERT_NE(acl, nullptr);
        ASSERT_EQ(acl_set_file((s.work / "out.xlsx").c_str(), ACL_TYPE_ACCESS, acl), 0);
        acl_free(acl);
        ASSERT_EQ(setxattr((s.work / "out.xlsx").c_str(), "user.origin", "portal", 6, 0), 0);
        // A group the ordinary user is not in.
        if (geteuid() == 0) {
            ASSERT_EQ(chown((s.work / "out.csv").c_str(), runner.uid, 0), 0);
        }
        ASSERT_EQ(chmod((s.work / "out.csv").c_str(), 0664), 0);
        const std::string before = acl_text(s.work / "out.xlsx");
        const FileIdentity workbook = file_identity(s.work / "out.xlsx");
        const FileIdentity csv = file_identity(s.work / "out.csv");

        RunOptions options;
        options.unprivileged = unprivileged;
        const RunResult o = s.run({"page.html", "out.xlsx"}, options);

        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(read_file(s.work / "out.xlsx"), old_workbook);
        EXPECT_EQ(acl_text(s.work / "out.xlsx"), before);
        EXPECT_EQ(file_identity(s.work / "out.xlsx"), workbook);
        char value[16] = {};
        EXPECT_EQ(getxattr((s.work / "out.xlsx").c_str(), "user.origin", value, sizeof value), 6);
        EXPECT_STREQ(value, "portal");
        const FileIdentity csv_after = file_identity(s.work / "out.csv");
        if (unprivileged && geteuid() == 0) {
            EXPECT_EQ(csv_after, (FileIdentity{0604, runner.uid, runner.gid}));
        } else {
            EXPECT_EQ(csv_after, csv);
        }
        EXPECT_EQ(hidden_entries(s.work), std::vector<std::string>{});
    }
}

// Runs that succeed although the old way of writing failed them.
TEST(HostileOutput, OddButValidSetups) {
    // Under umask 0400 an ordinary user gets files that the user cannot read, as with any
    // other program, and nothing else.
    {
        Scratch s;
        write_file(s.work / "page.html", "<table>" + grant_markup() + "</table>");
        give_to_runner(s.work);
        RunOptions options;
        options.unprivileged = true;
        options.in_child = [] {
            umask(0400);
            return true;
        };
        const RunResult o = s.run({"page.html", "out.xlsx"}, options);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(file_identity(s.work / "out.xlsx").mode, 0266u);
        EXPECT_EQ(file_identity(s.work / "out.csv").mode, 0266u);
        EXPECT_EQ(vestara::testing_support::folder_entries(s.work),
                  (std::vector<std::string>{"out.csv", "out.xlsx", "page.html"}));
    }
    // A valid absolute path of about 4,000 bytes, as cp writes it.
    {
        Scratch s;
        write_file(s.work / "page.html", "<table>" + grant_markup() + "</table>");
        fs::path deep = s.work;
        while (deep.string().size() < 3800) {
            deep /= std::string(200, 'd');
        }
        fs::create_directories(deep);
        const std::string output =
            (deep / (std::string(4000 - deep.string().size(), 'n') + ".xlsx")).string();
        ASSERT_LT(output.size(), 4096u);
        const RunResult o = s.run({"page.html", output});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.find("Successfully processed 1 grants and saved to " + output), 0u);
        EXPECT_NE(read_file(csv_path(output)).find(",Track A,"), std::string::npos);
    }
    // A workbook path ending in ".csv": the CSV file takes its place, as the derived CSV
    // path is the same text.
    {
        Scratch s;
        write_file(s.work / "page.html", "<table>" + grant_markup() + "</table>");
        write_file(s.work / "out.csv", old_csv);
        const RunResult o = s.run({"page.html", "out.csv"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.find("Successfully processed 1 grants and saved to out.csv and out.csv.\n"),
                  0u);
        const std::string csv = read_file(s.work / "out.csv");
        EXPECT_EQ(csv.rfind("\"Download date: ", 0), 0u) << csv;
        EXPECT_NE(csv.find("\r\n\r\nGrant Date,"), std::string::npos) << csv;
        EXPECT_EQ(vestara::testing_support::folder_entries(s.work),
                  (std::vector<std::string>{"out.csv", "page.html"}));
    }
}

// Standard output that cannot be written after both files were: the message says they
// were written.
TEST(HostileOutput, FullStandardOutputSaysTheFilesWereWritten) {
    Scratch s;
    write_file(s.work / "page.html", "<table>" + grant_markup() + "</table>");
    RunOptions options;
    options.in_child = [] {
        const int full = open("/dev/full", O_WRONLY);
        return full >= 0 && dup2(full, 1) == 1;
    };
    const RunResult o = s.run({"page.html", "out.xlsx"}, options);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "vestara: standard output: write error (out.xlsx and out.csv were written)\n");
    EXPECT_NE(read_file(s.work / "out.csv").find(",Track A,"), std::string::npos);
}

// Sets or clears an inode flag (append-only, immutable); false where the file system
// has none.
bool set_inode_flag(const fs::path& path, int flag, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | flag : flags & ~flag;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return done;
}

// Files the process may write but whose names cannot go to another file: refused before
// anything is written, where the old check let the workbook be replaced first. Setting
// them up needs root.
TEST(HostileOutput, FilesThatCannotBeReplacedAreRefusedUpFront) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to set inode flags, mount and own files";
    }
    const std::string page = "<table>" + grant_markup() + "</table>";
    const auto prepared = [&](Scratch& s) {
        write_file(s.work / "page.html", page);
        write_file(s.work / "out.xlsx", old_workbook);
        write_file(s.work / "out.csv", old_csv);
    };
    const auto check_refused = [](Scratch& s, const fs::path& folder, const std::string& message,
                                  bool unprivileged) {
        const auto before = snapshot(folder);
        RunOptions options;
        options.unprivileged = unprivileged;
        const RunResult o = s.run({"page.html", "out.xlsx"}, options);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, message);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(snapshot(folder), before);
    };
    {
        SCOPED_TRACE("append-only CSV file");
        Scratch s;
        prepared(s);
        if (set_inode_flag(s.work / "out.csv", FS_APPEND_FL, true)) {
            check_refused(s, s.work, "vestara: out.csv: Operation not permitted\n", false);
            set_inode_flag(s.work / "out.csv", FS_APPEND_FL, false);
        }
    }
    {
        SCOPED_TRACE("append-only folder");
        Scratch s;
        prepared(s);
        if (set_inode_flag(s.work, FS_APPEND_FL, true)) {
            check_refused(s, s.work, "vestara: out.xlsx: Operation not permitted\n", false);
            // New files only add names, which such a folder allows.
            set_inode_flag(s.work, FS_APPEND_FL, false);
            fs::remove(s.work / "out.xlsx");
            fs::remove(s.work / "out.csv");
            set_inode_flag(s.work, FS_APPEND_FL, true);
            const RunResult o = s.run({"page.html", "out.xlsx"});
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(vestara::testing_support::folder_entries(s.work),
                      (std::vector<std::string>{"out.csv", "out.xlsx", "page.html"}));
            set_inode_flag(s.work, FS_APPEND_FL, false);
        }
    }
    {
        SCOPED_TRACE("a file mounted over the CSV path");
        Scratch s;
        prepared(s);
        write_file(s.folder.path / "mounted.csv", "mounted");
        if (mount((s.folder.path / "mounted.csv").c_str(), (s.work / "out.csv").c_str(), nullptr,
                  MS_BIND, nullptr) == 0) {
            check_refused(s, s.work, "vestara: out.csv: Device or resource busy\n", false);
            umount2((s.work / "out.csv").c_str(), MNT_DETACH);
        }
    }
    {
        SCOPED_TRACE("root's writable file in a sticky folder, for an ordinary user");
        Scratch s;
        prepared(s);
        give_to_runner(s.work / "out.xlsx");
        fs::permissions(s.work, fs::perms::all | fs::perms::sticky_bit);
        fs::permissions(s.work / "out.csv", fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::group_write |
                                                fs::perms::others_read | fs::perms::others_write);
        check_refused(s, s.work, "vestara: out.csv: Operation not permitted\n", true);
    }
}
// Where the system's ICU common library lies: the file the dynamic loader opens for it.
std::string icu_library_path() {
    void* handle = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    link_map* map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return "";
    }
    return map->l_name;
}

// Without ICU's library, a UTF-8 page still gives its report: the character set
// converters are loaded only for a page that needs one. A page in another character set
// is refused with one line naming it, and the output files stay as they were.
TEST(HostileEnvironment, CharacterSetConvertersMissing) {
    const std::string library = icu_library_path();
    ASSERT_FALSE(library.empty());
    if (!mount_namespaces_allowed()) {
        GTEST_SKIP() << "no mount namespace here (needs privilege)";
    }
    Scratch s;
    const std::string html = "<html><body><table>" + grant_markup() + "</table></body></html>";
    for (const char* charset : {"utf-8", "UTF8"}) {
        write_file(s.work / "page.mht",
                   archive_head(std::string("text/html; charset=") + charset) + html);
        RunOptions options;
        options.in_child = [&library] {
            return unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("/dev/null", library.c_str(), nullptr, MS_BIND, nullptr) == 0;
        };
        const RunResult ok = s.run({"page.mht", "out.xlsx"}, options);
        EXPECT_EQ(ok.status, 0) << charset << ": " << ok.err;
        EXPECT_EQ(ok.out.find(success_line(1)), 0u) << charset;

        write_file(s.work / "page.mht", archive_head("text/html; charset=windows-1252") + html);
        write_file(s.work / "out.xlsx", old_workbook);
        write_file(s.work / "out.csv", old_csv);
        const auto before = snapshot(s.work);
        const RunResult refused = s.run({"page.mht", "out.xlsx"}, options);
        EXPECT_EQ(refused.status, 2);
        const std::string prefix = "vestara: page.mht: cannot load the character set converters: ";
        EXPECT_EQ(refused.err.substr(0, prefix.size()), prefix) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_EQ(refused.err.back(), '\n');
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(snapshot(s.work), before);
    }
}

}  // namespace
