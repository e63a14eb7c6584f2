// SPDX-License-Identifier: Apache-2.0
// Report rows derived from grant records, and the console preview of the first rows.
#pragma once

#include <cstdint>
#include <string>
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

// Column titles in report order.
inline constexpr const char* report_titles[8] = {
    "Grant Date",    "Granted Quantity", "Available for Sale", "Tax Track",
    "Average Price", "Vested Available", "Unvested",           "Future Vests"};

std::vector<ReportRow> build_report_rows(const std::vector<GrantRecord>& grants);

// The preview table of the first three rows; rows must not be empty.
std::string render_preview(const std::vector<ReportRow>& rows);

}  // namespace vestara
