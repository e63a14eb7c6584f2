// SPDX-License-Identifier: Apache-2.0
#include "page/charset.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "page/ascii.h"
#include "page/icu.h"
#include "page/undefined_bytes.h"
#include "page/unicode.h"

namespace vestara {

namespace {

// Facts about the lead byte of a multi-byte sequence, from the well-formed byte sequence
// table of the Unicode Standard: the sequence length (0 for a byte that never starts
// one) and the range of the second byte.
struct LeadByte {
    unsigned char length;
    unsigned char second_min;
    unsigned char second_max;
};

constexpr LeadByte lead_byte(unsigned char b0) {
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        return {3, static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        return {4, static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};
    }
    return {0, 0, 0};
}

constexpr std::array<LeadByte, 256> make_lead_table() {
    std::array<LeadByte, 256> table{};
    for (std::size_t b = 0; b < table.size(); ++b) {
        table[b] = lead_byte(static_cast<unsigned char>(b));
    }
    return table;
}

constexpr std::array<LeadByte, 256> lead_table = make_lead_table();

// The end of the stretch of ASCII bytes that starts at bytes[from].
std::size_t ascii_prefix_end(std::string_view bytes, std::size_t from) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = from;
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if ((word & high_bits) != 0) {
            break;
        }
        i += 8;
    }
    while (i < n && p[i] < 0x80) {
        ++i;
    }
    return i;
}

// Length of the longest well-formed prefix of bytes[from..].
std::size_t valid_prefix_end(std::string_view bytes, std::size_t from) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = from;
    while (i < n) {
        i = ascii_prefix_end(bytes, i);
        if (i >= n) {
            break;
        }
        const LeadByte lead = lead_table[p[i]];
        if (lead.length == 0 || i + lead.length > n || p[i + 1] < lead.second_min ||
            p[i + 1] > lead.second_max) {
            return i;
        }
        for (std::size_t k = 2; k < lead.length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return i;
            }
        }
        i += lead.length;
    }
    return n;
}

// Shared UTF-8 decoder. Well-formed stretches are copied whole; at an ill-formed spot the
// lead byte fixes the length and the range of the second byte, and an incomplete sequence
// ends at the first byte that cannot continue it (that byte then starts the next sequence).
std::string decode_utf8_impl(std::string_view bytes, std::size_t valid_end, bool replace) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        out.append(bytes.substr(i, valid_end - i));
        i = valid_end;
        if (i >= n) {
            break;
        }
        // bytes[i] starts an ill-formed subsequence: take the longest stretch of it that a
        // well-formed sequence could begin with.
        const LeadByte lead = lead_table[byte_at(i)];
        std::size_t got = 1;
        while (got < lead.length && i + got < n) {
            const unsigned char b = byte_at(i + got);
            const unsigned char min = got == 1 ? lead.second_min : 0x80;
            const unsigned char max = got == 1 ? lead.second_max : 0xBF;
            if (b < min || b > max) {
                break;
            }
            ++got;
        }
        if (replace) {
            out.append(replacement_utf8);
        }
        i += got;
        valid_end = valid_prefix_end(bytes, i);
    }
    return out;
}

// Writes U+FFFD for every byte sequence the converter cannot map, whatever substitution
// character the character set itself would use.
void U_CALLCONV substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*,
                                       int32_t, UConverterCallbackReason reason, UErrorCode* err) {
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) {
        return;
    }
    static const UChar replacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    icu_converters().cb_to_u_write_uchars(args, &replacement, 1, 0, err);
}

struct ConverterCloser {
    void operator()(UConverter* cnv) const { icu_converters().close(cnv); }
};

// The byte-order mark that ICU's endianness-detecting converters consume, if the
// bytes start with one.
bool has_swallowed_bom(std::string_view converter_name, std::string_view bytes) {
    using namespace std::string_view_literals;
    if (converter_name == "UTF-16") {
        return bytes.starts_with("\xFE\xFF"sv) || bytes.starts_with("\xFF\xFE"sv);
    }
    if (converter_name == "UTF-32") {
        return bytes.starts_with("\x00\x00\xFE\xFF"sv) || bytes.starts_with("\xFF\xFE\x00\x00"sv);
    }
    return false;
}

using ByteSet = std::array<std::uint64_t, 4>;

bool contains(const ByteSet& set, unsigned char b) {
    return (set[b / 64] >> (b % 64) & 1) != 0;
}

// The converter name of each code page of the table, looked up once in ICU's list of
// aliases (alias 0 of a name is its converter's), without opening the converters.
const std::vector<std::string>& table_converter_names() {
    static const std::vector<std::string> names = [] {
        const IcuConverters& icu = icu_converters();
        std::vector<std::string> out;
        for (const UndefinedBytes& row : undefined_bytes_table()) {
            const std::string label(row.charset);
            UErrorCode err = U_ZERO_ERROR;
            const char* name = icu.get_alias(label.c_str(), 0, &err);
            out.emplace_back(U_SUCCESS(err) && name != nullptr ? name : "");
        }
        return out;
    }();
    return names;
}

