#!/usr/bin/env python3
"""Writes the code-page tables of our own and the sample table the code-page tests check.

    scripts/code-page-tables.py            # rewrites both files below

platform/text/SingleByteTables.inc: the single-byte code pages whose Windows table glibc
lacks (720) or reads otherwise (875, 1026, 10000, 10079; 1255 and 1258, which glibc
composes with the combining marks that follow a letter), from Python's codecs with the
Windows values where the two differ on purpose.

platform/text/testing/CodePageSamples.inc: for every code page the system converts that
Python has a codec for, a sample of its characters as bytes and as the UTF-16 text
Windows gives for them. The tests read the committed file; Python is needed only to
write it again.
"""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Where the Windows table differs from Python's codec on purpose: the Windows value wins.
WINDOWS = {
    10007: {b"\xFF": "\u00A4"},  # CURRENCY SIGN, where Python has the euro sign
    10079: {b"\xDB": "\u00A4"},
    20273: {b"\xBC": "\u00AF"},  # MACRON, where Python has the overline
}

# Windows' 950 reads C6A1-C8FE (the ETEN extensions) as private-use characters, Python's
# codec as kana and other signs: the sample checks the Windows reading at its two ends.
CP950_PRIVATE = [(b"\xC6\xA1", "\uF6B1"), (b"\xC8\xFE", "\uF848")]

OWN_TABLES = {
    720: "cp720", 875: "cp875", 1026: "cp1026", 1255: "cp1255", 1258: "cp1258", 10000: "mac_roman",
    10079: "mac_iceland",
}
UNDEFINED = "\uFFFF"  # a byte the code page leaves undefined

SINGLE_BYTE = {
    37: "cp037", 437: "cp437", 500: "cp500", 720: "cp720", 737: "cp737", 775: "cp775", 850: "cp850",
    852: "cp852", 855: "cp855", 857: "cp857", 858: "cp858", 860: "cp860", 861: "cp861", 862: "cp862",
    863: "cp863", 864: "cp864", 865: "cp865", 866: "cp866", 869: "cp869", 874: "cp874", 875: "cp875",
    1026: "cp1026", 1140: "cp1140", 1250: "cp1250", 1251: "cp1251", 1252: "cp1252", 1253: "cp1253",
    1254: "cp1254", 1255: "cp1255", 1256: "cp1256", 1257: "cp1257", 1258: "cp1258", 10000: "mac_roman",
    10007: "mac_cyrillic", 10029: "mac_latin2", 10079: "mac_iceland", 20127: "ascii", 20273: "cp273",
    20866: "koi8_r", 21866: "koi8_u", 28591: "latin_1", 28592: "iso8859_2", 28593: "iso8859_3",
    28594: "iso8859_4", 28595: "iso8859_5", 28596: "iso8859_6", 28597: "iso8859_7", 28598: "iso8859_8",
    28599: "iso8859_9", 28603: "iso8859_13", 28605: "iso8859_15", 38598: "iso8859_8",
}

# Double-byte code pages: every step-th pair Python decodes to one character, leaving out
# the ranges where Windows and Python differ (950's private-use range; Johab's lone jamo
# of lead 84, which glibc does not decode).
DOUBLE_BYTE = {
    932: ("cp932", 97, []), 936: ("gbk", 97, []), 949: ("cp949", 97, []),
    950: ("cp950", 97, [(0xC6A1, 0xC8FE)]), 1361: ("johab", 97, [(0x8400, 0x84FF), (0xD9E8, 0xD9E8)]),
    20932: ("euc_jp", 53, []), 51932: ("euc_jp", 53, []), 20936: ("gb2312", 53, []),
    51936: ("gb2312", 53, []), 51949: ("euc_kr", 53, []), 54936: ("gb18030", 97, []),
}

