// SPDX-License-Identifier: Apache-2.0
#include "report/rows.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>

#include "page/unicode.h"
#include "report/format.h"

namespace vestara {

namespace {

// Turns grant records into report rows and lays out the first few as an aligned text table.
// build_report_rows derives the available share sum and the future vesting text for each grant.
// render_preview takes such rows, formats them through body_cells, measures the header and the
// shown rows together, and only then pads, since a column's width depends on its longest cell.
// Column order and kind come from report_cells, which must stay in step with report_titles.
constexpr std::size_t preview_row_limit = 3;

// The vesting entries still to come, walking the schedule back from its last entry until
// the unvested count is used up. The entry that uses it up is listed with its full amount.
std::string future_vests_text(const GrantRecord& g) {
    std::uint64_t remaining = g.Unvested_circle;
    const auto& schedule = g.vesting_schedule;
    std::size_t first_taken = schedule.size();
    // With 150 unvested and last amounts 80 then 100, the 100 leaves 50 and the 80 covers it, so
    // both are listed. Zero unvested lists nothing; a schedule that is too short is listed whole.
    while (first_taken > 0 && remaining > 0) {
        --first_taken;
        const std::uint64_t amount = schedule[first_taken].amount;
        // The comparison comes first because an unsigned subtraction below zero would wrap to a
        // huge count.
        remaining = amount >= remaining ? 0 : remaining - amount;
    }
    std::string out;
    // Going forward from the earliest entry taken keeps the schedule's own order in the text.
    for (std::size_t i = first_taken; i < schedule.size(); ++i) {
        if (i != first_taken) {
            out += ", ";
        }
        out += schedule[i].date;
        out += " (";
        out += plain_decimal(schedule[i].amount);
        out += ')';
    }
    return out;
}

// Tab, CR and LF shown as backslash escapes so that each row stays on one line.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::array<std::string, report_column_count> body_cells(const ReportRow& r) {
    std::array<std::string, report_column_count> out;
    const auto cells = report_cells(r);
    for (std::size_t c = 0; c < report_column_count; ++c) {
        out[c] = ' ';
        // Escaping before the widths are measured makes a tab count as the two characters shown.
        out[c] +=
            cells[c].is_count ? plain_decimal(cells[c].count) : escape_controls(cells[c].text);
    }
    return out;
}

// Width is in code points, not bytes, so a multi-byte character counts once. A cell longer than
// width is appended uncut.
void append_padded(std::string& line, const std::string& cell, std::size_t width,
                   bool align_right) {
    const std::size_t len = code_point_count(cell);
    const std::size_t pad = width > len ? width - len : 0;
    if (align_right) {
        line.append(pad, ' ');
        line += cell;
    } else {
        line += cell;
        line.append(pad, ' ');
    }
}

}  // namespace

std::vector<ReportRow> build_report_rows(const std::vector<GrantRecord>& grants) {
    std::vector<ReportRow> rows;
    rows.reserve(grants.size());
    for (const GrantRecord& g : grants) {
        std::uint64_t avail = 0;
        // The builtin returns true when the sum does not fit in 64 bits. One such grant ends the
        // whole build, and no rows are returned.
        if (__builtin_add_overflow(g.Shares_circle, g.Vested_circle, &avail)) {
            throw std::runtime_error("grant " + g.grant_date +
                                     ": available share count is too large");
        }
        ReportRow r;
        r.grant_date = g.grant_date;
        r.granted_quantity = g.granted_quantity;
        r.available_for_sale = avail;
        r.tax_track = g.tax_track;
        r.average_price = g.average_price;
        r.vested_available = avail;
        r.unvested = g.Unvested_circle;
        r.future_vests = future_vests_text(g);
        rows.push_back(std::move(r));
    }
    return rows;
}

std::string render_preview(const std::vector<ReportRow>& rows) {
    const std::size_t shown = std::min(rows.size(), preview_row_limit);

    // Row 0 is the header; the first column is the row number.
    std::vector<std::array<std::string, report_column_count + 1>> table;
    table.reserve(shown + 1);
    // The titles of the count columns get a leading space, as their cells do.
    const auto kinds = report_cells(ReportRow{});
    std::array<std::string, report_column_count + 1> header;
    for (std::size_t c = 0; c < report_column_count; ++c) {
        // Only is_count may be read from kinds: its text views point into a temporary row that no
        // longer exists. Slot 0 stays empty, above the row numbers.
        header[c + 1] =
            kinds[c].is_count ? std::string(" ") + report_titles[c] : std::string(report_titles[c]);
    }
    table.push_back(std::move(header));
    for (std::size_t i = 0; i < shown; ++i) {
        std::array<std::string, report_column_count + 1> line;
        line[0] = plain_decimal(i);
        const auto cells = body_cells(rows[i]);
        std::copy(cells.begin(), cells.end(), line.begin() + 1);
        table.push_back(std::move(line));
    }

    // The braces zero the widths, which the max below reads before writing.
    std::array<std::size_t, report_column_count + 1> widths{};
    for (const auto& line : table) {
        for (std::size_t c = 0; c < line.size(); ++c) {
            widths[c] = std::max(widths[c], code_point_count(line[c]));
        }
    }

    std::string out;
    for (std::size_t l = 0; l < table.size(); ++l) {
        if (l != 0) {
            out += '\n';
        }
        for (std::size_t c = 0; c < table[l].size(); ++c) {
            if (c != 0) {
                out += ' ';
            }
            // Row numbers are left-aligned, all other columns right-aligned.
            append_padded(out, table[l][c], widths[c], c != 0);
        }
    }
    return out;
}

}  // namespace vestara
