// Cell texts longer than the workbook writer accepts. The writer refuses a text of more
// than 32,767 code points as it stands after escaping, although a reader gets back fewer
// characters than that: each "_xHHHH_" escape is 7 code points for 1 character. Such a
// text is written as a short stand-in, and the finished archive is then rewritten once
// with the text in its place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report/atomic_file.h"

namespace vestara {

// The stand-in for the long text numbered `index`. An escaped cell text never holds a raw
// U+FFFF, so the stand-in can't be mistaken for one. It begins and ends with a space, so
// that the writer marks its element to keep white space, as the real text may need.
std::string long_text_stand_in(std::size_t index);

// The XML element content that a reader reads back as `escaped`, a text in the form
// xlsx_cell_text gives: "&", "<" and ">" as entities, and the control characters the
// writer escapes (all below U+0020 but tab and LF) as "_xHHHH_", as the writer does.
std::string long_text_xml(std::string_view escaped);

// Rewrites the workbook archive in temp's file so that each stand-in in its text parts
// (the shared string table, or the worksheet's inline strings) becomes the text it
// stands for: `texts[i]`, escaped, for stand-in i. Every other entry is copied as it
// stands, still compressed. Returns an empty string, or why the rewrite failed.
std::string put_long_texts(const TempFile& temp, const std::vector<std::string>& texts);

}  // namespace vestara
