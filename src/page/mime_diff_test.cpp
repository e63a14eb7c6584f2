// Throwaway: the archive reader as it stood before the one-pass rewrite, compared with
// the new one on random archives and on the fuzz corpora and fixtures.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page/mime.h"

namespace vestara {
namespace old_reader {

// One part of the tree parse_part builds, its own parts nested by value. The type, charset and
// encoding are copies, but header_block and raw_body are views into the message, so the message
// must outlive the tree. The two views touch: raw_body starts where header_block ends, and
// together they cover the whole text given to parse_part.
struct OldPart {
    std::string_view header_block;
    std::string content_type;
    std::optional<std::string> charset;
    std::string transfer_encoding;
    std::string_view raw_body;
    std::vector<OldPart> parts;
};

namespace {

// Multiparts and enclosed messages nested deeper than this are kept as plain leaves.
// Every level rescans the body it holds, so the bound keeps parsing linear.
constexpr int max_nesting_depth = 32;

// U+FFFD in UTF-8: three bytes for each byte replaced, so a converted value can be longer than the
// raw one.
constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

// Works on A to Z alone, whatever the locale; bytes from 0x80 up pass through unchanged.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

// The length check comes first so that the loop can index both texts with one counter.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_folding_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Line breaks count as space here, so a value that starts or ends with a fold is trimmed as well.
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
    // Equals text.size() when no line feed follows, which is what ends the loops that step from
    // line to line.
    std::size_t next;
};

// A line ends at a line feed; a lone carriage return does not end one. One carriage return before
// the line feed is dropped and no more: "ab\r\r\n" read from 0 gives content_end 3, the text
// "ab\r", and next 5.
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
    // The check against pos keeps content_end from falling below begin when the line is empty.
    if (end > pos && text[end - 1] == '\r') {
        --end;
    }
    return {pos, end, lf + 1};
}

// Length of the header name at the start of the line when the line is a header line
// ("name:" with a name of printable ASCII other than the colon), else zero.
std::size_t header_name_length(std::string_view line) {
    // An empty name (":x"), a blank before the colon ("Name : x") and a line without a colon all
    // give zero. A boundary line can pass as a header: "--b:1" gives 3, with "--b" as the name,
    // which parse_part has to allow for.
    std::size_t i = 0;
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == ':') {
            return i;
        }
        if (c < 33 || c > 126) {
            return 0;
        }
        ++i;
    }
    return 0;
}

// Drops leading blanks only. Trailing blanks and the line breaks of folded lines stay, so callers
// that compare the value trim it themselves.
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
    // The offsets count from the start of the text given to read_header_block, so value_of must be
    // given that same text. For "A: b\r\n c\r\n" the value runs from 2 to 8, which is " b\r\n c".
    std::string_view name;
    std::size_t line_start;
    std::size_t value_begin;
    std::size_t value_end;
};

std::string value_of(std::string_view text, const RawHeader& h) {
    return header_value_text(text.substr(h.value_begin, h.value_end - h.value_begin));
}

// Reads header lines up to the blank line, handing each header to visit once its last
// continuation line is read; visit returns false to stop there. A line that is neither a
// header nor a continuation ends the block without a blank line, and starts the body.
// Returns where the body starts (when not stopped early).
template <typename Visit>
std::size_t read_header_block(std::string_view text, Visit&& visit) {
    // A header is held in `header` until the next one begins or the block ends, because each
    // continuation line moves its value_end further.
    std::size_t pos = 0;
    RawHeader header{};
    bool open = false;
    // Stays at the end of the text when no line ends the block, so a message of headers alone has
    // an empty body.
    std::size_t body_start = text.size();
    while (pos < text.size()) {
        const Line line = line_at(text, pos);
        const std::string_view content = text.substr(line.begin, line.content_end - line.begin);
        // The blank line belongs to the header block: the body starts after it. In the other two
        // ways a block ends, the body starts at the offending line itself, so no text is lost.
        if (content.empty()) {
            body_start = line.next;
            break;
        }
        // A line holding nothing but blanks also comes here, so after a header it counts as a
        // continuation and does not end the block.
        if (is_blank(content.front())) {
            if (!open) {
                body_start = pos;
                break;
            }
            header.value_end = line.content_end;
            pos = line.next;
            continue;
        }
        const std::size_t name_length = header_name_length(content);
        if (name_length == 0) {
            body_start = pos;
            break;
        }
        // The finished header goes out before the new one overwrites it. On an early stop
        // body_start is still the end of the text, so a caller that stops must not use the result.
        if (open && !visit(std::as_const(header))) {
            return body_start;
        }
        header = {content.substr(0, name_length), line.begin, line.begin + name_length + 1,
                  line.content_end};
        open = true;
        pos = line.next;
    }
    // The last header has no following header to push it out, so it is handed over here, whichever
    // line ended the block. There is nothing left to stop, so the answer is ignored.
    if (open) {
        visit(std::as_const(header));
    }
    return body_start;
}

