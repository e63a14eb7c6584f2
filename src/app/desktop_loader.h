// Loads the desktop module at run time, so that the executable itself needs no GUI library.
#pragma once

#include <string>

namespace vestara {

// Absolute paths at which the desktop module is looked for, beside the executable (build
// tree) and in ../lib/vestara (installed), derived from /proc/self/exe.
std::string desktop_module_path();

// Loads the module and runs the desktop run. When the module or a library it needs
// cannot be loaded, prints the usage line on standard output and returns 1.
int run_desktop(int argc, char** argv);

}  // namespace vestara
