// SPDX-License-Identifier: Apache-2.0
// Portfolio totals and the four-line summary text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extract/grant.h"

namespace vestara {

struct PortfolioTotals {
    std::uint64_t total_vested = 0;
    std::uint64_t total_unvested = 0;
    std::uint64_t total_shares = 0;
    std::string summary;  // four lines joined by LF, no LF after the last
};

// Throws std::runtime_error when a sum does not fit 64 bits.
PortfolioTotals compute_totals(const std::vector<GrantRecord>& grants,
                               std::optional<double> stock_price);

}  // namespace vestara