// The corrections a single-byte code page needs on top of ICU's table: the bytes that
// the code page named `requested`, opened as `cnv`, leaves undefined, and the bytes it maps
// to the C1 control of the same value. None when the converter is not a single-byte one or
// the code page is not in the table. ICU serves some code pages with one table (tis-620
// and windows-874): the name asked for picks the row, and an alias that names neither gets
// only the corrections both rows share.
struct ByteCorrections {
    ByteSet undefined;
    ByteSet c1_controls;
};

std::optional<ByteCorrections> byte_corrections_of(UConverter* cnv, std::string_view canonical,
                                                   const std::string& requested) {
    const IcuConverters& icu = icu_converters();
    if (icu.get_type(cnv) != UCNV_SBCS) {
        return std::nullopt;
    }
    const auto table = undefined_bytes_table();
    const std::vector<std::string>& names = table_converter_names();
    std::optional<ByteCorrections> common;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (names[i] != canonical) {
            continue;
        }
        const ByteCorrections row{table[i].bytes, table[i].c1_controls};
        const std::string label(table[i].charset);
        if (icu.compare_names(label.c_str(), requested.c_str()) == 0) {
            return row;
        }
        if (!common) {
            common = row;
        } else {
            for (std::size_t w = 0; w < row.undefined.size(); ++w) {
                common->undefined[w] &= row.undefined[w];
                common->c1_controls[w] &= row.c1_controls[w];
            }
        }
    }
    return common;
}

}  // namespace

std::string decode_utf8(std::string bytes) {
    const std::size_t valid_end = valid_prefix_end(bytes, 0);
    if (valid_end == bytes.size()) {
        return bytes;
    }
    return decode_utf8_impl(bytes, valid_end, true);
}

std::string decode_utf8_dropping_invalid(std::string_view bytes) {
    return decode_utf8_impl(bytes, valid_prefix_end(bytes, 0), false);
}

namespace {

// The UTF-8 text of a conversion, in pieces that are joined once their size is known, so
// that the whole text is held only once: long stretches of the input taken as they are,
// and the rest gathered in copies of up to a mebibyte each.
struct TextPieces {
    static constexpr std::size_t copy_size = 1 << 20;
    static constexpr std::size_t shortest_view = 4096;

    struct Piece {
        std::string_view view;  // of the input
        std::string copy;
    };
    std::vector<Piece> pieces;
    std::size_t size = 0;

    void add_view(std::string_view view) {
        if (view.size() < shortest_view) {
            add_copy(view);
        } else {
            pieces.push_back({view, {}});
            size += view.size();
        }
    }
    void add_copy(std::string_view copy) {
        if (copy.empty()) {
            return;
        }
        if (pieces.empty() || !pieces.back().view.empty() ||
            pieces.back().copy.size() + copy.size() > copy_size) {
            pieces.emplace_back();
        }
        pieces.back().copy += copy;
        size += copy.size();
    }
    std::string joined() {
        std::string out;
        out.reserve(size);
        for (Piece& piece : pieces) {
            out += piece.view;
            out += piece.copy;
            std::string().swap(piece.copy);
        }
        return out;
    }
};

// Conversion by ICU through a buffer of UTF-16, which is corrected and then turned into
// UTF-8 in one call each time it fills.
struct IcuConversion {
    static constexpr std::size_t units_per_buffer = 65536;

    UConverter* cnv;
    // A single-byte code page gives one unit per byte, so each byte that needs correcting
    // is found by the offsets and its unit replaced.
    std::optional<ByteCorrections> corrections;
    std::vector<UChar> units = std::vector<UChar>(units_per_buffer);
    std::vector<std::int32_t> offsets =
        std::vector<std::int32_t>(corrections ? units_per_buffer : 0);
    // A unit gives at most three bytes of UTF-8, and a pair four.
    std::string utf8 = std::string(3 * units_per_buffer, '\0');

    // Converts all of bytes, as the last or only part of the input.
    void convert(std::string_view bytes, TextPieces& text) {
        const IcuConverters& icu = icu_converters();
        const char* source = bytes.data();
        const char* const source_end = bytes.data() + bytes.size();
        std::size_t held = 0;  // a high surrogate kept at the start for the next buffer
        for (;;) {
            UChar* target = units.data() + held;
            const char* const chunk = source;
            UErrorCode err = U_ZERO_ERROR;
            icu.to_unicode(cnv, &target, units.data() + units.size(), &source, source_end,
                           corrections ? offsets.data() + held : nullptr, true, &err);
            // Any other failure leaves the text as far as it was converted.
            const bool more = err == U_BUFFER_OVERFLOW_ERROR;
            const auto length = static_cast<std::size_t>(target - units.data());
            if (corrections) {
                correct(chunk, held, length);
            }
            // A pair cut by the end of the buffer waits there for its second half.
            const bool hold = more && length > held && U16_IS_LEAD(units[length - 1]);
            const std::size_t whole = hold ? length - 1 : length;
            int32_t written = 0;
            err = U_ZERO_ERROR;
            icu.to_utf8(utf8.data(), static_cast<int32_t>(utf8.size()), &written, units.data(),
                        static_cast<int32_t>(whole), 0xFFFD, nullptr, &err);
            text.add_copy(std::string_view(utf8).substr(
                0, static_cast<std::size_t>(U_SUCCESS(err) ? written : 0)));
            held = hold ? 1 : 0;
            if (hold) {
                units[0] = units[length - 1];
            }
            if (!more) {
                return;
            }
        }
    }

