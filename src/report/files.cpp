#include "report/files.h"

#include <iostream>
#include <stdexcept>

#include "report/atomic_file.h"
#include "report/csv.h"
#include "report/rows.h"
#include "report/xlsx.h"

namespace vestara {

std::string csv_path_for(const std::string& output_excel) {
    const auto slash = output_excel.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = output_excel.rfind('.');
    if (dot != std::string::npos && dot >= name_start) {
        return output_excel.substr(0, dot) + ".csv";
    }
    return output_excel + ".csv";
}

void process_grants(const std::vector<GrantRecord>& grants, const std::string& output_excel,
                    bool quiet, const std::optional<std::string>& download_date) {
    install_temp_file_cleanup();
    const std::vector<ReportRow> rows = build_report_rows(grants);
    const std::string output_csv = csv_path_for(output_excel);

    // Both paths are checked before either file is written, so a path that cannot take a
    // report leaves both as they were.
    const OutputFile workbook = check_output_file(output_excel);
    const OutputFile csv = check_output_file(output_csv);

    // The workbook is complete and in place before the CSV file is started.
    write_workbook(workbook, rows, download_date);
    try {
        write_csv(csv, rows, download_date);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + " (the workbook " + output_excel +
                                 " was written)");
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
