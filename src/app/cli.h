// SPDX-License-Identifier: Apache-2.0
// The program's entry: the choice of run, the command-line run and the texts both runs share.
#pragma once

#include <string>
#include <string_view>

namespace vestara {

// The equity portal's RSU page, from which the user saves the input page.
extern const std::string portal_url;

// The guidance text for incomplete grant data as one text: ten lines joined by LF,
// no LF after the last.
std::string guidance_text();

// "Usage: vestara <input.html> <output.xlsx>" (no line feed).
std::string usage_line();

// `text` on one line for a message: LF, CR and tab as "\n", "\r" and "\t", other
// control characters (C0, DEL and C1) as "\xHH" or "\u00HH". Paths and names in messages
// may hold any of them.
std::string one_line_message(std::string_view text);

// The command-line run; returns the exit status. Its own failures print one line,
// "vestara: <path>: <reason>", on standard error and give status 2.
int run_command_line(const std::string& input_html, const std::string& output_xlsx);

}  // namespace vestara
