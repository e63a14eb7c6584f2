// SPDX-License-Identifier: Apache-2.0
#include "page/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "page/file_error.h"
#include "testing/test_support.h"

namespace vestara {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_support::read_file;
using testing_support::set_file_time;
using testing_support::write_file;

// U+FFFD in UTF-8. Expected pages hold it wherever the input has a byte that is not valid UTF-8,
// such as a lone FF.
const std::string fffd = "\xEF\xBF\xBD";
// The byte-order mark in UTF-8. The loader leaves it at the front of html_content, so expectations
// have to start with it too.
const std::string bom = "\xEF\xBB\xBF";

std::string fixture(const std::string& name) {
    return std::string(VESTARA_SOURCE_DIR) + "/src/page/testdata/" + name;
}

// GoogleTest builds a new fixture object for each test, so no test sees files that another one
// wrote.
class LoaderFiles : public testing::Test {
  protected:
    // Returns the full path, which the tests pass to load_html and also expect at the start of
    // error messages. Table tests write the same name in each round, so write_file has to replace
    // the old contents.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        write_file(path, bytes);
        return path;
    }

    testing_support::ScratchFolder scratch_{"vestara-loader"};
    // Bound to a member of scratch_, so it has to stay declared after it: members are initialized
    // in declaration order.
    const fs::path& dir_ = scratch_.path;
};

struct FixtureCase {
    std::string file;
    std::string html;
    // None means that the archive has no Date header of its own; an empty header would be an empty
    // string instead.
    std::optional<std::string> date;
};

TEST(LoadArchive, PagesSavedByBrowsers) {
    // The windows-1252 literal is split after \xAC because a hex escape takes every hex digit that
    // follows: "\xAC238" would be read as one escape, too large for a char.
    const FixtureCase cases[] = {
        // Quoted-printable page among base64 images and a second, framed page.
        {"chrome.mht",
         "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
         "charset=UTF-8\"></head><body><h1>My RSUs \xE2\x80\x93 Grants</h1>\r\n<td "
         "class=\"num\">1,200</td> <img src=\"cid:logo\"></body></html>",
         "Tue, 13 Feb 2024 09:30:05 -0000"},
        // Base64 page after a text/plain part, LF line ends, byte-order mark kept.
        {"base64-html.mht", bom + "<html><body>Tax Track: 102 \xE2\x80\x93 Capital</body></html>",
         "Mon, 5 Aug 2024 14:00:00 +0200"},
        {"windows-1252.mht",
         "<p>Price \xE2\x82\xAC"
         "238.16 \xE2\x80\x93 caf\xC3\xA9</p>",
         "Wed, 14 Feb 2024 10:00:00 +0000"},
        // The page inside a forwarded message comes first; its Date header is not the
        // archive's.
        {"nested.mht", "<p>enclosed caf\xC3\xA9</p>", std::nullopt},
    };
    for (const FixtureCase& c : cases) {
        const LoadedPage page = load_html(fixture(c.file));
        EXPECT_EQ(page.html_content, c.html) << c.file;
        EXPECT_EQ(page.download_date, c.date) << c.file;
    }
}

struct HeadCase {
    std::string name;
    std::string bytes;
    bool archive;
};

TEST(ArchiveHead, MarkersInTheFirst2048Bytes) {
    // The marker has 13 characters, so 2035 of padding puts its colon at index 2047, the last byte
    // examined. One more "x" moves the colon to index 2048, and the marker no longer counts.
    const std::string pad_to_marker_end(2048 - 13, 'x');  // "MIME-Version:" ends at 2048
    // FF and C0 never occur in valid UTF-8: they are dropped and the two halves of the marker join
    // up. C3 A9 is a whole character, so it stays and keeps them apart. In the last case the 2048
    // bytes end after two of the euro sign's three, and the colon lies beyond them.
    const HeadCase cases[] = {
        {"version marker", "MIME-Version: 1.0\r\n", true},
        {"multipart marker", "Content-Type: multipart/related; boundary=b\r\n", true},
        {"anywhere in a line", "<!-- saved MIME-Version:1.0 -->", true},
        {"small letters", "mime-version: 1.0\r\nContent-type: multipart/related\r\n", false},
        {"no space", "Content-Type:multipart/related", false},
        {"two spaces", "Content-Type:  multipart/related", false},
        {"capital M", "Content-Type: Multipart/related", false},
        {"empty file", "", false},
        {"ends exactly at byte 2048", pad_to_marker_end + "MIME-Version:", true},
        {"crosses byte 2048", "x" + pad_to_marker_end + "MIME-Version:", false},
        {"beyond byte 2048", std::string(3000, ' ') + "MIME-Version: 1.0", false},
        {"invalid bytes are dropped", "MIME-\xFF\xC0Version: 1.0", true},
        {"valid characters are not", "MIME-\xC3\xA9Version: 1.0", false},
        {"character cut at byte 2048",
         std::string(2048 - 14, 'x') + "MIME-Version\xE2\x82\xAC:", false},
    };
    for (const HeadCase& c : cases) {
        EXPECT_EQ(is_web_archive(c.bytes), c.archive) << c.name;
    }
}

