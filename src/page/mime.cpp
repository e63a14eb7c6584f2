#include "page/mime.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "page/ascii.h"
#include "page/buffer.h"
#include "page/unicode.h"

namespace vestara {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_folding_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_folding_space(std::string_view s) {
    while (!s.empty() && is_folding_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_folding_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// One line of the message: [begin, content_end) is its text without the line break,
// next is where the following line starts.
struct Line {
    std::size_t begin;
    std::size_t content_end;
    std::size_t next;
};

Line line_at(std::string_view text, std::size_t pos) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
        std::size_t end = text.size();
        if (end > pos && text[end - 1] == '\r') {
            --end;
        }
        return {pos, end, text.size()};
    }
    std::size_t end = lf;
    if (end > pos && text[end - 1] == '\r') {
        --end;
    }
    return {pos, end, lf + 1};
}

// Length of the header name at the start of the line when the line is a header line
// ("name:" with a name of printable ASCII other than the colon), else zero.
std::size_t header_name_length(std::string_view line) {
    static constexpr auto name_chars = [] {
        std::array<bool, 256> table{};
        for (int c = 33; c <= 126; ++c) {
            table[static_cast<std::size_t>(c)] = c != ':';
        }
        return table;
    }();
    std::size_t i = 0;
    while (i < line.size() && name_chars[static_cast<unsigned char>(line[i])]) {
        ++i;
    }
    return i < line.size() && line[i] == ':' ? i : 0;
}

std::string header_value_text(std::string_view raw) {
    while (!raw.empty() && is_blank(raw.front())) {
        raw.remove_prefix(1);
    }
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c);
        } else {
            out.append(replacement_utf8);
        }
    }
    return out;
}

// One header of a block, as positions in the message text: the value is the text after
// the colon through the end of its last continuation line, without the final line break.
struct RawHeader {
    std::string_view name;
    std::size_t line_start;
    std::size_t value_begin;
    std::size_t value_end;
};

std::string value_of(std::string_view text, const RawHeader& h) {
    return header_value_text(text.substr(h.value_begin, h.value_end - h.value_begin));
}

// Text that had to be rewritten is kept in MimeMessage::rewritten, where it stays put
// while the deque grows, so views of it hold as views of the message do.
std::string_view keep(std::deque<std::string>& rewritten, std::string text) {
    return rewritten.emplace_back(std::move(text));
}

// The value as value_of gives it, as a view into the text where no byte needs
// replacing, else kept in rewritten.
std::string_view value_view(std::string_view text, const RawHeader& h,
                            std::deque<std::string>& rewritten) {
    std::string_view raw = text.substr(h.value_begin, h.value_end - h.value_begin);
    while (!raw.empty() && is_blank(raw.front())) {
        raw.remove_prefix(1);
    }
    unsigned char all_bits = 0;
    for (char c : raw) {
        all_bits |= static_cast<unsigned char>(c);
    }
    if (all_bits >= 0x80) {
        return keep(rewritten, header_value_text(raw));
    }
    return raw;
}

// What a line of a header block is: a header line (name_length set), a continuation of
// the open header, or the blank line or other line that ends the block.
enum class HeaderLine { header, continuation, blank, other };

HeaderLine header_line_kind(std::string_view content, bool open, std::size_t& name_length) {
    if (content.empty()) {
        return HeaderLine::blank;
    }
    if (is_blank(content.front())) {
        return open ? HeaderLine::continuation : HeaderLine::other;
    }
    name_length = header_name_length(content);
    return name_length == 0 ? HeaderLine::other : HeaderLine::header;
}

// A header block as read so far, line by line.
struct HeaderBlockReading {
    RawHeader header{};  // the header being read, while open
    bool open = false;
};

// Takes the next line of a header block: its text, where it starts and where its text
// ends (as positions in the block's text). A header goes to visit once its last
// continuation line is read; visit returns false to stop, and then the result is none.
// Otherwise returns what the line was.
template <typename Visit>
std::optional<HeaderLine> take_header_line(HeaderBlockReading& block, std::string_view content,
                                           std::size_t line_begin, std::size_t content_end,
                                           Visit&& visit) {
    std::size_t name_length = 0;
    const HeaderLine kind = header_line_kind(content, block.open, name_length);
    if (kind == HeaderLine::continuation) {
        block.header.value_end = content_end;
        return kind;
    }
    if (block.open && !visit(std::as_const(block.header)) && kind == HeaderLine::header) {
        return std::nullopt;
    }
    if (kind == HeaderLine::header) {
        block.header = {content.substr(0, name_length), line_begin, line_begin + name_length + 1,
                        content_end};
    }
    block.open = kind == HeaderLine::header;
    return kind;
}

