// SPDX-License-Identifier: Apache-2.0
#include "report/totals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vestara {
namespace {

// Checks the totals and the exact summary text, with and without a price. Most tests pass grants
// from a small helper to compute_totals and compare the whole summary, so spacing and line feeds
// count as well as numbers. The later tests cover rounding, where expected values depend on how
// doubles hold the price, and sums at and just past the 64-bit limit, for which this constant is
// the base.
constexpr std::uint64_t max_count = std::numeric_limits<std::uint64_t>::max();

// Takes the three counts that enter the totals, in the order shares, vested, unvested; the first
// two end up in the same total.
GrantRecord grant(std::uint64_t shares, std::uint64_t vested, std::uint64_t unvested) {
    GrantRecord g;
    g.grant_date = "Mar 10, 2021";
    g.Shares_circle = shares;
    g.Vested_circle = vested;
    g.Unvested_circle = unvested;
    return g;
}

TEST(Totals, WorkedExampleValuedSummary) {
    // 1000 and 234 are kept apart to show that both enter the vested count. Unrounded, the values
    // are 293889.44, 1352272.48 and 1646161.92, so the first two round down and the total rounds
    // up.
    const PortfolioTotals t = compute_totals({grant(1000, 234, 5678)}, 238.16);
    EXPECT_EQ(t.total_vested, 1234u);
    EXPECT_EQ(t.total_unvested, 5678u);
    EXPECT_EQ(t.total_shares, 6912u);
    // The total value is rounded from the total count: one more than the sum above it.
    EXPECT_EQ(t.summary,
              "Portfolio Summary (@ $238.16/share):\n"
              "  Vested   (available for sale): 1,234 shares  = $293,889\n"
              "  Unvested (future vests):        5,678 shares  = $1,352,272\n"
              "  Total:                          6,912 shares  = $1,646,162");
}

TEST(Totals, MissingOrZeroPriceGivesTheUnvaluedSummary) {
    const std::string expected =
        "Portfolio Summary (share price not found):\n"
        "  Vested   (available for sale): 1,234 shares\n"
        "  Unvested (future vests):        5,678 shares\n"
        "  Total:                          6,912 shares";
    // An empty optional and one that holds 0.0 take the same branch, so both are held against one
    // expected text.
    for (std::optional<double> price : {std::optional<double>(), std::optional<double>(0.0)}) {
        EXPECT_EQ(compute_totals({grant(1000, 234, 5678)}, price).summary, expected);
    }
}

TEST(Totals, NoGrantsGiveZeroesInEitherForm) {
    // With a price, zero counts still get the valued form, with $0 on each line; it is the price
    // that selects the form, not the counts.
    EXPECT_EQ(compute_totals({}, 12.5).summary,
              "Portfolio Summary (@ $12.50/share):\n"
              "  Vested   (available for sale): 0 shares  = $0\n"
              "  Unvested (future vests):        0 shares  = $0\n"
              "  Total:                          0 shares  = $0");
    const PortfolioTotals t = compute_totals({}, std::nullopt);
    EXPECT_EQ(t.total_vested, 0u);
    EXPECT_EQ(t.total_unvested, 0u);
    EXPECT_EQ(t.total_shares, 0u);
    EXPECT_EQ(t.summary,
              "Portfolio Summary (share price not found):\n"
              "  Vested   (available for sale): 0 shares\n"
              "  Unvested (future vests):        0 shares\n"
              "  Total:                          0 shares");
}

TEST(Totals, SumsRunOverEveryGrant) {
    const std::vector<GrantRecord> grants = {grant(1, 20, 300), grant(4000, 0, 0),
                                             grant(0, 50000, 600000)};
    // A copy taken beforehand, so that the checks at the end can show the input was left as it
    // was.
    const std::vector<GrantRecord> before = grants;
    const PortfolioTotals t = compute_totals(grants, std::nullopt);
    // 1 + 20 + 4000 + 50000. Each grant leaves a different mix of counts at zero or not, so
    // skipping one would show in the digits.
    EXPECT_EQ(t.total_vested, 54021u);
    EXPECT_EQ(t.total_unvested, 600300u);
    EXPECT_EQ(t.total_shares, 654321u);
    EXPECT_THAT(t.summary, testing::HasSubstr("): 54,021 shares\n"));
    EXPECT_THAT(t.summary, testing::HasSubstr(" 600,300 shares\n"));
    EXPECT_THAT(t.summary, testing::EndsWith(" 654,321 shares"));
    EXPECT_EQ(grants.size(), before.size());
    EXPECT_EQ(grants[2].Vested_circle, before[2].Vested_circle);
}

// Counts, price note and the three values, which are rounded each on its own from the
// double product with ties to even.
TEST(Totals, ValuesAndPriceNote) {
    struct Case {
        // The unvested count has no expected text of its own: it is printed below with
        // std::to_string, which adds no separators. Cases must therefore keep it under 1,000.
        std::uint64_t vested, unvested;
        double price;
        const char* note;
        const char* vested_count;
        const char* vested_val;
        const char* unvested_val;
        const char* total_count;
        const char* total_val;
    };
    // In the first case 2.5 becomes 2 and 3.5 becomes 4, while the total is exactly 6. In the
    // second, 12.5 becomes 12 and 37.5 becomes 38. Rounding halves upwards would give 3 and 13
    // instead.
    const Case cases[] = {
        // exact ties go to the even neighbour
        {5, 7, 0.5, "0.50", "5", "2", "4", "12", "6"},
        {1, 3, 12.5, "12.50", "1", "12", "38", "4", "50"},
        // 100 x 1.005 is 100.49999999999999 in double precision
        {100, 0, 1.005, "1.00", "100", "100", "0", "100", "100"},
        {0, 1, 1.135, "1.14", "0", "0", "1", "1", "1"},
        {1, 0, 0.125, "0.12", "1", "0", "0", "1", "0"},
        {1, 0, 0.375, "0.38", "1", "0", "0", "1", "0"},
        // the note shows 0.00 but the values use the full price
        {1000, 0, 0.004, "0.00", "1,000", "4", "0", "1,000", "4"},
        {1, 0, 999999.9999, "1000000.00", "1", "1,000,000", "0", "1", "1,000,000"},
        {2, 0, 1234.5, "1234.50", "2", "2,469", "0", "2", "2,469"},
        // 0.6000000000000001 each, but 1.2000000000000002 together: one short of the sum
        {3, 3, 0.2, "0.20", "3", "1", "1", "6", "1"},
        {1000000000000, 0, 1.0, "1.00", "1,000,000,000,000", "1,000,000,000,000", "0",
         "1,000,000,000,000", "1,000,000,000,000"},
        // a value beyond 2^64 is written exactly as the double holds it (2^74)
        {max_count, 0, 1024.0, "1024.00", "18,446,744,073,709,551,615",
         "18,889,465,931,478,580,854,784", "0", "18,446,744,073,709,551,615",
         "18,889,465,931,478,580,854,784"},
    };
    for (const Case& c : cases) {
        const std::string expected =
            std::string("Portfolio Summary (@ $") + c.note + "/share):\n" +
            "  Vested   (available for sale): " + c.vested_count + " shares  = $" + c.vested_val +
            "\n" + "  Unvested (future vests):        " + std::to_string(c.unvested) +
            " shares  = $" + c.unvested_val + "\n" +
            "  Total:                          " + c.total_count + " shares  = $" + c.total_val;
        // The vested count is passed as shares with zero vested, which gives the same total.
        EXPECT_EQ(compute_totals({grant(c.vested, 0, c.unvested)}, c.price).summary, expected)
            << "price " << c.price;
    }
}

TEST(Totals, SumsThatDoNotFitThrowInsteadOfWrapping) {
    // In the last case each half is 2^63, so both partial totals fit and only their final sum,
    // 2^64, does not.
    const std::vector<std::vector<GrantRecord>> overflowing = {
        {grant(max_count, 1, 0)},                          // one grant's shares + vested
        {grant(max_count, 0, 0), grant(0, 1, 0)},          // vested over several grants
        {grant(0, 0, max_count), grant(0, 0, 1)},          // unvested over several grants
        {grant(max_count / 2 + 1, 0, max_count / 2 + 1)},  // vested + unvested
    };
    for (const auto& grants : overflowing) {
        // The sums are made before the price is looked at, so the error must come with and without
        // one.
        for (std::optional<double> price : {std::optional<double>(), std::optional<double>(1.5)}) {
            try {
                compute_totals(grants, price);
                // Reached only if nothing was thrown. It records a failure without leaving the
                // test, so the remaining cases still run.
                ADD_FAILURE() << "expected an error";
            } catch (const std::runtime_error& e) {
                // The message is checked as well as the type, since another runtime_error would
                // otherwise pass.
                EXPECT_THAT(e.what(), testing::HasSubstr("share total is too large"));
            }
        }
    }
    // Right at the limit the sums still fit.
    const PortfolioTotals t =
        compute_totals({grant(max_count - 1, 0, 0), grant(0, 0, 1)}, std::nullopt);
    // One below the maximum plus one unvested share gives exactly the maximum, the largest total
    // that must not throw.
    EXPECT_EQ(t.total_shares, max_count);
    EXPECT_THAT(t.summary, testing::EndsWith(" 18,446,744,073,709,551,615 shares"));
}

}  // namespace
}  // namespace vestara
