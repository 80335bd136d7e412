#!/usr/bin/python3
"""Differential vectors for DECIMAL arithmetic, computed with Python's exact integers and its decimal
module.

Operands are not stored: each case is drawn from a splitmix64 stream seeded with the case number, and
decimal_test.cpp draws the very same operands with the same recipe. Each output line holds the operator
and the expected outcome: the canonical result text (or, past 48 characters, "#" with the FNV-1a 64-bit
hash of the text and its length), a comparison result, an integer, or "!" with a failure class:
  !P  an operand text does not parse (more than 4096 digits)
  !Z  division by zero     !M  modulo by zero
  !L  the 4096-digit safety limit
  !F  the operation reports failure (compare, places, integer conversion)

Usage: decimal_vectors.py [--count N] [--out FILE]   writes the vector file (default 100000 cases)
       decimal_vectors.py --case N                   prints one case with its operands in full
"""
import argparse
import decimal
import sys

MAX_DIGITS = 4096
MASK64 = (1 << 64) - 1
INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
OPS = "+-*/%+-*/%crtfei"
INTEGER_EDGES = [0, 1, -1, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1, 10**18, -(10**18), 9, 10, 5]
PLACE_EDGES = [-4097, -4096, -4095, -1, 0, 1, 17, 18, 4095, 4096, 4097, -(2**31), 2**31 - 1]
TO_INT_EDGES = ["9223372036854775807", "9223372036854775808", "-9223372036854775808",
                "-9223372036854775809", "18446744073709551615", "18446744073709551616",
                "-18446744073709551616", "0", "-0"]

decimal.getcontext().prec = 3 * MAX_DIGITS
decimal.getcontext().Emax = 10 * MAX_DIGITS
decimal.getcontext().Emin = -10 * MAX_DIGITS


class Rng:
    def __init__(self, case):
        self.state = (case * 0x100000001B3 + 0x5EED) & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def digits(self, count):
        chunks = []
        while count > 0:
            take = min(count, 18)
            chunks.append(("%018d" % (self.next() % 10**18))[:take])
            count -= take
        return "".join(chunks)


def digit_count(rng):
    r = rng.below(200)
    if r < 3:
        return MAX_DIGITS - 2 + rng.below(3)
    if r < 150:
        lo, hi = 1, 40
    elif r < 185:
        lo, hi = 41, 400
    elif r < 196:
        lo, hi = 401, 2000
    else:
        lo, hi = 2001, MAX_DIGITS
    return lo + rng.below(hi - lo + 1)


def decimal_text(rng):
    n = digit_count(rng)
    pattern = rng.below(10)
    if pattern == 0:
        digits = "9" * n
    elif pattern == 1:
        digits = "1" + "0" * (n - 1)
    elif pattern == 2:
        keep = 1 + rng.below(n)
        digits = rng.digits(keep) + "0" * (n - keep)
    else:
        digits = rng.digits(n)
    kind = rng.below(4)
    if kind == 0:
        scale = 0
    elif kind == 1:
        scale = rng.below(min(n, 40) + 1)
    elif kind == 2:
        scale = rng.below(n + 1)
    else:
        scale = n + rng.below(MAX_DIGITS + 1 - n)
    sign = "-" if rng.below(2) else ""
    if scale == 0:
        return sign + digits
    if scale < n:
        return sign + digits[: n - scale] + "." + digits[n - scale:]
    return sign + "." + "0" * (scale - n) + digits


def operand_text(rng, op):
    """An operand as the text the test parses, or an INTEGER written as "i<number>"."""
    if op == "i" and rng.below(2):
        text = TO_INT_EDGES[rng.below(len(TO_INT_EDGES))]
        if rng.below(2):
            text += "." + rng.digits(1 + rng.below(20))
        return text
    if rng.below(100) < 8:
        if rng.below(2):
            value = INTEGER_EDGES[rng.below(len(INTEGER_EDGES))]
        else:
            value = rng.next()
            if value >= 1 << 63:
                value -= 1 << 64
            value >>= rng.below(64)
        return "i%d" % value
    return decimal_text(rng)


