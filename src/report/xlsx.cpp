// SPDX-License-Identifier: Apache-2.0
#include "report/xlsx.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "page/ascii.h"
#include "page/unicode.h"
#include "report/memory_zip.h"
#include "report/xlsx_parts.h"

namespace vestara {

namespace {

// The deflate level of every part. On the dense 100 MB archive (about 80,000 grants) level
// 1 takes 0.87 s of CPU for the whole run where level 6 takes 1.22 s, for a workbook of
// 4.2 MB instead of 3.1 MB; on a page of a few dozen grants the two do not differ.
// Measured pairwise: vestara dense-100mb.mht out.xlsx, built with each level.
constexpr int deflate_level = 1;

// A part's XML is handed to the compressor in pieces of about this size, so that no part
// is ever held whole.
constexpr std::size_t piece_size = 1 << 16;

// Whether an escape sequence "_xHHHH_" starts at text[pos].
bool escape_sequence_at(std::string_view text, std::size_t pos) {
    if (pos + 7 > text.size() || text[pos + 1] != 'x' || text[pos + 6] != '_') {
        return false;
    }
    for (std::size_t k = pos + 2; k < pos + 6; ++k) {
        if (hex_digit_value(text[k]) < 0) {
            return false;
        }
    }
    return true;
}

void append_escape(std::string& out, char32_t cp) {
    out += "_x";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += "0123456789ABCDEF"[(cp >> shift) & 0xF];
    }
    out += '_';
}

// Appends the element content of `text`, already cut to the cell limit (see
// text_element_xml).
void append_text_xml(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const char32_t cp = next_code_point(text, pos);
            if (cp == 0xFFFE || cp == 0xFFFF) {
                append_escape(out, cp);
            } else {
                append_utf8(out, cp);
            }
            continue;
        }
        ++pos;
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '_' && escape_sequence_at(text, pos - 1)) {
            out += "_x005F_";
        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
            append_escape(out, static_cast<char32_t>(c));
        } else {
            out += c;
        }
    }
}

// A reader keeps white space at either end of a text only when the element says so.
bool needs_space_preserved(std::string_view text) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    return !text.empty() && (is_space(text.front()) || is_space(text.back()));
}

// Appends the <t> element of `text`, already cut to the cell limit.
void append_text_element(std::string& out, std::string_view text) {
    out += needs_space_preserved(text) ? "<t xml:space=\"preserve\">" : "<t>";
    append_text_xml(out, text);
    out += "</t>";
}

std::string_view cut_to_cell_limit(std::string_view text) {
    // A text of no more bytes than the limit has no more code points either.
    return text.size() <= xlsx_cell_limit ? text : first_code_points(text, xlsx_cell_limit);
}

void append_decimal(std::string& out, std::uint64_t n) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// One cell of the table: a text (none when empty) or a count.
struct Cell {
    enum class Kind { none, text, number } kind = Kind::none;
    std::string_view text;
    std::uint64_t number = 0;
};

using SheetRow = std::array<Cell, report_column_count>;

bool has_cells(const SheetRow& cells) {
    return std::any_of(cells.begin(), cells.end(),
                       [](const Cell& cell) { return cell.kind != Cell::Kind::none; });
}

Cell text_cell(std::string_view text) {
    return text.empty() ? Cell{} : Cell{Cell::Kind::text, text, 0};
}

Cell number_cell(std::uint64_t n) {
    return {Cell::Kind::number, {}, n};
}

// The worksheet's rows, numbered from 1 as the sheet numbers them.
struct SheetLayout {
    const std::vector<ReportRow>& rows;
    std::string preamble;  // "Download date: ...", or empty for none
    std::size_t title_row = 1;

    std::size_t last_row() const { return title_row + rows.size(); }

    // The cells of row r; all none for a row with no cells.
    SheetRow cells(std::size_t r) const {
        SheetRow cells{};
        if (r == 1 && !preamble.empty()) {
            cells[0] = text_cell(preamble);
        } else if (r == title_row) {
            for (std::size_t col = 0; col < cells.size(); ++col) {
                cells[col] = text_cell(report_titles[col]);
            }
        } else if (r > title_row) {
            const auto row = report_cells(rows[r - title_row - 1]);
            for (std::size_t col = 0; col < cells.size(); ++col) {
                cells[col] =
                    row[col].is_count ? number_cell(row[col].count) : text_cell(row[col].text);
            }
        }
        return cells;
    }
};

// The shared string table: each distinct text once, numbered in order of first use.
struct SharedStrings {
    std::unordered_map<std::string_view, std::uint32_t> index;
    std::vector<std::string_view> texts;  // cut to the cell limit
    std::uint64_t uses = 0;

    std::uint32_t add(std::string_view text) {
        ++uses;
        const auto [it, added] =
            index.try_emplace(cut_to_cell_limit(text), static_cast<std::uint32_t>(texts.size()));
        if (added) {
            texts.push_back(it->first);
        }
        return it->second;
    }
};

// Hands `xml` to the archive once it has grown to a piece.
void flush_piece(MemoryZip& zip, std::string& xml, bool last = false) {
    if (xml.size() >= piece_size || last) {
        write_zip_entry(zip, xml);
        xml.clear();
    }
}

