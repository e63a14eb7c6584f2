// The page text list: the ordered, trimmed, non-empty visible text strings of an HTML text.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vestara {

// The list holds no copy of text the page already has: a string is a view of the HTML
// text when its run needed no decoding, and of a decoded copy of the run, kept in
// `decoded`, when a character reference in it was decoded. The HTML text must outlive the
// list.
struct PageTexts {
    std::vector<std::string_view> strings;
    std::deque<std::string> decoded;  // never moves its strings as it grows

    PageTexts() = default;
    PageTexts(PageTexts&&) = default;
    PageTexts& operator=(PageTexts&&) = default;
    // A copy's strings would still point into the original's decoded runs.
    PageTexts(const PageTexts&) = delete;
    PageTexts& operator=(const PageTexts&) = delete;
};

PageTexts collect_texts(std::string_view html_content);
// The strings would point into a text about to be destroyed.
PageTexts collect_texts(std::string&& html_content) = delete;

}  // namespace vestara
