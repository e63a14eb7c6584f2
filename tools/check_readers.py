#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs vestara on pages made for the purpose and reads each workbook back with independent
readers: LibreOffice, Gnumeric's ssconvert, xlsx2csv, openpyxl, SheetJS and ExcelJS.

    check_readers.py VESTARA READERS_DIR WORK_DIR

The expected cells come from the CSV file written beside the workbook (its own writer):
each field is a cell of the same row, texts cut to their first 32,767 characters, counts
compared as doubles, an empty field no cell at all. The pages hold every escape case
(control characters, CR, U+FFFE, U+FFFF, "_xHHHH_" look-alikes), a text of 40,000
characters, the largest count, a page without a download date (no preamble) and an empty
"Future Vests". LibreOffice is read through its flat ODF export, which cannot carry control
characters other than tab, LF and CR, nor U+FFFE and U+FFFF: those are left out of what it is
expected to give; and it keeps 15 significant digits of a number, as Excel does. Gnumeric and xlsx2csv decode no "_xHHHH_" escapes and openpyxl 3.0.9 only
"_x005F_", so texts that need escapes are checked with LibreOffice, SheetJS and ExcelJS
only. Prints one line per reader and page; exits 1 on any difference.
"""

import csv
import gzip
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

VESTARA, READERS, WORK = sys.argv[1:4]
LIMIT = 32767


def grant(track, granted="2,500", shares="1,200", vests=1, unvested="1,300"):
    html = (f"<tr><td>Mar 15, 2022</td><td>{granted}</td><td>$12.50</td></tr>"
            f"<div><span>Shares</span><span>{shares}</span></div>"
            "<div><span>Vested</span><span>0</span></div>"
            f"<div><span>Unvested</span><span>{unvested}</span></div>"
            f"<div><span>Tax Track</span><span>{track}</span></div>"
            "<div><span>Average Price</span><span>$12.50</span></div>")
    for i in range(vests):
        html += f"<li><span>Mar 15, {2026 + i}</span><span>25%</span><span>650</span></li>"
    return html


ESCAPES = ["_x0041_", "_x005F_x0041_", "_x0041_x0042_", "a_xbeef_b", "&#1;&#8;&#11;&#12;&#31;",
           "x&#13;y", "&#xFFFE;&#xFFFF;", "_xFFFF_ &#x1F600;", "=1+2", "&lt;b&gt; &amp;amp;"]
MIXED = "".join(["_x0041_", "&#1;", "&#13;", "&#xFFFE;", "&#xE9;", "&lt;"])
PAGES = {
    "escapes.html": "<table>" + "".join(grant(t) for t in ESCAPES) + "</table>",
    "long.html": "<table>" + grant("x" * 40000) + grant(MIXED * 7000) + "</table>",
    "largest-count.html": "<table>" + grant("T", "18446744073709551615",
                                            "18446744073709551615", 0, "0") + "</table>",
    # An archive with an empty "Date" header has no download date, and so no preamble; two
    # equal grants give equal rows, which share their texts.
    "no-preamble.mht": ("From: <Saved by Blink>\r\nDate: \r\nMIME-Version: 1.0\r\n"
                        "Content-Type: text/html\r\n\r\n<table>" + grant("Track A", vests=0)
                        + grant("Track B") * 2 + "</table>"),
}

NOT_IN_ODF = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")
ESCAPE_NEEDED = re.compile(r"[\x00-\x08\x0b-\x1f\r\ufffe\uffff]|_x[0-9A-Fa-f]{4}_")


def expected_cells(csv_path):
    with open(csv_path, encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    cells = {}
    title = next(i for i, r in enumerate(rows) if r and r[0] == "Grant Date")
    for i, row in enumerate(rows):
        for col, value in enumerate(row):
            if value == "":
                continue
            ref = "ABCDEFGH"[col] + str(i + 1)
            if i > title and col in (1, 2, 5, 6):
                cells[ref] = ("n", float(value))
            else:
                # Python counts code points, as the workbook does.
                cells[ref] = ("s", value[:LIMIT])
    return cells


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, **kw).stdout


def col_letter(n):
    return "ABCDEFGH"[n]


def read_libreoffice(book, out):
    home = os.path.join(WORK, "lo-home")
    run(["soffice", f"-env:UserInstallation=file://{home}", "--headless", "--norestore",
         "--convert-to", "fods", "--outdir", out, book])
    ns = {"table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
          "office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
          "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0"}
    q = lambda p, n: "{%s}%s" % (ns[p], n)
    tree = ET.parse(os.path.join(out, os.path.basename(book).rsplit(".", 1)[0] + ".fods"))
    table = tree.find(".//table:table", ns)
    cells, r = {}, 0  # r: the rows before the current one

    def text_of(el):
        s = el.text or ""
        for child in el:
            if child.tag == q("text", "s"):
                s += " " * int(child.get(q("text", "c"), "1"))
            elif child.tag == q("text", "tab"):
                s += "\t"
            elif child.tag == q("text", "line-break"):
                s += "\n"
            else:
                s += text_of(child)
            s += child.tail or ""
        return s

    for row in table.iter(q("table", "table-row")):
        found, c = {}, 0
        for cell in row.findall("table:table-cell", ns):
            kind = cell.get(q("office", "value-type"))
            # Equal neighbours, cells or whole rows, are written once with a repeat count.
            repeat = int(cell.get(q("table", "number-columns-repeated"), "1"))
            for k in range(c, c + repeat if kind else c):
                if kind == "float":
                    found[k] = ("n", float(cell.get(q("office", "value"))))
                elif kind == "string":
                    found[k] = ("s", "\n".join(text_of(p) for p in cell.findall("text:p", ns)))
            c += repeat
        rows = int(row.get(q("table", "number-rows-repeated"), "1"))
        for k in range(rows if found else 0):
            for col, value in found.items():
                cells[col_letter(col) + str(r + 1 + k)] = value
        r += rows
    return cells


def read_gnumeric(book, out):
    target = os.path.join(out, "book.gnumeric")
    run(["ssconvert", "--export-type=Gnumeric_XmlIO:sax", book, target])
    root = ET.fromstring(gzip.open(target).read())
    cells = {}
    for cell in root.iter("{http://www.gnumeric.org/v10.dtd}Cell"):
        ref = col_letter(int(cell.get("Col"))) + str(int(cell.get("Row")) + 1)
        kind = cell.get("ValueType")
        cells[ref] = ("n", float(cell.text)) if kind == "40" else ("s", cell.text or "")
    return cells


def read_xlsx2csv(book, out):
    text = run(["xlsx2csv", book]).decode("utf-8")
    cells = {}
    for i, row in enumerate(csv.reader(text.splitlines(keepends=True))):
        for c, v in enumerate(row):
            if v != "":
                cells[col_letter(c) + str(i + 1)] = ("?", v)
    return cells


def read_openpyxl(book, out):
    code = ("import json, sys, openpyxl\n"
            "s = openpyxl.load_workbook(open(sys.argv[1], 'rb'))['Sheet']\n"
            "print(json.dumps({c.coordinate: [c.data_type, c.value] for r in s.iter_rows()"
            " for c in r if c.value is not None}))")
    return {k: tuple(v) for k, v in json.loads(run(["/usr/bin/python3", "-c", code, book])).items()}


def read_js(which):
    def read(book, out):
        raw = json.loads(run(["node", os.path.join(READERS, "read.js"), which, book], cwd=READERS))
        return {k: tuple(v) for k, v in raw.items()}
    return read


READERS_TABLE = [("LibreOffice", read_libreoffice, True), ("SheetJS", read_js("sheetjs"), True),
                 ("ExcelJS", read_js("exceljs"), True), ("Gnumeric", read_gnumeric, False),
                 ("xlsx2csv", read_xlsx2csv, False), ("openpyxl", read_openpyxl, False)]


def same(expected, got, digits=None):
    if got is None:
        return False
    if expected[0] == "n":
        try:
            if digits:
                return got[0] == "n" and f"{float(got[1]):.{digits}g}" == f"{expected[1]:.{digits}g}"
            return got[0] in ("n", "?") and float(got[1]) == expected[1]
        except (TypeError, ValueError):
            return False
    return got[0] in ("s", "?", "str") and got[1] == expected[1]


def main():
    failed = False
    for name, content in PAGES.items():
        folder = os.path.join(WORK, name.rsplit(".", 1)[0])
        os.makedirs(folder, exist_ok=True)
        page = os.path.join(folder, name)
        with open(page, "w", encoding="utf-8", newline="") as f:
            f.write(content)
        book = os.path.join(folder, "out.xlsx")
        run([VESTARA, page, book])
        expected = expected_cells(os.path.join(folder, "out.csv"))
        for reader, read, decodes_escapes in READERS_TABLE:
            out = os.path.join(folder, reader)
            os.makedirs(out, exist_ok=True)
            try:
                got = read(book, out)
            except Exception as e:  # a reader that fails to load the workbook
                print(f"FAIL {reader:<11} {name}: cannot read: {e}")
                failed = True
                continue
            checked = {ref: v for ref, v in expected.items()
                       if decodes_escapes or not (v[0] == "s" and ESCAPE_NEEDED.search(v[1]))}
            if reader == "LibreOffice":
                checked = {ref: (v[0], NOT_IN_ODF.sub("", v[1])) if v[0] == "s" else v
                           for ref, v in checked.items()}
            # LibreOffice, like Excel, keeps 15 significant digits of a number.
            digits = 15 if reader == "LibreOffice" else None
            wrong = [ref for ref, v in checked.items() if not same(v, got.get(ref), digits)]
            extra = [ref for ref in got if ref not in expected]
            if wrong or extra:
                failed = True
                first = wrong[0] if wrong else extra[0]
                print(f"FAIL {reader:<11} {name}: {len(wrong)} cells differ, {len(extra)} extra;"
                      f" {first}: expected {str(expected.get(first))[:80]},"
                      f" got {str(got.get(first))[:80]}")
            else:
                print(f"ok   {reader:<11} {name}: {len(checked)} of {len(expected)} cells")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
