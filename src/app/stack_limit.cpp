// SPDX-License-Identifier: Apache-2.0
#include "app/stack_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace vestara {

namespace {

// The stack the run needs at least, and the stack it asks for when the soft limit is lower.
// No limit at all is RLIM_INFINITY, the largest value, so it passes both tests below.
constexpr rlim_t stack_needed = 256 << 10;
constexpr rlim_t stack_wanted = 8 << 20;

// The soft stack limit to set for the limits given, or none when they leave enough room
// or the hard limit allows no more than stack_needed.
std::optional<rlim_t> raised_stack_limit(const rlimit& limit) {
    if (limit.rlim_cur >= stack_wanted) {
        return std::nullopt;
    }
    const rlim_t raised = std::min(stack_wanted, limit.rlim_max);
    if (raised <= limit.rlim_cur || raised < stack_needed) {
        return std::nullopt;
    }
    return raised;
}

}  // namespace

std::optional<std::string> make_room_on_the_stack() {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0) {
        return std::nullopt;
    }
    if (const std::optional<rlim_t> raised = raised_stack_limit(limit)) {
        const rlimit wider{*raised, limit.rlim_max};
        if (setrlimit(RLIMIT_STACK, &wider) == 0) {
            limit = wider;
        }
    }
    if (limit.rlim_cur >= stack_needed) {
        return std::nullopt;
    }
    return "the stack size limit of " + std::to_string(limit.rlim_cur / 1024) +
           " KiB is too small: the run needs " + std::to_string(stack_needed / 1024) +
           " KiB (ulimit -s)";
}

}  // namespace vestara
