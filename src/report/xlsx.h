// SPDX-License-Identifier: Apache-2.0
// The report workbook: one worksheet "Sheet" holding the report table, built whole in
// memory as an Office Open XML package.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/rows.h"

namespace vestara {

// The most code points a workbook text cell holds.
inline constexpr std::size_t xlsx_cell_limit = 32767;

// The most rows a worksheet holds.
inline constexpr std::size_t xlsx_row_limit = 1048576;

// The <t> element of a shared string that a reader reads back as `text` cut to its first
// 32,767 code points, marked to keep its white space when it begins or ends with some.
// In its content "&", "<" and ">" become entities. Characters that XML cannot carry (the
// control characters other than tab and LF, U+FFFE and U+FFFF) and CR (which an XML
// parser would turn into LF) become "_xHHHH_" escapes, and the underscore that opens a
// literal "_xHHHH_" in the text becomes "_x005F_", so that a reader does not decode it.
// Bytes that are not UTF-8 become U+FFFD.
std::string text_element_xml(std::string_view text);

// The bytes of the workbook: the download-date preamble in A1 (and no row 2) when the date
// is present and not empty, the title row, then one row per report row. Texts are text
// cells in the shared string table, never formulas; an empty text leaves its cell empty.
// The counts in B, C, F and G are number cells holding their exact decimal digits (a
// reader that holds numbers as doubles gets the nearest double above 2^53). Pure: the
// same arguments always give the same bytes, and nothing is read or written outside
// memory. Throws std::runtime_error(reason) when the table has more rows than a
// worksheet holds, and std::bad_alloc when memory runs out.
std::string workbook_bytes(const std::vector<ReportRow>& rows,
                           const std::optional<std::string>& download_date);

}  // namespace vestara
