// SPDX-License-Identifier: Apache-2.0
// The tree of parts of an Internet message as browsers write single-file web archives:
// multiparts, enclosed messages and the parts inside them, read in one pass to any depth.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestara {

// One part of the tree. The views point into the message text, which the caller keeps;
// the part owns the rest, so copies of it hold as long as the message does.
struct MimePart {
    std::string_view header_block;       // the part's header lines as they stand in the text
    std::string content_type;            // "type/subtype" in small letters, no parameters
    std::optional<std::string> charset;  // charset parameter, unquoted, in small letters
    std::string transfer_encoding;       // Content-Transfer-Encoding in small letters
    std::string_view raw_body;           // body as it stands in the message text
};

// Reads the message in one pass and hands each part to part_ended once it has ended:
// parts end in file order, each after its own parts, the message itself last. Reading
// stops when part_ended returns false. Only the parts still open are kept meanwhile, so
// memory follows the depth of the tree, not the number of its parts. Never fails:
// defects are read leniently. Returns the header block of the message itself.
std::string_view read_mime_tree(std::string_view message,
                                const std::function<bool(const MimePart&)>& part_ended);

}  // namespace vestara
