// SPDX-License-Identifier: Apache-2.0
// The contract between the executable and the desktop module that it loads at run time.
#pragma once

// The desktop module exports this function with C linkage. It runs the whole desktop
// run and returns the process's exit status. It returns desktop_unavailable when the
// toolkit cannot be set up (the caller then prints the usage line).
#define VESTARA_DESKTOP_ENTRY "vestara_desktop_run"

namespace vestara {

inline constexpr int desktop_unavailable = -1;

using desktop_entry_fn = int (*)(int argc, char** argv);

}  // namespace vestara
