#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Generates realistic saved equity-portal RSU pages for tests and benchmarks.

The page carries N grants with M vesting rows each, written the way a modern
portal renders them (head with title/meta/style/script, navigation, a ticker
with the share price, the grants table with every row expanded), and is
written as plain HTML and/or as a single-file MHT archive saved by a browser
(multipart/related, quoted-printable HTML part, a CSS part and image parts).
All data is invented; the output depends only on the arguments and --seed.

The examples in examples/ are made with:

    python3 bench/make_page.py --example --html examples/rsu-page.html \
        --mht examples/rsu-page.mht --json examples/rsu-page.expected.json

Large pages for the benchmarks:

    python3 bench/make_page.py --grants 5000 --rows 4 --mht big.mht --json big.json
    python3 bench/make_page.py --target-size 100000000 --mht huge.mht
    python3 bench/make_page.py --grants 6 --padding 2000000 --mht typical.mht
    python3 bench/make_page.py --dense --target-size 100000000 --mht dense.mht

--verify re-reads the generated HTML with a small independent reader of the
page text and grant rules and fails when the grants found differ from the
expected ones.
"""

import argparse
import base64
import binascii
import datetime
import html
import html.parser
import json
import random
import re
import struct
import sys
import zlib

COMPANY = "Northwind Robotics"
TICKER = "NWRB"
PORTAL_URL = "https://equity.example.com/BrenmarClient/op2/equity/rsu"
ARCHIVE_DATE = "Tue, 13 Feb 2024 09:30:05 -0000"
AS_OF = datetime.date(2024, 2, 13)

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
TAX_TRACKS = ["102 Capital Gains", "Ordinary Income", "3(i)", "102 Ordinary Income"]
FIRST_NAMES = ["Mira", "Tomas", "Lena", "Arvid", "Noa", "Idris", "Keren", "Oskar"]
LAST_NAMES = ["Halloway", "Brenner", "Quist", "Ostrand", "Vela", "Marchetti", "Lindqvist"]


# --------------------------------------------------------------------------------------
# Portfolio data


def fmt_date(d):
    return f"{MONTHS[d.month - 1]} {d.day}, {d.year}"


def fmt_count(n):
    return f"{n:,}"


def fmt_money(x):
    return f"${x:.2f}"


def add_months(d, months):
    y, m = divmod(d.month - 1 + months, 12)
    day = min(d.day, 28)
    return datetime.date(d.year + y, m + 1, day)


def make_grant(rng, grant_date, rows, tax_track, average_price):
    per_row = rng.choice([25, 50, 75, 100, 150, 200, 250, 300, 500, 1250])
    granted = per_row * rows
    step = 12 if rows <= 4 else max(1, 48 // rows)
    schedule = []
    vested = 0
    for k in range(rows):
        d = add_months(grant_date, step * (k + 1))
        schedule.append({"Date": fmt_date(d), "Amount": per_row})
        if d <= AS_OF:
            vested += per_row
    sold = rng.randrange(0, vested + 1, max(1, per_row // 5)) if vested else 0
    return {
        "Grant Date": fmt_date(grant_date),
        "Granted Quantity": granted,
        "Shares_circle": vested - sold,
        "Vested_circle": vested - sold,
        "Unvested_circle": granted - vested,
        "Tax Track": tax_track,
        "Average Price": average_price,
        "Vesting Schedule": schedule,
        # Shown on the page but never part of the scanned record.
        "_grant_price": fmt_money(0) if rng.random() < 0.7 else fmt_money(rng.uniform(1, 400)),
        "_percent": f"{100 / rows:.2f}".rstrip("0").rstrip(".") + "%",
        "_id": f"G-{grant_date.year}-{rng.randrange(10000, 99999)}",
    }


def random_grants(rng, count, rows):
    grants = []
    start = datetime.date(2014, 1, 1)
    for _ in range(count):
        d = start + datetime.timedelta(days=rng.randrange(0, 3650))
        track = rng.choice(TAX_TRACKS)
        avg = "" if rng.random() < 0.2 else fmt_money(rng.uniform(20, 260))
        grants.append(make_grant(rng, d, rows, track, avg))
    return grants


def example_grants(rng):
    specs = [
        (datetime.date(2021, 3, 15), 4, "102 Capital Gains", "$95.50"),
        (datetime.date(2022, 6, 1), 3, "Ordinary Income", "$141.20"),
        (datetime.date(2023, 1, 9), 2, "3(i)", ""),
        (datetime.date(2023, 9, 28), 4, "102 Capital Gains", "$201.75"),
    ]
    return [make_grant(rng, d, r, t, a) for d, r, t, a in specs]


# --------------------------------------------------------------------------------------
# HTML


STYLE = """
:root { --brand: #0b5cad; --muted: #6b7280; }
body { margin: 0; font: 14px/1.4 "Inter", system-ui, sans-serif; color: #111827; }
nav.top > ul > li + li::before { content: "|"; color: var(--muted); }
.ticker .price { font-size: 28px; font-weight: 600; }
.ticker .delta.up { color: #047857; } .ticker .delta.down { color: #b91c1c; }
table.grants td, table.grants th { padding: 8px 12px; border-bottom: 1px solid #e5e7eb; }
.circle { display: inline-flex; width: 96px; height: 96px; border-radius: 50%; }
.circle > .value::after { content: ""; }
@media (max-width: 640px) { table.grants td:nth-child(n+4) { display: none; } }
"""

SCRIPT_HEAD = """
window.dataLayer = window.dataLayer || [];
function gtag(){dataLayer.push(arguments);}
var cfg = {"portal":"rsu","locale":"en-US","flags":{"a":1 && 2,"b":3 < 4}};
if (document.cookie.indexOf("consent=1") < 0 && !window.__consentShown) {
  document.write('<div id="consent"><p>We use cookies & similar tools.</p></div>');
}
for (var i = 0; i < 3 && i >= 0; i++) { /* <td>Jan 01, 2000</td> */ }
"""

SCRIPT_TAIL = """
(function () {
  var rows = document.querySelectorAll("tr.grant-row");
  for (var i = 0; i < rows.length; i++) {
    rows[i].addEventListener("click", function (e) {
      var html = "<tr><td>Jan 1, 2000</td><td>1,000</td><td>$1.00</td></tr>";
      if (e && e.target && e.target.tagName !== "A") { this.classList.toggle("open"); }
      return html.length > 0 && rows.length < 1e6;
    });
  }
  window.__NW_STATE__ = {"stockPrice": "$1.00", "user": "m.halloway", "q": "a&b<c"};
})();
"""

PAD_SCRIPT_CHUNK = (
    "/*! vendor bundle */ !function(e,t){\"object\"==typeof exports&&\"undefined\"!=typeof "
    "module?module.exports=t():e.lib=t()}(this,function(){var n=function(e){return e<0&&"
    "e>-1?\"<span>\"+e+\"</span>\":e&&e.x};return{n:n,v:\"2.14.3\",m:[1,2,3].map(function"
    "(x){return x<<1})}});\n"
)


def esc(s):
    return html.escape(s, quote=True)


def page_head(title):
    return f"""<!DOCTYPE html>
<html lang="en" data-theme="light">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="description" content="Restricted stock units &amp; vesting schedule">
<meta http-equiv="X-UA-Compatible" content="IE=edge">
<title>{esc(title)}</title>
<link rel="icon" href="/favicon.ico">
<link rel="stylesheet" href="https://equity.example.com/static/css/portal.css">
<style>{STYLE}</style>
<script>{SCRIPT_HEAD}</script>
<!-- Build 2024.02.1 (c) equity portal; rows rendered server side -->
</head>
"""


def page_nav(user):
    return f"""<body class="portal rsu">
<a class="skip" href="#main">Skip to main content</a>
<header class="masthead">
  <div class="brand"><img src="logo.png" alt="{esc(COMPANY)} logo" width="32" height="32">
    <span class="brand-name">{esc(COMPANY)}</span>&nbsp;<span class="sub">Equity&nbsp;Center</span></div>
  <nav class="top" aria-label="Primary">
    <ul>
      <li><a href="/BrenmarClient/op2/equity/overview">Overview</a></li>
      <li class="active"><a href="/BrenmarClient/op2/equity/rsu" aria-current="page">RSU</a></li>
      <li><a href="/BrenmarClient/op2/equity/espp">ESPP</a></li>
      <li><a href="/BrenmarClient/op2/equity/documents">Documents &amp; Forms</a></li>
      <li><a href="/BrenmarClient/op2/equity/tax">Tax Center</a></li>
    </ul>
  </nav>
  <div class="user">Welcome,&nbsp;<b>{esc(user)}</b> <a href="/logout">Sign out</a></div>
</header>
"""


def page_ticker(price):
    return f"""<main id="main">
<section class="ticker" aria-live="polite">
  <div class="symbol"><span>{TICKER}</span> <span class="exchange">NASDAQ</span></div>
  <div class="price">{esc(fmt_money(price))}</div>
  <div class="delta up"><span>+2.41</span> <span>(+1.02%)</span></div>
  <div class="asof">Delayed quote as of 4:00 PM ET &middot; R&D updates weekly</div>
</section>
<section class="intro">
  <h1>Restricted Stock Units</h1>
  <p>Below are your RSU grants. Select <em>More Info</em> on a grant to see its details
     and vesting dates.<br>Values are shown in USD&nbsp;&mdash; before taxes &amp; fees.</p>
  <template id="grant-row-template"><tr><td>Jan 01, 2000</td><td>1,000</td><td>$1.00</td></tr></template>
</section>
<section class="grants">
<table class="grants" role="grid">
  <thead><tr><th scope="col">Grant Date</th><th scope="col">Granted</th>
    <th scope="col">Grant Price</th><th scope="col">Type</th><th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
  <tbody>
"""


def grant_html(g, index):
    rows = []
    for v in g["Vesting Schedule"]:
        rows.append(
            f"""          <tr class="vest-row">
            <td>{esc(v["Date"])}</td>
            <td><span class="pct">{g["_percent"]}</span></td>
            <td class="num">{fmt_count(v["Amount"])}</td>
          </tr>"""
        )
    avg = ""
    if g["Average Price"]:
        avg = f"""
        <dt>Average Price</dt>
        <dd class="money">{esc(g["Average Price"])}</dd>"""
    return f"""  <tr class="grant-row open" id="grant-{index}" data-grant-id="{g["_id"]}" tabindex="0">
    <td class="col-date"><span>{esc(g["Grant Date"])}</span></td>
    <td class="col-qty num">{fmt_count(g["Granted Quantity"])}</td>
    <td class="col-price num">{esc(g["_grant_price"])}</td>
    <td class="col-type"><span class="badge">RSU</span></td>
    <td><button type="button" class="link" aria-expanded="true">Less Info</button></td>
  </tr>
  <tr class="grant-details"><td colspan="5">
    <!-- details for {g["_id"]} -->
    <div class="more-info">
      <h4>More Info</h4>
      <div class="circles">
        <div class="circle shares"><span class="label">Shares</span>
          <span class="value">{fmt_count(g["Shares_circle"])}</span></div>
        <div class="circle vested"><span class="label">Vested</span>
          <span class="value">{fmt_count(g["Vested_circle"])}</span></div>
        <div class="circle unvested"><span class="label">Unvested</span>
          <span class="value">{fmt_count(g["Unvested_circle"])}</span></div>
      </div>
      <dl class="facts">
        <dt>Grant ID</dt>
        <dd>{g["_id"]}</dd>
        <dt>Tax Track</dt>
        <dd>
          {esc(g["Tax Track"])}
        </dd>{avg}
        <dt>Plan</dt><dd>2019 Equity Incentive Plan</dd>
      </dl>
    </div>
    <div class="vesting">
      <h4>Vesting dates</h4>
      <table class="vesting-table">
        <thead><tr><th>Date</th><th>Percentage</th><th>Quantity</th></tr></thead>
        <tbody>
{chr(10).join(rows)}
        </tbody>
      </table>
      <p class="hint">&nbsp;</p>
    </div>
  </td></tr>
"""


def page_tail(padding):
    pad = ""
    if padding > 0:
        reps = padding // len(PAD_SCRIPT_CHUNK) + 1
        pad = f"<script>\n{PAD_SCRIPT_CHUNK * reps}</script>\n"
    return f"""  </tbody>
</table>
</section>
</main>
<footer class="site-footer">
  <p>&copy; 2024 {esc(COMPANY)} Inc. &middot; Plan administration by the equity portal.</p>
  <p><a href="/privacy">Privacy</a> &#124; <a href="/terms">Terms of use</a> &#x7C; <a href="/help">Help&nbsp;&amp;&nbsp;Support</a></p>
  <p class="legal">Past performance is no guarantee of future results &#8212; figures are estimates.</p>
</footer>
<script>{SCRIPT_TAIL}</script>
{pad}</body>
</html>
"""


def dense_grant_html(g, index):
    """The grant as a compact export writes it: no indentation, comments or decoration."""
    out = []
    for line in grant_html(g, index).splitlines():
        line = line.strip()
        if line.startswith("<!--") or 'class="hint"' in line or "<dt>Plan</dt>" in line:
            continue
        out.append(line)
    return re.sub(r' (class|data-grant-id|tabindex|aria-expanded|type)="[^"]*"', "", "".join(out)) + "\n"


def build_html(grants, price, user, padding, dense=False):
    title = f"RSU \u2013 {COMPANY} | Equity Center"
    parts = [page_head(title), page_nav(user), page_ticker(price)]
    one_grant = dense_grant_html if dense else grant_html
    for i, g in enumerate(grants):
        parts.append(one_grant(g, i))
    parts.append(page_tail(padding))
    return "".join(parts)


# --------------------------------------------------------------------------------------
# MHT archive


def png_bytes(width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", ihdr)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def gif_bytes():
    # 1x1 transparent GIF89a.
    return (
        b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00"
        b"\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"
    )


def b64_lines(data):
    text = base64.b64encode(data).decode("ascii")
    return "\r\n".join(text[i : i + 76] for i in range(0, len(text), 76))


def qp_encode(text):
    data = text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")
    return binascii.b2a_qp(data, quotetabs=False, istext=True, header=False).decode("ascii")


def encoded_subject(title):
    raw = title.encode("utf-8")
    if all(b < 128 for b in raw):
        return title
    return "=?utf-8?Q?" + binascii.b2a_qp(raw, header=True).decode("ascii").replace("?", "=3F") + "?="


def build_mht(page_html, rng, title):
    token = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                    for _ in range(42))
    boundary = f"----MultipartBoundary--{token}----"

    def frame_id():
        return "".join(rng.choice("0123456789ABCDEF") for _ in range(32))

    lines = [
        "From: <Saved by Blink>",
        f"Snapshot-Content-Location: {PORTAL_URL}",
        f"Subject: {encoded_subject(title)}",
        f"Date: {ARCHIVE_DATE}",
        "MIME-Version: 1.0",
        "Content-Type: multipart/related;",
        '\ttype="text/html";',
        f'\tboundary="{boundary}"',
        "",
        "",
        f"--{boundary}",
        'Content-Type: text/html; charset="utf-8"',
        f"Content-ID: <frame-{frame_id()}@mhtml.blink>",
        "Content-Transfer-Encoding: quoted-printable",
        f"Content-Location: {PORTAL_URL}",
        "",
    ]
    out = "\r\n".join(lines) + "\r\n" + qp_encode(page_html) + "\r\n\r\n"

    css = STYLE.strip() + "\n.badge { background: #eef2ff; }\n"
    out += (
        f"--{boundary}\r\n"
        "Content-Type: text/css\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "Content-Location: https://equity.example.com/static/css/portal.css\r\n\r\n"
        + qp_encode("@charset \"utf-8\";\n" + css)
        + "\r\n\r\n"
    )
    images = [
        ("image/png", "https://equity.example.com/static/img/logo.png", png_bytes(16, 16, (11, 92, 173))),
        ("image/png", "https://equity.example.com/static/img/circle.png", png_bytes(8, 8, (4, 120, 87))),
        ("image/gif", "https://equity.example.com/static/img/pixel.gif", gif_bytes()),
    ]
    for ctype, loc, data in images:
        out += (
            f"--{boundary}\r\n"
            f"Content-Type: {ctype}\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            f"Content-Location: {loc}\r\n\r\n"
            + b64_lines(data)
            + "\r\n\r\n"
        )
    out += f"--{boundary}--\r\n"
    return out.encode("ascii")


# --------------------------------------------------------------------------------------
# Independent reader used by --verify


WS = set(
    [chr(c) for c in range(0x09, 0x0E)]
    + [chr(c) for c in range(0x1C, 0x20)]
    + ["\u0020", "\u0085", "\u00a0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)
SKIPPED = {"script", "style", "template", "rt", "rp"}


class TextReader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.texts = []

    def handle_starttag(self, tag, attrs):
        self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        pass

    def handle_endtag(self, tag):
        for k in range(len(self.stack) - 1, -1, -1):
            if self.stack[k] == tag:
                del self.stack[k:]
                break

    def handle_data(self, data):
        if any(t in SKIPPED for t in self.stack):
            return
        s = data.strip("".join(WS))
        if s:
            self.texts.append(s)


def is_count(s):
    t = s.replace(",", "")
    return bool(t) and all(c.isdecimal() for c in t)


def is_date(s):
    return (
        len(s) in (11, 12)
        and "A" <= s[0] <= "Z"
        and all("a" <= c <= "z" for c in s[1:3])
        and s[3] in WS
        and s[-6] == ","
        and s[-5] in WS
        and all(c.isdecimal() for c in s[-4:])
        and all(c.isdecimal() for c in s[4:-6])
    )


def scan(texts):
    grants, cur, i, n = [], None, 0, len(texts)
    labels = {"Shares": "Shares_circle", "Vested": "Vested_circle", "Unvested": "Unvested_circle"}
    while i < n:
        s = texts[i]
        nxt = texts[i + 1] if i + 1 < n else None
        nxt2 = texts[i + 2] if i + 2 < n else None
        if is_date(s) and nxt is not None and "%" in nxt:
            if cur is not None and nxt2 is not None and is_count(nxt2):
                cur["Vesting Schedule"].append({"Date": s, "Amount": int(nxt2.replace(",", ""))})
            i += 3
        elif is_date(s) and nxt2 is not None and is_count(nxt) and nxt2.startswith("$"):
            if cur is not None:
                grants.append(cur)
            cur = {
                "Grant Date": s,
                "Granted Quantity": int(nxt.replace(",", "")),
                "Shares_circle": 0,
                "Vested_circle": 0,
                "Unvested_circle": 0,
                "Tax Track": "",
                "Average Price": "",
                "Vesting Schedule": [],
            }
            i += 2
        else:
            if cur is not None and nxt is not None:
                if s in labels and is_count(nxt):
                    cur[labels[s]] = int(nxt.replace(",", ""))
                elif s in ("Tax Track", "Average Price"):
                    cur[s] = nxt
            i += 1
    if cur is not None:
        grants.append(cur)
    return grants


def first_price(texts):
    for s in texts:
        if s.startswith("$"):
            body = s[1:]
            whole, _, frac = body.partition(".")
            if (
                1 <= len(whole) <= 6
                and whole.isdecimal()
                and ("." not in body or (1 <= len(frac) <= 4 and frac.isdecimal()))
            ):
                return float(body)
    return None


def verify(page_html, expected):
    reader = TextReader()
    reader.feed(page_html)
    reader.close()
    got = {"stock_price": first_price(reader.texts), "grants": scan(reader.texts)}
    want = {"stock_price": expected["stock_price"], "grants": expected["grants"]}
    if got != want:
        sys.exit("make_page.py: the generated page does not scan to the expected grants")


# --------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--grants", type=int, default=4, help="number of grants (default 4)")
    ap.add_argument("--rows", type=int, default=4, help="vesting rows per grant (default 4)")
    ap.add_argument("--target-size", type=int, default=0,
                    help="add grants until the HTML reaches about this many bytes")
    ap.add_argument("--padding", type=int, default=0,
                    help="bytes of vendor script appended to the page (a typical heavy page)")
    ap.add_argument("--dense", action="store_true",
                    help="write the grant rows compactly (an archive of many grants)")
    ap.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    ap.add_argument("--price", type=float, default=238.16, help="share price in the ticker")
    ap.add_argument("--example", action="store_true",
                    help="the fixed 4-grant portfolio of examples/")
    ap.add_argument("--html", help="write the page as plain HTML to this path")
    ap.add_argument("--mht", help="write the page as an MHT archive to this path")
    ap.add_argument("--json", help="write the expected grants as JSON to this path")
    ap.add_argument("--verify", action="store_true",
                    help="check that the page scans to the expected grants")
    args = ap.parse_args()
    if not (args.html or args.mht or args.json):
        ap.error("give at least one of --html, --mht, --json")

    rng = random.Random(args.seed)
    user = f"{rng.choice(FIRST_NAMES)} {rng.choice(LAST_NAMES)}"
    if args.example:
        grants = example_grants(rng)
    elif args.target_size > 0:
        probe = random_grants(random.Random(args.seed + 1), 8, args.rows)
        one_grant = dense_grant_html if args.dense else grant_html
        per_grant = sum(len(one_grant(g, 0)) for g in probe) / len(probe)
        fixed = len(build_html([], args.price, user, args.padding))
        count = max(1, int((args.target_size - fixed) / per_grant))
        grants = random_grants(rng, count, args.rows)
    else:
        grants = random_grants(rng, args.grants, args.rows)

    page = build_html(grants, args.price, user, args.padding, args.dense)
    public = [{k: v for k, v in g.items() if not k.startswith("_")} for g in grants]
    expected = {
        "stock_price": args.price,
        "download_date_mht": ARCHIVE_DATE,
        "grants": public,
    }
    if args.verify:
        verify(page, expected)
    if args.html:
        with open(args.html, "w", encoding="utf-8", newline="\n") as f:
            f.write(page)
    if args.mht:
        title = f"RSU \u2013 {COMPANY} | Equity Center"
        with open(args.mht, "wb") as f:
            f.write(build_mht(page, rng, title))
    if args.json:
        with open(args.json, "w", encoding="utf-8", newline="\n") as f:
            json.dump(expected, f, indent=2, ensure_ascii=False)
            f.write("\n")


if __name__ == "__main__":
    main()
