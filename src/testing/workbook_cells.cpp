// SPDX-License-Identifier: Apache-2.0
#include "testing/workbook_cells.h"

#include <stdexcept>
#include <utility>

#include "page/unicode.h"
#include "testing/test_support.h"

namespace vestara::testing_support {

namespace {

// A small JSON reader for the shape read_xlsx.py prints.
struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    std::string text;  // string contents, or the number / literal token
    std::vector<JsonValue> items;
    // A list of pairs keeps the members in the order of the text, repeated keys included.
    std::vector<std::pair<std::string, JsonValue>> members;
};

// A recursive descent parser over one string. The methods share `pos` and leave it just behind
// what they consumed. `s` is a reference, so the text must outlive the reader.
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
    // Consumes `c` if it comes next after any white space. On a mismatch only the white space is
    // skipped, so value() can try one character after another.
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
    // Expects the opening quote to be consumed already and leaves `pos` behind the closing one. It
    // reads characters directly and not through take, so spaces inside the string are kept.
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
                    // Covers the escaped quote, backslash and slash, which stand for themselves.
                    out.push_back(c);
            }
        }
        // The loop ends at a closing quote or at the end of the text; the latter means the string
        // was never closed.
        if (pos >= s.size()) {
            fail();
        }
        ++pos;
        return out;
    }
    // Parses one value and calls itself for the contents of arrays and objects. The first
    // character decides the kind, and whatever opens no object, array or string is read as a bare
    // token.
    JsonValue value() {
        skip_space();
        JsonValue v;
        if (take('{')) {
            v.kind = JsonValue::Kind::object;
            // The loop below demands at least one member, so an empty object has to be handled
            // first.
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
            // After a comma another value must follow. In "[1,]" the second call meets the bracket
            // at once, finds an empty token and fails.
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
            // Any token other than null, true and false counts as a number. Its text is kept
            // unconverted, so 12.50 stays "12.50" and tests compare the digits as printed.
            v.kind = v.text == "null"                          ? JsonValue::Kind::null
                     : (v.text == "true" || v.text == "false") ? JsonValue::Kind::boolean
                                                               : JsonValue::Kind::number;
        }
        return v;
    }
};

// The start of a command line for a python3 that can import openpyxl: the system one
// first, since a per-user interpreter earlier on PATH may lack the distribution's packages.
const std::vector<std::string>& python_with_openpyxl() {
    // Each probe starts a Python process, so the search runs once per test program and its result
    // is kept, even when nothing was found.
    static const std::vector<std::string> found = [] {
        for (std::vector<std::string> candidate :
             {std::vector<std::string>{"/usr/bin/python3"},
              std::vector<std::string>{"/usr/bin/env", "python3"}}) {
            // The import check is added to a copy, so that the returned command line is free of
            // it.
            std::vector<std::string> probe = candidate;
            probe.insert(probe.end(), {"-c", "import openpyxl"});
            if (run_program(probe).status == 0) {
                return candidate;
            }
        }
        return std::vector<std::string>();
    }();
    return found;
}

// What a Python script with these arguments prints; throws std::runtime_error when it fails.
std::string python_output(const std::vector<std::string>& script_and_arguments) {
    // A copy, because the arguments appended below must not end up in the shared list.
    std::vector<std::string> argv = python_with_openpyxl();
    if (argv.empty()) {
        throw std::runtime_error("no python3 with openpyxl (tools/install-deps.sh installs it)");
    }
    argv.insert(argv.end(), script_and_arguments.begin(), script_and_arguments.end());
    const RunResult run = run_program(argv);
    if (run.status != 0) {
        // The last argument names the subject of the run: the workbook for read_workbook, the part
        // for workbook_part.
        throw std::runtime_error("python3 failed on " + argv.back() + ":\n" + run.out + run.err);
    }
    return run.out;
}

}  // namespace

WorkbookCells read_workbook(const std::filesystem::path& path) {
    const std::string output =
        python_output({std::string(VESTARA_SOURCE_DIR) + "/tools/read_xlsx.py", path.string()});
    // The reader keeps a reference to `output`, which therefore has to be a named string and not a
    // temporary.
    JsonReader reader{output};
    const JsonValue root = reader.value();
    WorkbookCells result;
    // Members with other keys are passed over.
    for (const auto& [key, member] : root.members) {
        if (key == "sheets") {
            for (const JsonValue& name : member.items) {
                result.sheets.push_back(name.text);
            }
        } else if (key == "cells") {
            for (const JsonValue& cell : member.items) {
                // A cell is an array of reference, kind and value: ["A1", "s", "Total"] is stored
                // under "A1" with kind "s" and value "Total". The size is checked because the
                // three items are then read by index.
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

std::string workbook_part(const std::filesystem::path& workbook, const std::string& name) {
    // With -c, sys.argv[0] is "-c" itself, so the workbook is argv[1] and the part argv[2].
    // Writing to stdout.buffer passes the bytes on without text encoding. A name the archive lacks
    // raises an exception in Python, and python_output turns the failed exit status into a throw.
    return python_output({"-c",
                          "import sys, zipfile; "
                          "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))",
                          workbook.string(), name});
}

}  // namespace vestara::testing_support
