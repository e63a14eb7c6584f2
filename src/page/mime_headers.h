// SPDX-License-Identifier: Apache-2.0
// Lines, header blocks and Content-Type values of Internet messages, read leniently as
// browsers write them for single-file web archives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "page/ascii.h"

namespace vestara {

std::string_view trim_folding_space(std::string_view s);

// One line of a text: [begin, content_end) is its text without the line break (LF or
// CRLF), next is where the following line starts.
struct Line {
    std::size_t begin;
    std::size_t content_end;
    std::size_t next;
};

inline Line line_at(std::string_view text, std::size_t pos) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (end > pos && text[end - 1] == '\r') {
        --end;
    }
    return {pos, end, next};
}

inline std::string_view line_text(std::string_view text, const Line& line) {
    return text.substr(line.begin, line.content_end - line.begin);
}

// One header of a block, as positions in the block's text: the value is the text after
// the colon through the end of its last continuation line, without the final line break.
struct RawHeader {
    std::string_view name;
    std::size_t line_start;
    std::size_t value_begin;
    std::size_t value_end;
};

// What a line of a header block is: a header line, a continuation of the open header, or
// the blank line or other line that ends the block.
enum class HeaderLine { header, continuation, blank, other };

// A header block as read so far, line by line.
struct HeaderBlockReading {
    RawHeader header{};  // the header being read, while open
    bool open = false;
};

HeaderLine header_line_kind(std::string_view line, bool header_open, std::size_t& name_length);

// Takes the next line of a header block: its text, where it starts and where its text
// ends (as positions in the block's text). A header goes to visit once its last
// continuation line is read; visit returns false to stop, and then the result is none.
// Otherwise returns what the line was.
template <typename Visit>
std::optional<HeaderLine> take_header_line(HeaderBlockReading& block, std::string_view line,
                                           std::size_t line_begin, std::size_t content_end,
                                           Visit&& visit) {
    std::size_t name_length = 0;
    const HeaderLine kind = header_line_kind(line, block.open, name_length);
    if (kind == HeaderLine::continuation) {
        block.header.value_end = content_end;
        return kind;
    }
    if (block.open && !visit(std::as_const(block.header)) && kind == HeaderLine::header) {
        return std::nullopt;
    }
    if (kind == HeaderLine::header) {
        block.header = {line.substr(0, name_length), line_begin, line_begin + name_length + 1,
                        content_end};
    }
    block.open = kind == HeaderLine::header;
    return kind;
}

// Reads header lines from the start of text up to the blank line, handing each header to
// visit once its last continuation line is read; visit returns false to stop there. A
// line that is neither a header nor a continuation ends the block without a blank line,
// and starts the body. Returns where the body starts (the end of text when stopped).
template <typename Visit>
std::size_t read_header_block(std::string_view text, Visit&& visit) {
    HeaderBlockReading block;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Line line = line_at(text, pos);
        const std::optional<HeaderLine> kind =
            take_header_line(block, line_text(text, line), line.begin, line.content_end, visit);
        if (!kind) {
            return text.size();
        }
        if (*kind == HeaderLine::blank) {
            return line.next;
        }
        if (*kind == HeaderLine::other) {
            return pos;
        }
        pos = line.next;
    }
    if (block.open) {
        visit(std::as_const(block.header));
    }
    return text.size();
}

// Value of the first header of the block with that name (any case), or none. The value
// is the text after the colon with the blanks after the colon and the final line break
// dropped; folded lines are kept with their line breaks, and bytes outside ASCII become
// U+FFFD.
std::optional<std::string> find_header(std::string_view header_block, std::string_view name);

// The value of the header as find_header gives it, in storage where a byte needed
// replacing, else as a view into text.
std::string_view header_value(std::string_view text, const RawHeader& header, std::string& storage);

// What a Content-Type header says about its part.
struct ContentType {
    std::string type;                     // "type/subtype" in small letters, no parameters
    std::optional<std::string> charset;   // unquoted, in small letters
    std::optional<std::string> boundary;  // of a multipart, its blanks at the end dropped
};

// Reads a Content-Type value as header_value gives it, or none when the part has no such
// header: then a part is text/plain, or an enclosed message inside a digest. The type
// runs to the first semicolon; parameters follow, separated by semicolons outside quoted
// strings, in the plain form or the forms of RFC 2231.
ContentType read_content_type(std::optional<std::string_view> value, bool inside_digest);

}  // namespace vestara
