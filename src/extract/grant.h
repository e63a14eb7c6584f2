// SPDX-License-Identifier: Apache-2.0
// The grant records that the scanner builds from a saved page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vestara {

struct VestingEntry {
    std::string date;          // "Date": the date string of the vesting row, unchanged
    std::uint64_t amount = 0;  // "Amount"
};

struct GrantRecord {
    std::string grant_date;                      // "Grant Date"
    std::uint64_t granted_quantity = 0;          // "Granted Quantity"
    std::uint64_t Shares_circle = 0;             // the page's "Shares" circle
    std::uint64_t Vested_circle = 0;             // the page's "Vested" circle
    std::uint64_t Unvested_circle = 0;           // the page's "Unvested" circle
    std::string tax_track;                       // "Tax Track"
    std::string average_price;                   // "Average Price", the page's text
    std::vector<VestingEntry> vesting_schedule;  // "Vesting Schedule", in page order
};

struct ParseResult {
    std::vector<GrantRecord> grants;
    std::optional<double> stock_price;
    std::optional<std::string> download_date;
};

}  // namespace vestara
