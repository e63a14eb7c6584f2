// SPDX-License-Identifier: Apache-2.0
#include "page/loader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "page/charset.h"
#include "page/file_error.h"
#include "page/mime_headers.h"
#include "page/mime_transfer.h"
#include "page/mime_tree.h"

namespace vestara {

namespace {

constexpr std::size_t archive_head_size = 2048;

struct FileContents {
    std::string bytes;
    struct stat status {};
};

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// One read, retried when a signal interrupts it; fails on any other error.
std::size_t read_some(int fd, char* into, std::size_t room, const std::string& path) {
    for (;;) {
        const ssize_t got = ::read(fd, into, room);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            fail_on_file(path, error_text(errno));
        }
    }
}

// Has the kernel give the buffer all its memory in one call, instead of a page fault for
// each page as it is first written: on a page of a few megabytes that spares a third of the
// cost of reading it. A kernel without the call (before Linux 5.14) leaves the pages to be
// faulted in as before.
void prefault(char* start, std::size_t size) {
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t end = (begin + size) / page * page;
    if (end > first) {
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
    }
}

// Reads the whole file straight into its buffer, sized from the file's status. A file
// that grew meanwhile, or a pipe or device with no size, is read on to its end; one that
// shrank ends where its bytes do.
FileContents read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail_on_file(path, error_text(errno));
    }
    const FdCloser closer{fd};
    FileContents file;
    if (::fstat(fd, &file.status) != 0) {
        fail_on_file(path, "cannot read the modification time: " + error_text(errno));
    }
    if (S_ISDIR(file.status.st_mode)) {
        fail_on_file(path, error_text(EISDIR));
    }
    std::string& bytes = file.bytes;
    if (S_ISREG(file.status.st_mode) && file.status.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(file.status.st_size));
        prefault(bytes.data(), bytes.capacity());
        bytes.resize(static_cast<std::size_t>(file.status.st_size));
    }
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            // Full: the end of the file, unless one more byte comes.
            char next = 0;
            if (read_some(fd, &next, 1, path) == 0) {
                break;
            }
            bytes.resize(std::max(2 * bytes.size(), std::size_t{65536}));
            bytes[used++] = next;
        }
        const std::size_t got = read_some(fd, bytes.data() + used, bytes.size() - used, path);
        if (got == 0) {
            break;
        }
        used += got;
    }
    bytes.resize(used);
    return file;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if (a % b < 0) {
        --q;
    }
    return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

struct CivilDate {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Proleptic Gregorian date of a day counted from 1970-01-01, by whole 400-year eras
// starting on 1 March so that the leap day falls at the end of the year.
CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;                                       // 0..146096
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // 0..11
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void append_two_digits(std::string& out, std::int64_t v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

void append_year(std::string& out, std::int64_t year) {
    if (year < 0) {
        out.push_back('-');
    }
    // The magnitude of the most negative year fits easily: years are seconds / 31e6.
    const std::int64_t magnitude = year < 0 ? -year : year;
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, magnitude);
    const auto length = static_cast<std::size_t>(result.ptr - digits);
    if (length < 4) {
        out.append(4 - length, '0');
    }
    out.append(digits, length);
}

}  // namespace

bool is_web_archive(std::string_view file_bytes) {
    const std::string head = decode_utf8_dropping_invalid(file_bytes.substr(0, archive_head_size));
    return head.find("MIME-Version:") != std::string::npos ||
           head.find("Content-Type: multipart") != std::string::npos;
}

std::string file_time_text(std::int64_t seconds_since_epoch) {
    static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::int64_t days = floor_div(seconds_since_epoch, 86400);
    const std::int64_t second_of_day = floor_mod(seconds_since_epoch, 86400);
    const CivilDate date = civil_from_days(days);

    std::string out;
    out += weekdays[floor_mod(days + 4, 7)];  // 1970-01-01 was a Thursday
    out += ", ";
    append_two_digits(out, date.day);
    out += ' ';
    out += months[date.month - 1];
    out += ' ';
    append_year(out, date.year);
    out += ' ';
    append_two_digits(out, second_of_day / 3600);
    out += ':';
    append_two_digits(out, second_of_day / 60 % 60);
    out += ':';
    append_two_digits(out, second_of_day % 60);
    out += " +0000 (file modification time)";
    return out;
}

LoadedPage load_html(const std::string& input_html) {
    FileContents file = read_file(input_html);
    const std::string_view bytes = file.bytes;

    if (!is_web_archive(bytes)) {
        // tv_sec is the whole second at or before the time, so the fraction is dropped
        // and never rounds up.
        return {decode_utf8(std::move(file.bytes)), file_time_text(file.status.st_mtim.tv_sec)};
    }

    // The page is the first text/html part in walk order. A text/html part has no parts of
    // its own, so the first one to end is that one, and reading stops there.
    std::optional<MimePart> html_part;
    const std::string_view message_headers = read_mime_tree(bytes, [&](const MimePart& part) {
        if (part.content_type != "text/html") {
            return true;
        }
        html_part = part;
        return false;
    });
    LoadedPage page;
    page.download_date = find_header(message_headers, "Date");
    if (html_part) {
        const MimePart& part = *html_part;
        // The page's part is decoded in place, over the file's own bytes, which are not
        // needed any more: the largest buffer of the run is then the file itself.
        std::string body;
        if (const auto length = decode_transfer_encoding_into(part.raw_body, part.transfer_encoding,
                                                              file.bytes.data())) {
            file.bytes.resize(*length);
            body = std::move(file.bytes);
        } else {
            body = decode_transfer_encoding(part.raw_body, part.transfer_encoding);
        }
        const std::string charset = part.charset.value_or("");
        if (charset.empty()) {
            page.html_content = decode_utf8(std::move(body));
            return page;
        }
        std::optional<std::string> text;
        try {
            text = decode_charset(std::move(body), charset);
        } catch (const std::runtime_error& e) {
            // The character set converters could not be loaded.
            fail_on_file(input_html, e.what());
        }
        if (!text) {
            fail_on_file(input_html, "unknown character set \"" + charset + "\"");
        }
        page.html_content = std::move(*text);
        return page;
    }
    page.html_content = decode_utf8(std::move(file.bytes));
    return page;
}

}  // namespace vestara
