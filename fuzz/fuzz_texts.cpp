// SPDX-License-Identifier: Apache-2.0
// Fuzz target: any text through collect_texts, checking what every string of the list
// promises: not empty, not starting or ending with white space, valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "page/charset.h"
#include "page/texts.h"
#include "page/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vestara;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The loader only ever hands over valid UTF-8.
    const std::string html = decode_utf8(std::string(bytes));
    const PageTexts texts = collect_texts(html);
    TextCursor cursor;
    std::size_t count = 0;
    while (const std::optional<std::string_view> text = next_text(texts, cursor)) {
        if (text->empty() || trim_white_space(*text) != *text ||
            decode_utf8(std::string(*text)) != *text) {
            std::abort();
        }
        ++count;
    }
    if (count != texts.count) {
        std::abort();
    }
    return 0;
}
