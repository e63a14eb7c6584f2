// SPDX-License-Identifier: Apache-2.0
#include "report/totals.h"

#include <cmath>
#include <stdexcept>

#include "report/format.h"

namespace vestara {

namespace {

// Adds up the share counts of all grants and writes them as a summary, with dollar values when a
// usable price is given. Sums go through add_checked, so a total that would wrap throws before any
// text is built. The three values are each rounded from their own count, so the total may differ
// from the sum of the two lines above it.
std::uint64_t add_checked(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        throw std::runtime_error("portfolio summary: share total is too large");
    }
    return sum;
}

// The value of count shares at price: the count as the nearest double times the price,
// rounded to a whole number with ties to even (nearbyint under the default rounding mode).
std::string value_text(std::uint64_t count, double price) {
    // For example, 1234 shares at 238.16 give 293889.44, written as 293,889.
    double product = static_cast<double>(count) * price;
    // The value stays a double until it becomes text, so it may exceed the 64-bit range.
    return group_thousands(whole_double_text(std::nearbyint(product)));
}

constexpr const char* vested_opening = "  Vested   (available for sale): ";
constexpr const char* unvested_opening = "  Unvested (future vests):        ";
constexpr const char* total_opening = "  Total:                          ";

}  // namespace

PortfolioTotals compute_totals(const std::vector<GrantRecord>& grants,
                               std::optional<double> stock_price) {
    PortfolioTotals totals;
    for (const GrantRecord& g : grants) {
        // Shares_circle and Vested_circle both count as vested and are added in separate checked
        // steps.
        totals.total_vested = add_checked(totals.total_vested, g.Shares_circle);
        totals.total_vested = add_checked(totals.total_vested, g.Vested_circle);
        totals.total_unvested = add_checked(totals.total_unvested, g.Unvested_circle);
    }
    totals.total_shares = add_checked(totals.total_vested, totals.total_unvested);

    const std::string vested = grouped_decimal(totals.total_vested);
    const std::string unvested = grouped_decimal(totals.total_unvested);
    const std::string total = grouped_decimal(totals.total_shares);

    std::string& s = totals.summary;
    // A zero price is handled like a missing one. The presence test must come first, as an empty
    // optional may not be dereferenced.
    if (stock_price && *stock_price != 0.0) {
        const double price = *stock_price;
        // Rounding to two decimals affects this note alone; the values use the full price. At
        // 0.004 the note says 0.00, yet 1000 shares are worth 4.
        s = "Portfolio Summary (@ $" + two_decimal_text(price) + "/share):\n";
        s += vested_opening + vested + " shares  = $" + value_text(totals.total_vested, price);
        s += '\n';
        s +=
            unvested_opening + unvested + " shares  = $" + value_text(totals.total_unvested, price);
        s += '\n';
        s += total_opening + total + " shares  = $" + value_text(totals.total_shares, price);
    } else {
        s = "Portfolio Summary (share price not found):\n";
        s += vested_opening + vested + " shares\n";
        s += unvested_opening + unvested + " shares\n";
        s += total_opening + total + " shares";
    }
    return totals;
}

}  // namespace vestara
