// SPDX-License-Identifier: Apache-2.0
// The grant scanner's entry: a saved page file in, its grants, share price and download
// date out.
#pragma once

#include <string>

#include "extract/grant.h"

namespace vestara {

// load_html, collect_texts, parse_stock_price and the scan, in that order. Throws FileError
// naming input_html when the page cannot be read, or holds a count too large to read.
ParseResult parse_html(const std::string& input_html);

}  // namespace vestara
