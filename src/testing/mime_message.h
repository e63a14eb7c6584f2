// SPDX-License-Identifier: Apache-2.0
// Test helper: the whole tree of parts of an Internet message, for tests and fuzz targets
// that look at every part.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "page/mime_tree.h"

namespace vestara::testing_support {

// One part of the tree, with its place in walk order (depth-first pre-order: the message
// itself is 0, then each part in file order with its own parts before its next sibling)
// and one past the place of its last descendant.
struct WalkedPart : MimePart {
    std::size_t walk_index = 0;
    std::size_t subtree_end = 0;
};

struct MimeMessage {
    std::vector<WalkedPart> parts;  // in walk order
};

// Reads the whole message with read_mime_tree and puts its parts in walk order.
MimeMessage parse_mime_message(std::string_view message);

}  // namespace vestara::testing_support
