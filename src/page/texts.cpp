#include "page/texts.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "page/entities.h"
#include "page/unicode.h"

// The page is read in one forward pass. Character data between two pieces of markup is
// one run; a run is decoded as it is read and kept (trimmed) unless an element whose
// content is hidden from the reader (script, style, template, rt, rp) is open.
//
// Recovery from malformed markup, chosen so that nothing is ever rescanned:
// - A tag, comment, declaration or processing instruction that the text ends inside is
//   markup up to the end of the text and is dropped with it; the run before it still
//   counts. A quoted attribute value that is never closed counts as such a tag.
// - "</" followed by anything but a letter is a bogus comment up to the next ">"
//   ("</>" included) and is dropped.
// - "<![CDATA[" starts a section that ends at "]]>" and is dropped like a comment. Any
//   other "<!" (marked sections, odd declarations) is a declaration up to the next ">".
// - A "<" that starts no markup (before a digit, a blank, or at the end) is character data.
// - Title and textarea content is parsed as ordinary markup with references decoded.
// - Raw text in script and style ends at "</" plus the element's name in any case,
//   followed by a blank, "/", ">" or the end of the text; the end tag may then carry
//   attributes. A self-closing <script/> or <style/> ends at once and starts no raw text.
//
// Character references:
// - A name followed by ";" decodes when the name with its ";" is in the table, and the
//   ";" is consumed. When it is not, the "&", the name and the ";" stay as written.
// - A name followed by anything else, or by the end of the text, decodes only when the
//   table holds the bare name (the legacy names such as amp, lt, nbsp, copy).
// - "&#" or "&#x" with no digits after it stays as written.
// - A decimal reference ends at the first character that is not a decimal digit, so
//   "&#36a" gives "$a"; a reference at the very end of the text decodes.
// - &#0; and references to surrogates give U+FFFD (a NUL would not survive the workbook);
//   noncharacters are valid code points and are kept.