// Reads header lines up to the blank line, handing each header to visit once its last
// continuation line is read; visit returns false to stop there. A line that is neither a
// header nor a continuation ends the block without a blank line, and starts the body.
// Returns where the body starts (when not stopped early).
template <typename Visit>
std::size_t read_header_block(std::string_view text, Visit&& visit) {
    HeaderBlockReading block;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Line line = line_at(text, pos);
        const std::optional<HeaderLine> kind =
            take_header_line(block, text.substr(line.begin, line.content_end - line.begin),
                             line.begin, line.content_end, visit);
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

// The first header of the block with that name (any case).
std::optional<RawHeader> first_header(std::string_view text, std::string_view name) {
    std::optional<RawHeader> found;
    read_header_block(text, [&](const RawHeader& h) {
        if (equals_ignoring_case(h.name, name)) {
            found = h;
            return false;
        }
        return true;
    });
    return found;
}

// The value with its quotes undone: a view into it where that leaves out only the quotes,
// else kept in rewritten.
std::string_view unquote(std::string_view value, std::deque<std::string>& rewritten) {
    if (value.empty() || value.front() != '"') {
        return value;
    }
    std::size_t j = 1;
    while (j < value.size() && value[j] != '"' && value[j] != '\\') {
        ++j;
    }
    if (j == value.size() || value[j] == '"') {
        return value.substr(1, j - 1);
    }
    std::string out(value.substr(1, j - 1));
    for (std::size_t i = j; i < value.size();) {
        j = i;
        while (j < value.size() && value[j] != '"' && value[j] != '\\') {
            ++j;
        }
        out.append(value.substr(i, j - i));
        if (j == value.size() || value[j] == '"') {
            break;
        }
        // A backslash stands for the character after it, and for itself at the very end.
        if (j + 1 == value.size()) {
            out.push_back('\\');
            break;
        }
        out.push_back(value[j + 1]);
        i = j + 2;
    }
    return keep(rewritten, std::move(out));
}

// Undoes the "%XX" escapes of an extended parameter value; a "%" without two hex digits
// stays as it is.
std::string percent_decode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && hex_digit_value(value[i + 1]) >= 0 &&
            hex_digit_value(value[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(value[i + 1]) * 16 +
                                            hex_digit_value(value[i + 2])));
            i += 2;
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

// An extended value: charset'language'text, where the text is percent-escaped. The
// charset and language only name the text's encoding, and the values read here are
// plain tokens, so they are dropped; a value without them is taken whole.
std::string extended_value(std::string_view value, bool with_prefix) {
    if (with_prefix) {
        const std::size_t first = value.find('\'');
        const std::size_t second =
            first == std::string_view::npos ? first : value.find('\'', first + 1);
        if (second != std::string_view::npos) {
            value.remove_prefix(second + 1);
        }
    }
    return percent_decode(value);
}

// The section number of a continued parameter "name*N" or "name*N*": digits without a
// leading zero (other than "0" itself), or none when the text is not one.
std::optional<std::size_t> section_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 6 || (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    std::size_t n = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) {
            return std::nullopt;
        }
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// One Content-Type parameter (name in any case) as read so far, in each of its forms:
// the plain "name=", of which the first wins, and where that is missing the forms of
// RFC 2231, an extended value "name*=charset'language'%XX..." and a value continued over
// sections "name*0=", "name*1=", ..., each of which may be extended ("name*0*=") too.
// Values are kept as they stand, quotes and all, and unquoted once the form is chosen.
struct ParameterReading {
    struct Section {
        std::size_t number;
        bool encoded;
        std::string_view value;
    };
    std::string_view name;
    std::optional<std::string_view> plain;
    std::optional<std::string_view> extended;
    std::vector<Section> sections;
};

void read_parameter(ParameterReading& p, std::string_view key, std::string_view value) {
    const std::string_view name = p.name;
    if (p.plain || key.size() < name.size()) {
        return;
    }
    if (key.size() == name.size()) {
        if (equals_ignoring_case(key, name)) {
            p.plain = value;
        }
        return;
    }
    if (key[name.size()] == '*' && equals_ignoring_case(key.substr(0, name.size()), name)) {
        std::string_view rest = key.substr(name.size() + 1);
        if (rest.empty()) {
            if (!p.extended) {
                p.extended = value;
            }
        } else {
            const bool encoded = rest.back() == '*';
            if (encoded) {
                rest.remove_suffix(1);
            }
            if (const auto number = section_number(rest)) {
                p.sections.push_back({*number, encoded, value});
            }
        }
    }
}

// The value of a parameter missing in its plain form, from its forms of RFC 2231, or
// none. Kept in rewritten.
std::optional<std::string_view> value_of_other_forms(ParameterReading& p,
                                                     std::deque<std::string>& rewritten) {
    if (p.extended) {
        return keep(rewritten, extended_value(unquote(*p.extended, rewritten), true));
    }
    using Section = ParameterReading::Section;
    std::vector<Section>& sections = p.sections;
    // Sections join in number order from 0 up to the first one missing; of two with the
    // same number the first counts.
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.number < b.number; });
    std::optional<std::string> joined;
    std::size_t expected = 0;
    for (const Section& section : sections) {
        if (section.number < expected) {
            continue;
        }
        if (section.number != expected) {
            break;
        }
        if (!joined) {
            joined.emplace();
        }
        const std::string_view value = unquote(section.value, rewritten);
        if (section.encoded) {
            *joined += extended_value(value, expected == 0);
        } else {
            *joined += value;
        }
        ++expected;
    }
    if (!joined) {
        return std::nullopt;
    }
    return keep(rewritten, std::move(*joined));
}

// The parameter's value, unquoted, from the forms read; none when it is missing. Text
// built for it is kept in rewritten. Most values are plain or missing; the other forms
// are read out of line.
std::optional<std::string_view> parameter_value(ParameterReading& p,
                                                std::deque<std::string>& rewritten) {
    if (p.plain) {
        return unquote(*p.plain, rewritten);
    }
    if (!p.extended && p.sections.empty()) {
        return std::nullopt;
    }
    return value_of_other_forms(p, rewritten);
}

