// SPDX-License-Identifier: Apache-2.0
// The page text list: the ordered, trimmed, non-empty visible text strings of an HTML text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestara {

// The list is read in order, and holds no copy of text the page already has. Each string
// is one entry of `entries`, a few bytes of unsigned numbers of 7 bits a byte, the low
// bytes first, each byte but the last with its top bit set:
// - the string's length in bytes times two, plus one when the string is a decoded copy;
// - for a string that is a view of the HTML text, then the number of bytes from the end
//   of the previous such view (or from the start of the text) to its start.
// A decoded copy, made when a character reference in the run was decoded, lies in
// `decoded` right after the copy before it. The HTML text must outlive the list.
struct PageTexts {
    std::string_view html;
    std::vector<unsigned char> entries;
    std::string decoded;
    std::size_t count = 0;  // strings in the list
};

// A place in the list, from its start.
struct TextCursor {
    std::size_t entry = 0;        // in entries
    std::size_t view_end = 0;     // end of the previous view, in the HTML text
    std::size_t decoded_end = 0;  // end of the previous decoded copy
};

// The string at the cursor, which then moves past it; none at the end of the list.
std::optional<std::string_view> next_text(const PageTexts& texts, TextCursor& cursor);

// Adds a copy of text at the end of the list.
void append_text(PageTexts& texts, std::string_view text);

PageTexts collect_texts(std::string_view html_content);
// The strings would point into a text about to be destroyed.
PageTexts collect_texts(std::string&& html_content) = delete;

}  // namespace vestara
