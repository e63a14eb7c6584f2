// SPDX-License-Identifier: Apache-2.0
// The desktop run: file dialogs for the page and the workbook, the error dialog for
// incomplete grant data with its portal link, and the success box.
#pragma once

#include <string>

namespace vestara {

// Asks the user's default web browser to show url and returns without waiting; whether
// the browser could be started is not reported.
using browser_launcher_fn = void (*)(const std::string& url);

// The launcher that the error dialog's link calls. It opens the address with the
// desktop's URL handler unless it is replaced (the tests record the calls instead).
extern browser_launcher_fn browser_launcher;

// The whole desktop run; returns the exit status: 0 when it completes or the user cancels
// or exits, 2 when no window can be opened (no display), 1 after printing the usage line
// when the toolkit's platform support is missing. Uses the running QApplication when
// there is one, and otherwise makes its own.
int desktop_run(int argc, char** argv);

}  // namespace vestara

// The module's entry point, looked up by name by the executable (see app/desktop_api.h).
extern "C" __attribute__((visibility("default"))) int vestara_desktop_run(int argc, char** argv);
