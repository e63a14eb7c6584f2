// Test helper: reads a workbook back through tools/read_xlsx.py (openpyxl) and parses the
// JSON it prints, so tests can compare each stored cell's kind and value.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "page/unicode.h"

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

// A small JSON reader for the shape read_xlsx.py prints.
struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    std::string text;  // string contents, or the number / literal token
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;
};

struct JsonReader {
    const std::string& s;
    std::size_t pos = 0;

    [[noreturn]] void fail() const {
        throw std::runtime_error("bad JSON at offset " + std::to_string(pos) + ": " + s);
    }
    void skip_space() {
        while (pos < s.size() &&
               (s[pos] == ' ' || s[pos] == '\n' || s[pos] == '\r' || s[pos] == '\t')) {
            ++pos;
        }
    }
    bool take(char c) {
        skip_space();
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    unsigned hex4() {
        if (pos + 4 > s.size()) {
            fail();
        }
        const unsigned v = static_cast<unsigned>(std::stoul(s.substr(pos, 4), nullptr, 16));
        pos += 4;
        return v;
    }
    std::string string_body() {
        std::string out;
        while (pos < s.size() && s[pos] != '"') {
            char c = s[pos++];
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos >= s.size()) {
                fail();
            }
            c = s[pos++];
            switch (c) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'u': {
                    char32_t cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && s.compare(pos, 2, "\\u") == 0) {
                        pos += 2;
                        const char32_t low = hex4();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    vestara::append_utf8(out, cp);
                    break;
                }
                default:
                    out.push_back(c);
            }
        }
        if (pos >= s.size()) {
            fail();
        }
        ++pos;
        return out;
    }
    JsonValue value() {
        skip_space();
        JsonValue v;
        if (take('{')) {
            v.kind = JsonValue::Kind::object;
            if (take('}')) {
                return v;
            }
            do {
                if (!take('"')) {
                    fail();
                }
                std::string key = string_body();
                if (!take(':')) {
                    fail();
                }
                v.members.emplace_back(std::move(key), value());
            } while (take(','));
            if (!take('}')) {
                fail();
            }
        } else if (take('[')) {
            v.kind = JsonValue::Kind::array;
            if (take(']')) {
                return v;
            }
            do {
                v.items.push_back(value());
            } while (take(','));
            if (!take(']')) {
                fail();
            }
        } else if (take('"')) {
            v.kind = JsonValue::Kind::string;
            v.text = string_body();
        } else {
            const std::size_t start = pos;
            while (pos < s.size() && s[pos] != ',' && s[pos] != ']' && s[pos] != '}' &&
                   s[pos] != ' ' && s[pos] != '\n') {
                ++pos;
            }
            v.text = s.substr(start, pos - start);
            if (v.text.empty()) {
                fail();
            }
            v.kind = v.text == "null"                          ? JsonValue::Kind::null
                     : (v.text == "true" || v.text == "false") ? JsonValue::Kind::boolean
                                                               : JsonValue::Kind::number;
        }
        return v;
    }
};

// A python3 that can import openpyxl: the system one first, since a per-user interpreter
// earlier on PATH may lack the distribution's packages.
inline const std::string& python_with_openpyxl() {
    static const std::string found = [] {
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            const std::string probe =
                std::string(candidate) + " -c 'import openpyxl' >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0) {
                return std::string(candidate);
            }
        }
        return std::string();
    }();
    return found;
}

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// Throws std::runtime_error with the reader's output when the workbook does not load.
inline WorkbookCells read_workbook(const std::string& path) {
    const std::string& python = python_with_openpyxl();
    if (python.empty()) {
        throw std::runtime_error("no python3 with openpyxl (tools/install-deps.sh installs it)");
    }
    const std::string command =
        python + " " + shell_quote(std::string(VESTARA_SOURCE_DIR) + "/tools/read_xlsx.py") + " " +
        shell_quote(path) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string output;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    if (pclose(pipe) != 0) {
        throw std::runtime_error("read_xlsx.py failed on " + path + ":\n" + output);
    }
    JsonReader reader{output};
    const JsonValue root = reader.value();
    WorkbookCells result;
    for (const auto& [key, member] : root.members) {
        if (key == "sheets") {
            for (const JsonValue& name : member.items) {
                result.sheets.push_back(name.text);
            }
        } else if (key == "cells") {
            for (const JsonValue& cell : member.items) {
                if (cell.items.size() != 3) {
                    throw std::runtime_error("unexpected cell entry: " + output);
                }
                result.cells[cell.items[0].text] =
                    SheetCell{cell.items[1].text, cell.items[2].text};
            }
        }
    }
    return result;
}

}  // namespace vestara::testing_support
