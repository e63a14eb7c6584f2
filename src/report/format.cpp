// SPDX-License-Identifier: Apache-2.0
#include "report/format.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

#include "page/ascii.h"

namespace vestara {

namespace {

// Writes v in fixed notation with the given number of decimals. The largest finite double
// needs 309 integral digits; the buffer is sized for that plus sign, point and decimals.
std::string fixed_text(double v, int decimals) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (ec != std::errc()) {
        throw std::runtime_error("number formatting: value does not fit the buffer");
    }
    return std::string(buf, end);
}

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!is_ascii_digit(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string plain_decimal(std::uint64_t n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;  // 20 digits always fit
    return std::string(buf, end);
}

std::string group_thousands(std::string_view digits) {
    if (!all_ascii_digits(digits)) {
        return std::string(digits);
    }
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    std::size_t lead = digits.size() % 3;
    if (lead == 0) {
        lead = 3;
    }
    out.append(digits.substr(0, lead));
    for (std::size_t i = lead; i < digits.size(); i += 3) {
        out.push_back(',');
        out.append(digits.substr(i, 3));
    }
    return out;
}

std::string grouped_decimal(std::uint64_t n) {
    return group_thousands(plain_decimal(n));
}

std::string whole_double_text(double v) {
    return fixed_text(v, 0);
}

std::string two_decimal_text(double v) {
    return fixed_text(v, 2);
}

}  // namespace vestara
