// SPDX-License-Identifier: Apache-2.0
// Loads the desktop module at run time, so that the executable itself needs no GUI library.
#pragma once

#include <string>

namespace vestara {

// The absolute path of the running executable with every symbolic link resolved, taken
// from the path the kernel started it by (so it works without /proc); empty when unknown.
std::string executable_path();

// Where the desktop module is looked for: beside the executable (build tree), otherwise
// in the module folder that the install puts it in, reached from the executable's folder
// by the relative path worked out at configure time. Empty when the executable's own
// location is unknown.
std::string desktop_module_path();

// Loads the module and runs the desktop run. When the module or a library it needs
// cannot be loaded, prints the usage line on standard output and returns 1.
int run_desktop(int argc, char** argv);

}  // namespace vestara
