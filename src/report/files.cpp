// SPDX-License-Identifier: Apache-2.0
#include "report/files.h"

#include <iostream>
#include <stdexcept>
#include <string_view>

#include "page/file_error.h"
#include "report/csv.h"
#include "report/output_files.h"
#include "report/rows.h"
#include "report/xlsx.h"

namespace vestara {

// Turns grants into report rows, renders those as a workbook and a CSV text, and passes both to
// the output writer together. process_grants derives the CSV path from the workbook path and has
// the paths vetted before it renders in memory, so a rendering failure leaves the disk untouched.
// The console report comes last, once the files are in place.
std::string csv_path_for(const std::string& output_excel) {
    const auto slash = output_excel.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = output_excel.rfind('.');
    // A dot counts only inside the file name: in "my.dir/out" it sits at 2 and the name starts at
    // 7, so ".csv" is appended instead.
    if (dot != std::string::npos && dot >= name_start) {
        return output_excel.substr(0, dot) + ".csv";
    }
    return output_excel + ".csv";
}

std::vector<std::string> report_paths(const std::string& output_excel) {
    const std::string output_csv = csv_path_for(output_excel);
    if (output_csv == output_excel) {
        return {output_csv};
    }
    return {output_excel, output_csv};
}

void process_grants(const std::string& input_html, const std::vector<GrantRecord>& grants,
                    const std::string& output_excel, bool quiet,
                    const std::optional<std::string>& download_date) {
    const std::vector<ReportRow> rows = build_report_rows(grants);
    const std::string output_csv = csv_path_for(output_excel);
    // A workbook path ending in ".csv" gives the CSV path the same text: the CSV file,
    // written second, takes the workbook's place, so only it is written.
    const std::vector<std::string> paths = report_paths(output_excel);
    const bool one_file = paths.size() == 1;

    // Every path is checked before anything is built or written.
    const OutputPlan plan = plan_outputs(input_html, paths);
    const std::string csv = csv_content(rows, download_date);
    if (one_file) {
        write_outputs(plan, {csv});
    } else {
        std::string workbook;
        try {
            workbook = workbook_bytes(rows, download_date);
        } catch (const std::runtime_error& e) {
            // The reason the table does not fit a workbook.
            fail_on_file(output_excel, e.what());
        }
        write_outputs(plan, {workbook, csv});
    }

    if (quiet) {
        return;
    }
    std::cout << "Successfully processed " << grants.size() << " grants and saved to "
              << output_excel << " and " << output_csv << ".\n";
    if (!rows.empty()) {
        std::cout << "\nPreview of first 3 rows:\n" << render_preview(rows) << '\n';
    }
    std::cout << std::flush;
}

}  // namespace vestara
