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

constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// Length of the longest well-formed prefix of bytes[from..]. Runs of ASCII are skipped
// eight bytes at a time.
std::size_t valid_prefix_end(std::string_view bytes, std::size_t from) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = from;
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if ((word & high_bits) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= n) {
            break;
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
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

// Appends UTF-16 code units as UTF-8; a lone surrogate becomes U+FFFD. A high surrogate
// at the end of a chunk waits in pending_high for the next chunk.
void append_utf16(std::string& out, const UChar* begin, const UChar* end, char32_t& pending_high) {
    for (const UChar* p = begin; p != end; ++p) {
        const char32_t u = *p;
        if (pending_high != 0) {
            if (u >= 0xDC00 && u <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (u - 0xDC00));
                pending_high = 0;
                continue;
            }
            append_utf8(out, 0xFFFD);
            pending_high = 0;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            pending_high = u;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
}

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

// Canonical converter name of each code page of the table, looked up once.
const std::vector<std::string>& table_converter_names() {
    static const std::vector<std::string> names = [] {
        const IcuConverters& icu = icu_converters();
        std::vector<std::string> out;
        for (const UndefinedBytes& row : undefined_bytes_table()) {
            const std::string label(row.charset);
            UErrorCode err = U_ZERO_ERROR;
            std::unique_ptr<UConverter, ConverterCloser> cnv(icu.open(label.c_str(), &err));
            const char* name = U_SUCCESS(err) && cnv ? icu.get_name(cnv.get(), &err) : nullptr;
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

std::string decode_utf8(std::string_view bytes) {
    return decode_utf8_impl(bytes, valid_prefix_end(bytes, 0), true);
}

std::string decode_utf8_owned(std::string bytes) {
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

// Whether the label is "utf-8" or "utf8" in any case: the names a page gives UTF-8 by,
// decoded without loading the converters at all.
bool is_utf8_label(std::string_view label) {
    return equals_ignoring_case(label, "utf-8") || equals_ignoring_case(label, "utf8");
}

// Decodes bytes in the named character set. When the set is UTF-8 and `owned` holds the
// same bytes, well-formed input is handed back without a copy.
std::optional<std::string> decode_charset_impl(std::string_view bytes, std::string* owned,
                                               std::string_view charset) {
    // A NUL would cut the name short and open a different converter; an empty name
    // would open the platform default one.
    if (charset.empty() || charset.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (is_utf8_label(charset)) {
        return owned != nullptr ? decode_utf8_owned(std::move(*owned)) : decode_utf8(bytes);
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
        return owned != nullptr ? decode_utf8_owned(std::move(*owned)) : decode_utf8(bytes);
    }
    err = U_ZERO_ERROR;
    icu.set_to_u_callback(cnv.get(), substitute_replacement, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) {
        return std::nullopt;
    }

    std::string out;
    out.reserve(bytes.size());
    if (has_swallowed_bom(canonical, bytes)) {
        append_utf8(out, 0xFEFF);
    }
    // A single-byte code page gives one unit per byte, so each byte that needs correcting
    // is found by the offsets and its unit replaced.
    const std::optional<ByteCorrections> corrections =
        byte_corrections_of(cnv.get(), canonical, name);
    std::array<UChar, 16384> buffer{};
    std::vector<std::int32_t> offsets(corrections ? buffer.size() : 0);
    const char* source = bytes.data();
    const char* const source_end = bytes.data() + bytes.size();
    char32_t pending_high = 0;
    for (;;) {
        UChar* target = buffer.data();
        const char* const chunk = source;
        err = U_ZERO_ERROR;
        icu.to_unicode(cnv.get(), &target, buffer.data() + buffer.size(), &source, source_end,
                       corrections ? offsets.data() : nullptr, true, &err);
        if (corrections) {
            for (std::size_t k = 0; buffer.data() + k < target; ++k) {
                if (offsets[k] < 0) {
                    continue;
                }
                const auto byte = static_cast<unsigned char>(chunk[offsets[k]]);
                if (contains(corrections->undefined, byte)) {
                    buffer[k] = 0xFFFD;
                } else if (contains(corrections->c1_controls, byte)) {
                    buffer[k] = byte;
                }
            }
        }
        append_utf16(out, buffer.data(), target, pending_high);
        if (err != U_BUFFER_OVERFLOW_ERROR) {
            break;
        }
    }
    if (pending_high != 0) {
        append_utf8(out, 0xFFFD);
    }
    return out;
}

}  // namespace

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset) {
    return decode_charset_impl(bytes, nullptr, charset);
}

std::optional<std::string> decode_charset_owned(std::string bytes, std::string_view charset) {
    return decode_charset_impl(bytes, &bytes, charset);
}

}  // namespace vestara
