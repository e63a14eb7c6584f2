// SPDX-License-Identifier: Apache-2.0
#include "app/stack_limit.h"

#include <algorithm>

namespace vestara {

std::optional<rlim_t> raised_stack_limit(const rlimit& limit) {
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= stack_wanted) {
        return std::nullopt;
    }
    const rlim_t raised =
        limit.rlim_max == RLIM_INFINITY ? stack_wanted : std::min(stack_wanted, limit.rlim_max);
    if (raised <= limit.rlim_cur || raised < stack_needed) {
        return std::nullopt;
    }
    return raised;
}

std::optional<std::string> stack_refusal(const rlimit& limit) {
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= stack_needed) {
        return std::nullopt;
    }
    return "the stack size limit of " + std::to_string(limit.rlim_cur / 1024) +
           " KiB is too small: the run needs " + std::to_string(stack_needed / 1024) +
           " KiB (ulimit -s)";
}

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
    return stack_refusal(limit);
}

}  // namespace vestara
