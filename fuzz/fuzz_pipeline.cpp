// SPDX-License-Identifier: Apache-2.0
// Fuzz target: a page's bytes through the whole run as the desktop front end makes it:
// parse_html, the completeness rule, the totals and the quiet report files, which are
// removed again afterwards.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "extract/parse.h"
#include "extract/scanner.h"
#include "fuzz_common.h"
#include "page/file_error.h"
#include "report/files.h"
#include "report/totals.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vestara;
    const auto& folder = fuzz::scratch_folder();
    const auto page = folder / "page.html";
    const auto workbook = folder / "report.xlsx";
    fuzz::write_bytes(page, data, size);

    try {
        const ParseResult parsed = parse_html(page.string());
        if (grants_complete(parsed.grants)) {
            const PortfolioTotals totals = compute_totals(parsed.grants, parsed.stock_price);
            (void)totals;
            process_grants(page.string(), parsed.grants, workbook.string(), true,
                           parsed.download_date);
        }
    } catch (const std::runtime_error&) {
        // Totals that overflow are reported as errors by design.
    } catch (const FileError&) {
        // So are unknown charsets, counts beyond 64 bits and report files that cannot be
        // written.
    }
    std::error_code ec;
    std::filesystem::remove(workbook, ec);
    std::filesystem::remove(folder / "report.csv", ec);
    return 0;
}
