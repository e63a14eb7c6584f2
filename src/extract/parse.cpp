// SPDX-License-Identifier: Apache-2.0
#include "extract/parse.h"

#include <stdexcept>
#include <utility>

#include "extract/scanner.h"
#include "page/file_error.h"
#include "page/loader.h"
#include "page/texts.h"

namespace vestara {

ParseResult parse_html(const std::string& input_html) {
    LoadedPage page = load_html(input_html);
    const PageTexts texts = collect_texts(page.html_content);
    ParseResult result;
    result.stock_price = parse_stock_price(texts);
    try {
        result.grants = scan_grants(texts);
    } catch (const std::runtime_error& e) {
        // The scan names the offending string; the reader also needs to know which file.
        fail_on_file(input_html, e.what());
    }
    result.download_date = std::move(page.download_date);
    return result;
}

}  // namespace vestara
