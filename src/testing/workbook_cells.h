// SPDX-License-Identifier: Apache-2.0
// Reading a workbook back with an independent reader: tools/read_xlsx.py (openpyxl) prints
// the cells of the first sheet as JSON, so tests can compare each stored cell's kind and
// value.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vestara::testing_support {

struct SheetCell {
    std::string kind;   // "s" text, "n" number, "f" formula, ...
    std::string value;  // the text of a text cell; the JSON number token of a number cell
    bool operator==(const SheetCell&) const = default;
};

inline void PrintTo(const SheetCell& cell, std::ostream* os) {
    *os << cell.kind << ":" << ::testing::PrintToString(cell.value);
}

struct WorkbookCells {
    std::vector<std::string> sheets;
    std::map<std::string, SheetCell> cells;  // by reference, e.g. "A1"
};

// Throws std::runtime_error with the reader's messages when the workbook does not load.
WorkbookCells read_workbook(const std::filesystem::path& path);

// The bytes of one part of a workbook's zip archive, e.g. "xl/worksheets/sheet1.xml", as
// Python's zipfile reads them; throws std::runtime_error when it cannot.
std::string workbook_part(const std::filesystem::path& workbook, const std::string& name);

}  // namespace vestara::testing_support
