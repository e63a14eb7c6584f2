// SPDX-License-Identifier: Apache-2.0
// Room on the stack for the libraries the run calls: some keep large buffers there.
#pragma once

#include <optional>
#include <string>

namespace vestara {

// Raises the soft stack limit where the hard limit allows, as compilers do for themselves.
// Returns the reason to refuse the run when even the hard limit leaves too little room.
std::optional<std::string> make_room_on_the_stack();

}  // namespace vestara