// The end of the segment of a Content-Type value that starts at i: the first semicolon
// outside quoted strings, in which a backslash escapes the next character.
std::size_t segment_end(std::string_view value, std::size_t i) {
    for (;;) {
        const std::size_t semicolon = std::min(value.find(';', i), value.size());
        const std::size_t quote = value.substr(0, semicolon).find('"', i);
        if (quote == std::string_view::npos) {
            return semicolon;
        }
        for (i = quote + 1; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
        }
        if (i == value.size()) {
            return i;
        }
        ++i;
    }
}

// Reads the parameters of a Content-Type value into readings, in one pass. Segments
// are separated by semicolons outside quoted strings; the first one, which ends at
// first_end, is the type itself.
void read_content_type_parameters(std::string_view header_value, std::size_t first_end,
                                  std::span<ParameterReading> readings) {
    for (std::size_t i = first_end; i < header_value.size();) {
        const std::size_t begin = i + 1;
        i = segment_end(header_value, begin);
        const std::string_view segment = header_value.substr(begin, i - begin);
        const std::size_t eq = segment.find('=');
        if (eq != std::string_view::npos) {
            const std::string_view key = trim_folding_space(segment.substr(0, eq));
            const std::string_view value = trim_folding_space(segment.substr(eq + 1));
            for (ParameterReading& reading : readings) {
                read_parameter(reading, key, value);
            }
        }
    }
}

bool has_capitals(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The text in small letters: a view of it where it has no capitals, else kept in
// rewritten.
std::string_view in_small_letters(std::string_view text, std::deque<std::string>& rewritten) {
    return has_capitals(text) ? keep(rewritten, lower_ascii(text)) : text;
}

// The content type for a Content-Type value (none when the header is missing), whose
// type runs to type_end: a view of the value itself where it already stands in small
// letters without blanks around the "/", else kept in rewritten.
std::string_view content_type_of(std::optional<std::string_view> header_value, std::size_t type_end,
                                 bool inside_digest, std::deque<std::string>& rewritten) {
    if (!header_value) {
        return inside_digest ? "message/rfc822" : "text/plain";
    }
    const std::string_view type = header_value->substr(0, type_end);
    const std::size_t slash = type.find('/');
    if (slash == std::string_view::npos || type.find('/', slash + 1) != std::string_view::npos) {
        return "text/plain";
    }
    const std::string_view major = trim_folding_space(type.substr(0, slash));
    const std::string_view minor = trim_folding_space(type.substr(slash + 1));
    if (major.data() + major.size() == type.data() + slash &&
        minor.data() == type.data() + slash + 1 && !has_capitals(type)) {
        return type.substr(static_cast<std::size_t>(major.data() - type.data()),
                           major.size() + 1 + minor.size());
    }
    return keep(rewritten, lower_ascii(major) + "/" + lower_ascii(minor));
}

enum class Delimiter { none, separator, close };

// A boundary line is "--" and the boundary, then "--" for the closing one, then only
// blanks up to the line break.
Delimiter delimiter_kind(std::string_view line, std::string_view boundary) {
    if (line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-' ||
        line.substr(2, boundary.size()) != boundary) {
        return Delimiter::none;
    }
    std::string_view rest = line.substr(boundary.size() + 2);
    Delimiter kind = Delimiter::separator;
    if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') {
        kind = Delimiter::close;
        rest.remove_prefix(2);
    }
    for (char c : rest) {
        if (!is_blank(c)) {
            return Delimiter::none;
        }
    }
    return kind;
}

// The text of a part ends before the line break that precedes the next boundary line.
std::size_t end_before_line_break(std::string_view text, std::size_t begin, std::size_t pos) {
    if (pos > begin && text[pos - 1] == '\n') {
        --pos;
        if (pos > begin && text[pos - 1] == '\r') {
            --pos;
        }
    }
    return pos;
}

// A hash of a key, eight bytes at a time.
std::uint64_t key_hash(std::string_view key) {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15;
    std::uint64_t h = key.size() * multiplier;
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, key.data() + i, 8);
        h = (h ^ word) * multiplier;
        h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    for (; i < key.size(); ++i) {
        tail = (tail << 8) | static_cast<unsigned char>(key[i]);
    }
    h = (h ^ tail) * multiplier;
    return h ^ (h >> 29);
}

struct Span {
    std::size_t begin;
    std::size_t end;
};

// The headers of a part that its place in the tree depends on; the others stay in the
// message text, where find_header reads them.
struct PartHeaders {
    std::optional<RawHeader> type;
    std::optional<RawHeader> encoding;
    std::size_t last_header_start = 0;
};

void note_header(PartHeaders& headers, const RawHeader& h) {
    if (!headers.type && equals_ignoring_case(h.name, "content-type")) {
        headers.type = h;
    } else if (!headers.encoding && equals_ignoring_case(h.name, "content-transfer-encoding")) {
        headers.encoding = h;
    }
    headers.last_header_start = h.line_start;
}

