// SPDX-License-Identifier: Apache-2.0
#include "report/csv.h"

#include <algorithm>

#include "report/format.h"

namespace vestara {

namespace {

#ifdef _WIN32
// Turns report rows into the text of a CSV file. csv_content adds up the expected length through
// row_size, reserves it, then appends the preamble, the titles and the rows in that order.
// needs_quotes decides the quoting both for measuring and for writing, so csv_field_size and
// append_csv_field must change together. The length is only an estimate for the reservation: a
// wrong one costs memory or a reallocation, not output.
constexpr std::string_view line_separator = "\r\n";
#else
constexpr std::string_view line_separator = "\n";
#endif

bool needs_quotes(std::string_view text) {
    return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

std::size_t csv_field_size(std::string_view text) {
    if (!needs_quotes(text)) {
        return text.size();
    }
    // Two outer quotes, and one more byte for each inner quote: a"b takes 3 + 2 + 1 = 6 bytes,
    // written as "a""b".
    return text.size() + 2 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '"'));
}

// Zero skips the loop and counts as one digit; 900 goes to 90, then 9, which makes three.
std::size_t decimal_size(std::uint64_t n) {
    std::size_t digits = 1;
    for (; n >= 10; n /= 10) {
        ++digits;
    }
    return digits;
}

// The size of a row's line, so that the whole file is laid out in room taken once.
std::size_t row_size(const ReportRow& row) {
    // Commas stand between cells only, so eight columns take seven of them, plus the line end.
    std::size_t size = report_column_count - 1 + line_separator.size();
    for (const ReportCell& cell : report_cells(row)) {
        size += cell.is_count ? decimal_size(cell.count) : csv_field_size(cell.text);
    }
    return size;
}

}  // namespace

namespace {

// A field as csv_field gives it, appended to `out`.
void append_csv_field(std::string& out, std::string_view text) {
    if (!needs_quotes(text)) {
        out += text;
        return;
    }
    out.push_back('"');
    for (const char c : text) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

}  // namespace

std::string csv_field(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_csv_field(out, text);
    return out;
}

std::string csv_content(const std::vector<ReportRow>& rows,
                        const std::optional<std::string>& download_date) {
    std::size_t size = 256;  // the preamble's words and the title line
    if (download_date) {
        size += csv_field_size(*download_date);
    }
    for (const ReportRow& row : rows) {
        size += row_size(row);
    }
    std::string out;
    out.reserve(size);
    if (download_date && !download_date->empty()) {
        out += csv_field("Download date: " + *download_date);
        // The second CR LF leaves an empty line between the date and the titles.
        out += "\r\n\r\n";
    }
    for (std::size_t i = 0; i < std::size(report_titles); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        out += csv_field(report_titles[i]);
    }
    out += line_separator;
    for (const ReportRow& row : rows) {
        bool first = true;
        for (const ReportCell& cell : report_cells(row)) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (cell.is_count) {
                out += plain_decimal(cell.count);
            } else {
                append_csv_field(out, cell.text);
            }
        }
        out += line_separator;
    }
    return out;
}

}  // namespace vestara