    // Applies the corrections to units [from, to), which ICU gave for the bytes at chunk.
    // Every byte they name lies above ASCII and gives a unit above it.
    void correct(const char* chunk, std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            if (units[k] < 0x80 || offsets[k] < 0) {
                continue;
            }
            const auto byte = static_cast<unsigned char>(chunk[offsets[k]]);
            if (contains(corrections->undefined, byte)) {
                units[k] = 0xFFFD;
            } else if (contains(corrections->c1_controls, byte)) {
                units[k] = byte;
            }
        }
    }
};

// Whether the converter is a single-byte one that gives each ASCII byte as that character:
// then stretches of ASCII need no converting.
bool keeps_ascii(const IcuConverters& icu, UConverter* cnv) {
    if (icu.get_type(cnv) != UCNV_SBCS) {
        return false;
    }
    char ascii[128];
    for (std::size_t b = 0; b < sizeof ascii; ++b) {
        ascii[b] = static_cast<char>(b);
    }
    UChar units[sizeof ascii];
    UChar* target = units;
    const char* source = ascii;
    UErrorCode err = U_ZERO_ERROR;
    icu.to_unicode(cnv, &target, units + sizeof ascii, &source, ascii + sizeof ascii, nullptr, true,
                   &err);
    if (U_FAILURE(err) || target != units + sizeof ascii) {
        return false;
    }
    for (std::size_t b = 0; b < sizeof ascii; ++b) {
        if (units[b] != b) {
            return false;
        }
    }
    return true;
}

// Whether the label is "utf-8" or "utf8" in any case: the names a page gives UTF-8 by,
// decoded without loading the converters at all.
bool is_utf8_label(std::string_view label) {
    return equals_ignoring_case(label, "utf-8") || equals_ignoring_case(label, "utf8");
}

}  // namespace

std::optional<std::string> decode_charset(std::string owned, std::string_view charset) {
    const std::string_view bytes = owned;
    // A NUL would cut the name short and open a different converter; an empty name
    // would open the platform default one.
    if (charset.empty() || charset.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (is_utf8_label(charset)) {
        return decode_utf8(std::move(owned));
    }
    const IcuConverters& icu = icu_converters();
    const std::string name(charset);
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(icu.open(name.c_str(), &err));
    if (U_FAILURE(err) || !cnv) {
        return std::nullopt;
    }
    err = U_ZERO_ERROR;
    const char* const name_of_converter = icu.get_name(cnv.get(), &err);
    if (U_FAILURE(err) || name_of_converter == nullptr) {
        return std::nullopt;
    }
    const std::string_view canonical = name_of_converter;
    if (canonical == "UTF-8") {
        return decode_utf8(std::move(owned));
    }
    err = U_ZERO_ERROR;
    icu.set_to_u_callback(cnv.get(), substitute_replacement, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) {
        return std::nullopt;
    }

    const std::size_t n = bytes.size();
    const bool keeps = keeps_ascii(icu, cnv.get());
    if (keeps && ascii_prefix_end(bytes, 0) == n) {
        return owned;
    }
    TextPieces text;
    if (has_swallowed_bom(canonical, bytes)) {
        text.add_copy("\xEF\xBB\xBF");
    }
    IcuConversion conversion{cnv.get(), byte_corrections_of(cnv.get(), canonical, name)};
    if (!keeps) {
        conversion.convert(bytes, text);
        return text.joined();
    }
    // The page is mostly ASCII, which such a code page leaves as it is: stretches of it are
    // copied, and ICU converts the rest. An ASCII stretch shorter than ascii_stretch stays
    // with the bytes around it, so that text mixing the two costs no call for each word.
    constexpr std::size_t ascii_stretch = 64;
    const auto is_ascii = [&](std::size_t i) {
        return static_cast<unsigned char>(bytes[i]) < 0x80;
    };
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t other = ascii_prefix_end(bytes, pos);
        text.add_view(bytes.substr(pos, other - pos));
        if (other == n) {
            break;
        }
        // The stretch for ICU ends where ascii_stretch ASCII bytes in a row begin.
        std::size_t end = other;
        std::size_t ascii_run = 0;
        while (end < n && ascii_run < ascii_stretch) {
            ascii_run = is_ascii(end) ? ascii_run + 1 : 0;
            ++end;
        }
        end -= ascii_run;
        conversion.convert(bytes.substr(other, end - other), text);
        pos = end;
    }
    return text.joined();
}

}  // namespace vestara
