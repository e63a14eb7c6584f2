// SPDX-License-Identifier: Apache-2.0
// Room on the stack for the libraries the run calls: some keep large buffers there.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>

namespace vestara {

// The stack the run needs at least, and the stack it asks for when the soft limit is lower.
inline constexpr rlim_t stack_needed = 256 << 10;
inline constexpr rlim_t stack_wanted = 8 << 20;

// The soft stack limit to set for the limits given, or none when they leave enough room
// or the hard limit allows no more than stack_needed.
std::optional<rlim_t> raised_stack_limit(const rlimit& limit);

// The one-line reason to refuse the run for these limits, or none when the run may go on.
std::optional<std::string> stack_refusal(const rlimit& limit);

// Raises the soft stack limit where the hard limit allows, as compilers do for themselves.
// Returns the reason to refuse the run when even the hard limit leaves too little room.
std::optional<std::string> make_room_on_the_stack();

}  // namespace vestara