# Stateful code pages: a text, encoded by Python.
STATEFUL_TEXT = "a<&>\u65E5\u672C\u8A9E\u4E2D\u6587\uD55C\uAD6D\uC5B4 x"
STATEFUL = {
    50220: ("iso2022_jp", "a<\u65E5\u672C\u8A9E&\u4E03\u4E0B x"),
    50221: ("iso2022_jp", "a<\u65E5\u672C\u8A9E&\u4E03\u4E0B x"),
    50222: ("iso2022_jp", "a<\u65E5\u672C\u8A9E&\u4E03\u4E0B x"),
    50225: ("iso2022_kr", "a<\uC548\uB155\uD558\uC138\uC694&\uAC10\uC0AC x"),
    52936: ("hz", "a<\u4E2D\u6587\u7B80\u4F53&\u6D4B\u8BD5 x"),
    65000: ("utf_7", "a<\u00E9\u65E5&\U0001F600 x"),
}


def cpp_bytes(data):
    return '"' + "".join("\\x%02X" % b for b in data) + '"'


def cpp_units(text):
    units = text.encode("utf-16-le")
    out = []
    for i in range(0, len(units), 2):
        out.append("\\x%04X" % (units[i] | units[i + 1] << 8))
    return 'u"' + "".join(out) + '"'


def split_literal(text, width=96):
    # Adjacent literals keep the lines short; each piece ends on a whole escape.
    quote = text.index('"')
    prefix, body = text[: quote + 1], text[quote + 1 : -1]
    escape = "\\x%02X" if prefix == '"' else "\\x%04X"
    step = len(escape % 0)
    per = max(1, width // step) * step
    pieces = [body[i : i + per] for i in range(0, len(body), per)] or [""]
    return "\n        ".join(prefix + p + '"' for p in pieces)


def single_byte_sample(codePage, codec):
    data, text = bytearray(), []
    top = 0x80 if codePage == 20127 else 0x100
    for b in range(top):
        raw = bytes([b])
        value = WINDOWS.get(codePage, {}).get(raw)
        if value is None:
            try:
                value = raw.decode(codec)
            except UnicodeDecodeError:
                continue
        data += raw
        text.append(value)
    return bytes(data), "".join(text)


def double_byte_sample(codec, step, left_out):
    data, text, count = bytearray(), [], 0
    for lead in range(0x81, 0xFF):
        for trail in range(0x30, 0xFF):
            code = lead << 8 | trail
            if any(low <= code <= high for low, high in left_out):
                continue
            raw = bytes([lead, trail])
            try:
                value = raw.decode(codec)
            except UnicodeDecodeError:
                continue
            if len(value) != 1:
                continue
            count += 1
            if count % step:
                continue
            data += raw
            text.append(value)
    return bytes(data), "".join(text)


def write_samples():
    rows = []
    for codePage, codec in sorted(SINGLE_BYTE.items()):
        rows.append((codePage, *single_byte_sample(codePage, codec)))
    for codePage, (codec, step, left_out) in sorted(DOUBLE_BYTE.items()):
        data, text = double_byte_sample(codec, step, left_out)
        if codePage == 950:
            for raw, value in CP950_PRIVATE:
                data += raw
                text += value
        rows.append((codePage, data, text))
    for codePage, (codec, text) in sorted(STATEFUL.items()):
        rows.append((codePage, text.encode(codec), text))
    lines = [
        "// Written by scripts/code-page-tables.py: do not edit. Each row: a code page, bytes of it",
        "// and the UTF-16 text Windows gives for them.",
    ]
    for codePage, data, text in rows:
        lines.append("{%d,\n        %s,\n        %s}," % (codePage, split_literal(cpp_bytes(data)), split_literal(cpp_units(text))))
    with open(os.path.join(ROOT, "platform/text/testing/CodePageSamples.inc"), "w") as out:
        out.write("\n".join(lines) + "\n")


def write_tables():
    lines = [
        "// Written by scripts/code-page-tables.py: do not edit. Each row: a code page and the",
        "// UTF-16 unit of each of its 256 bytes, U+FFFF for a byte it leaves undefined.",
    ]
    for codePage, codec in sorted(OWN_TABLES.items()):
        units = []
        for b in range(256):
            raw = bytes([b])
            value = WINDOWS.get(codePage, {}).get(raw)
            if value is None:
                try:
                    value = raw.decode(codec)
                except UnicodeDecodeError:
                    value = UNDEFINED
            units.append(value)
        lines.append("{%d,\n        %s}," % (codePage, split_literal(cpp_units("".join(units)))))
    with open(os.path.join(ROOT, "platform/text/SingleByteTables.inc"), "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    write_tables()
    write_samples()
