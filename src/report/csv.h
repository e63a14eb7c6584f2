// SPDX-License-Identifier: Apache-2.0
// The CSV form of the report table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/rows.h"

namespace vestara {

// One field: bare, or in double quotes with inner quotes doubled when it holds a comma, a
// double quote, CR or LF.
std::string csv_field(std::string_view text);

// The whole file: the download-date preamble (two CR LF lines) when the date is present
// and not empty, the title line, then one line per row; every table line ends with the
// platform's line separator.
std::string csv_content(const std::vector<ReportRow>& rows,
                        const std::optional<std::string>& download_date);

}  // namespace vestara
