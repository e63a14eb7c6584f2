// SPDX-License-Identifier: Apache-2.0
// The page text list: the ordered, trimmed, non-empty visible text strings of an HTML text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestara {

// The list, read in order with next_text. A string is a view of the HTML text, or of the
// list's own copy where a character reference in it was decoded. The HTML text must
// outlive the list. How the strings are noted is texts.cpp's own affair.
struct PageTexts {
    std::string_view html;
    std::vector<std::vector<unsigned char>> entries;  // one for each string, in blocks
    std::string decoded;                              // the decoded copies, in list order
    std::size_t count = 0;                            // strings in the list
};

// A place in the list, from its start.
struct TextCursor {
    std::size_t block = 0;        // in entries
    std::size_t entry = 0;        // in that block
    std::size_t view_end = 0;     // end of the previous view, in the HTML text
    std::size_t decoded_end = 0;  // end of the previous decoded copy
};

// The string at the cursor, which then moves past it; none at the end of the list.
std::optional<std::string_view> next_text(const PageTexts& texts, TextCursor& cursor);

PageTexts collect_texts(std::string_view html_content);
// The strings would point into a text about to be destroyed.
PageTexts collect_texts(std::string&& html_content) = delete;

}  // namespace vestara
