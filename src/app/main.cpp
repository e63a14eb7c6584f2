// SPDX-License-Identifier: Apache-2.0
// vestara: a saved equity-portal RSU page in, a per-grant workbook, CSV file and
// portfolio summary out. Two or more arguments start the command-line run; fewer start
// the desktop run.
#include <cstdio>
#include <optional>
#include <string>

#include "app/cli.h"
#include "app/desktop_loader.h"
#include "app/stack_limit.h"

int main(int argc, char** argv) {
    // Before anything else: the stack limit must leave the libraries the room they need.
    if (const std::optional<std::string> refusal = vestara::make_room_on_the_stack()) {
        std::fprintf(stderr, "vestara: %s\n", refusal->c_str());
        return 2;
    }
    if (argc - 1 >= 2) {
        return vestara::run_command_line(argv[1], argv[2]);
    }
    return vestara::run_desktop(argc, argv);
}
