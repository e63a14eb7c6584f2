#include "report/xlsx.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <locale.h>
#include <clocale>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "page/ascii.h"
#include "page/file_error.h"
#include "page/unicode.h"
#include "report/atomic_file.h"
#include "report/xlsx_long_text.h"
#include "report/zip_check.h"

namespace vestara {

namespace {

// Whether an escape sequence "_xHHHH_" starts at text[pos].
bool escape_sequence_at(std::string_view text, std::size_t pos) {
    if (pos + 7 > text.size() || text[pos] != '_' || text[pos + 1] != 'x' || text[pos + 6] != '_') {
        return false;
    }
    for (std::size_t k = pos + 2; k < pos + 6; ++k) {
        if (hex_digit_value(text[k]) < 0) {
            return false;
        }
    }
    return true;
}

// The library writes its diagnostics on standard error; the caller reports failures
// itself, so they are sent to /dev/null while the library works.
struct StderrRedirect {
    int saved_fd = -1;
};

StderrRedirect silence_stderr() {
    std::fflush(stderr);
    StderrRedirect redirect{dup(STDERR_FILENO)};
    if (redirect.saved_fd >= 0) {
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
            close(null_fd);
        }
    }
    return redirect;
}

void restore_stderr(StderrRedirect& redirect) {
    std::fflush(stderr);
    if (redirect.saved_fd >= 0) {
        dup2(redirect.saved_fd, STDERR_FILENO);
        close(redirect.saved_fd);
        redirect.saved_fd = -1;
    }
}

std::string workbook_error_text(lxw_error error, int saved_errno) {
    // Errors of the file and zip layers leave the system's reason in errno ("No space
    // left on device"), which says more to the user than the library's own text.
    const bool file_error = error == LXW_ERROR_CREATING_XLSX_FILE ||
                            error == LXW_ERROR_CREATING_TMPFILE ||
                            error == LXW_ERROR_ZIP_FILE_OPERATION ||
                            error == LXW_ERROR_ZIP_FILE_ADD || error == LXW_ERROR_ZIP_CLOSE;
    if (file_error && saved_errno != 0) {
        return error_text(saved_errno);
    }
    std::string text = lxw_strerror(error);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// The parts the library writes for a workbook of one worksheet whose text is written
// inline in its cells.
const std::vector<std::string> workbook_parts = {
    "[Content_Types].xml", "_rels/.rels",         "docProps/app.xml",
    "docProps/core.xml",   "xl/workbook.xml",     "xl/_rels/workbook.xml.rels",
    "xl/styles.xml",       "xl/theme/theme1.xml", "xl/worksheets/sheet1.xml",
};

// Why a finished workbook is not whole. The library writes each part to a scratch file
// first and does not check those writes, so a full disk or the file-size limit shows only
// as a part cut short; asking the file system for as much room again names the cause.
std::string damage_reason(const TempFile& temp, const ArchiveCheck& check) {
    constexpr std::uint64_t slack = 1 << 20;
    if (const int error = room_shortfall(temp, check.unpacked_bytes + slack)) {
        return error_text(error);
    }
    return "the finished workbook is damaged: " + check.fault;
}

// Fills the worksheet; returns the first error the library reported. A text too long for
// the library is written as a stand-in and added to long_texts.
lxw_error fill_sheet(lxw_worksheet* sheet, const std::vector<ReportRow>& rows,
                     const std::optional<std::string>& download_date,
                     std::vector<std::string>& long_texts) {
    lxw_error first_error = LXW_NO_ERROR;
    const auto note = [&first_error](lxw_error error) {
        if (error != LXW_NO_ERROR && first_error == LXW_NO_ERROR) {
            first_error = error;
        }
    };
    const auto text_cell = [&](lxw_row_t row, lxw_col_t col, std::string_view text) {
        if (text.empty()) {
            return;
        }
        std::string cell = xlsx_cell_text(text);
        if (code_point_count(cell) > xlsx_cell_limit) {
            long_texts.push_back(std::move(cell));
            cell = long_text_stand_in(long_texts.size() - 1);
        }
        note(worksheet_write_string(sheet, row, col, cell.c_str(), nullptr));
    };
    const auto number_cell = [&](lxw_row_t row, lxw_col_t col, std::uint64_t value) {
        note(worksheet_write_number(sheet, row, col, static_cast<double>(value), nullptr));
    };

    std::size_t row = 0;
    if (download_date && !download_date->empty()) {
        text_cell(0, 0, "Download date: " + *download_date);
        row = 2;
    }
    for (lxw_col_t col = 0; col < std::size(report_titles); ++col) {
        text_cell(static_cast<lxw_row_t>(row), col, report_titles[col]);
    }
    ++row;
    for (const ReportRow& r : rows) {
        if (row >= LXW_ROW_MAX) {
            note(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
            break;
        }
        const auto n = static_cast<lxw_row_t>(row);
        text_cell(n, 0, r.grant_date);
        number_cell(n, 1, r.granted_quantity);
        number_cell(n, 2, r.available_for_sale);
        text_cell(n, 3, r.tax_track);
        text_cell(n, 4, r.average_price);
        number_cell(n, 5, r.vested_available);
        number_cell(n, 6, r.unvested);
        text_cell(n, 7, r.future_vests);
        ++row;
    }
    return first_error;
}

}  // namespace

std::string xlsx_cell_text(std::string_view text) {
    const std::string_view cut = first_code_points(text, xlsx_cell_limit);
    std::string out;
    out.reserve(cut.size());
    std::size_t pos = 0;
    while (pos < cut.size()) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(cut, pos);
        if (cp == U'_' && escape_sequence_at(cut, start)) {
            out += "_x005F_";
        } else if (cp == 0) {
            out += "_x0000_";
        } else if (cp == 0xFFFE) {
            out += "_xFFFE_";
        } else if (cp == 0xFFFF) {
            out += "_xFFFF_";
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

void write_workbook(const OutputFile& output, const std::vector<ReportRow>& rows,
                    const std::optional<std::string>& download_date) {
    TempFile temp = create_temp_file(output);
    // libxlsxwriter prints some numbers (the page margins) with printf, which follows the
    // process's LC_NUMERIC: under a German locale it would write "0,7" and break the sheet.
    // Write the workbook under the "C" locale, whatever the process uses.
    const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const locale_t previous_locale = uselocale(c_locale);
    StderrRedirect redirect = silence_stderr();
    lxw_error error = LXW_NO_ERROR;
    int saved_errno = 0;
    lxw_workbook* workbook = nullptr;
    std::vector<std::string> long_texts;
    try {
        lxw_workbook_options options{};
        // Each row goes to the sheet's scratch file as it is written, its text inline in
        // the cells, instead of all cells staying in memory until the end and the text
        // being gathered into a sorted table of shared strings: a large report takes less
        // time and memory. The rows are written in order, as this mode needs.
        options.constant_memory = LXW_TRUE;
        // The library's scratch files go to the run's private folder, on the file system
        // that receives the workbook, and are removed with it.
        options.tmpdir = temp.folder.data();
        options.use_zip64 = LXW_FALSE;
        workbook = workbook_new_opt(temp.path.c_str(), &options);
        if (workbook == nullptr) {
            error = LXW_ERROR_MEMORY_MALLOC_FAILED;
        } else {
            lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Sheet");
            if (sheet == nullptr) {
                error = LXW_ERROR_MEMORY_MALLOC_FAILED;
            } else {
                error = fill_sheet(sheet, rows, download_date, long_texts);
            }
            errno = 0;
            const lxw_error closed = workbook_close(std::exchange(workbook, nullptr));
            saved_errno = errno;
            if (error == LXW_NO_ERROR) {
                error = closed;
            }
        }
    } catch (...) {
        if (workbook != nullptr) {
            workbook_close(workbook);
        }
        restore_stderr(redirect);
        uselocale(previous_locale);
        freelocale(c_locale);
        discard_temp_file(temp);
        throw;
    }
    restore_stderr(redirect);
    uselocale(previous_locale);
    freelocale(c_locale);
    const auto archive_fault = [&temp] {
        const ArchiveCheck check = check_workbook_archive(temp.path, workbook_parts);
        return check.fault.empty() ? std::string() : damage_reason(temp, check);
    };
    std::string reason =
        error != LXW_NO_ERROR ? workbook_error_text(error, saved_errno) : archive_fault();
    if (reason.empty() && !long_texts.empty()) {
        reason = put_long_texts(temp, long_texts);
        if (reason.empty()) {
            reason = archive_fault();
        }
    }
    if (!reason.empty()) {
        discard_temp_file(temp);
        fail_on_file(output.path, reason);
    }
    commit_temp_file(temp, output);
}

}  // namespace vestara
