// SPDX-License-Identifier: Apache-2.0
#include "testing/mime_message.h"

#include <algorithm>
#include <numeric>

namespace vestara::testing_support {

// The reader hands parts over as they end, each after its own parts. A part starts where
// its header block does, at or after the start of the part around it; parts that start at
// the same place enclose one another, and the outer one ends later. So walk order is the
// order of the starts, the later end first among equal starts, and a part's descendants are
// the parts after it in walk order up to the first that ended after it.
MimeMessage parse_mime_message(std::string_view message) {
    std::vector<MimePart> ended;
    read_mime_tree(message, [&](const MimePart& part) {
        ended.push_back(part);
        return true;
    });
    std::vector<std::size_t> order(ended.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const char* start_a = ended[a].header_block.data();
        const char* start_b = ended[b].header_block.data();
        return start_a != start_b ? start_a < start_b : a > b;
    });
    MimeMessage tree;
    for (std::size_t i = 0; i < order.size(); ++i) {
        WalkedPart& walked = tree.parts.emplace_back();
        static_cast<MimePart&>(walked) = ended[order[i]];
        walked.walk_index = i;
        walked.subtree_end = order.size();
        for (std::size_t j = i + 1; j < order.size(); ++j) {
            if (order[j] > order[i]) {
                walked.subtree_end = j;
                break;
            }
        }
    }
    return tree;
}

}  // namespace vestara::testing_support
