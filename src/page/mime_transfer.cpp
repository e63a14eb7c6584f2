// SPDX-License-Identifier: Apache-2.0
#include "page/mime_transfer.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "page/ascii.h"
#include "page/mime_headers.h"

namespace vestara {

namespace {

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

bool is_uuencode_name(std::string_view name) {
    return name == "x-uuencode" || name == "uuencode" || name == "uue" || name == "x-uue";
}

// Base64 with line breaks and characters outside the alphabet skipped and missing "="
// padding tolerated, written to out (room for text.size() bytes); returns the length.
std::size_t decode_base64_into(std::string_view text, char* out) {
    static constexpr auto table = make_base64_table();
    char* w = out;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t read = 0; read < text.size(); ++read) {
        const char c = text[read];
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
            // Four characters give at most three bytes: decoding in place overwrites
            // only what has been read.
            assert(static_cast<std::size_t>(w - out) <= read);
            *w++ = static_cast<char>((bits >> bit_count) & 0xFF);
        }
    }
    return static_cast<std::size_t>(w - out);
}

// Quoted-printable: "=XX" in either case, soft line breaks removed, and blanks at the
// end of a line dropped as transport padding. Written as decode_base64_into.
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
            assert(w - out <= span_end - text.data());
        }
        if (eq == nullptr) {
            break;
        }
        p = eq + 1;
        if (end - p > 1) {
            const int hi = hex_digit_value(p[0]);
            const int lo = hex_digit_value(p[1]);
            if (hi >= 0 && lo >= 0) {
                assert(w - out < p - text.data());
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
        assert(w - out < p - text.data());
        *w++ = '=';
    }
    return static_cast<std::size_t>(w - out);
}

// The data between a "begin" line and the "end" line of a uuencoded body, or none when
// there is no "begin" line.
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

}  // namespace

std::string decode_transfer_encoding(std::string_view body, std::string_view encoding) {
    if (is_uuencode_name(to_lower_ascii(trim_folding_space(encoding)))) {
        if (auto data = decode_uuencode(body)) {
            return std::move(*data);
        }
        return std::string(body);
    }
    std::string out(body.size(), '\0');
    out.resize(*decode_transfer_encoding_into(body, encoding, out.data()));
    return out;
}

std::optional<std::size_t> decode_transfer_encoding_into(std::string_view body,
                                                         std::string_view encoding, char* out) {
    const std::string name = to_lower_ascii(trim_folding_space(encoding));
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

}  // namespace vestara
