// SPDX-License-Identifier: Apache-2.0
#include "page/texts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "page/ascii.h"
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

bool is_name_char(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.';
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
    for (const std::string_view hidden : {"script", "style", "template", "rt", "rp"}) {
        if (equals_ignoring_case(name, hidden)) {
            return true;
        }
    }
    return false;
}

bool is_raw_text_element(std::string_view name) {
    return equals_ignoring_case(name, "script") || equals_ignoring_case(name, "style");
}

// Tag names compare without regard to ASCII case, so the names of the table are views of
// the page as written. The hash takes eight bytes at a time with the bit 0x20 of each byte
// set: that makes a capital letter small, and two names equal in either case hash alike.
// It starts from a seed drawn for each run, so that no page can be written to make its
// names collide.
struct NameHash {
    std::uint64_t seed;
    static std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
        h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
        return h ^ (h >> 32);
    }
    std::size_t operator()(std::string_view name) const {
        constexpr std::uint64_t small_letters = 0x2020202020202020ULL;
        std::uint64_t h = seed ^ name.size();
        std::size_t i = 0;
        for (; i + 8 <= name.size(); i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, name.data() + i, 8);
            h = mix(h, word | small_letters);
        }
        if (i < name.size()) {
            std::uint64_t word = 0;
            for (std::size_t k = 0; i + k < name.size(); ++k) {
                word |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[i + k]) | 0x20)
                        << (8 * k);
            }
            h = mix(h, word);
        }
        return h;
    }
};

struct NameEquals {
    bool operator()(std::string_view a, std::string_view b) const {
        return equals_ignoring_case(a, b);
    }
};

// A run of open elements of one name in a row, as one entry of the stack: a page that
// opens the same element over and over without ending it, such as a "b" before every
// word, takes one entry.
struct OpenRun {
    std::uint32_t name;  // its id
    std::uint32_t count;
};

// The open elements, innermost last. Each name has an id, given when it is first opened.
// The count of open elements per name lets an end tag that matches nothing be dismissed
// without looking at the stack, and a matching end tag pops only what it closes, so every
// element is pushed and popped once.
struct OpenElements {
    std::unordered_map<std::string_view, std::uint32_t, NameHash, NameEquals> ids{
        0, NameHash{std::random_device()()}};
    std::vector<std::uint32_t> open_count;  // by id
    std::vector<std::uint32_t> hidden_ids;  // of the names whose content is hidden: five at most
    std::vector<OpenRun> stack;
    // The name of the innermost open element as written, or empty when it is not known
    // (after its run was popped): an element opened inside one of its own name, and the end
    // tag of the innermost element, then need no lookup.
    std::string_view top_name;
    std::size_t hidden_open = 0;  // open elements whose content is hidden
    // The name last looked up or given an id, as written, and its id.
    std::string_view last_name;
    std::uint32_t last_id = 0;
};

// The id of a name that has one, or none.
std::optional<std::uint32_t> find_id(OpenElements& open, std::string_view name) {
    if (equals_ignoring_case(name, open.last_name)) {
        return open.last_id;
    }
    const auto found = open.ids.find(name);
    if (found == open.ids.end()) {
        return std::nullopt;
    }
    open.last_name = name;
    open.last_id = found->second;
    return found->second;
}

bool is_hidden_id(const OpenElements& open, std::uint32_t id) {
    return std::find(open.hidden_ids.begin(), open.hidden_ids.end(), id) != open.hidden_ids.end();
}

void open_element(OpenElements& open, std::string_view name) {
    std::uint32_t id = 0;
    if (equals_ignoring_case(name, open.top_name)) {
        id = open.stack.back().name;
    } else if (const std::optional<std::uint32_t> known = find_id(open, name)) {
        id = *known;
    } else {
        id = static_cast<std::uint32_t>(open.open_count.size());
        open.ids.emplace(name, id);
        open.last_name = name;
        open.last_id = id;
        open.open_count.push_back(0);
        if (is_hidden_element(name)) {
            open.hidden_ids.push_back(id);
        }
    }
    if (!open.stack.empty() && open.stack.back().name == id &&
        open.stack.back().count < UINT32_MAX) {
        ++open.stack.back().count;
    } else {
        open.stack.push_back({id, 1});
    }
    open.top_name = name;
    ++open.open_count[id];
    open.hidden_open += is_hidden_id(open, id) ? 1 : 0;
}