namespace vestara {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_digit_value(char c) {
    if (is_ascii_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_name_char(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.';
}

// Blanks that separate a tag name from its attributes.
bool is_tag_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Windows-1252 characters for the bytes 128..159; the five bytes that code page leaves
// undefined keep their own value.
constexpr char32_t windows_1252_c1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Values above this are all treated alike, so digit strings of any length are clamped.
constexpr std::uint32_t numeric_limit = 0x110000;

char32_t numeric_reference_char(std::uint32_t value) {
    if (value == 0 || value >= numeric_limit || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0xFFFD;
    }
    if (value >= 0x80 && value <= 0x9F) {
        return windows_1252_c1[value - 0x80];
    }
    return value;
}

// Decodes the reference at html[pos] == '&' into out, or appends the "&" alone when no
// reference starts there. Returns the position after what was consumed.
std::size_t decode_reference(std::string_view html, std::size_t pos, std::string& out) {
    const std::size_t n = html.size();
    std::size_t p = pos + 1;
    if (p < n && html[p] == '#') {
        std::size_t q = p + 1;
        const bool hex = q < n && (html[q] == 'x' || html[q] == 'X');
        if (hex) {
            ++q;
        }
        const std::uint32_t base = hex ? 16 : 10;
        const std::size_t digits_begin = q;
        std::uint32_t value = 0;
        while (q < n) {
            const int d =
                hex ? hex_digit_value(html[q]) : (is_ascii_digit(html[q]) ? html[q] - '0' : -1);
            if (d < 0) {
                break;
            }
            value = std::min(value * base + static_cast<std::uint32_t>(d), numeric_limit);
            ++q;
        }
        if (q == digits_begin) {
            out.push_back('&');
            return pos + 1;
        }
        if (q < n && html[q] == ';') {
            ++q;
        }
        append_utf8(out, numeric_reference_char(value));
        return q;
    }
    if (p < n && is_ascii_letter(html[p])) {
        std::size_t q = p;
        while (q < n && is_name_char(html[q])) {
            ++q;
        }
        const bool has_semicolon = q < n && html[q] == ';';
        // With its ";" the name is looked up as written, ";" included; without it only
        // the legacy bare names match.
        const std::size_t end = has_semicolon ? q + 1 : q;
        if (const auto value = find_named_reference(html.substr(p, end - p))) {
            out.append(*value);
            return end;
        }
    }
    out.push_back('&');
    return pos + 1;
}

bool is_hidden_element(std::string_view name) {
    return name == "script" || name == "style" || name == "template" || name == "rt" ||
           name == "rp";
}

// The open elements. Names are interned to small ids; the count of open elements per id
// lets an end tag that matches nothing be dismissed without looking at the stack, and a
// matching end tag pops only what it closes, so every element is pushed and popped once.
struct open_elements {
    std::unordered_map<std::string, std::uint32_t> ids;
    std::vector<std::size_t> open_count;  // per id
    std::vector<bool> hidden;             // per id
    std::vector<std::uint32_t> stack;
    std::size_t hidden_open = 0;
};

void open_element(open_elements& open, const std::string& name) {
    const auto [it, inserted] =
        open.ids.try_emplace(name, static_cast<std::uint32_t>(open.open_count.size()));
    if (inserted) {
        open.open_count.push_back(0);
        open.hidden.push_back(is_hidden_element(name));
    }
    const std::uint32_t id = it->second;
    open.stack.push_back(id);
    ++open.open_count[id];
    if (open.hidden[id]) {
        ++open.hidden_open;
    }
}

// Ends the most recently opened element of this name and everything opened after it.
void close_element(open_elements& open, const std::string& name) {
    const auto it = open.ids.find(name);
    if (it == open.ids.end() || open.open_count[it->second] == 0) {
        return;
    }
    const std::uint32_t target = it->second;
    for (;;) {
        const std::uint32_t id = open.stack.back();
        open.stack.pop_back();
        --open.open_count[id];
        if (open.hidden[id]) {
            --open.hidden_open;
        }
        if (id == target) {
            return;
        }
    }
}

// Reads a tag from the first character of its name through its closing ">", with the
// name lower-cased into `name`. Attributes are skipped; a quoted value may hold ">".
// Returns false when the text ends inside the tag.
bool read_tag(std::string_view html, std::size_t& pos, std::string& name, bool& self_closing) {
    const std::size_t n = html.size();
    name.clear();
    self_closing = false;
    while (pos < n && !is_tag_blank(html[pos]) && html[pos] != '/' && html[pos] != '>') {
        name.push_back(ascii_lower(html[pos]));
        ++pos;
    }
    while (pos < n) {
        const char c = html[pos];
        if (c == '>') {
            ++pos;
            return true;
        }
        if (is_tag_blank(c)) {
            ++pos;
            continue;
        }
        if (c == '/') {
            ++pos;
            if (pos < n && html[pos] == '>') {
                ++pos;
                self_closing = true;
                return true;
            }
            continue;
        }
        // Attribute name: at least one character, then up to a blank, "/", ">" or "=".
        ++pos;
        while (pos < n && !is_tag_blank(html[pos]) && html[pos] != '/' && html[pos] != '>' &&
               html[pos] != '=') {
            ++pos;
        }
        while (pos < n && is_tag_blank(html[pos])) {
            ++pos;
        }
        if (pos >= n || html[pos] != '=') {
            continue;
        }
        ++pos;
        while (pos < n && is_tag_blank(html[pos])) {
            ++pos;
        }
        if (pos < n && (html[pos] == '"' || html[pos] == '\'')) {
            const std::size_t close = html.find(html[pos], pos + 1);
            if (close == std::string_view::npos) {
                pos = n;
                return false;
            }
            pos = close + 1;
        } else {
            while (pos < n && !is_tag_blank(html[pos]) && html[pos] != '>') {
                ++pos;
            }
        }
    }
    return false;
}

// Position of the "<" of the end tag that closes raw text opened by `name` (lower case),
// searching from pos, or the end of the text.
std::size_t find_raw_text_end(std::string_view html, std::size_t pos, std::string_view name) {
    const std::size_t n = html.size();
    for (;;) {
        const std::size_t lt = html.find("</", pos);
        if (lt == std::string_view::npos) {
            return n;
        }
        const std::size_t after = lt + 2 + name.size();
        bool match = after <= n;
        for (std::size_t k = 0; match && k < name.size(); ++k) {
            match = ascii_lower(html[lt + 2 + k]) == name[k];
        }
        if (match &&
            (after == n || is_tag_blank(html[after]) || html[after] == '/' || html[after] == '>')) {
            return lt;
        }
        pos = lt + 2;
    }
}

// Position after the comment whose text starts at pos (just after "<!--").
std::size_t skip_comment(std::string_view html, std::size_t pos) {
    const std::size_t n = html.size();
    // "<!-->" and "<!--->" are complete, empty comments.
    if (pos < n && html[pos] == '>') {
        return pos + 1;
    }
    if (html.substr(pos, 2) == "->") {
        return pos + 2;
    }
    for (;;) {
        const std::size_t dashes = html.find("--", pos);
        if (dashes == std::string_view::npos) {
            return n;
        }
        if (html.substr(dashes + 2, 1) == ">") {
            return dashes + 3;
        }
        if (html.substr(dashes + 2, 2) == "!>") {
            return dashes + 4;
        }
        pos = dashes + 1;
    }
}

// Position after the first occurrence of `terminator` at or after pos, or the end.
std::size_t skip_past(std::string_view html, std::size_t pos, std::string_view terminator) {
    const std::size_t found = html.find(terminator, pos);
    return found == std::string_view::npos ? html.size() : found + terminator.size();
}

}  // namespace

std::vector<std::string> collect_texts(std::string_view html) {
    std::vector<std::string> texts;
    std::string run;
    std::string name;
    open_elements open;
    const std::size_t n = html.size();

    const auto end_run = [&] {
        if (open.hidden_open == 0) {
            const std::string_view trimmed = trim_white_space(run);
            if (!trimmed.empty()) {
                texts.emplace_back(trimmed);
            }
        }
        run.clear();
    };

    std::size_t pos = 0;
    while (pos < n) {
        const char c = html[pos];
        if (c == '&') {
            pos = decode_reference(html, pos, run);
            continue;
        }
        if (c != '<') {
            const std::size_t next = std::min(html.find_first_of("<&", pos), n);
            run.append(html.substr(pos, next - pos));
            pos = next;
            continue;
        }
        const char d = pos + 1 < n ? html[pos + 1] : '\0';
        if (is_ascii_letter(d)) {
            end_run();
            pos += 1;
            bool self_closing = false;
            if (!read_tag(html, pos, name, self_closing)) {
                break;
            }
            if (!self_closing) {
                open_element(open, name);
                if (name == "script" || name == "style") {
                    // The raw text lies inside a hidden element, so it is never a run.
                    pos = find_raw_text_end(html, pos, name);
                }
            }
        } else if (d == '/') {
            end_run();
            pos += 2;
            if (pos < n && is_ascii_letter(html[pos])) {
                bool self_closing = false;
                if (!read_tag(html, pos, name, self_closing)) {
                    break;
                }
                close_element(open, name);
            } else {
                pos = skip_past(html, pos, ">");
            }
        } else if (d == '!') {
            end_run();
            if (html.substr(pos, 4) == "<!--") {
                pos = skip_comment(html, pos + 4);
            } else if (html.substr(pos, 9) == "<![CDATA[") {
                pos = skip_past(html, pos + 9, "]]>");
            } else {
                pos = skip_past(html, pos + 2, ">");
            }
        } else if (d == '?') {
            end_run();
            pos = skip_past(html, pos + 2, ">");
        } else {
            run.push_back('<');
            ++pos;
        }
    }
    end_run();
    return texts;
}

}  // namespace vestara