TEST(FileTime, UtcFormInEnglish) {
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // The pairs sit on both sides of a change: the epoch, a year's end, and the years 1, 1000 and
    // 10000. Times before 1970 must round down, not toward zero: -1 is second 86399 of the day
    // before, not a moment of 1 January. The two limits of the type check that no step of the
    // calculation overflows.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00"},
        {-1, "Wed, 31 Dec 1969 23:59:59"},
        {951782400, "Tue, 29 Feb 2000 00:00:00"},
        {1707816605, "Tue, 13 Feb 2024 09:30:05"},
        {1704067199, "Sun, 31 Dec 2023 23:59:59"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59"},
        {253402300800, "Sat, 01 Jan 10000 00:00:00"},
        {-30610224000, "Wed, 01 Jan 1000 00:00:00"},
        {-30610224001, "Tue, 31 Dec 0999 23:59:59"},
        {-62135596800, "Mon, 01 Jan 0001 00:00:00"},
        {-62135596801, "Sun, 31 Dec 0000 23:59:59"},
        {max, "Sun, 04 Dec 292277026596 15:30:07"},
        {min, "Sun, 27 Jan -292277022657 08:29:52"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(file_time_text(seconds), text + " +0000 (file modification time)") << seconds;
    }
}

TEST_F(LoaderFiles, PlainFileTakesItsModificationTime) {
    const std::string path = write("page.html", read_file(fixture("bom.html")));
    // The page is a copy in the scratch folder, so its time can be set without touching the
    // fixture. The extra 250000000 nanoseconds must leave no trace in the text.
    set_file_time(path, 1707816605, 250000000);
    const LoadedPage page = load_html(path);
    EXPECT_EQ(page.html_content,
              bom + "<!DOCTYPE html>\n<html><body>caf\xC3\xA9 " + fffd + "</body></html>\n");
    EXPECT_EQ(page.download_date, "Tue, 13 Feb 2024 09:30:05 +0000 (file modification time)");
}

TEST_F(LoaderFiles, FileTimeIgnoresZoneAndLanguage) {
    const std::string path = write("page.html", "<p>x</p>");
    // A tenth of a second before the new year: the fraction is dropped, not carried.
    set_file_time(path, 1704067199, 900000000);

    // Only tested for null after the variable is changed, since setenv may invalidate the text it
    // points to; the value to restore is the copy in saved_tz.
    const char* old_tz = std::getenv("TZ");
    const std::string saved_tz = old_tz ? old_tz : "";
    // Copied at once, because a later setlocale call may overwrite the string returned here.
    const std::string saved_locale = std::setlocale(LC_ALL, nullptr);
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // In Tokyo this moment is already 08:59:59 on Monday, 1 January 2024, so use of local time
    // would change day, month and year. German names would show up as "So" and "Dez".
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    const LoadedPage page = load_html(path);
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // missing is removed again, not set to "".
    if (old_tz) {
        ::setenv("TZ", saved_tz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    std::setlocale(LC_ALL, saved_locale.c_str());

    EXPECT_EQ(page.download_date, "Sun, 31 Dec 2023 23:59:59 +0000 (file modification time)");
}

struct ArchiveCase {
    std::string name;
    std::string bytes;
    std::string html;
    std::optional<std::string> date;
};

TEST_F(LoaderFiles, ArchiveDatesAndPages) {
    // Starts with Content-Type so that a case can put further top-level headers directly before
    // it. The line break before "--b--" belongs to the boundary line, so the page is "<p>x</p>"
    // without one.
    const std::string page_part =
        "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\nContent-Type: "
        "text/html\r\nDate: part\r\n\r\n<p>x</p>\r\n--b--\r\n";
    // In the uuencoded case "#" counts 35 - 32 = 3 bytes, and "/' ^" gives "<p>". "M" counts 77 -
    // 32 = 45 with no data after it, so 45 zero bytes follow. That makes 48 bytes from 24 of text,
    // which do not fit over the encoded body.
    const ArchiveCase cases[] = {
        {"date", "MIME-Version: 1.0\r\nDate: Tue, 13 Feb 2024\r\n" + page_part, "<p>x</p>",
         "Tue, 13 Feb 2024"},
        {"trailing spaces", "MIME-Version: 1.0\r\nDate: Tue  \r\n" + page_part, "<p>x</p>",
         "Tue  "},
        {"folded", "MIME-Version: 1.0\r\nDate: Tue,\r\n 13 Feb 2024\r\n" + page_part, "<p>x</p>",
         "Tue,\r\n 13 Feb 2024"},
        {"empty", "MIME-Version: 1.0\r\nDate:\r\n" + page_part, "<p>x</p>", ""},
        {"missing; the part's own Date does not count", "MIME-Version: 1.0\r\n" + page_part,
         "<p>x</p>", std::nullopt},
        {"single-part page with empty charset",
         "MIME-Version: 1.0\r\nContent-Type: text/html; charset=\"\"\r\n\r\n<p>caf\xC3\xA9\xFF",
         "<p>caf\xC3\xA9" + fffd, std::nullopt},
        {"no html part: the whole file",
         "Date: d\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=x-foo\r\n\r\n\xFFz",
         "Date: d\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=x-foo\r\n\r\n" + fffd +
             "z",
         "d"},
        // The page's part is decoded over the file's own bytes; whatever comes before it
        // must not leak into the page.
        {"quoted-printable windows-1252 page after an image",
         "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"
         "--b\r\nContent-Type: text/html; charset=windows-1252\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
         "<p class=3D\"a\">=96 x =\r\ny  \r\n</p>\r\n--b--\r\n",
         "<p class=\"a\">\xE2\x80\x93 x y\r\n</p>", std::nullopt},
        {"charset continued over two sections",
         "MIME-Version: 1.0\r\nContent-Type: text/html; charset*0=windows-;\r\n"
         " charset*1=1252\r\n\r\n\x93q\x94",
         "\xE2\x80\x9Cq\xE2\x80\x9D", std::nullopt},
        {"base64 page",
         "MIME-Version: 1.0\r\nContent-Type: text/html\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nPHA+\r\neDwvcD4=\r\n",
         "<p>x</p>", std::nullopt},
        // A short uuencoded line stands for as many bytes as its count says: more data
        // than text.
        {"uuencoded page longer than its text",
         "MIME-Version: 1.0\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: uue\r\n\r\n"
         "begin 644 p\n#/' ^\nM\nend\n",
         "<p>" + std::string(45, '\0'), std::nullopt},
        {"marker in a plain page: the whole file, no date",
         "<!DOCTYPE html>\n<!-- MIME-Version: 1.0 -->\n<p>x</p>\n",
         "<!DOCTYPE html>\n<!-- MIME-Version: 1.0 -->\n<p>x</p>\n", std::nullopt},
    };
    // Where no HTML part is found, the whole file is the page, headers included, and is read as
    // UTF-8 whatever charset the other part names. The date still comes from the archive's header,
    // and the file's modification time does not stand in for a missing one.
    for (const ArchiveCase& c : cases) {
        const LoadedPage page = load_html(write("page.mht", c.bytes));
        EXPECT_EQ(page.html_content, c.html) << c.name;
        EXPECT_EQ(page.download_date, c.date) << c.name;
    }
}

// Nesting has no limit: the page at the bottom of a thousand levels of multiparts and
// enclosed messages is found, and an earlier page in a shallower part still wins.
TEST_F(LoaderFiles, DeeplyNestedArchives) {
    // Even levels are multiparts and odd ones enclosed messages, so 33 levels end with the page
    // directly in a multipart, and 1000 end with it in an enclosed message.
    for (const int levels : {33, 1000}) {
        std::string bytes = "MIME-Version: 1.0\r\nDate: d\r\n";
        std::string closers;
        for (int i = 0; i < levels; ++i) {
            if (i % 2 == 0) {
                const std::string b = "n" + std::to_string(i);
                bytes +=
                    "Content-Type: multipart/related; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
                // Put in front, so the innermost multipart closes first: three levels give
                // "--n2--" and then "--n0--".
                closers = "\r\n--" + b + "--" + closers;
            } else {
                bytes += "Content-Type: message/rfc822\r\n\r\n";
            }
        }
        bytes += "Content-Type: text/html\r\n\r\n<p>deep</p>" + closers + "\r\n";
        const LoadedPage page = load_html(write("deep.mht", bytes));
        EXPECT_EQ(page.html_content, "<p>deep</p>") << levels;
        EXPECT_EQ(page.download_date, "d") << levels;
    }
}

TEST_F(LoaderFiles, ArchivesWithoutMarkersInTheHeadReadAsPlain) {
    const std::string archive = read_file(fixture("chrome.mht"));
    // The added header line takes 2110 bytes, which pushes both markers out of the 2048 examined.
    const std::string late = "X-Long: " + std::string(2100, 'a') + "\r\n" + archive;
    std::string lower = archive;
    // Either marker alone is enough, so both must be respelled. The fixture has to contain these
    // exact spellings: when find fails, replace throws.
    lower.replace(lower.find("MIME-Version:"), 13, "mime-version:");
    lower.replace(lower.find("Content-Type: multipart"), 23, "Content-Type: Multipart");
    for (const std::string& bytes : {late, lower}) {
        const std::string path = write("page.mht", bytes);
        set_file_time(path, 0, 0);
        const LoadedPage page = load_html(path);
        EXPECT_EQ(page.html_content, bytes);
        EXPECT_EQ(page.download_date, "Thu, 01 Jan 1970 00:00:00 +0000 (file modification time)");
    }
}

TEST_F(LoaderFiles, ErrorsNameTheFile) {
    const std::string unknown =
        write("unknown.mht",
              "MIME-Version: 1.0\r\nContent-Type: text/html; charset=\"X-Foo\"\r\n\r\n<p>x</p>");
    // Never written in this test, so the path does not exist.
    const std::string missing = (dir_ / "page.mht").string();
    // The charset is written "X-Foo" in the file but reported in small letters, as the MIME reader
    // stores it.
    const std::pair<std::string, std::string> cases[] = {
        {unknown, unknown + ": unknown character set \"x-foo\""},
        {missing, missing + ": No such file or directory"},
        {dir_.string(), dir_.string() + ": Is a directory"},
    };
    for (const auto& [path, message] : cases) {
        try {
            load_html(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST_F(LoaderFiles, UnreadableFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    const std::string path = write("page.html", "<p>x</p>");
    ::chmod(path.c_str(), 0);
    // The inner handler checks the message and rethrows, so that EXPECT_THROW can still check the
    // type.
    EXPECT_THROW(
        {
            try {
                load_html(path);
            } catch (const FileError& e) {
                EXPECT_EQ(std::string(e.what()), path + ": Permission denied");
                throw;
            }
        },
        FileError);
}

// A file with no size to go by, such as a pipe, is read to its end all the same, however
// many times its buffer has to grow.
TEST_F(LoaderFiles, PipeIsReadToItsEnd) {
    const std::string path = write("unused", "");
    const std::string fifo = path + ".fifo";
    // Must stop the test here on failure, before the writer thread exists: destroying a thread
    // that was not joined ends the program.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string page = "<p>";
    while (page.size() < 300000) {
        page += "Mar 15, 2022 ";
    }
    // Opening a pipe for writing waits until a reader opens it, so writer and loader need separate
    // threads. Closing it is what gives the loader its end of file. The thread uses page by
    // reference, so page must stay unchanged until the join.
    std::thread writer([&] {
        std::FILE* out = std::fopen(fifo.c_str(), "w");
        if (out != nullptr) {
            std::fwrite(page.data(), 1, page.size(), out);
            std::fclose(out);
        }
    });
    const LoadedPage loaded = load_html(fifo);
    writer.join();
    EXPECT_EQ(loaded.html_content, page);
}

}  // namespace
}  // namespace vestara
