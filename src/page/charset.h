// SPDX-License-Identifier: Apache-2.0
// Turning the bytes of a saved page into UTF-8 text: hand-written UTF-8 decoding and
// conversion from any character set the platform knows, through ICU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vestara {

// Decodes UTF-8, putting one U+FFFD in place of each maximal ill-formed subsequence.
// A byte-order mark is kept as U+FEFF. Well-formed input comes back as it is, without a
// copy.
std::string decode_utf8(std::string bytes);

// Decodes UTF-8 and drops every ill-formed subsequence, including a character whose
// bytes are cut off at the end of the input.
std::string decode_utf8_dropping_invalid(std::string_view bytes);

// Decodes bytes in the named character set (registered name or alias, any case). Each
// byte sequence the character set does not define becomes U+FFFD, and a byte-order mark
// at the start stays U+FEFF. None when the platform knows no character set by that name.
// Any name but "utf-8" or "utf8" (any case) loads the converters on first use, and throws
// std::runtime_error when they can't be loaded. Text that needs no converting (UTF-8 that
// is well-formed, ASCII in a code page that keeps it) comes back as it is, without a copy.
std::optional<std::string> decode_charset(std::string bytes, std::string_view charset);

}  // namespace vestara
