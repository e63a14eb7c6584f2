#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the cells of a workbook as JSON, for tests that check what a reader gets back.

Output: {"sheets": [names...], "cells": [[ref, kind, value], ...]} for the first sheet,
in row then column order. Only cells stored in the file are listed, so an empty text
that was never written has no entry. kind is openpyxl's data type: "s" text, "n" number,
"f" formula, "b" boolean, "d" date, "e" error.

Text, from the shared string table or written inline in the cell, is decoded by the
Office Open XML rule for escaped characters: each "_xHHHH_" stands for the character
U+HHHH, taken left to right, so "_x005F_x0041_" reads as the seven characters "_x0041_".
The installed openpyxl leaves most escapes as they stand, so its string-table reader is
replaced with one that keeps every string as written, and each text cell is then decoded
once, wherever its text was stored.
"""

import json
import re
import sys

import openpyxl
import openpyxl.reader.excel as excel_reader
from openpyxl.cell.text import Text
from openpyxl.xml.constants import SHEET_MAIN_NS
from openpyxl.xml.functions import iterparse

_ESCAPED = re.compile(r"_x([0-9A-Fa-f]{4})_")


def unescape(text):
    return _ESCAPED.sub(lambda m: chr(int(m.group(1), 16)), text)


def read_string_table(source):
    tag = "{%s}si" % SHEET_MAIN_NS
    strings = []
    for _, node in iterparse(source):
        if node.tag == tag:
            strings.append(Text.from_tree(node).content)
            node.clear()
    return strings


def main(argv):
    if len(argv) != 2:
        print("usage: read_xlsx.py WORKBOOK", file=sys.stderr)
        return 2
    excel_reader.read_string_table = read_string_table
    # An open file, since openpyxl refuses a path whose name lacks an .xlsx extension.
    with open(argv[1], "rb") as source:
        workbook = openpyxl.load_workbook(source)
    sheet = workbook.worksheets[0]
    cells = []
    for (row, column) in sorted(sheet._cells):
        cell = sheet._cells[(row, column)]
        value = unescape(cell.value) if cell.data_type == "s" else cell.value
        cells.append([cell.coordinate, cell.data_type, value])
    json.dump({"sheets": workbook.sheetnames, "cells": cells}, sys.stdout, ensure_ascii=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
