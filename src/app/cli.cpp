// SPDX-License-Identifier: Apache-2.0
#include "app/cli.h"

#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string_view>

#include "extract/parse.h"
#include "extract/scanner.h"
#include "page/ascii.h"
#include "page/file_error.h"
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

std::string one_line_message(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex_digit(c >> 4);
            out += hex_digit(c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // A C1 control character, U+0080 to U+009F, in UTF-8.
            const auto low = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex_digit(low >> 4);
            out += hex_digit(low);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

int report_failure(const std::string& message) {
    std::cout << std::flush;
    std::cerr << "vestara: " << one_line_message(message) << '\n' << std::flush;
    return 2;
}

}  // namespace

int run_command_line(const std::string& input_html, const std::string& output_xlsx) {
    try {
        const ParseResult parsed = parse_html(input_html);
        if (!grants_complete(parsed.grants)) {
            std::cerr << guidance_text() << '\n' << std::flush;
            return 1;
        }
        // The totals are a pure computation; working them out before anything is written
        // means a total too large to hold fails the run with both files untouched. A total
        // that large comes from the page, which the message names.
        PortfolioTotals totals;
        try {
            totals = compute_totals(parsed.grants, parsed.stock_price);
        } catch (const std::runtime_error& e) {
            fail_on_file(input_html, e.what());
        }
        process_grants(input_html, parsed.grants, output_xlsx, false, parsed.download_date);
        std::cout << totals.summary << '\n' << std::flush;
        if (!std::cout) {
            // The report files are in place all the same; the message says so.
            return report_failure(
                FileError("standard output", "write error", report_paths(output_xlsx)).what());
        }
        return 0;
    } catch (const std::bad_alloc&) {
        // Memory runs short only for a page too large for this machine.
        return report_failure(out_of_memory(input_html).what());
    } catch (const std::length_error&) {
        return report_failure(out_of_memory(input_html).what());
    } catch (const std::exception& e) {
        return report_failure(e.what());
    }
}

}  // namespace vestara
