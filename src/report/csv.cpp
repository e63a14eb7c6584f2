// SPDX-License-Identifier: Apache-2.0
#include "report/csv.h"

#include <algorithm>

#include "report/format.h"

namespace vestara {

namespace {

#ifdef _WIN32
constexpr std::string_view line_separator = "\r\n";
#else
constexpr std::string_view line_separator = "\n";
#endif

// Only these four characters call for quotes. Outer blanks, tabs and a leading "=" do not.
bool needs_quotes(std::string_view text) {
    return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Must agree with csv_field: two outer quotes plus one more byte for each inner quote. The 8 bytes
// of say "hi" become 8 + 2 + 2 = 12.
std::size_t csv_field_size(std::string_view text) {
    if (!needs_quotes(text)) {
        return text.size();
    }
    return text.size() + 2 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '"'));
}

// Starts at one because 0 is still written as a digit; 900 is divided twice and gives 3.
std::size_t decimal_size(std::uint64_t n) {
    std::size_t digits = 1;
    for (; n >= 10; n /= 10) {
        ++digits;
    }
    return digits;
}

// The size of a row's line, so that the whole file is laid out in room taken once.
std::size_t row_size(const ReportRow& row) {
    // The 7 stands for the commas between the eight fields.
    return csv_field_size(row.grant_date) + decimal_size(row.granted_quantity) +
           decimal_size(row.available_for_sale) + csv_field_size(row.tax_track) +
           csv_field_size(row.average_price) + decimal_size(row.vested_available) +
           decimal_size(row.unvested) + csv_field_size(row.future_vests) + 7 +
           line_separator.size();
}

}  // namespace

std::string csv_field(std::string_view text) {
    if (!needs_quotes(text)) {
        return std::string(text);
    }
    std::string out;
    // Room for the outer quotes only; doubled inner quotes may make the string grow.
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string csv_content(const std::vector<ReportRow>& rows,
                        const std::optional<std::string>& download_date) {
    // The size is only a reservation, so a wrong estimate would cost a reallocation and not change
    // the output.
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
        // Words and date are quoted together as one field, so a comma in the date puts the quotes
        // around the whole preamble.
        out += csv_field("Download date: " + *download_date);
        // Fixed CR LF, whatever line_separator is on the platform.
        out += "\r\n\r\n";
    }
    for (std::size_t i = 0; i < std::size(report_titles); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        out += csv_field(report_titles[i]);
    }
    out += line_separator;
    // The order of the fields must match report_titles. Numbers skip csv_field because their
    // digits never need quotes.
    for (const ReportRow& row : rows) {
        out += csv_field(row.grant_date);
        out += ',';
        out += plain_decimal(row.granted_quantity);
        out += ',';
        out += plain_decimal(row.available_for_sale);
        out += ',';
        out += csv_field(row.tax_track);
        out += ',';
        out += csv_field(row.average_price);
        out += ',';
        out += plain_decimal(row.vested_available);
        out += ',';
        out += plain_decimal(row.unvested);
        out += ',';
        out += csv_field(row.future_vests);
        out += line_separator;
    }
    return out;
}

}  // namespace vestara
