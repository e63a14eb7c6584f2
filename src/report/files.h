// Writes the report workbook and the CSV file beside it, and the console report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "extract/grant.h"

namespace vestara {

// The CSV path beside the workbook: the file name's extension replaced by ".csv".
std::string csv_path_for(const std::string& output_excel);

// Checks both paths, then writes the workbook, then the CSV file, each replaced
// atomically; then, unless quiet, prints the success line and the preview on standard
// output. Throws std::runtime_error("<path>: <reason>") when a file cannot be written; an
// existing file at that path is then left as it was. When the CSV file fails after the
// workbook was replaced, the message ends with "(the workbook <output_excel> was
// written)".
void process_grants(const std::vector<GrantRecord>& grants, const std::string& output_excel,
                    bool quiet = false,
                    const std::optional<std::string>& download_date = std::nullopt);

}  // namespace vestara
