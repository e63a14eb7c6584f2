#include "app/cli.h"

#include <exception>
#include <iostream>

#include "extract/scanner.h"
#include "report/files.h"
#include "report/totals.h"

namespace vestara {

const std::string portal_url = "https://" VESTARA_PORTAL_HOST "/BrenmarClient/op2/equity/rsu";

std::string guidance_text() {
    return "ERROR: Incomplete or missing grant data detected.\n"
           "This usually happens if the HTML file was saved incorrectly or grants were not "
           "fully expanded.\n"
           "\n"
           "Please follow these exact steps to download the correct data:\n"
           "1. Navigate to: " +
           portal_url +
           "\n"
           "2. Ensure you are logged in and the page is fully loaded.\n"
           "3. CRITICAL: Expand every single grant row so that the 'More Info' and 'Vesting "
           "dates' sections are visible.\n"
           "4. Right-click anywhere on the page and select 'Save As...'\n"
           "5. Ensure the save format is set to 'Webpage, Complete'.\n"
           "6. Run this script again on the newly saved HTML file.";
}

std::string usage_line() {
    return "Usage: vestara <input.html> <output.xlsx>";
}

int run_command_line(const std::string& input_html, const std::string& output_xlsx) {
    try {
        const ParseResult parsed = parse_html(input_html);
        if (!grants_complete(parsed.grants)) {
            std::cerr << guidance_text() << '\n' << std::flush;
            return 1;
        }
        // The totals are a pure computation; working them out before anything is written
        // means a total too large to hold fails the run with both files untouched.
        const PortfolioTotals totals = compute_totals(parsed.grants, parsed.stock_price);
        process_grants(parsed.grants, output_xlsx, false, parsed.download_date);
        std::cout << totals.summary << '\n' << std::flush;
        if (!std::cout) {
            std::cerr << "vestara: standard output: write error\n";
            return 2;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cout << std::flush;
        std::cerr << "vestara: " << e.what() << '\n' << std::flush;
        return 2;
    }
}

}  // namespace vestara