def related_text(rng, text):
    """The same number written with extra fraction zeros (so comparisons and differences meet 0)."""
    if text.startswith("i"):
        return text
    extra = "0" * rng.below(4)
    return text + extra if "." in text else text + ("." + extra if extra else "")


def draw_case(case):
    rng = Rng(case)
    op = OPS[rng.below(len(OPS))]
    left = operand_text(rng, op)
    right = ""
    places = 0
    if op in "+-*/%c":
        right = related_text(rng, left) if rng.below(5) == 0 else operand_text(rng, op)
    elif op in "rt":
        r = rng.below(100)
        if r < 60:
            places = rng.below(30) - 10
        elif r < 80:
            places = rng.below(8200) - 4100
        else:
            places = PLACE_EDGES[rng.below(len(PLACE_EDGES))]
    return op, left, right, places


# ---- The arithmetic, exact ------------------------------------------------------------------------

def parse(text):
    """(negative, magnitude, scale) canonical, or None for more than 4096 digits."""
    if text.startswith("i"):
        value = int(text[1:])
        return canonical(value < 0, abs(value), 0)
    negative = text.startswith("-")
    body = text.lstrip("-")
    whole, _, fraction = body.partition(".")
    if len(whole) + len(fraction) > MAX_DIGITS:
        return None
    return canonical(negative, int(whole + fraction or "0"), len(fraction))


def canonical(negative, magnitude, scale):
    if magnitude == 0:
        return (False, 0, 0)
    while scale > 0 and magnitude % 10 == 0:
        magnitude //= 10
        scale -= 1
    return (negative, magnitude, scale)


def ndigits(magnitude):
    return len(str(magnitude))


def render(value):
    negative, magnitude, scale = value
    digits = str(magnitude)
    n = len(digits)
    sign = "-" if negative else ""
    if scale == 0:
        return sign + digits
    if scale < n:
        return sign + digits[: n - scale] + "." + digits[n - scale:]
    return sign + "0." + "0" * (scale - n) + digits


class Failure(Exception):
    pass


def aligned(a, b):
    scale = max(a[2], b[2])
    la = ndigits(a[1]) + scale - a[2]
    lb = ndigits(b[1]) + scale - b[2]
    if la > MAX_DIGITS or lb > MAX_DIGITS:
        raise Failure("L")
    return scale, a[1] * 10 ** (scale - a[2]), b[1] * 10 ** (scale - b[2]), max(la, lb)


def signed(negative, magnitude):
    return -magnitude if negative else magnitude


def add(a, b):
    scale, x, y, longest = aligned(a, b)
    if a[0] == b[0] and longest + 1 > MAX_DIGITS:
        raise Failure("L")
    total = signed(a[0], x) + signed(b[0], y)
    return canonical(total < 0, abs(total), scale)


def multiply(a, b):
    if a[2] + b[2] > MAX_DIGITS:
        raise Failure("L")
    if a[1] != 0 and b[1] != 0 and ndigits(a[1]) + ndigits(b[1]) > MAX_DIGITS:
        raise Failure("L")
    return canonical(a[0] != b[0], a[1] * b[1], a[2] + b[2])


def divide(a, b):
    if b[1] == 0:
        raise Failure("Z")
    shift = b[2] - a[2] + 18
    dividend, divisor = a[1], b[1]
    if shift >= 0:
        if ndigits(a[1]) + shift > MAX_DIGITS:
            raise Failure("L")
        dividend *= 10**shift
    else:
        if ndigits(b[1]) - shift > MAX_DIGITS:
            raise Failure("L")
        divisor *= 10**-shift
    quotient, rest = divmod(dividend, divisor)
    if 2 * rest >= divisor:
        quotient += 1
    if ndigits(quotient) > MAX_DIGITS:
        raise Failure("L")
    return canonical(a[0] != b[0], quotient, 18)


