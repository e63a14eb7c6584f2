// The program's entry: the choice of run, the command-line run and the texts both runs share.
#pragma once

#include <string>

namespace vestara {

// The equity portal's RSU page, from which the user saves the input page.
extern const std::string portal_url;

// The guidance text for incomplete grant data as one text: ten lines joined by LF,
// no LF after the last.
std::string guidance_text();

// "Usage: vestara <input.html> <output.xlsx>" (no line feed).
std::string usage_line();

// The command-line run; returns the exit status.
int run_command_line(const std::string& input_html, const std::string& output_xlsx);

}  // namespace vestara
