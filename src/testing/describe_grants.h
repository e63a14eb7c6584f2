// SPDX-License-Identifier: Apache-2.0
// Test helper: a readable one-line form of a grant, so that a mismatch shows every field.
#pragma once

#include <string>
#include <vector>

#include "extract/grant.h"

namespace vestara {

inline std::string describe(const GrantRecord& g) {
    std::string out = "[" + g.grant_date + "] qty=" + std::to_string(g.granted_quantity) +
                      " shares=" + std::to_string(g.Shares_circle) +
                      " vested=" + std::to_string(g.Vested_circle) +
                      " unvested=" + std::to_string(g.Unvested_circle) + " track=\"" + g.tax_track +
                      "\" avg=\"" + g.average_price + "\" vests={";
    for (const VestingEntry& v : g.vesting_schedule) {
        out += "(" + v.date + " " + std::to_string(v.amount) + ")";
    }
    return out + "}";
}

inline std::vector<std::string> describe_all(const std::vector<GrantRecord>& grants) {
    std::vector<std::string> out;
    for (const GrantRecord& g : grants) {
        out.push_back(describe(g));
    }
    return out;
}

}  // namespace vestara