// The first header of the block with that name (any case).
[[maybe_unused]] std::optional<RawHeader> first_header(std::string_view text,
                                                       std::string_view name) {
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

// A value that does not start with a quote is returned whole. Otherwise the text runs to the
// closing quote, or to the end if there is none, and whatever follows the quote is dropped:
// "a\"b"x gives a"b. A backslash as the very last character stands for itself.
std::string unquote(std::string_view value) {
    if (value.empty() || value.front() != '"') {
        return std::string(value);
    }
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            break;
        }
        if (c == '\\' && i + 1 < value.size()) {
            ++i;
        }
        out.push_back(value[i]);
    }
    return out;
}

// Value of a Content-Type parameter (name in any case), unquoted; the first one wins.
std::optional<std::string> content_type_parameter(std::string_view header_value,
                                                  std::string_view name) {
    // Segments are separated by semicolons outside quoted strings; the first segment is
    // the type itself.
    std::size_t i = 0;
    const std::size_t n = header_value.size();
    bool first = true;
    // Running while i equals n lets an empty last segment through, as after a trailing semicolon;
    // the step to j + 1 then goes past n and ends the loop.
    while (i <= n) {
        std::size_t j = i;
        bool quoted = false;
        // In a/b; x="1;2"; charset=utf-8 the semicolon between 1 and 2 does not split, so there
        // are three segments and the last gives the charset.
        while (j < n && (quoted || header_value[j] != ';')) {
            if (header_value[j] == '"') {
                quoted = !quoted;
            } else if (quoted && header_value[j] == '\\' && j + 1 < n) {
                // Steps over the escaped character, so that \" inside a quoted string does not end
                // it.
                ++j;
            }
            ++j;
        }
        const std::string_view segment = header_value.substr(i, j - i);
        if (!first) {
            // Splits at the first equals sign, so the value may hold more of them, as boundaries
            // often do.
            const std::size_t eq = segment.find('=');
            if (eq != std::string_view::npos &&
                equals_ignoring_case(trim_folding_space(segment.substr(0, eq)), name)) {
                return unquote(trim_folding_space(segment.substr(eq + 1)));
            }
        }
        first = false;
        i = j + 1;
    }
    return std::nullopt;
}

// Without the header the default depends on the parent: a part of a digest is an enclosed message,
// any other is plain text. A header that is present but malformed gives text/plain even inside a
// digest.
std::string content_type_of(const std::optional<std::string>& header_value, bool inside_digest) {
    if (!header_value) {
        return inside_digest ? "message/rfc822" : "text/plain";
    }
    const std::string_view value = *header_value;
    const std::string_view type = value.substr(0, value.find(';'));
    const std::size_t slash = type.find('/');
    // Exactly one slash is required: both "html" and "a/b/c" become text/plain, while "Text /
    // HTML" becomes "text/html".
    if (slash == std::string_view::npos || type.find('/', slash + 1) != std::string_view::npos) {
        return "text/plain";
    }
    return lower_ascii(trim_folding_space(type.substr(0, slash))) + "/" +
           lower_ascii(trim_folding_space(type.substr(slash + 1)));
}

enum class Delimiter { none, separator, close };