// The columns from the first to the last that hold a cell in the rows of the block of 16
// that row r belongs to, as the row element's "spans" attribute gives them ("1:8").
std::string block_spans(const SheetLayout& layout, std::size_t r) {
    const std::size_t first = (r - 1) / 16 * 16 + 1;
    const std::size_t last = std::min(first + 15, layout.last_row());
    std::size_t min_col = SheetRow().size();
    std::size_t max_col = 0;
    for (std::size_t k = first; k <= last; ++k) {
        const SheetRow cells = layout.cells(k);
        for (std::size_t col = 0; col < cells.size(); ++col) {
            if (cells[col].kind != Cell::Kind::none) {
                min_col = std::min(min_col, col);
                max_col = std::max(max_col, col);
            }
        }
    }
    std::string spans;
    append_decimal(spans, min_col + 1);
    spans += ':';
    append_decimal(spans, max_col + 1);
    return spans;
}

void write_worksheet(MemoryZip& zip, const SheetLayout& layout, SharedStrings& strings) {
    std::string xml;
    xml.reserve(piece_size + 1024);
    xml += xml_declaration;
    xml +=
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<dimension ref=\"A1:H";
    append_decimal(xml, layout.last_row());
    xml +=
        "\"/><sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews>"
        "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>";
    std::string spans;
    for (std::size_t r = 1; r <= layout.last_row(); ++r) {
        if ((r - 1) % 16 == 0) {
            spans = block_spans(layout, r);
        }
        const SheetRow cells = layout.cells(r);
        if (!has_cells(cells)) {
            continue;
        }
        xml += "<row r=\"";
        append_decimal(xml, r);
        xml += "\" spans=\"";
        xml += spans;
        xml += "\">";
        for (std::size_t col = 0; col < cells.size(); ++col) {
            const Cell& cell = cells[col];
            if (cell.kind == Cell::Kind::none) {
                continue;
            }
            xml += "<c r=\"";
            xml += static_cast<char>('A' + col);
            append_decimal(xml, r);
            if (cell.kind == Cell::Kind::text) {
                xml += "\" t=\"s\"><v>";
                append_decimal(xml, strings.add(cell.text));
            } else {
                xml += "\"><v>";
                append_decimal(xml, cell.number);
            }
            xml += "</v></c>";
        }
        xml += "</row>";
        flush_piece(zip, xml);
    }
    xml +=
        "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
        "header=\"0.3\" footer=\"0.3\"/></worksheet>";
    flush_piece(zip, xml, true);
}

void write_shared_strings(MemoryZip& zip, const SharedStrings& strings) {
    std::string xml;
    xml.reserve(piece_size + 1024);
    xml += xml_declaration;
    xml += "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"";
    append_decimal(xml, strings.uses);
    xml += "\" uniqueCount=\"";
    append_decimal(xml, strings.texts.size());
    xml += "\">";
    for (const std::string_view text : strings.texts) {
        xml += "<si>";
        append_text_element(xml, text);
        xml += "</si>";
        flush_piece(zip, xml);
    }
    xml += "</sst>";
    flush_piece(zip, xml, true);
}

// Whether the shared string table may reach 4 GiB: each byte of text takes at most 7 in
// the XML ("_x0001_").
bool shared_strings_may_be_large(const SharedStrings& strings) {
    std::uint64_t most = 1024;
    for (const std::string_view text : strings.texts) {
        most += 7 * static_cast<std::uint64_t>(text.size()) + 64;
    }
    return most >= 0xFFFFFFFFu;
}

// A part that is the same in every workbook is stored as it is: deflating its few kilobytes
// anew on every run cost more than writing them.
void add_part(MemoryZip& zip, const char* name, std::string_view xml) {
    begin_zip_entry(zip, name, 0);
    write_zip_entry(zip, xml);
    end_zip_entry(zip);
}

}  // namespace

std::string text_element_xml(std::string_view text) {
    std::string out;
    append_text_element(out, cut_to_cell_limit(text));
    return out;
}

std::string workbook_bytes(const std::vector<ReportRow>& rows,
                           const std::optional<std::string>& download_date) {
    SheetLayout layout{rows, {}, 1};
    if (download_date && !download_date->empty()) {
        layout.preamble = "Download date: " + *download_date;
        layout.title_row = 3;
    }
    if (layout.last_row() > xlsx_row_limit) {
        throw std::runtime_error("the report has " + std::to_string(layout.last_row()) +
                                 " rows, more than the " + std::to_string(xlsx_row_limit) +
                                 " a worksheet holds");
    }
    SharedStrings strings;
    MemoryZip zip;
    // The parts in the order the common spreadsheet programs expect them.
    add_part(zip, "[Content_Types].xml", content_types_xml);
    add_part(zip, "_rels/.rels", package_rels_xml);
    add_part(zip, "xl/_rels/workbook.xml.rels", workbook_rels_xml);
    // The worksheet stays far below 4 GiB: its rows are limited, and its texts are
    // numbers into the shared string table.
    begin_zip_entry(zip, "xl/worksheets/sheet1.xml", deflate_level);
    write_worksheet(zip, layout, strings);
    end_zip_entry(zip);
    add_part(zip, "xl/workbook.xml", workbook_xml);
    begin_zip_entry(zip, "xl/sharedStrings.xml", deflate_level,
                    shared_strings_may_be_large(strings));
    write_shared_strings(zip, strings);
    end_zip_entry(zip);
    add_part(zip, "xl/theme/theme1.xml", theme_xml);
    add_part(zip, "xl/styles.xml", styles_xml);
    add_part(zip, "docProps/core.xml", core_properties_xml);
    add_part(zip, "docProps/app.xml", app_properties_xml);
    return finish_zip(zip);
}

}  // namespace vestara
