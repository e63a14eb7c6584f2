// SPDX-License-Identifier: Apache-2.0
// Report rows derived from grant records, and the console preview of the first rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extract/grant.h"

namespace vestara {

struct ReportRow {
    std::string grant_date;                // "Grant Date"
    std::uint64_t granted_quantity = 0;    // "Granted Quantity"
    std::uint64_t available_for_sale = 0;  // "Available for Sale"
    std::string tax_track;                 // "Tax Track"
    std::string average_price;             // "Average Price"
    std::uint64_t vested_available = 0;    // "Vested Available"
    std::uint64_t unvested = 0;            // "Unvested"
    std::string future_vests;              // "Future Vests"
};

inline constexpr std::size_t report_column_count = 8;

// Column titles in report order.
inline constexpr const char* report_titles[report_column_count] = {
    "Grant Date",    "Granted Quantity", "Available for Sale", "Tax Track",
    "Average Price", "Vested Available", "Unvested",           "Future Vests"};

// One cell of a report row: a text, or a count (a whole number).
struct ReportCell {
    bool is_count = false;
    std::string_view text;
    std::uint64_t count = 0;
};

// The cells of a row in column order: the one list of the columns, which the CSV file, the
// workbook and the preview all take. The texts point into `row`.
inline std::array<ReportCell, report_column_count> report_cells(const ReportRow& row) {
    const auto text = [](const std::string& s) { return ReportCell{false, s, 0}; };
    const auto count = [](std::uint64_t n) { return ReportCell{true, {}, n}; };
    return {text(row.grant_date), count(row.granted_quantity), count(row.available_for_sale),
            text(row.tax_track),  text(row.average_price),     count(row.vested_available),
            count(row.unvested),  text(row.future_vests)};
}

std::vector<ReportRow> build_report_rows(const std::vector<GrantRecord>& grants);

// The preview table of the first three rows; rows must not be empty.
std::string render_preview(const std::vector<ReportRow>& rows);

}  // namespace vestara