// A boundary line is "--" and the boundary, then "--" for the closing one, then only
// blanks up to the line break.
Delimiter delimiter_kind(std::string_view line, std::string_view boundary) {
    // The size check must come first, since it makes the reads of line[0] and line[1] and the
    // substr valid. The boundary is compared with case significant.
    if (line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-' ||
        line.substr(2, boundary.size()) != boundary) {
        return Delimiter::none;
    }
    std::string_view rest = line.substr(boundary.size() + 2);
    Delimiter kind = Delimiter::separator;
    // The result depends on which boundary is asked about: "--b--" closes "b" but is a separator
    // for "b--". With an empty boundary, "--" separates and "----" closes. For "b", the line
    // "--bb" leaves "b" over and is no delimiter.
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
    // The checks against begin matter when two boundary lines follow each other: the part between
    // them is empty, and its end must not move back into the first boundary line.
    if (pos > begin && text[pos - 1] == '\n') {
        --pos;
        if (pos > begin && text[pos - 1] == '\r') {
            --pos;
        }
    }
    return pos;
}

// Text before the first separator and after the closing line is dropped. The parts are views into
// body, in order. A closing line met before any separator gives no parts at all.
std::vector<std::string_view> split_multipart(std::string_view body, std::string_view boundary) {
    std::vector<std::string_view> parts;
    bool in_part = false;
    std::size_t part_begin = 0;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const Line line = line_at(body, pos);
        // A carriage return before the line break counts as part of the line here, so
        // that the blank check accepts it either way.
        const Delimiter kind =
            delimiter_kind(body.substr(line.begin, line.content_end - line.begin), boundary);
        if (kind != Delimiter::none) {
            if (in_part) {
                const std::size_t end = end_before_line_break(body, part_begin, line.begin);
                parts.push_back(body.substr(part_begin, end - part_begin));
            }
            if (kind == Delimiter::close) {
                return parts;
            }
            in_part = true;
            // May equal body.size() when the separator is the last line; the part is then empty
            // and the substr after the loop is still valid.
            part_begin = line.next;
        }
        pos = line.next;
    }
    // Without a closing line the last part runs to the end of the body and keeps its final line
    // break, as there is no boundary line for that break to belong to.
    if (in_part) {
        parts.push_back(body.substr(part_begin));
    }
    return parts;
}

// Reads the headers, settles where the body starts, then splits the body and calls itself on each
// piece. All offsets here count from the start of text, which is this part alone, not the whole
// message.
OldPart parse_part(std::string_view text, int depth, bool inside_digest) {
    // Only two headers matter for the tree; the others stay in the message text, where
    // find_header reads them.
    std::optional<RawHeader> type_header;
    std::optional<RawHeader> encoding_header;
    std::size_t body_start = read_header_block(text, [&](const RawHeader& h) {
        if (!type_header && equals_ignoring_case(h.name, "content-type")) {
            type_header = h;
        } else if (!encoding_header && equals_ignoring_case(h.name, "content-transfer-encoding")) {
            encoding_header = h;
        }
        // Goes on through the whole block even when both headers are found, because body_start is
        // known only at its end. Of repeated headers the first counts.
        return true;
    });
    OldPart part;

    std::optional<std::string> type_value;
    if (type_header) {
        type_value = value_of(text, *type_header);
    }
    part.content_type = content_type_of(type_value, inside_digest);
    std::optional<std::string> boundary;
    if (type_value) {
        if (auto charset = content_type_parameter(*type_value, "charset")) {
            part.charset = lower_ascii(*charset);
        }
        // A boundary is looked up for multiparts alone, so below, a boundary that is set also
        // means the part is a multipart.
        if (part.content_type.starts_with("multipart/")) {
            boundary = content_type_parameter(*type_value, "boundary");
            // Trailing blanks and line breaks are cut from the boundary, which can leave it empty.
            // An empty boundary is still set and still splits the body.
            while (boundary && !boundary->empty() && is_folding_space(boundary->back())) {
                boundary->pop_back();
            }
        }
    }

    // A multipart whose header block runs straight into its first boundary line: when
    // that line happens to look like a header, the block ends there all the same.
    if (boundary) {
        // With boundary "b:1" the line "--b:1" passes as a header named "--b", and the first pass
        // would read on through it. This second pass moves the body's start back to that line, so
        // split_multipart sees it as the first separator. Lines up to the Content-Type header are
        // not considered.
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
        // An encoding header at or past the new start belongs to a nested part, so it must not be
        // applied to this one.
        if (encoding_header && encoding_header->line_start >= body_start) {
            encoding_header.reset();
        }
    }

    if (encoding_header) {
        part.transfer_encoding = lower_ascii(trim_folding_space(value_of(text, *encoding_header)));
    }
    part.header_block = text.substr(0, body_start);
    part.raw_body = text.substr(body_start);

    // The message itself has depth 0, so parts exist down to depth 32, and those at 32 get none of
    // their own. flatten_old relies on the same number.
    if (depth < max_nesting_depth) {
        if (boundary) {
            const bool digest = part.content_type == "multipart/digest";
            const std::vector<std::string_view> children =
                split_multipart(part.raw_body, *boundary);
            part.parts.reserve(children.size());
            for (std::string_view child : children) {
                part.parts.push_back(parse_part(child, depth + 1, digest));
            }
        } else if (part.content_type == "message/rfc822") {
            // An enclosed message is one child that covers the whole body, even an empty one. The
            // body is parsed as it stands, with no transfer encoding undone, and the digest
            // default does not carry over into it.
            part.parts.push_back(parse_part(part.raw_body, depth + 1, false));
        }
    }
    return part;
}

}  // namespace

