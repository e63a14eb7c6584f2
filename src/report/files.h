// SPDX-License-Identifier: Apache-2.0
// Writes the report workbook and the CSV file beside it, and the console report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "extract/grant.h"
#include "page/file_error.h"

namespace vestara {

// The CSV path beside the workbook: the file name's extension replaced by ".csv".
std::string csv_path_for(const std::string& output_excel);

// Plans both files against the input page `input_html` (see plan_outputs), which neither
// may name, builds the workbook and the CSV text in memory, then writes both, all or none
// (see write_outputs); then, unless quiet, prints the success line and the preview on
// standard output. When the workbook path itself ends in ".csv", the CSV path is the same
// text and only the CSV file is written there. Throws FileError when a path is refused or
// a file cannot be written; the message says which files were written, if any.
void process_grants(const std::string& input_html, const std::vector<GrantRecord>& grants,
                    const std::string& output_excel, bool quiet = false,
                    const std::optional<std::string>& download_date = std::nullopt);

// The files a run with this workbook path writes: the workbook and the CSV file, or the
// one file when both paths are the same.
std::vector<std::string> report_paths(const std::string& output_excel);

}  // namespace vestara