// Ends the most recently opened element of this name and everything opened after it.
void close_element(OpenElements& open, std::string_view name) {
    const std::optional<std::uint32_t> found =
        equals_ignoring_case(name, open.top_name) ? open.stack.back().name : find_id(open, name);
    if (!found || open.open_count[*found] == 0) {
        return;
    }
    const std::uint32_t target = *found;
    for (;;) {
        OpenRun& top = open.stack.back();
        const std::uint32_t closed = top.name == target ? 1 : top.count;
        open.open_count[top.name] -= closed;
        open.hidden_open -= is_hidden_id(open, top.name) ? closed : 0;
        top.count -= closed;
        const bool done = top.name == target;
        if (top.count == 0) {
            open.stack.pop_back();
            open.top_name = {};
        }
        if (done) {
            return;
        }
    }
}

// Classes of the bytes that matter inside a tag, one bit each.
enum : unsigned char {
    tag_blank = 1,       // separates a tag name from its attributes
    name_stop = 2,       // ends a tag name: a blank, "/" or ">"
    attribute_stop = 4,  // ends an attribute name: a blank, "/", ">" or "="
    value_stop = 8,      // ends an unquoted attribute value: a blank or ">"
};

constexpr std::array<unsigned char, 256> make_tag_classes() {
    std::array<unsigned char, 256> classes{};
    for (const char c : {' ', '\t', '\n', '\f', '\r'}) {
        classes[static_cast<unsigned char>(c)] =
            tag_blank | name_stop | attribute_stop | value_stop;
    }
    classes['/'] = name_stop | attribute_stop;
    classes['>'] = name_stop | attribute_stop | value_stop;
    classes['='] = attribute_stop;
    return classes;
}

constexpr std::array<unsigned char, 256> tag_classes = make_tag_classes();

unsigned char tag_class(char c) {
    return tag_classes[static_cast<unsigned char>(c)];
}

// Position of the first byte at or after pos that has one of the classes, or the end.
std::size_t skip_until(std::string_view html, std::size_t pos, unsigned char classes) {
    while (pos < html.size() && (tag_class(html[pos]) & classes) == 0) {
        ++pos;
    }
    return pos;
}

std::size_t skip_blanks(std::string_view html, std::size_t pos) {
    while (pos < html.size() && (tag_class(html[pos]) & tag_blank) != 0) {
        ++pos;
    }
    return pos;
}