// The result holds views into message, so the caller must keep the message alive while using it.
OldPart old_parse(std::string_view message) {
    return parse_part(message, 0, false);
}

}  // namespace old_reader

namespace {

using old_reader::OldPart;

// A part reduced to values that can be compared across both readers. Views become offsets into the
// message, so two parts with equal text at different places count as different.
struct Flat {
    std::size_t header_off, header_len, body_off, body_len, children;
    std::string type, encoding;
    std::optional<std::string> charset;
    // The optional charset keeps a missing charset apart from an empty one, and a mismatch between
    // the two is reported.
    bool operator==(const Flat&) const = default;
};

std::string show(const Flat& f) {
    std::ostringstream o;
    o << "[h " << f.header_off << "+" << f.header_len << " b " << f.body_off << "+" << f.body_len
      << " n" << f.children << " " << f.type << " enc=" << f.encoding
      << " cs=" << (f.charset ? *f.charset : "<none>") << "]";
    return o.str();
}

// Pre-order flattening of the old tree; sets capped when a part at the depth cap would
// have had parts of its own.
void flatten_old(const OldPart& p, std::string_view msg, int depth, std::vector<Flat>& out,
                 bool& capped) {
    // The part is added before its children, which gives pre-order. Subtracting the data pointers
    // is valid because each view, even an empty one, was cut from msg.
    out.push_back({static_cast<std::size_t>(p.header_block.data() - msg.data()),
                   p.header_block.size(), static_cast<std::size_t>(p.raw_body.data() - msg.data()),
                   p.raw_body.size(), p.parts.size(), p.content_type, p.transfer_encoding,
                   p.charset});
    // 32 repeats max_nesting_depth, and the two must change together. The content type alone
    // decides, so a multipart without a boundary at that depth counts as capped too. The flag is
    // set but not cleared here; the caller starts it at false.
    if (depth >= 32 &&
        (p.content_type.starts_with("multipart/") || p.content_type == "message/rfc822")) {
        capped = true;
    }
    for (const OldPart& c : p.parts) {
        flatten_old(c, msg, depth + 1, out, capped);
    }
}

// The parts are stored in pre-order already, so one loop lines index i up with index i of
// flatten_old.
std::vector<Flat> flatten_new(const MimeMessage& m, std::string_view msg) {
    std::vector<Flat> out;
    for (const MimePart& p : m.parts) {
        out.push_back({static_cast<std::size_t>(p.header_block.data() - msg.data()),
                       p.header_block.size(),
                       static_cast<std::size_t>(p.raw_body.data() - msg.data()), p.raw_body.size(),
                       p.parts.size(), p.content_type, p.transfer_encoding, p.charset});
    }
    return out;
}

// Each message adds to either compared or capped, and differ counts those among the compared ones
// whose parts do not match.
struct Tally {
    long compared = 0;
    long capped = 0;
    long differ = 0;
};

void compare(const std::string& msg, Tally& tally, const std::string& label) {
    bool capped = false;
    std::vector<Flat> a;
    // The old tree is a temporary that is gone after this statement. That is fine because Flat
    // holds offsets and copied strings, no views.
    flatten_old(old_reader::old_parse(msg), msg, 0, a, capped);
    const std::vector<Flat> b = flatten_new(parse_mime_message(msg), msg);
    // A capped message is left out because the old reader stops at its depth limit and the new one
    // does not, so their trees may rightly differ. The new reader has still run on it by now.
    if (capped) {
        ++tally.capped;
        return;
    }
    ++tally.compared;
    if (a != b) {
        // Every mismatch is counted but only the first five are printed, so a broad break does not
        // flood the output.
        if (++tally.differ <= 5) {
            std::string d;
            // Runs to the longer of the two lists and prints "-" where one reader has no such
            // part.
            for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
                d += std::to_string(i) + " old " + (i < a.size() ? show(a[i]) : "-") + "\n   new " +
                     (i < b.size() ? show(b[i]) : "-") + "\n";
            }
            ADD_FAILURE() << label << "\n" << testing::PrintToString(msg) << "\n" << d;
        }
    }
}

