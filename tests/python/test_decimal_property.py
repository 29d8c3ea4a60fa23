"""The cost model's exact decimal against Python's exact fractions.

The decimal is driven through a small test-only executable built with the C++ tests
(tests/tools/decimal_oracle). The model below
states the rules: sums at the larger scale, products at the sum of scales, quotients at the
largest scale up to 28 that fits (trailing zeros dropped), and wherever digits must go,
rounding half to even at the last kept digit; a whole part beyond 96 bits is an overflow.
"""

import subprocess
from fractions import Fraction

import pytest
from build_tools import tool
from hypothesis import given, settings, strategies as st

LIMIT = 2**96
MAX_SCALE = 28


def run(lines):
    out = subprocess.run(
        [tool("decimal_oracle")], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=60, check=True
    ).stdout.splitlines()
    assert len(out) == len(lines)
    return out


def text(negative, mantissa, scale):
    digits = str(mantissa).rjust(scale + 1, "0")
    body = digits if scale == 0 else digits[:-scale] + "." + digits[-scale:]
    return ("-" if negative and mantissa else "") + body


def round_half_even(value: Fraction) -> int:
    q, r = divmod(value.numerator, value.denominator)  # floor division, 0 <= r < denominator
    twice = 2 * r
    if twice > value.denominator or (twice == value.denominator and q % 2):
        q += 1
    return q


def fit(value: Fraction, scale: int) -> str:
    """value, exactly representable at `scale`, brought into range."""
    negative = value < 0
    magnitude = abs(value)
    for k in range(max(0, scale - MAX_SCALE), scale + 1):
        q = round_half_even(magnitude * 10 ** (scale - k))
        if q < LIMIT:
            return text(negative, q, scale - k)
    return "error overflow"


def divide(a: Fraction, b: Fraction) -> str:
    if b == 0:
        return "error division-by-zero"
    value = a / b
    negative = value < 0
    for s in range(MAX_SCALE, -1, -1):
        q = round_half_even(abs(value) * 10**s)
        if q < LIMIT:
            while s > 0 and q % 10 == 0:
                q //= 10
                s -= 1
            return text(negative, q, s)
    return "error overflow"


decimals = st.tuples(
    st.booleans(),
    st.one_of(st.integers(0, 10**6), st.integers(0, 10**15), st.integers(0, LIMIT - 1)),
    st.integers(0, MAX_SCALE),
)


def value(d):
    negative, mantissa, scale = d
    return Fraction(-mantissa if negative else mantissa, 10**scale)


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(["add", "sub", "mul", "div"]), decimals, decimals), min_size=1, max_size=25))
def test_arithmetic_matches_fractions(ops):
    lines, expected = [], []
    for op, a, b in ops:
        lines.append(f"{op} {text(*a)} {text(*b)}")
        x, y = value(a), value(b)
        if op == "add":
            expected.append(fit(x + y, max(a[2], b[2])))
        elif op == "sub":
            expected.append(fit(x - y, max(a[2], b[2])))
        elif op == "mul":
            expected.append(fit(x * y, a[2] + b[2]))
        else:
            expected.append(divide(x, y))
    assert run(lines) == expected, lines


@settings(max_examples=100, deadline=None)
@given(st.lists(st.tuples(decimals, st.integers(0, MAX_SCALE)), min_size=1, max_size=25))
def test_rounding_is_half_to_even(ops):
    lines, expected = [], []
    for d, dp in ops:
        lines.append(f"round {text(*d)} {dp}")
        negative, mantissa, scale = d
        if scale <= dp:
            expected.append(text(*d))
        else:
            expected.append(text(negative, round_half_even(Fraction(mantissa, 10 ** (scale - dp))), dp))
    assert run(lines) == expected, lines


def test_ties_and_limits():
    lines = [
        "round 2.345 2",
        "round 2.355 2",
        "round -0.5 0",
        "mul 0.00000000000001 0.000000000000005",
        "mul 0.00000000000001 0.000000000000015",
        "add 79228162514264337593543950335 1",
        "div 1 0",
        "div 2 3",
        "parse 79228162514264337593543950336",
    ]
    assert run(lines) == [
        "2.34",
        "2.36",
        "0",
        "0.0000000000000000000000000000",
        "0.0000000000000000000000000002",
        "error overflow",
        "error division-by-zero",
        "0.6666666666666666666666666667",
        "error parse",
    ]