// Sets the part from the headers read from the start of text, the part's text, whose
// header block ends at body_start, and the boundary when the part is a multipart that
// has one. Returns where the body starts.
std::size_t apply_part_headers(std::string_view text, PartHeaders& headers, std::size_t body_start,
                               bool inside_digest, MimePart& part,
                               std::optional<std::string_view>& boundary,
                               std::deque<std::string>& rewritten) {
    const std::optional<RawHeader>& type_header = headers.type;
    std::optional<RawHeader>& encoding_header = headers.encoding;
    std::optional<std::string_view> type_value;
    std::size_t type_end = 0;
    if (type_header) {
        type_value = value_view(text, *type_header, rewritten);
        // The type runs to the first semicolon, the first segment of the value to the
        // first one outside quoted strings: the same one unless the type holds a quote.
        type_end = std::min(type_value->find(';'), type_value->size());
    }
    part.content_type = content_type_of(type_value, type_end, inside_digest, rewritten);
    if (type_value) {
        ParameterReading readings[2];
        readings[0].name = "charset";
        readings[1].name = "boundary";
        const bool quote_in_type =
            type_value->substr(0, type_end).find('"') != std::string_view::npos;
        read_content_type_parameters(
            *type_value, quote_in_type ? segment_end(*type_value, 0) : type_end, readings);
        if (const auto charset = parameter_value(readings[0], rewritten)) {
            part.charset = in_small_letters(*charset, rewritten);
        }
        if (part.content_type.starts_with("multipart/")) {
            // Trimmed as a view of its own and stored once: trimming it in place
            // through the optional cost a stall on every multipart.
            if (const auto value = parameter_value(readings[1], rewritten)) {
                std::string_view b = *value;
                while (!b.empty() && is_folding_space(b.back())) {
                    b.remove_suffix(1);
                }
                boundary = b;
            }
        }
    }

    // A multipart whose header block runs straight into its first boundary line: when
    // that line happens to look like a header, the block ends there all the same.
    if (boundary && headers.last_header_start > type_header->line_start) {
        read_header_block(text, [&](const RawHeader& h) {
            if (h.line_start <= type_header->line_start) {
                return true;
            }
            const Line line = line_at(text, h.line_start);
            if (delimiter_kind(text.substr(line.begin, line.content_end - line.begin), *boundary) !=
                Delimiter::none) {
                body_start = h.line_start;
                return false;
            }
            return true;
        });
        if (encoding_header && encoding_header->line_start >= body_start) {
            encoding_header.reset();
        }
    }

    if (encoding_header) {
        part.transfer_encoding = in_small_letters(
            trim_folding_space(value_view(text, *encoding_header, rewritten)), rewritten);
    }
    part.header_block = text.substr(0, body_start);
    part.raw_body = text.substr(body_start);
    return body_start;
}

// Reads the headers of the part [span) of the message into part, as apply_part_headers.
// Returns where the body starts.
std::size_t read_part_headers(std::string_view message, Span span, bool inside_digest,
                              MimePart& part, std::optional<std::string_view>& boundary,
                              std::deque<std::string>& rewritten) {
    const std::string_view text = message.substr(span.begin, span.end - span.begin);
    PartHeaders headers;
    const std::size_t body_start = read_header_block(text, [&](const RawHeader& h) {
        note_header(headers, h);
        return true;
    });
    return span.begin +
           apply_part_headers(text, headers, body_start, inside_digest, part, boundary, rewritten);
}

constexpr std::array<signed char, 256> make_base64_table() {
    std::array<signed char, 256> table{};
    for (auto& v : table) {
        v = -1;
    }
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return table;
}

// Copies the literal text [begin, end) of a quoted-printable body to w (which may lie
// before begin in the same buffer), leaving out the
// blanks at the end of each line (padding that transport may have added) and, when the
// stretch ends the body, at its very end. Returns the new write position.
char* copy_literal_span(const char* begin, const char* end, bool ends_body, char* w) {
    const char* copied = begin;
    const char* p = begin;
    auto copy = [&](const char* upto) {
        std::memmove(w, copied, static_cast<std::size_t>(upto - copied));
        w += upto - copied;
    };
    while (p < end) {
        const auto* lf =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (lf == nullptr) {
            break;
        }
        const char* line_end = lf;
        if (line_end > begin && line_end[-1] == '\r') {
            --line_end;
        }
        const char* blanks = line_end;
        while (blanks > begin && is_blank(blanks[-1])) {
            --blanks;
        }
        if (blanks != line_end) {
            copy(blanks);
            copied = line_end;
        }
        p = lf + 1;
    }
    const char* stop = end;
    if (ends_body) {
        while (stop > copied && is_blank(stop[-1])) {
            --stop;
        }
    }
    copy(stop);
    return w;
}

// The tree is read in one pass over the lines of the message. The parts open at a line
// are a stack, from the message itself to the innermost; each open multipart has a frame,
// and a line starting with "--" is looked up among the frames' boundaries. A part ends
// before the line break that precedes a boundary line of a multipart around it, or at
// the end of the message: all the parts inside that multipart end there together.

constexpr std::uint32_t no_frame = static_cast<std::uint32_t>(-1);

struct OpenPart {
    MimePart* part;     // in MimeMessage::parts, whose elements stay put as it grows
    std::size_t begin;  // where its text starts in the message
    std::size_t body_begin;
    bool inside_digest;
    bool reading_headers;
};

struct Frame {
    std::uint32_t depth;  // its multipart's place in the stack of open parts
    std::uint32_t entry;  // its boundary in the boundary table
    bool digest;          // its parts are enclosed messages unless they say otherwise
    bool in_part;         // a boundary line has been read, so one of its parts is open
    bool closed;          // its closing line has been read: the rest is epilogue
};

// Each boundary text that some frame has had, with the frames open now that have it,
// outermost first: frames are numbered by depth, so each next one is a larger number.
// Few boundaries are used by two open frames at once, so the second and later ones are
// kept apart, in a list of TreeReading::inner_frames once there are any.
constexpr std::uint32_t no_list = static_cast<std::uint32_t>(-1);