def modulo(a, b):
    if b[1] == 0:
        raise Failure("M")
    scale, x, y, _ = aligned(a, b)
    return canonical(a[0], x % y, scale)


def compare(a, b):
    try:
        aligned(a, b)
    except Failure:
        raise Failure("F")
    x, y = signed(a[0], a[1]), signed(b[0], b[1])
    scale = max(a[2], b[2])
    x *= 10 ** (scale - a[2])
    y *= 10 ** (scale - b[2])
    return (x > y) - (x < y)


def as_decimal(value):
    return decimal.Decimal(render(value))


def from_decimal(number):
    sign, digits, exponent = number.as_tuple()
    magnitude = int("".join(map(str, digits)) or "0")
    if exponent >= 0:
        return canonical(bool(sign), magnitude * 10**exponent, 0)
    return canonical(bool(sign), magnitude, -exponent)


def to_places(value, places, rounding):
    negative, magnitude, scale = value
    if places >= 0:
        if places >= scale:
            return value
    else:
        if places < -MAX_DIGITS or scale - places > MAX_DIGITS:
            raise Failure("F")
    quantum = decimal.Decimal(1).scaleb(-places)
    result = abs(as_decimal(value)).quantize(quantum, rounding=rounding)
    if places < 0:
        kept = int(result.scaleb(places))
        if ndigits(kept) - places > MAX_DIGITS:
            raise Failure("F")
    negative_result, m, s = from_decimal(result)
    return canonical(negative, m, s)


def whole(value, rounding):
    return from_decimal(as_decimal(value).to_integral_value(rounding=rounding))


def to_integer(value):
    negative, magnitude, scale = value
    part = magnitude // 10**scale
    if part >= 1 << 64:
        raise Failure("F")
    if (negative and part > 1 << 63) or (not negative and part > INT64_MAX):
        raise Failure("F")
    return -part if negative else part


def fnv1a(text):
    h = 0xCBF29CE484222325
    for byte in text.encode():
        h = ((h ^ byte) * 0x100000001B3) & MASK64
    return h


def encode(text):
    return text if len(text) <= 48 else "#%016x:%d" % (fnv1a(text), len(text))


def expected(case):
    op, left, right, places = draw_case(case)
    a = parse(left)
    b = parse(right) if right else (False, 0, 0)
    if a is None or b is None:
        return op, "!P"
    try:
        if op == "+":
            return op, encode(render(add(a, b)))
        if op == "-":
            flipped = (not b[0], b[1], b[2]) if b[1] else b
            return op, encode(render(add(a, flipped)))
        if op == "*":
            return op, encode(render(multiply(a, b)))
        if op == "/":
            return op, encode(render(divide(a, b)))
        if op == "%":
            return op, encode(render(modulo(a, b)))
        if op == "c":
            return op, str(compare(a, b))
        if op == "r":
            return op, encode(render(to_places(a, places, decimal.ROUND_HALF_UP)))
        if op == "t":
            return op, encode(render(to_places(a, places, decimal.ROUND_DOWN)))
        if op == "f":
            return op, encode(render(whole(a, decimal.ROUND_FLOOR)))
        if op == "e":
            return op, encode(render(whole(a, decimal.ROUND_CEILING)))
        return op, str(to_integer(a))
    except Failure as failure:
        return op, "!" + str(failure)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--out")
    parser.add_argument("--case", type=int)
    args = parser.parse_args()
    if args.case is not None:
        op, left, right, places = draw_case(args.case)
        print("op", op, "places", places)
        print("left", left)
        print("right", right)
        print("expected", expected(args.case)[1])
        return
    out = open(args.out, "w") if args.out else sys.stdout
    out.write("# decimal vectors: %d cases, generated by decimal_vectors.py\n" % args.count)
    for case in range(args.count):
        op, result = expected(case)
        out.write("%s %s\n" % (op, result))
    out.close()


if __name__ == "__main__":
    main()
