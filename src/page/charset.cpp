#include "page/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <array>
#include <cstdint>
#include <memory>

#include "page/unicode.h"

namespace vestara {

namespace {

constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

// Shared UTF-8 decoder. Follows the well-formed byte sequence table of the Unicode
// Standard: a lead byte fixes the length and the range of the second byte, and an
// incomplete sequence ends at the first byte that cannot continue it (that byte then
// starts the next sequence).
std::string decode_utf8_impl(std::string_view bytes, bool replace) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char b0 = byte_at(i);
        if (b0 < 0x80) {
            // Copy a run of ASCII in one go.
            std::size_t j = i + 1;
            while (j < n && byte_at(j) < 0x80) {
                ++j;
            }
            out.append(bytes.substr(i, j - i));
            i = j;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) {
                lo = 0xA0;
            } else if (b0 == 0xED) {
                hi = 0x9F;
            }
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) {
                lo = 0x90;
            } else if (b0 == 0xF4) {
                hi = 0x8F;
            }
        }
        if (len == 0) {
            if (replace) {
                out.append(replacement_utf8);
            }
            ++i;
            continue;
        }
        std::size_t got = 1;
        while (got < len && i + got < n) {
            const unsigned char b = byte_at(i + got);
            const unsigned char min = got == 1 ? lo : 0x80;
            const unsigned char max = got == 1 ? hi : 0xBF;
            if (b < min || b > max) {
                break;
            }
            ++got;
        }
        if (got == len) {
            out.append(bytes.substr(i, len));
        } else if (replace) {
            out.append(replacement_utf8);
        }
        i += got;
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
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

struct ConverterCloser {
    void operator()(UConverter* cnv) const { ucnv_close(cnv); }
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

bool starts_with(std::string_view bytes, std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
}

// The byte-order mark that ICU's endianness-detecting converters consume, if the
// bytes start with one.
bool has_swallowed_bom(std::string_view converter_name, std::string_view bytes) {
    using namespace std::string_view_literals;
    if (converter_name == "UTF-16") {
        return starts_with(bytes, "\xFE\xFF"sv) || starts_with(bytes, "\xFF\xFE"sv);
    }
    if (converter_name == "UTF-32") {
        return starts_with(bytes, "\x00\x00\xFE\xFF"sv) || starts_with(bytes, "\xFF\xFE\x00\x00"sv);
    }
    return false;
}

}  // namespace

std::string decode_utf8(std::string_view bytes) {
    return decode_utf8_impl(bytes, true);
}

std::string decode_utf8_dropping_invalid(std::string_view bytes) {
    return decode_utf8_impl(bytes, false);
}

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset) {
    // A NUL would cut the name short and open a different converter; an empty name
    // would open the platform default one.
    if (charset.empty() || charset.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string name(charset);
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(name.c_str(), &err));
    if (U_FAILURE(err) || !cnv) {
        return std::nullopt;
    }
    err = U_ZERO_ERROR;
    const std::string_view canonical = ucnv_getName(cnv.get(), &err);
    if (U_FAILURE(err)) {
        return std::nullopt;
    }
    if (canonical == "UTF-8") {
        return decode_utf8(bytes);
    }
    err = U_ZERO_ERROR;
    ucnv_setToUCallBack(cnv.get(), substitute_replacement, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) {
        return std::nullopt;
    }

    std::string out;
    out.reserve(bytes.size());
    if (has_swallowed_bom(canonical, bytes)) {
        append_utf8(out, 0xFEFF);
    }
    std::array<UChar, 16384> buffer{};
    const char* source = bytes.data();
    const char* const source_end = bytes.data() + bytes.size();
    char32_t pending_high = 0;
    for (;;) {
        UChar* target = buffer.data();
        err = U_ZERO_ERROR;
        ucnv_toUnicode(cnv.get(), &target, buffer.data() + buffer.size(), &source, source_end,
                       nullptr, true, &err);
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

}  // namespace vestara