struct BoundaryEntry {
    std::string_view key;  // into the message or MimeMessage::rewritten
    std::uint32_t outermost;
    std::uint32_t inner = no_list;
};

// What a line starting with "--" is: a boundary line of a frame (the outermost one it
// belongs to), separating or closing, or neither.
struct DelimiterMatch {
    std::uint32_t frame = no_frame;
    bool closing = false;
};

struct TreeReading {
    std::string_view message;
    MimeMessage result;
    // In blocks, as the parts are: in a message nested thousands deep, a stack that grew
    // by moving to ever larger room made the memory of each reading come back from the
    // system fresh for the next one.
    std::deque<OpenPart> open;
    std::vector<Frame> frames;
    std::vector<BoundaryEntry> entries;
    std::vector<std::vector<std::uint32_t>> inner_frames;
    // A power of two of them, each 0 when free, else the entry number + 1 in the low half
    // and the high half of its hash in the high one. That half also gives the slot where
    // the search for a key starts, so the table grows without hashing its keys again.
    std::vector<std::uint64_t> slots;
    // Lines ending in a carriage return are looked up ahead, in runs (see delimiter_at);
    // the answers hold until a frame opens, in file order.
    std::vector<std::pair<std::size_t, DelimiterMatch>> ahead;
    std::size_t ahead_next = 0;
    std::vector<Line> run;
    // The header block of the innermost part as read so far, while it reads headers:
    // positions are from the part's start.
    PartHeaders headers;
    HeaderBlockReading header_block;
    std::size_t dashed_boundaries = 0;  // open frames whose boundary ends in "--"
    // A header block read before the line after it was looked at (see
    // parse_mime_message): what to undo should that line end the part.
    struct Unchecked {
        std::size_t line = static_cast<std::size_t>(-1);
        std::size_t open = 0;
        std::size_t frames = 0;
        std::size_t parts = 0;
    } unchecked;
};

constexpr std::uint64_t slot_hash_bits = 0xFFFFFFFF00000000;

std::size_t first_slot(std::uint64_t hash, std::size_t mask) {
    return static_cast<std::size_t>(hash >> 32) & mask;
}

// The slot of the key in the boundary table: the one holding it, or the free one where
// it belongs.
std::size_t entry_slot(const TreeReading& r, std::string_view key, std::uint64_t hash) {
    const std::size_t mask = r.slots.size() - 1;
    std::size_t slot = first_slot(hash, mask);
    while (r.slots[slot] != 0) {
        const std::uint64_t s = r.slots[slot];
        if ((s & slot_hash_bits) == (hash & slot_hash_bits) &&
            r.entries[static_cast<std::uint32_t>(s) - 1].key == key) {
            break;
        }
        slot = (slot + 1) & mask;
    }
    return slot;
}

const BoundaryEntry* find_entry(const TreeReading& r, std::string_view key) {
    const auto e = static_cast<std::uint32_t>(r.slots[entry_slot(r, key, key_hash(key))]);
    return e == 0 ? nullptr : &r.entries[e - 1];
}

// Whether frames other than the outermost one are open with the entry's boundary.
bool has_inner_frames(const TreeReading& r, const BoundaryEntry& e) {
    return e.inner != no_list && !r.inner_frames[e.inner].empty();
}

// The outermost frame open with that boundary that lies inside the frame `outside` (any
// frame when that is no_frame) and is not closed, or no_frame.
std::uint32_t outermost_frame(const TreeReading& r, std::string_view key,
                              std::uint32_t outside = no_frame) {
    const BoundaryEntry* e = find_entry(r, key);
    if (e == nullptr || e->outermost == no_frame) {
        return no_frame;
    }
    std::uint32_t frame = e->outermost;
    if (outside != no_frame && frame <= outside) {
        frame = no_frame;
        if (e->inner != no_list) {
            const std::vector<std::uint32_t>& inner = r.inner_frames[e->inner];
            const auto it = std::upper_bound(inner.begin(), inner.end(), outside);
            frame = it == inner.end() ? no_frame : *it;
        }
    }
    // Only the innermost frame can be closed: nothing opens inside a closed one.
    if (frame == no_frame || r.frames[frame].closed) {
        return no_frame;
    }
    return frame;
}

// The match for the text after a line's "--": as a separator the text less its final
// blanks is the boundary, as a closing line that less a final "--".
DelimiterMatch match_boundary_text(const TreeReading& r, std::string_view after_dashes,
                                   std::uint32_t outside = no_frame) {
    while (!after_dashes.empty() && is_blank(after_dashes.back())) {
        after_dashes.remove_suffix(1);
    }
    DelimiterMatch match{outermost_frame(r, after_dashes, outside), false};
    if (after_dashes.size() >= 2 && after_dashes.ends_with("--")) {
        const std::uint32_t closing =
            outermost_frame(r, after_dashes.substr(0, after_dashes.size() - 2), outside);
        if (closing < match.frame) {
            match = {closing, true};
        }
    }
    return match;
}

std::string_view line_text(std::string_view message, const Line& line) {
    return message.substr(line.begin, line.content_end - line.begin);
}

bool starts_with_dashes(std::string_view message, std::size_t pos) {
    return pos + 1 < message.size() && message[pos] == '-' && message[pos + 1] == '-';
}

