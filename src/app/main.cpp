// SPDX-License-Identifier: Apache-2.0
// vestara: a saved equity-portal RSU page in, a per-grant workbook, CSV file and
// portfolio summary out. Two or more arguments start the command-line run; fewer start
// the desktop run.
#include "app/cli.h"
#include "app/desktop_loader.h"

int main(int argc, char** argv) {
    if (argc - 1 >= 2) {
        return vestara::run_command_line(argv[1], argv[2]);
    }
    return vestara::run_desktop(argc, argv);
}
