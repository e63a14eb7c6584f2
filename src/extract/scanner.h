// SPDX-License-Identifier: Apache-2.0
// The grant scanner: turns the page text list into grant records and the share price.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/grant.h"
#include "page/texts.h"

namespace vestara {

// The count of a count string (Nd digits, commas anywhere), or none when s is not one.
// Throws std::runtime_error naming the string when its value does not fit 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s);

// "^[A-Z][a-z]{2}\s\d{1,2},\s\d{4}$" with the page's white-space set and Nd digits.
bool matches_date(std::string_view s);

// "^\$(\d{1,6}(?:\.\d{1,4})?)$": the number part as the nearest double, or none.
std::optional<double> match_price(std::string_view s);

// The first price-shaped string of texts (each trimmed first), or none.
std::optional<double> parse_stock_price(const PageTexts& texts);

// The single pass over the page text list that builds the grants.
std::vector<GrantRecord> scan_grants(const PageTexts& texts);

bool missing_tax_track(const std::vector<GrantRecord>& grants);

// At least one grant, and none with an empty "Tax Track".
bool grants_complete(const std::vector<GrantRecord>& grants);

}  // namespace vestara