// Most boundary lines are the innermost open multipart's. When no other open frame has
// its boundary and no open boundary ends in "--", a line that is its boundary line is no
// other frame's, and that is known without the table.
std::optional<DelimiterMatch> innermost_boundary_line(const TreeReading& r, std::string_view text) {
    if (r.frames.empty() || r.dashed_boundaries != 0) {
        return std::nullopt;
    }
    auto frame = static_cast<std::uint32_t>(r.frames.size() - 1);
    if (r.frames[frame].closed) {
        if (frame == 0) {
            return std::nullopt;
        }
        --frame;
    }
    const BoundaryEntry& entry = r.entries[r.frames[frame].entry];
    if (has_inner_frames(r, entry)) {
        return std::nullopt;
    }
    const Delimiter kind = delimiter_kind(text, entry.key);
    if (kind == Delimiter::none) {
        return std::nullopt;
    }
    return DelimiterMatch{frame, kind == Delimiter::close};
}

// What the line is. A part's last line loses one more carriage return, the one before the
// line break that the part's end leaves out: so a line whose text ends in one is a
// boundary line only as the last line of the multipart's body, that is when the next
// line is a boundary line of a frame outside it. Such lines are looked up in runs, from
// the first line that does not end so back to this one. The line starts with "--".
DelimiterMatch delimiter_at(TreeReading& r, const Line& line) {
    const std::string_view message = r.message;
    while (r.ahead_next < r.ahead.size() && r.ahead[r.ahead_next].first < line.begin) {
        ++r.ahead_next;
    }
    if (r.ahead_next < r.ahead.size() && r.ahead[r.ahead_next].first == line.begin) {
        return r.ahead[r.ahead_next].second;
    }
    std::string_view text = line_text(message, line);
    if (text.back() != '\r') {
        if (const auto match = innermost_boundary_line(r, text)) {
            return *match;
        }
        return match_boundary_text(r, text.substr(2));
    }
    r.run.clear();
    DelimiterMatch next;
    for (Line l = line;;) {
        if (l.next >= message.size()) {
            break;  // the last line: no part ends right after it
        }
        r.run.push_back(l);
        l = line_at(message, l.next);
        text = line_text(message, l);
        if (!text.starts_with("--")) {
            break;
        }
        if (text.back() != '\r') {
            next = match_boundary_text(r, text.substr(2));
            break;
        }
    }
    r.ahead.clear();
    r.ahead_next = 0;
    for (auto it = r.run.rbegin(); it != r.run.rend(); ++it) {
        if (next.frame != no_frame) {
            const std::string_view t = line_text(message, *it);
            next = match_boundary_text(r, t.substr(2, t.size() - 3), next.frame);
        }
        r.ahead.emplace_back(it->begin, next);
    }
    std::reverse(r.ahead.begin(), r.ahead.end());
    return r.run.empty() ? DelimiterMatch{} : r.ahead.front().second;
}

void open_part(TreeReading& r, std::size_t begin, bool inside_digest) {
    r.open.push_back({&r.result.parts.emplace_back(), begin, begin, inside_digest, true});
    r.headers = {};
    r.header_block = {};
}

// Gives the boundary table eight times the slots. Spreading the slots out again costs
// more than the room when thousands of multiparts nest, so it is done seldom.
void grow_table(TreeReading& r) {
    std::vector<std::uint64_t> slots(8 * r.slots.size(), 0);
    const std::size_t mask = slots.size() - 1;
    for (const std::uint64_t taken : r.slots) {
        if (taken != 0) {
            std::size_t free_slot = first_slot(taken, mask);
            while (slots[free_slot] != 0) {
                free_slot = (free_slot + 1) & mask;
            }
            slots[free_slot] = taken;
        }
    }
    r.slots = std::move(slots);
}

void open_frame(TreeReading& r, std::string_view boundary, bool digest) {
    const std::uint64_t hash = key_hash(boundary);
    std::size_t slot = entry_slot(r, boundary, hash);
    if (r.slots[slot] == 0) {
        // The table is kept at most half full.
        if (2 * (r.entries.size() + 1) > r.slots.size()) {
            grow_table(r);
            slot = entry_slot(r, boundary, hash);
        }
        r.entries.push_back({boundary, no_frame});
        r.slots[slot] = (hash & slot_hash_bits) | r.entries.size();
    }
    const std::uint32_t entry = static_cast<std::uint32_t>(r.slots[slot]) - 1;
    const auto number = static_cast<std::uint32_t>(r.frames.size());
    BoundaryEntry& e = r.entries[entry];
    if (e.outermost == no_frame) {
        e.outermost = number;
    } else {
        if (e.inner == no_list) {
            e.inner = static_cast<std::uint32_t>(r.inner_frames.size());
            r.inner_frames.emplace_back();
        }
        r.inner_frames[e.inner].push_back(number);
    }
    r.frames.push_back(
        {static_cast<std::uint32_t>(r.open.size() - 1), entry, digest, false, false});
    r.dashed_boundaries += e.key.ends_with("--") ? 1 : 0;
    // A new frame may be what a line looked up ahead belongs to.
    r.ahead.clear();
    r.ahead_next = 0;
}

// Closes the frames from number count on.
void pop_frames(TreeReading& r, std::size_t count) {
    while (r.frames.size() > count) {
        BoundaryEntry& e = r.entries[r.frames.back().entry];
        r.dashed_boundaries -= e.key.ends_with("--") ? 1 : 0;
        if (has_inner_frames(r, e)) {
            r.inner_frames[e.inner].pop_back();
        } else {
            e.outermost = no_frame;
        }
        r.frames.pop_back();
    }
}

