#include "report/xlsx_long_text.h"

#include <fcntl.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "page/file_error.h"

namespace vestara {

namespace {

const std::string_view u_ffff = "\xEF\xBF\xBF";

// The parts that can hold cell text: the shared string table, and the worksheet when
// strings are written inline.
bool is_text_part(std::string_view name) {
    return name == "xl/sharedStrings.xml" || name == "xl/worksheets/sheet1.xml";
}

// `part` with each stand-in replaced by the XML of its text; marks the stand-ins found.
// Returns false when a stand-in is malformed, unknown or seen twice.
bool replace_stand_ins(std::string& part, const std::vector<std::string>& texts,
                       std::vector<bool>& found) {
    std::size_t start = part.find(u_ffff);
    if (start == std::string::npos) {
        return true;
    }
    std::string out;
    std::size_t done = 0;
    while (start != std::string::npos) {
        const std::size_t digits = start + u_ffff.size();
        const std::size_t end = part.find(u_ffff, digits);
        // The order of the tests matters: start is checked before the byte in front of it is read,
        // and end before it is used in a sum. At most 9 digits keep the number below 10^9, so
        // index can't overflow.
        if (start == 0 || part[start - 1] != ' ' || end == std::string::npos || end == digits ||
            end - digits > 9 || end + u_ffff.size() >= part.size() ||
            part[end + u_ffff.size()] != ' ') {
            return false;
        }
        std::size_t index = 0;
        for (std::size_t k = digits; k < end; ++k) {
            if (part[k] < '0' || part[k] > '9') {
                return false;
            }
            index = index * 10 + static_cast<std::size_t>(part[k] - '0');
        }
        // One range check covers both vectors, so found must be as long as texts.
        if (index >= texts.size() || found[index]) {
            return false;
        }
        found[index] = true;
        out.append(part, done, start - 1 - done);
        out += long_text_xml(texts[index]);
        done = end + u_ffff.size() + 1;
        start = part.find(u_ffff, done);
    }
    out.append(part, done);
    part = std::move(out);
    return true;
}

constexpr unsigned chunk = 1 << 16;

// Copies the current entry of `in` into `out` as it stands, still compressed.
bool copy_raw_entry(unzFile in, zipFile out, const std::string& name, const unz_file_info64& info,
                    const zip_fileinfo& zip_info) {
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile2(in, &method, &level, 1) != UNZ_OK) {
        return false;
    }
    // From this size on an entry needs zip64 fields, because 0xFFFFFFFF in a 32-bit size field is
    // the mark for "see the zip64 field".
    const int zip64 = info.uncompressed_size >= 0xFFFFFFFFu ? 1 : 0;
    bool ok = zipOpenNewFileInZip2_64(out, name.c_str(), &zip_info, nullptr, 0, nullptr, 0, nullptr,
                                      method, level, 1, zip64) == ZIP_OK;
    std::string buffer(chunk, '\0');
    while (ok) {
        const int n = unzReadCurrentFile(in, buffer.data(), chunk);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = zipWriteInFileInZip(out, buffer.data(), static_cast<unsigned>(n)) == ZIP_OK;
    }
    ok = unzCloseCurrentFile(in) == UNZ_OK && ok;
    // In raw mode the library sees only compressed bytes, so the size and CRC-32 of the content
    // have to come from the source entry.
    return zipCloseFileInZipRaw64(out, info.uncompressed_size, info.crc) == ZIP_OK && ok;
}

// Copies the current entry of `in` into `out` with its stand-ins replaced.
bool copy_text_entry(unzFile in, zipFile out, const std::string& name, const zip_fileinfo& zip_info,
                     const std::vector<std::string>& texts, std::vector<bool>& found) {
    if (unzOpenCurrentFile(in) != UNZ_OK) {
        return false;
    }
    std::string part;
    std::string buffer(chunk, '\0');
    int n = 0;
    while ((n = unzReadCurrentFile(in, buffer.data(), chunk)) > 0) {
        part.append(buffer, 0, static_cast<std::size_t>(n));
    }
    // Closing checks the CRC-32 of what was read.
    if (unzCloseCurrentFile(in) != UNZ_OK || n < 0 || !replace_stand_ins(part, texts, found)) {
        return false;
    }
    // Measured after the replacement, since the long texts can take the part past the 32-bit
    // limit.
    const int zip64 = part.size() >= 0xFFFFFFFFu ? 1 : 0;
    if (zipOpenNewFileInZip64(out, name.c_str(), &zip_info, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
        return false;
    }
    bool ok = true;
    for (std::size_t done = 0; ok && done < part.size(); done += chunk) {
        const auto size = static_cast<unsigned>(std::min<std::size_t>(chunk, part.size() - done));
        ok = zipWriteInFileInZip(out, part.data() + done, size) == ZIP_OK;
    }
    return zipCloseFileInZip(out) == ZIP_OK && ok;
}

// Writes the archive at `from` to `to` with the stand-ins replaced.
bool rewrite_archive(const std::string& from, const std::string& to,
                     const std::vector<std::string>& texts) {
    unzFile in = unzOpen64(from.c_str());
    if (in == nullptr) {
        return false;
    }
    zipFile out = zipOpen64(to.c_str(), APPEND_STATUS_CREATE);
    bool ok = out != nullptr;
    std::vector<bool> found(texts.size(), false);
    int status = ok ? unzGoToFirstFile(in) : UNZ_OK;
    while (ok && status == UNZ_OK) {
        unz_file_info64 info{};
        // The first call gives the length of the name, the second fills a buffer of just that
        // length.
        ok = unzGetCurrentFileInfo64(in, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK;
        std::string name(info.size_filename, '\0');
        ok = ok && unzGetCurrentFileInfo64(in, &info, name.data(), info.size_filename, nullptr, 0,
                                           nullptr, 0) == UNZ_OK;
        zip_fileinfo zip_info{};
        zip_info.dosDate = info.dosDate;
        zip_info.internal_fa = info.internal_fa;
        zip_info.external_fa = info.external_fa;
        if (ok) {
            ok = is_text_part(name) ? copy_text_entry(in, out, name, zip_info, texts, found)
                                    : copy_raw_entry(in, out, name, info, zip_info);
        }
        status = unzGoToNextFile(in);
    }
    // Any other status means that the walk stopped before the last entry.
    ok = ok && status == UNZ_END_OF_LIST_OF_FILE;
    // A flag still unset means that a text found no place and would be missing from the workbook.
    for (const bool f : found) {
        ok = ok && f;
    }
    if (out != nullptr) {
        // Closing writes the central directory, so an error can still show up here; it also runs
        // after a failure, to release the handle.
        ok = zipClose(out, nullptr) == ZIP_OK && ok;
    }
    unzClose(in);
    return ok;
}

// Replaces the content of the file open as `to_fd` by that of the file at `from`;
// returns 0 or the error number.
int copy_file_content(const std::string& from, int to_fd) {
    const int from_fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (from_fd < 0) {
        return errno;
    }
    int error = 0;
    // The old content goes first, or its tail would remain behind a shorter new one.
    if (lseek(to_fd, 0, SEEK_SET) != 0 || ftruncate(to_fd, 0) != 0) {
        error = errno;
    }
    std::string buffer(chunk, '\0');
    while (error == 0) {
        const ssize_t n = read(from_fd, buffer.data(), buffer.size());
        if (n == 0) {
            break;
        }
        if (n < 0) {
            // An interrupted read leaves error at 0, so the loop tries again; another error ends
            // it.
            error = errno == EINTR ? 0 : errno;
            continue;
        }
        // A write may take fewer bytes than asked, so the rest is offered again from done.
        for (ssize_t done = 0; error == 0 && done < n;) {
            const ssize_t w =
                write(to_fd, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w >= 0) {
                done += w;
            } else if (errno != EINTR) {
                error = errno;
            }
        }
    }
    close(from_fd);
    return error;
}

}  // namespace

// The form must stay in step with the checks in replace_stand_ins. Index 0 takes 9 bytes: two
// spaces, two markers of 3 bytes and one digit.
std::string long_text_stand_in(std::size_t index) {
    return " " + std::string(u_ffff) + std::to_string(index) + std::string(u_ffff) + " ";
}

std::string long_text_xml(std::string_view escaped) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(escaped.size());
    for (const char c : escaped) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (byte < 0x20 && c != '\t' && c != '\n') {
            // Two hex digits are enough below 0x20: a vertical tab, 0x0B, becomes "_x000B_".
            // Underscores pass unchanged, because the input is escaped already.
            out += "_x00";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
            out += '_';
        } else {
            out += c;
        }
    }
    return out;
}

std::string put_long_texts(const TempFile& temp, const std::vector<std::string>& texts) {
    const std::string scratch = temp.folder + "/long-texts.xlsx";
    // Cleared so that a failure without a system error ends in the fixed message below and not in
    // a stale error text.
    errno = 0;
    bool ok = rewrite_archive(temp.path, scratch, texts);
    // errno is read here, before unlink can change it.
    const int error = ok ? copy_file_content(scratch, temp.fd) : errno;
    unlink(scratch.c_str());
    if (ok && error == 0) {
        return {};
    }
    return error != 0 ? error_text(error) : "the finished workbook could not be rewritten";
}

}  // namespace vestara
