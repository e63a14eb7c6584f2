// SPDX-License-Identifier: Apache-2.0
// Transfer encodings of message bodies: base64, quoted-printable and uuencode.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vestara {

// Undoes a transfer encoding named in any case: base64, quoted-printable, or uuencode
// (x-uuencode, uuencode, uue, x-uue). Any other name leaves the bytes unchanged.
std::string decode_transfer_encoding(std::string_view body, std::string_view encoding);

// decode_transfer_encoding writing to out, which has room for body.size() bytes, and
// returning the decoded length; none (and out untouched) when the data would not fit,
// which only uuencode allows. out may also be the start of the buffer that body lies
// in: the decoded bytes never run ahead of the encoded ones, so decoding in place
// overwrites only bytes already read.
std::optional<std::size_t> decode_transfer_encoding_into(std::string_view body,
                                                         std::string_view encoding, char* out);

}  // namespace vestara
