"""Python's json module reads every document the client's JSON writer produces and agrees
on every value; maps come out in byte order of their keys."""

import json
import random
import struct
import subprocess

import pytest
from build_tools import tool



def run(commands):
    out = subprocess.run(
        [tool("json_write_fixture")], input="\n".join(commands) + "\n", capture_output=True, text=True, check=True, timeout=60
    )
    lines = out.stdout.split("\n")
    assert lines[-1] == ""
    assert len(lines) - 1 == len(commands)
    return lines[:-1]


def hx(text):
    return text.encode("utf-8").hex()


def sample_texts(rng, n):
    alphabet = [chr(c) for c in range(0, 0x80)] + ["é", "€", "😀", "\u2028", "\ufeff", "/", "\\", '"', "\x7f"]
    texts = ["", '"', "\\", "\t\n\r\b\f", "\x00\x1f", "a\u0000b", "U+1F600 😀", "</script>"]
    for _ in range(n):
        texts.append("".join(rng.choice(alphabet) for _ in range(rng.randint(0, 24))))
    for _ in range(n // 4):
        texts.append("".join(chr(rng.choice([rng.randint(0x20, 0xD7FF), rng.randint(0xE000, 0x10FFFF)]))
                             for _ in range(rng.randint(1, 8))))
    return texts


def test_strings_agree_and_escape_compactly():
    texts = sample_texts(random.Random(7), 1500)
    docs = run([f"s {hx(t)}" for t in texts])
    for text, doc in zip(texts, docs):
        assert json.loads(doc) == text, doc
        # Only the two quoted characters and controls are escaped, in lower-case hex.
        for ch in text:
            if ord(ch) >= 0x20 and ch not in '"\\':
                assert ch in doc
        assert "\\u00" not in doc.lower() or all(
            doc[i + 2 : i + 6] == doc[i + 2 : i + 6].lower() for i in range(len(doc)) if doc.startswith("\\u", i)
        )
    assert docs[1] == '"\\""'
    assert docs[3] == '"\\t\\n\\r\\b\\f"'
    assert docs[4] == '"\\u0000\\u001f"'


def test_numbers_agree():
    rng = random.Random(11)
    ints = [0, 1, 2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1] + [rng.randrange(2**64) for _ in range(300)]
    signed = [-(2**63), -1, 0, 2**63 - 1] + [rng.randrange(-(2**63), 2**63) for _ in range(300)]
    floats = [0.0, -0.0, 0.1, 1.0, 1e21, 1e-7, 5e-324, 1.7976931348623157e308, 1757412345.25]
    floats += [struct.unpack(">d", rng.getrandbits(64).to_bytes(8, "big"))[0] for _ in range(2000)]
    floats = [f for f in floats if f == f and abs(f) != float("inf")]
    docs = run([f"u {v}" for v in ints] + [f"i {v}" for v in signed]
               + [f"f {struct.pack('>d', v).hex()}" for v in floats])
    for v, doc in zip(ints + signed, docs):
        assert json.loads(doc) == v and doc == str(v)
    for v, doc in zip(floats, docs[len(ints) + len(signed):]):
        back = json.loads(doc)
        # A whole number is written without a point and reads back as an int of equal value.
        assert back == v and (v == 0 or struct.pack(">d", float(back)) == struct.pack(">d", v)), (v, doc)
        # Shortest round trip: as many significant digits as Python's repr, no more.
        assert digits(doc) == digits(repr(v)), (v, doc)


def digits(text):
    mantissa = text.lstrip("-").split("e")[0].split("E")[0].replace(".", "")
    return mantissa.strip("0") or "0"


def test_non_finite_numbers_are_refused():
    docs = run([f"f {struct.pack('>d', v).hex()}" for v in (float("inf"), float("-inf"), float("nan"))])
    assert all(d.startswith("ERROR ") and "has no JSON form" in d for d in docs)


def test_maps_in_byte_order_of_keys_and_lists_in_order():
    rng = random.Random(3)
    maps = [{}, {"b": "1", "a": "2", "B": "3"}, {"é": "x", "z": "y", "Z": "w", "": "e"}]
    for _ in range(300):
        keys = sample_texts(rng, 6)[8:]
        maps.append({k: rng.choice(keys) for k in keys})
    lists = [[], [""], ["x", "", "é"]] + [sample_texts(rng, 5) for _ in range(100)]
    docs = run([("m " + " ".join(f"{hx(k)}:{hx(v)}" for k, v in m.items())).rstrip() for m in maps]
               + [("l " + " ".join(hx(t) or "." for t in l)).rstrip() for l in lists])
    for m, doc in zip(maps, docs):
        pairs = json.loads(doc, object_pairs_hook=list)
        assert dict(pairs) == m
        assert [k for k, _ in pairs] == sorted(m, key=lambda k: k.encode("utf-8"))
    assert docs[1] == '{"B":"3","a":"2","b":"1"}'
    for l, doc in zip(lists, docs[len(maps):]):
        assert json.loads(doc) == l


def test_body_shapes():
    docs = run([
        f"log cw {hx('grp')} {hx('str')}", f"log cw {hx('g/é')} -", f"log cw - {hx('s')}", "log cw - -", "log off",
        f"flag {hx('run')} 1", f"flag {hx('ready')} 0", "status ACTIVE", "status INACTIVE", "b 1", "b 0",
    ])
    assert [json.loads(d) for d in docs] == [
        {"logging": {"cloudWatch": {"logGroup": "grp", "logStream": "str"}}},
        {"logging": {"cloudWatch": {"logGroup": "g/é"}}},
        {"logging": {"cloudWatch": {"logStream": "s"}}},
        {"logging": {"cloudWatch": {}}},
        {"logging": {"disabled": {}}},
        {"run": "ENABLED"},
        {"ready": "DISABLED"},
        {"status": "ACTIVE"},
        {"status": "INACTIVE"},
        True,
        False,
    ]
    assert docs[7] == '{"status":"ACTIVE"}' and docs[8] == '{"status":"INACTIVE"}'
    # Compact: no white space outside strings.
    for d in docs:
        assert " " not in d and "\n" not in d
