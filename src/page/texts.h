// The page text list: the ordered, trimmed, non-empty visible text strings of an HTML text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vestara {

std::vector<std::string> collect_texts(std::string_view html_content);

}  // namespace vestara