// Ends the open parts from depth on at end, and the frames of the multiparts among them.
// Every part read since one of them opened lies inside it.
void close_parts(TreeReading& r, std::size_t depth, std::size_t end) {
    for (std::size_t k = depth; k < r.open.size(); ++k) {
        const OpenPart& p = r.open[k];
        MimePart& part = *p.part;
        part.raw_body = r.message.substr(p.body_begin, end - p.body_begin);
        part.subtree_end = r.result.parts.size();
    }
    r.open.resize(depth);
    std::size_t frames = r.frames.size();
    while (frames > 0 && r.frames[frames - 1].depth >= depth) {
        --frames;
    }
    pop_frames(r, frames);
}

// Where the current part of the frame ends, for its boundary line at line_begin.
std::size_t part_end(const TreeReading& r, std::uint32_t frame, std::size_t line_begin) {
    return end_before_line_break(r.message, r.open[r.frames[frame].depth + 1].begin, line_begin);
}

// Reads the header block of the innermost part, whose text runs to end at least as far
// as its header block reaches, and starts on its body. With the block's headers already
// read up to body_start they are taken as they are. Returns where reading goes on: the
// body's start, or resume where the body is empty.
std::size_t finish_headers(TreeReading& r, std::size_t end, std::size_t resume,
                           std::optional<std::size_t> body_start = std::nullopt) {
    OpenPart& p = r.open.back();
    p.begin = std::min(p.begin, end);
    MimePart& part = *p.part;
    std::optional<std::string_view> boundary;
    if (body_start) {
        p.body_begin = p.begin + apply_part_headers(r.message.substr(p.begin, end - p.begin),
                                                    r.headers, *body_start, p.inside_digest, part,
                                                    boundary, r.result.rewritten);
    } else {
        p.body_begin = read_part_headers(r.message, {p.begin, end}, p.inside_digest, part, boundary,
                                         r.result.rewritten);
    }
    p.reading_headers = false;
    const std::size_t body_begin = p.body_begin;
    if (boundary) {
        open_frame(r, *boundary, part.content_type == "multipart/digest");
    } else if (part.content_type == "message/rfc822") {
        open_part(r, body_begin, false);
    }
    return body_begin < end ? body_begin : resume;
}

// A boundary line of the frame: the frame's current part ends, with all the parts inside
// it, and the next one starts after the line unless it is the closing one.
void take_boundary_line(TreeReading& r, DelimiterMatch match, const Line& line) {
    Frame& frame = r.frames[match.frame];
    if (frame.in_part) {
        close_parts(r, frame.depth + 1, part_end(r, match.frame, line.begin));
    }
    if (match.closing) {
        frame.closed = true;
        frame.in_part = false;
    } else {
        frame.in_part = true;
        open_part(r, line.next, frame.digest);
    }
}

// The part whose header block was read last (as u tells) ends before the line at
// line_begin, a boundary line of the frame, so its last line was the blank one that ended
// the block: undoes that reading and reads the block again as far as the part goes.
// Text that the reading kept in rewritten stays there, as the boundary table may still
// view it. Returns where reading goes on.
std::size_t read_headers_again(TreeReading& r, const TreeReading::Unchecked& u, std::uint32_t frame,
                               std::size_t line_begin) {
    close_parts(r, u.open, line_begin);
    pop_frames(r, u.frames);
    r.result.parts.resize(u.parts);
    r.ahead.clear();
    OpenPart& p = r.open.back();
    *p.part = MimePart{};
    p.reading_headers = true;
    return finish_headers(r, part_end(r, frame, line_begin), line_begin);
}

}  // namespace

MimeMessage parse_mime_message(std::string_view message) {
    TreeReading r;
    r.message = message;
    r.slots.assign(16, 0);
    open_part(r, 0, false);
    std::size_t pos = 0;
    while (pos < message.size() || r.open.back().reading_headers) {
        if (pos >= message.size()) {
            pos = finish_headers(r, message.size(), message.size());
            continue;
        }
        const Line line = line_at(message, pos);
        const std::string_view text = line_text(message, line);
        DelimiterMatch match;
        if (text.starts_with("--")) {
            match = delimiter_at(r, line);
        }
        if (line.begin == r.unchecked.line) {
            const TreeReading::Unchecked u = r.unchecked;
            r.unchecked.line = static_cast<std::size_t>(-1);
            if (match.frame < u.frames) {
                pos = read_headers_again(r, u, match.frame, line.begin);
                continue;
            }
        }
        OpenPart& inner = r.open.back();
        if (match.frame != no_frame) {
            if (inner.reading_headers) {
                // The part ends inside its header block: read it as far as it goes, then
                // come back to this line.
                pos = finish_headers(r, part_end(r, match.frame, line.begin), line.begin);
            } else {
                take_boundary_line(r, match, line);
                pos = line.next;
            }
            continue;
        }
        if (inner.reading_headers) {
            const std::size_t at = line.begin - inner.begin;
            const std::optional<HeaderLine> kind = take_header_line(
                r.header_block, text, at, line.content_end - inner.begin, [&](const RawHeader& h) {
                    note_header(r.headers, h);
                    return true;
                });
            if (kind == HeaderLine::header || kind == HeaderLine::continuation) {
                pos = line.next;
                continue;
            }
            // The block ends at this line. Its text reaches past the line unless the part
            // ends right after it, and only then does the block differ when the line is
            // blank (it is left out), or a lone carriage return (it loses that and is
            // blank). The line after is looked at next, and the reading is undone then
            // if that line ends the part.
            const bool check_next =
                (text.empty() || text == "\r") && starts_with_dashes(message, line.next);
            const TreeReading::Unchecked before{line.next, r.open.size(), r.frames.size(),
                                                r.result.parts.size()};
            pos = finish_headers(r, line.next, line.next,
                                 kind == HeaderLine::blank ? line.next - inner.begin : at);
            // The body starts after a blank line and at a carriage return; a message
            // enclosed there reads the same line again, and only the outer reading is
            // undone.
            if (check_next && (pos == line.next || pos == line.begin) &&
                r.unchecked.line != line.next) {
                r.unchecked = before;
            }
            continue;
        }
        pos = line.next;
    }
    close_parts(r, 0, message.size());
    return std::move(r.result);
}