struct Gen {
    std::mt19937_64 rng;
    // Gives 0 to n - 1, so n must be above zero. The plain remainder avoids the standard
    // distributions, whose results differ between libraries for the same seed.
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return pick(100) < percent; }

    // Chosen to collide: "b" is the start of "bb" and "b-", "b--" looks like the closing line of
    // "b", "b:1" makes a boundary line that reads as a header, the empty one makes a bare "--",
    // and "B\r" and "b\t" end in characters the reader trims.
    const std::vector<std::string> boundaries = {"b",     "b-",  "b--", "bb",  "b:1", "",
                                                 "----B", "--B", "B\r", "x y", "b\t"};
    // Of 20 draws 12 give CRLF, 6 a bare line feed, and one each "\r\r\n" and a lone carriage
    // return. The last does not end a line, so it glues two lines together.
    std::string eol() {
        const int k = pick(20);
        return k < 12 ? "\r\n" : k < 18 ? "\n" : k == 18 ? "\r\r\n" : "\r";
    }
    // Lines that nearly or really are boundaries, headers, continuations or encoded data, to put
    // where plain text is expected.
    std::string junk_line() {
        static const char* lines[] = {"abc",   "--",      "--b",  "--b--", "--bb ",  "----B--",
                                      "a: b",  " cont",   "\t",   "",      "=41=\r", "begin 644 f",
                                      "--b:1", "--b-- x", "-- b", "--x y", "--B\r",  "\x80\xff"};
        std::string s = lines[pick(sizeof lines / sizeof *lines)];
        if (chance(20)) {
            s += std::string(static_cast<std::size_t>(pick(3)), ' ');
        }
        return s;
    }
    // The kind is shared with part(), which builds the matching body: 0 is a multipart and 1 an
    // enclosed message, while the rest are leaves. Values from the default case lack a single
    // slash, so they are read as text/plain.
    std::string content_type(const std::string& boundary, int kind) {
        static const char* multis[] = {"multipart/related", "multipart/mixed", "multipart/digest",
                                       "Multipart/Alternative"};
        std::string v;
        switch (kind) {
            case 0: {
                v = multis[pick(4)];
                v += chance(50) ? "; boundary=\"" + boundary + "\"" : "; boundary=" + boundary;
                if (chance(20))
                    v += "  ";
                break;
            }
            case 1:
                v = "message/rfc822";
                break;
            case 2:
                v = chance(50) ? "text/html" : "TEXT/HTML";
                break;
            case 3:
                v = "image/png";
                break;
            default:
                v = chance(50) ? "html" : "a/b/c";
                break;
        }
        if (chance(40)) {
            // The empty and the quoted empty entries give a charset that is present but empty, not
            // a missing one.
            static const char* cs[] = {"utf-8", "\"Windows-1252\"", "", "\"\"", "koi8-r"};
            v += std::string(chance(50) ? "; " : ";\r\n\t") + "charset=" + cs[pick(5)];
        }
        return v;
    }
    // Writes a part with its headers and body, calling itself for nested ones. At max_depth the
    // kind is drawn from 2 to 4, which are leaves, and this ends the recursion. The stack `open`
    // holds the boundaries of the multiparts around the part, so that their delimiters can turn up
    // inside it.
    std::string part(int depth, int max_depth, std::vector<std::string>& open) {
        std::string out;
        // headers
        const int kind = depth >= max_depth ? 2 + pick(3) : pick(5);
        std::string boundary =
            boundaries[static_cast<std::size_t>(pick(static_cast<int>(boundaries.size())))];
        // The depth makes some boundaries differ between levels; without it an inner and an outer
        // multipart often share one.
        if (chance(30))
            boundary += std::to_string(depth);
        const int nheaders = pick(4);
        bool typed = false;
        for (int h = 0; h <= nheaders; ++h) {
            const int which = pick(6);
            // On the last turn a part without a Content-Type gets one nine times in ten, so a few
            // parts fall to the defaults. A draw of 0 can also add the header more than once,
            // which tests that the first one wins.
            if (which == 0 || (!typed && h == nheaders && !chance(10))) {
                out += (chance(80) ? "Content-Type: " : "content-type:") +
                       content_type(boundary, kind) + eol();
                typed = true;
            } else if (which == 1) {
                static const char* enc[] = {"base64", "quoted-printable", "x-uuencode", " Base64 ",
                                            "7bit"};
                out += "Content-Transfer-Encoding: " + std::string(enc[pick(5)]) + eol();
            } else if (which == 2) {
                out += "X-A: 1" + eol() + " folded" + eol();
            } else if (which == 3 && !open.empty() && chance(30)) {
                out += "--" + open[static_cast<std::size_t>(pick(static_cast<int>(open.size())))] +
                       eol();
            } else if (which == 4) {
                // The part's own boundary line right among its headers, the case for which
                // parse_part scans the block a second time.
                out += "--" + boundary + eol();
            } else {
                out += "Date: x" + eol();
            }
        }
        // One part in ten lacks the blank line, so the body must be found from the first line that
        // is not a header.
        if (!chance(10))
            out += eol();
        if (kind == 0 && typed) {
            if (chance(50))
                out += "preamble" + eol();
            if (chance(20))
                out += junk_line() + eol();
            // Pushed for the children and popped after them, so `open` is the same on return as on
            // entry.
            open.push_back(boundary);
            const int n = pick(4);
            for (int i = 0; i < n; ++i) {
                out += "--" + boundary + (chance(10) ? " \t" : "") + eol();
                out += part(depth + 1, max_depth, open);
                if (!chance(15))
                    out += eol();
            }
            open.pop_back();
            // One multipart in four stays unclosed, and its last part then runs on to a delimiter
            // of an outer multipart or to the end.
            if (!chance(25))
                out += "--" + boundary + "--" + (chance(10) ? " " : "") + eol();
            if (chance(30))
                out += "epilogue" + eol() + junk_line() + eol();
        } else if (kind == 1 && typed) {
            out += part(depth + 1, max_depth, open);
        } else {
            const int n = pick(4);
            for (int i = 0; i < n; ++i) {
                out += chance(50) ? "<p>" + std::to_string(i) + "</p>" : junk_line();
                // Puts an outer delimiter in the middle of a leaf, which cuts off the leaf and the
                // multiparts between it and the owner of that boundary.
                if (!open.empty() && chance(10)) {
                    out += eol() + "--" +
                           open[static_cast<std::size_t>(pick(static_cast<int>(open.size())))] +
                           (chance(30) ? "--" : "");
                }
                out += eol();
            }
        }
        return out;
    }
    std::string archive() {
        std::vector<std::string> open;
        const int max_depth = chance(5) ? 40 : 1 + pick(6);
        std::string s = chance(70) ? "MIME-Version: 1.0" + eol() : "";
        // Sometimes a chain of nested multiparts and enclosed messages around the rest,
        // up to past the old reader's depth cap.
        std::vector<std::string> closers;
        if (chance(15)) {
            const std::string nl = chance(50) ? "\r\n" : "\n";
            const int levels = 1 + pick(40);
            for (int i = 0; i < levels; ++i) {
                if (chance(50)) {
                    const std::string b = boundaries[static_cast<std::size_t>(
                                              pick(static_cast<int>(boundaries.size())))] +
                                          (chance(70) ? std::to_string(i) : "");
                    s += "Content-Type: multipart/related; boundary=\"" + b + "\"" + nl + nl +
                         (chance(20) ? "pre" + nl : "") + "--" + b + nl;
                    open.push_back(b);
                    closers.push_back(chance(80) ? nl + "--" + b + "--" + nl : nl);
                } else {
                    // Without the blank line the next level's headers join this block, where a
                    // second Content-Type loses to this one.
                    s += "Content-Type: message/rfc822" + nl + (chance(80) ? nl : "");
                }
            }
        }
        s += part(0, max_depth, open);
        // Closing lines go out in reverse, so the innermost multipart is closed first.
        for (auto it = closers.rbegin(); it != closers.rend(); ++it) {
            s += *it;
        }
        // mutations
        const int m = chance(40) ? pick(4) : 0;
        // An erase can leave the text empty, so emptiness is checked again before each draw of a
        // position, which would otherwise divide by zero.
        for (int i = 0; i < m && !s.empty(); ++i) {
            const std::size_t at = rng() % s.size();
            switch (pick(5)) {
                case 0:
                    s.erase(at, static_cast<std::size_t>(pick(8)));
                    break;
                case 1:
                    s.insert(at, "\r");
                    break;
                case 2:
                    s.insert(at, "\n");
                    break;
                case 3:
                    s.insert(at, "--");
                    break;
                default:
                    s.insert(at, junk_line() + eol());
                    break;
            }
        }
        // Ends some messages in the middle of a line, half of them with a lone carriage return, to
        // reach the branch of line_at for a last line without a line feed.
        if (chance(10)) {
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            if (chance(50))
                s += "\r";
        }
        return s;
    }
};

