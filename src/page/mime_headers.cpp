// SPDX-License-Identifier: Apache-2.0
#include "page/mime_headers.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "page/ascii.h"
#include "page/unicode.h"

namespace vestara {

std::string_view trim_folding_space(std::string_view s) {
    while (!s.empty() && is_folding_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_folding_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

namespace {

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

// The value with each byte outside ASCII replaced by U+FFFD.
std::string value_with_replacements(std::string_view raw) {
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

// The value with its quotes undone.
std::string unquote(std::string_view value) {
    if (value.empty() || value.front() != '"') {
        return std::string(value);
    }
    std::string out;
    for (std::size_t i = 1; i < value.size();) {
        std::size_t j = i;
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
    return out;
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
// none.
std::optional<std::string> value_of_other_forms(ParameterReading& p) {
    if (p.extended) {
        return extended_value(unquote(*p.extended), true);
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
        const std::string value = unquote(section.value);
        if (section.encoded) {
            *joined += extended_value(value, expected == 0);
        } else {
            *joined += value;
        }
        ++expected;
    }
    return joined;
}

// The parameter's value, unquoted, from the forms read; none when it is missing.
std::optional<std::string> parameter_value(ParameterReading& p) {
    if (p.plain) {
        return unquote(*p.plain);
    }
    return value_of_other_forms(p);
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

// The content type for the type part of a Content-Type value: "type/subtype" in small
// letters without blanks around the "/", or text/plain when it is not of that form.
std::string type_of(std::string_view type) {
    const std::size_t slash = type.find('/');
    if (slash == std::string_view::npos || type.find('/', slash + 1) != std::string_view::npos) {
        return "text/plain";
    }
    const std::string_view major = trim_folding_space(type.substr(0, slash));
    const std::string_view minor = trim_folding_space(type.substr(slash + 1));
    std::string out;
    out.reserve(major.size() + 1 + minor.size());
    for (const char c : major) {
        out.push_back(to_lower_ascii(c));
    }
    out.push_back('/');
    for (const char c : minor) {
        out.push_back(to_lower_ascii(c));
    }
    return out;
}

}  // namespace

HeaderLine header_line_kind(std::string_view line, bool header_open, std::size_t& name_length) {
    if (line.empty()) {
        return HeaderLine::blank;
    }
    if (is_blank(line.front())) {
        return header_open ? HeaderLine::continuation : HeaderLine::other;
    }
    name_length = header_name_length(line);
    return name_length == 0 ? HeaderLine::other : HeaderLine::header;
}

std::string_view header_value(std::string_view text, const RawHeader& header,
                              std::string& storage) {
    std::string_view raw = text.substr(header.value_begin, header.value_end - header.value_begin);
    while (!raw.empty() && is_blank(raw.front())) {
        raw.remove_prefix(1);
    }
    unsigned char all_bits = 0;
    for (char c : raw) {
        all_bits |= static_cast<unsigned char>(c);
    }
    if (all_bits >= 0x80) {
        storage = value_with_replacements(raw);
        return storage;
    }
    return raw;
}

std::optional<std::string> find_header(std::string_view header_block, std::string_view name) {
    std::optional<std::string> found;
    read_header_block(header_block, [&](const RawHeader& h) {
        if (equals_ignoring_case(h.name, name)) {
            std::string storage;
            found = std::string(header_value(header_block, h, storage));
            return false;
        }
        return true;
    });
    return found;
}

ContentType read_content_type(std::optional<std::string_view> value, bool inside_digest) {
    ContentType result;
    if (!value) {
        result.type = inside_digest ? "message/rfc822" : "text/plain";
        return result;
    }
    // The type runs to the first semicolon, the first segment of the value to the first
    // one outside quoted strings: the same one unless the type holds a quote.
    const std::size_t type_end = std::min(value->find(';'), value->size());
    result.type = type_of(value->substr(0, type_end));
    ParameterReading readings[2];
    readings[0].name = "charset";
    readings[1].name = "boundary";
    const bool quote_in_type = value->substr(0, type_end).find('"') != std::string_view::npos;
    read_content_type_parameters(*value, quote_in_type ? segment_end(*value, 0) : type_end,
                                 readings);
    if (const auto charset = parameter_value(readings[0])) {
        result.charset = to_lower_ascii(*charset);
    }
    if (result.type.starts_with("multipart/")) {
        if (const auto boundary = parameter_value(readings[1])) {
            std::string_view b = *boundary;
            while (!b.empty() && is_folding_space(b.back())) {
                b.remove_suffix(1);
            }
            result.boundary.emplace(b);
        }
    }
    return result;
}

}  // namespace vestara