std::optional<std::string> find_header(const MimePart& part, std::string_view name) {
    if (const auto h = first_header(part.header_block, name)) {
        return value_of(part.header_block, *h);
    }
    return std::nullopt;
}

std::string decoded_body(const MimePart& part) {
    return decode_transfer_encoding(part.raw_body, part.transfer_encoding);
}

namespace {

bool is_uuencode_name(std::string_view name) {
    return name == "x-uuencode" || name == "uuencode" || name == "uue" || name == "x-uue";
}

}  // namespace

std::string decode_transfer_encoding(std::string_view body, std::string_view encoding) {
    if (is_uuencode_name(lower_ascii(trim_folding_space(encoding)))) {
        if (auto data = decode_uuencode(body)) {
            return std::move(*data);
        }
        return std::string(body);
    }
    std::string out = make_large_buffer(body.size());
    out.resize(*decode_transfer_encoding_into(body, encoding, out.data()));
    return out;
}

std::optional<std::size_t> decode_transfer_encoding_into(std::string_view body,
                                                         std::string_view encoding, char* out) {
    const std::string name = lower_ascii(trim_folding_space(encoding));
    if (name == "base64") {
        return decode_base64_into(body, out);
    }
    if (name == "quoted-printable") {
        return decode_quoted_printable_into(body, out);
    }
    if (is_uuencode_name(name)) {
        // A short line stands for as many bytes as its count says, so the data may be
        // longer than the text.
        if (auto data = decode_uuencode(body)) {
            if (data->size() > body.size()) {
                return std::nullopt;
            }
            std::memmove(out, data->data(), data->size());
            return data->size();
        }
    }
    std::memmove(out, body.data(), body.size());
    return body.size();
}

std::size_t decode_base64_into(std::string_view text, char* out) {
    static constexpr auto table = make_base64_table();
    char* w = out;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (char c : text) {
        if (c == '=') {
            // Padding closes the group; left-over bits are not data. Decoding goes on,
            // so that several encoded pieces written one after another all come out.
            bits = 0;
            bit_count = 0;
            continue;
        }
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) {
            continue;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            *w++ = static_cast<char>((bits >> bit_count) & 0xFF);
        }
    }
    return static_cast<std::size_t>(w - out);
}

std::size_t decode_quoted_printable_into(std::string_view text, char* out) {
    char* w = out;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        // Escapes often follow one another: look for the next "=" only past literal text.
        const auto* eq =
            *p == '='
                ? p
                : static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(end - p)));
        const char* const span_end = eq != nullptr ? eq : end;
        if (span_end != p) {
            w = copy_literal_span(p, span_end, eq == nullptr, w);
        }
        if (eq == nullptr) {
            break;
        }
        p = eq + 1;
        if (end - p > 1) {
            const int hi = hex_digit_value(p[0]);
            const int lo = hex_digit_value(p[1]);
            if (hi >= 0 && lo >= 0) {
                *w++ = static_cast<char>(hi * 16 + lo);
                p += 2;
                continue;
            }
        }
        const char* q = p;
        while (q < end && is_blank(*q)) {
            ++q;
        }
        if (q == end) {  // a soft break at the very end
            break;
        }
        if (*q == '\n') {
            p = q + 1;
            continue;
        }
        if (*q == '\r' && end - q > 1 && q[1] == '\n') {
            p = q + 2;
            continue;
        }
        *w++ = '=';
    }
    return static_cast<std::size_t>(w - out);
}

std::optional<std::string> decode_uuencode(std::string_view text) {
    std::size_t pos = 0;
    bool begun = false;
    while (pos < text.size()) {
        const Line line = line_at(text, pos);
        pos = line.next;
        if (text.substr(line.begin, line.content_end - line.begin).starts_with("begin ")) {
            begun = true;
            break;
        }
    }
    if (!begun) {
        return std::nullopt;
    }
    auto sixbits = [](char c) { return static_cast<unsigned>((c - 32) & 63); };
    std::string out;
    while (pos < text.size()) {
        const Line line = line_at(text, pos);
        pos = line.next;
        const std::string_view content = text.substr(line.begin, line.content_end - line.begin);
        if (content.empty() || trim_folding_space(content) == "end") {
            break;
        }
        const std::size_t count = sixbits(content[0]);
        // Characters missing at the end of a short line read as zero bits.
        auto at = [&](std::size_t k) { return k < content.size() ? sixbits(content[k]) : 0u; };
        for (std::size_t produced = 0, k = 1; produced < count; k += 4) {
            const unsigned group = (at(k) << 18) | (at(k + 1) << 12) | (at(k + 2) << 6) | at(k + 3);
            for (int shift = 16; shift >= 0 && produced < count; shift -= 8, ++produced) {
                out.push_back(static_cast<char>((group >> shift) & 0xFF));
            }
        }
    }
    return out;
}

}  // namespace vestara