std::string read_all(const std::filesystem::path& p) {
    // Binary mode keeps the line breaks as they are in the file, and both readers depend on them.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MimeDifferential, RandomArchives) {
    Tally tally;
    // The seed is fixed, so the archive behind a label "random N" comes up again at the same index
    // in the next run of the same build. The boundaries keep their default values.
    Gen gen{std::mt19937_64{12345}};
    // DIFF_COUNT sets the number of archives; text that is not a number counts as 0, and then
    // nothing is compared.
    const long count = std::getenv("DIFF_COUNT") ? std::atol(std::getenv("DIFF_COUNT")) : 20000;
    for (long i = 0; i < count; ++i) {
        compare(gen.archive(), tally, "random " + std::to_string(i));
    }
    std::printf("random: compared %ld, capped %ld, differ %ld\n", tally.compared, tally.capped,
                tally.differ);
    // States the full number of mismatches, as compare prints no more than five.
    EXPECT_EQ(tally.differ, 0);
}

TEST(MimeDifferential, CorporaAndFixtures) {
    Tally tally;
    const std::filesystem::path root = VESTARA_SOURCE_DIR;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto rel = entry.path().lexically_relative(root).string();
        // Paths are matched by their beginning, so any name starting with "build" at the top is
        // skipped. The size limit is 50 * 1024 * 1024 = 52428800 bytes.
        if (!entry.is_regular_file() || rel.starts_with("build") || rel.starts_with(".git") ||
            entry.file_size() > (50u << 20)) {
            continue;
        }
        const auto ext = entry.path().extension().string();
        // Inside these directories every file is compared whatever its extension, since both
        // readers accept any bytes; elsewhere the extension decides.
        if (rel.starts_with("fuzz/") || rel.starts_with("examples/") || rel.find("testdata") != std::string::npos ||
            ext == ".mht" || ext == ".mhtml" || ext == ".eml") {
            compare(read_all(entry.path()), tally, rel);
        }
    }
    // An extra directory from the environment, read without the filters on name, type and size
    // used above.
    if (const char* dir = std::getenv("DIFF_DIR")) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                compare(read_all(entry.path()), tally, entry.path().string());
            }
        }
    }
    std::printf("files: compared %ld, capped %ld, differ %ld\n", tally.compared, tally.capped,
                tally.differ);
    EXPECT_EQ(tally.differ, 0);
}

}  // namespace
}  // namespace vestara