// Reads a tag from the first character of its name through its closing ">", and gives its
// name as written. Attributes are skipped; a quoted value may hold ">". Returns false when
// the text ends inside the tag.
bool read_tag(std::string_view html, std::size_t& pos, std::string_view& name, bool& self_closing) {
    const std::size_t n = html.size();
    self_closing = false;
    const std::size_t name_begin = pos;
    pos = skip_until(html, pos, name_stop);
    name = html.substr(name_begin, pos - name_begin);
    while (pos < n) {
        const char c = html[pos];
        if (c == '>') {
            ++pos;
            return true;
        }
        if ((tag_class(c) & tag_blank) != 0) {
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
        pos = skip_blanks(html, skip_until(html, pos + 1, attribute_stop));
        if (pos >= n || html[pos] != '=') {
            continue;
        }
        pos = skip_blanks(html, pos + 1);
        if (pos < n && (html[pos] == '"' || html[pos] == '\'')) {
            const void* close = std::memchr(html.data() + pos + 1, html[pos], n - pos - 1);
            if (close == nullptr) {
                pos = n;
                return false;
            }
            pos = static_cast<std::size_t>(static_cast<const char*>(close) - html.data()) + 1;
        } else {
            pos = skip_until(html, pos, value_stop);
        }
    }
    return false;
}

// Position of the "<" of the end tag that closes raw text opened by `name`, searching from
// pos, or the end of the text.
std::size_t find_raw_text_end(std::string_view html, std::size_t pos, std::string_view name) {
    const std::size_t n = html.size();
    for (;;) {
        const std::size_t lt = html.find("</", pos);
        if (lt == std::string_view::npos) {
            return n;
        }
        const std::size_t after = lt + 2 + name.size();
        if (after <= n && equals_ignoring_case(html.substr(lt + 2, name.size()), name) &&
            (after == n || (tag_class(html[after]) & name_stop) != 0)) {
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

bool starts_markup(char c) {
    return is_ascii_letter(c) || c == '/' || c == '!' || c == '?';
}

bool starts_reference(char c) {
    return is_ascii_letter(c) || c == '#';
}

// Position of the first "<" at or after pos that starts markup, or the end of the text.
// A "<" that starts none, the last byte of the text included, is character data.
std::size_t find_markup(std::string_view html, std::size_t pos) {
    const std::size_t n = html.size();
    for (;; ++pos) {
        pos = html.find('<', pos);
        if (pos == std::string_view::npos || pos + 1 >= n) {
            return n;
        }
        if (starts_markup(html[pos + 1])) {
            return pos;
        }
    }
}

// Position of the first "<" at or after pos that starts markup or, when `references`,
// of the first "&" that may start a character reference; the end of the text when there
// is none. Any other "<" or "&", the last byte of the text included, is character data
// as it stands.
std::size_t find_break(std::string_view html, std::size_t pos, bool references) {
    if (!references) {
        return find_markup(html, pos);
    }
    const std::size_t n = html.size();
    for (; pos + 1 < n; ++pos) {
        const char c = html[pos];
        if ((c == '<' && starts_markup(html[pos + 1])) ||
            (c == '&' && starts_reference(html[pos + 1]))) {
            return pos;
        }
    }
    return n;
}

// The list's notes. Each string is one entry: first its length in bytes times two, plus
// one when it is a decoded copy; then, for a view of the HTML text, the number of bytes
// from the end of the view before (or from the start of the text) to its start. A decoded
// copy lies in `decoded` right after the copy before it. The numbers take 7 bits a byte
// (see the ledger in bench/README.md for what that saves).

// Appends value as an entry number: 7 bits a byte, low bytes first, the top bit set on
// every byte but the last.
void append_number(std::vector<unsigned char>& out, std::size_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<unsigned char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<unsigned char>(value));
}

std::size_t read_number(const std::vector<unsigned char>& in, std::size_t& pos) {
    std::size_t value = 0;
    for (int shift = 0;; shift += 7) {
        const unsigned char byte = in[pos++];
        value |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (byte < 0x80) {
            return value;
        }
    }
}

// The block the next entry goes in: entries are kept in blocks that are never moved as the
// list grows, and an entry never spans two of them.
std::vector<unsigned char>& entry_block(PageTexts& texts) {
    constexpr std::size_t block_size = 65536;
    constexpr std::size_t longest_entry = 20;  // two numbers of up to 64 bits
    if (texts.entries.empty() || texts.entries.back().size() + longest_entry > block_size) {
        texts.entries.emplace_back().reserve(block_size);
    }
    return texts.entries.back();
}

// Adds the entry of a decoded copy whose bytes already end `decoded`.
void add_decoded_entry(PageTexts& texts, std::size_t length) {
    append_number(entry_block(texts), length * 2 + 1);
    ++texts.count;
}

// A run of character data as read so far. It is a stretch of the page, [start, the
// reading position), until a character reference in it decodes; from there on it is
// built at the end of the list's decoded copies, from decoded_from.
struct RunReading {
    bool decoding = false;
    std::size_t start = 0;
    std::size_t decoded_from = 0;
    std::size_t view_end = 0;  // end of the last view in the list, in the page
};

// Ends the run at end: trimmed, it joins the list unless nothing is left or it was read
// inside a hidden element.
void end_run(PageTexts& texts, RunReading& run, bool hidden, std::size_t end) {
    if (run.decoding) {
        std::string& decoded = texts.decoded;
        const std::string_view trimmed =
            trim_white_space(std::string_view(decoded).substr(run.decoded_from));
        const std::size_t length = hidden ? 0 : trimmed.size();
        if (length != 0) {
            decoded.erase(
                run.decoded_from,
                static_cast<std::size_t>(trimmed.data() - decoded.data()) - run.decoded_from);
            add_decoded_entry(texts, length);
        }
        decoded.resize(run.decoded_from + length);
        run.decoding = false;
    } else if (!hidden) {
        const std::string_view trimmed =
            trim_white_space(texts.html.substr(run.start, end - run.start));
        if (!trimmed.empty()) {
            const auto begin = static_cast<std::size_t>(trimmed.data() - texts.html.data());
            std::vector<unsigned char>& block = entry_block(texts);
            append_number(block, trimmed.size() * 2);
            append_number(block, begin - run.view_end);
            run.view_end = begin + trimmed.size();
            ++texts.count;
        }
    }
}

// Reads the "&" at pos into the run, decoding the reference it starts, if any. Returns
// where reading goes on.
std::size_t take_reference(PageTexts& texts, RunReading& run, std::size_t pos) {
    const std::string_view html = texts.html;
    std::string& decoded = texts.decoded;
    if (run.decoding) {
        return decode_reference(html, pos, decoded);
    }
    // The run is still a stretch of the page: it stays one when this "&" starts no
    // reference either.
    run.decoded_from = decoded.size();
    const std::size_t after = decode_reference(html, pos, decoded);
    if (after == pos + 1) {
        decoded.resize(run.decoded_from);
    } else {
        // Room for the run as the page has it: decoding it makes it no longer but in rare
        // cases, so it is copied as it grows only then.
        const std::size_t run_end = find_markup(html, after);
        decoded.reserve(run.decoded_from + (run_end - run.start));
        decoded.insert(run.decoded_from, html.substr(run.start, pos - run.start));
        run.decoding = true;
    }
    return after;
}

// Reads the markup that starts at the "<" at pos: a tag, an end tag, a comment or
// declaration, or a processing instruction, and opens or closes elements as it says.
// Returns where reading goes on, or none when the text ends inside a tag.
std::optional<std::size_t> read_markup(std::string_view html, std::size_t pos, OpenElements& open) {
    const std::size_t n = html.size();
    const char d = html[pos + 1];
    std::string_view name;
    bool self_closing = false;
    if (is_ascii_letter(d)) {
        pos += 1;
        if (!read_tag(html, pos, name, self_closing)) {
            return std::nullopt;
        }
        if (!self_closing) {
            open_element(open, name);
            if (is_raw_text_element(name)) {
                // The raw text lies inside a hidden element, so it is never a run.
                pos = find_raw_text_end(html, pos, name);
            }
        }
        return pos;
    }
    if (d == '/') {
        pos += 2;
        if (pos < n && is_ascii_letter(html[pos])) {
            if (!read_tag(html, pos, name, self_closing)) {
                return std::nullopt;
            }
            close_element(open, name);
            return pos;
        }
        return skip_past(html, pos, ">");
    }
    if (d == '!') {
        if (html.substr(pos, 4) == "<!--") {
            return skip_comment(html, pos + 4);
        }
        if (html.substr(pos, 9) == "<![CDATA[") {
            return skip_past(html, pos + 9, "]]>");
        }
        return skip_past(html, pos + 2, ">");
    }
    return skip_past(html, pos + 2, ">");  // "<?", a processing instruction
}

}  // namespace

std::optional<std::string_view> next_text(const PageTexts& texts, TextCursor& cursor) {
    while (cursor.block < texts.entries.size() &&
           cursor.entry == texts.entries[cursor.block].size()) {
        ++cursor.block;
        cursor.entry = 0;
    }
    if (cursor.block >= texts.entries.size()) {
        return std::nullopt;
    }
    const std::vector<unsigned char>& block = texts.entries[cursor.block];
    const std::size_t head = read_number(block, cursor.entry);
    const std::size_t length = head / 2;
    if (head % 2 != 0) {
        const std::size_t begin = cursor.decoded_end;
        cursor.decoded_end = begin + length;
        return std::string_view(texts.decoded).substr(begin, length);
    }
    const std::size_t begin = cursor.view_end + read_number(block, cursor.entry);
    cursor.view_end = begin + length;
    return texts.html.substr(begin, length);
}

PageTexts collect_texts(std::string_view html) {
    PageTexts texts;
    texts.html = html;
    RunReading run;
    OpenElements open;
    const std::size_t n = html.size();
    std::size_t pos = 0;
    while (pos < n) {
        // Text inside a hidden element is dropped whole, so its references need no
        // decoding: only markup can end it.
        const std::size_t next = find_break(html, pos, open.hidden_open == 0);
        if (run.decoding) {
            texts.decoded.append(html.substr(pos, next - pos));
        }
        pos = next;
        if (pos >= n) {
            break;
        }
        if (html[pos] == '&') {
            pos = take_reference(texts, run, pos);
            continue;
        }
        end_run(texts, run, open.hidden_open != 0, pos);
        const std::optional<std::size_t> after = read_markup(html, pos, open);
        if (!after) {
            run.start = n;
            break;
        }
        pos = *after;
        run.start = pos;
    }
    end_run(texts, run, open.hidden_open != 0, std::min(pos, n));
    return texts;
}

}  // namespace vestara
