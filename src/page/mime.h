// A lenient reader of Internet messages as browsers write them for single-file web
// archives: headers, multipart trees, enclosed messages and transfer encodings.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace vestara {

struct MimePart {
    std::string_view header_block;            // the part's header lines as they stand in the text
    std::string_view content_type;            // "type/subtype" in small letters, no parameters
    std::optional<std::string_view> charset;  // charset parameter, unquoted, in small letters
    std::string_view transfer_encoding;       // Content-Transfer-Encoding in small letters
    std::string_view raw_body;                // body as it stands in the message text
    // One past its last descendant in MimeMessage::parts. Its own parts (of a multipart,
    // or the enclosed message) follow it there: the first right after it, each next one
    // at the subtree_end of the one before, up to its own subtree_end.
    std::size_t subtree_end = 0;
};

struct MimeMessage {
    // Every part of the tree depth-first in pre-order: the message itself first, then
    // each part in file order with its own parts before its next sibling.
    std::deque<MimePart> parts;
    // Content types, charsets and transfer encodings that had to be rewritten (in small
    // letters, unquoted or with bytes outside ASCII replaced); the others are views into
    // the message text.
    std::deque<std::string> rewritten;
};

// Parses a whole message in one pass, to any depth. Never fails: defects are read
// leniently. The views in its parts point into `message`, which must outlive the
// result, or into the result itself.
MimeMessage parse_mime_message(std::string_view message);

// Value of the first header of the part with that name (any case), or none. The value
// is the text after the colon with the blanks after the colon and the final line break
// dropped; folded lines are kept with their line breaks, and bytes outside ASCII become
// U+FFFD.
std::optional<std::string> find_header(const MimePart& part, std::string_view name);

// The part's body with its transfer encoding undone.
std::string decoded_body(const MimePart& part);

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

// Base64 with line breaks and characters outside the alphabet skipped and missing "="
// padding tolerated, written to out (room for text.size() bytes); returns the length.
std::size_t decode_base64_into(std::string_view text, char* out);

// Quoted-printable: "=XX" in either case, soft line breaks removed, and blanks at the
// end of a line dropped as transport padding. Written as decode_base64_into.
std::size_t decode_quoted_printable_into(std::string_view text, char* out);

// The data between a "begin" line and the "end" line of a uuencoded body, or none when
// there is no "begin" line.
std::optional<std::string> decode_uuencode(std::string_view text);

}  // namespace vestara
