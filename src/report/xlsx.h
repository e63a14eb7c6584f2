// The report workbook: one worksheet "Sheet" with the report table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/atomic_file.h"
#include "report/rows.h"

namespace vestara {

// The most code points a workbook text cell holds.
inline constexpr std::size_t xlsx_cell_limit = 32767;

// The form of `text` to hand to the workbook writer so that a reader gets the text back
// as it stands, cut to its first 32,767 code points. The writer escapes control
// characters itself as "_xHHHH_" but passes a literal "_xHHHH_" through (a reader would
// decode it) and writes U+FFFE, U+FFFF and U+0000 raw (not allowed in XML), so here the
// underscore opening a literal "_xHHHH_" becomes "_x005F_", and those three characters
// become "_xFFFE_", "_xFFFF_" and "_x0000_". The escaped form may be longer than the cell
// limit; the workbook writer below stores it whole all the same.
std::string xlsx_cell_text(std::string_view text);

// Writes the workbook to output, replacing its target as a whole: the download-date
// preamble in A1 (and an empty row 2) when the date is present and not empty, the title
// row, then one row per report row with number cells in B, C, F and G. Counts above 2^53
// lose precision: a workbook number is a double. Each text keeps its first 32,767 code
// points, however many escapes they need. The finished workbook is read back and
// checked before it replaces anything. Throws std::runtime_error("<path>: <reason>") on
// failure, the target then left as it was.
void write_workbook(const OutputFile& output, const std::vector<ReportRow>& rows,
                    const std::optional<std::string>& download_date);

}  // namespace vestara
