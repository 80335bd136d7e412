#!/usr/bin/python3
"""Differential vectors for the scalar math built-ins, computed with Python's math, decimal and exact
integers and fractions.

Each output line is one call: the built-in's name, its arguments and, after "=>", the expected result.
Values are written as
  i:<integer>   n:<repr of a double>   d:<DECIMAL text>   s:<text without blanks>   l:T / l:F   null
and a failure as "!" followed by the error code. The C++ test (math_test.cpp) makes the same calls and
wants the same kind and value: NUMBER results to the bit, DECIMAL results as their canonical text.

Where the built-ins follow a rule of their own (ROUND and TRUNC scale a NUMBER by 10^places, round half
away from zero and scale back; MOD keeps the dividend's sign), the rule is computed here with exact
arithmetic on the very doubles involved. Results that underflow are left out: the math library reports
them as range errors, which Python does not show.

Usage: math_vectors.py [--out FILE]   (default: data/math_vectors.txt beside this script)
"""
import argparse
import decimal
import math
import os
import random
from fractions import Fraction

D = decimal.Decimal
EXACT = decimal.Context(prec=10000, Emax=10**6, Emin=-(10**6))
INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
DBL_MIN = 2.2250738585072014e-308


class Failure(Exception):
    def __init__(self, code):
        self.code = code


class Underflow(Exception):
    """A result the math library reports as a range error and Python as a tiny number: left out."""


def canon(value):
    """A DECIMAL's canonical text: no exponent, no trailing fraction zeros, no negative zero."""
    text = format(value, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def token(value):
    kind, payload = value
    if kind == "null":
        return "null"
    if kind == "n":
        return "n:" + repr(payload)
    if kind == "d":
        return "d:" + canon(payload)
    if kind == "l":
        return "l:" + ("T" if payload else "F")
    return "%s:%s" % (kind, payload)


def exact(value):
    """The exact rational of an INTEGER, NUMBER or DECIMAL."""
    kind, payload = value
    return Fraction(payload) if kind != "d" else Fraction(payload)


def number(x):
    return ("n", 0.0 if x == 0 else float(x))


def to_double(value):
    """The double the built-ins compute with, or Failure("YLR3006") when it does not fit."""
    kind, payload = value
    if kind == "i":
        return float(payload)
    if kind == "n":
        if not math.isfinite(payload):
            raise Failure("YLR3006")
        return payload
    x = float(payload)
    if math.isinf(x) or (x == 0 and payload != 0) or (x != 0 and abs(x) < DBL_MIN):
        raise Failure("YLR3006")
    return x


# ---- Built-ins ----------------------------------------------------------------------------------------


def sign(x):
    kind, payload = x
    if kind == "n" and not math.isfinite(payload):
        raise Failure("YLR3026")
    return ("i", (payload > 0) - (payload < 0))


def half_away(x):
    return float(D(x).to_integral_value(rounding=decimal.ROUND_HALF_UP, context=EXACT))


def places(x, p, rounding):
    kind, payload = x
    if kind == "i":
        if p >= 0:
            return x
        step = 10 ** -p
        kept, remainder = divmod(abs(payload), step)
        kept *= step
        if rounding and 2 * remainder >= step:
            kept += step
        result = -kept if payload < 0 else kept
        if not INT64_MIN <= result <= INT64_MAX:
            raise Failure("YLR3006")
        return ("i", result)
    if kind == "n":
        if not math.isfinite(payload):
            raise Failure("YLR3006")
        whole = half_away if rounding else (lambda v: float(math.trunc(v)))
        factor = float(10 ** abs(p))
        if p >= 0:
            scaled = payload * factor
            result = payload if math.isinf(scaled) else whole(scaled) / factor
        else:
            result = whole(payload / factor) * factor
        if not math.isfinite(result):
            raise Failure("YLR3006")
        return number(result)
    mode = decimal.ROUND_HALF_UP if rounding else decimal.ROUND_DOWN
    return ("d", payload.quantize(D(1).scaleb(-p), rounding=mode, context=EXACT))


def whole(x, up):
    kind, payload = x
    if kind == "i":
        return x
    if kind == "n":
        if not math.isfinite(payload):
            raise Failure("YLR3026")
        return number(math.ceil(payload) if up else math.floor(payload))
    mode = decimal.ROUND_CEILING if up else decimal.ROUND_FLOOR
    return ("d", payload.to_integral_value(rounding=mode, context=EXACT))


def library(function, *arguments, exact_zero=False):
    try:
        result = function(*arguments)
    except ValueError:
        raise Failure("YLR3026")
    except OverflowError:
        raise Failure("YLR3006")
    if math.isnan(result):
        raise Failure("YLR3026")
    if math.isinf(result):
        raise Failure("YLR3006")
    if abs(result) < DBL_MIN and not (result == 0 and exact_zero):
        raise Underflow()
    return number(result)


def unary(name, x):
    v = to_double(x)
    if name == "SQRT" and v < 0:
        raise Failure("YLR3026")
    if name in ("LOG", "LOG10") and v <= 0:
        raise Failure("YLR3026")
    function = {"SQRT": math.sqrt, "EXP": math.exp, "LOG": math.log, "LOG10": math.log10}[name]
    return library(function, v, exact_zero=name != "EXP")


def power(base, exponent):
    b, e = to_double(base), to_double(exponent)
    if b == 0 and e < 0:
        raise Failure("YLR3006")  # a pole: the library answers an infinity with a range error
    return library(math.pow, b, e, exact_zero=b == 0)


def modulo(a, b):
    kinds = {a[0], b[0]}
    if "d" in kinds and "n" in kinds:
        raise Failure("YLR3010")
    if b[1] == 0:  # INTEGER 0, either NUMBER zero, the DECIMAL zero; NaN is no zero
        raise Failure("YLR3005")
    if "d" in kinds:
        return ("d", EXACT.remainder(D(a[1]), D(b[1])))
    if kinds == {"i"}:
        remainder = abs(a[1]) % abs(b[1])
        return ("i", -remainder if a[1] < 0 else remainder)
    x, y = float(a[1]), float(b[1])
    if not (math.isfinite(x) and math.isfinite(y)):
        raise Failure("YLR3026")
    return number(math.fmod(x, y))


def comparable(value):
    return value[0] != "n" or math.isfinite(value[1])


def clamp(value, low, high):
    kinds = {value[0], low[0], high[0]}
    if "d" in kinds and "n" in kinds:
        raise Failure("YLR3010")
    if not (comparable(low) and comparable(high)):
        raise Failure("YLR3010")
    if exact(low) > exact(high):
        raise Failure("YLR3026")
    if not comparable(value):
        raise Failure("YLR3010")
    if exact(value) < exact(low):
        return low
    return value if exact(value) <= exact(high) else high


def evaluate(name, arguments):
    if name == "SIGN":
        return sign(*arguments)
    if name in ("ROUND", "TRUNC"):
        p = arguments[1][1] if len(arguments) == 2 else 0
        return places(arguments[0], p, name == "ROUND")
    if name in ("FLOOR", "CEIL", "CEILING"):
        return whole(arguments[0], name != "FLOOR")
    if name in ("SQRT", "EXP", "LOG", "LOG10"):
        return unary(name, arguments[0])
    if name == "POW":
        return power(*arguments)
    if name == "MOD":
        return modulo(*arguments)
    return clamp(*arguments)


# ---- Inputs ---------------------------------------------------------------------------------------------


def random_double(rng, low_exponent=-30, high_exponent=30):
    magnitude = 10 ** rng.uniform(low_exponent, high_exponent)
    return -magnitude if rng.random() < 0.5 else magnitude


def random_integer(rng):
    pick = rng.random()
    if pick < 0.1:
        return rng.choice([0, 1, -1, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1, 10**18, -(10**18)])
    bits = rng.randint(1, 63)
    return rng.randint(-(1 << bits), (1 << bits) - 1)


def random_decimal(rng):
    digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 30)))
    scale = rng.randint(0, len(digits) + 3)
    text = digits if scale == 0 else digits[: max(0, len(digits) - scale)] + "." + digits[-scale:].rjust(scale, "0")
    return D(("-" if rng.random() < 0.5 else "") + text)


def halves(rng):
    """Doubles whose scaled value lies on a half, where half away from zero and half even differ."""
    whole_part = rng.randint(-10**6, 10**6)
    p = rng.randint(0, 3)
    return (whole_part + 0.5) / 10**p, p


def operand(rng):
    pick = rng.random()
    if pick < 0.35:
        return ("i", random_integer(rng))
    if pick < 0.75:
        return ("n", random_double(rng))
    return ("d", random_decimal(rng))


def cases(rng):
    specials = [("n", float("inf")), ("n", float("-inf")), ("n", float("nan")), ("n", -0.0), ("n", 0.0)]
    for _ in range(150):
        yield "SIGN", [operand(rng)]
    for value in specials:
        yield "SIGN", [value]
    for name in ("ROUND", "TRUNC"):
        for _ in range(400):
            x = operand(rng)
            if rng.random() < 0.2:
                yield name, [x]
            else:
                yield name, [x, ("i", rng.randint(-18, 18))]
        for _ in range(100):
            x, p = halves(rng)
            yield name, [("n", x), ("i", p)]
            yield name, [("d", D(repr(x))), ("i", p)]
            yield name, [("i", rng.randint(-10**6, 10**6) * 10 + 5), ("i", -1)]
        for p in (-18, -1, 0, 18):
            yield name, [("i", INT64_MAX), ("i", p)]
            yield name, [("i", INT64_MIN), ("i", p)]
            yield name, [("n", 1e300), ("i", p)]
            yield name, [("n", 1.7976931348623157e308), ("i", p)]
    for name in ("FLOOR", "CEIL", "CEILING"):
        for _ in range(150):
            yield name, [operand(rng)]
        for value in specials:
            yield name, [value]
    for name in ("SQRT", "LOG", "LOG10"):
        for _ in range(200):
            yield name, [operand(rng)]
        for value in specials + [("d", D("1e400")), ("i", INT64_MAX)]:
            yield name, [value]
    for _ in range(200):
        x = operand(rng)
        if x[0] == "n":
            x = ("n", rng.uniform(-700, 709))
        yield "EXP", [x]
    for value in [("n", 709.78), ("n", 710.0), ("i", 1000), ("n", float("inf"))]:
        yield "EXP", [value]
    for _ in range(400):
        base = ("n", random_double(rng, -5, 5)) if rng.random() < 0.7 else operand(rng)
        exponent_pick = rng.random()
        if exponent_pick < 0.4:
            exponent = ("i", rng.randint(-40, 40))
        elif exponent_pick < 0.8:
            exponent = ("n", rng.uniform(-40, 40))
        else:
            exponent = ("d", D(rng.randint(-400, 400)) / 10)
        yield "POW", [base, exponent]
    for base, exponent in [(("n", -8.0), ("n", 1 / 3)), (("i", 10), ("i", 400)), (("n", -2.0), ("i", 3)),
                           (("i", 0), ("i", 0)), (("n", float("nan")), ("i", 1))]:
        yield "POW", [base, exponent]
    for _ in range(500):
        a, b = operand(rng), operand(rng)
        if rng.random() < 0.3:
            b = (b[0], b[1] if b[0] != "i" else rng.randint(-20, 20))
        yield "MOD", [a, b]
    for a, b in [(("i", INT64_MIN), ("i", -1)), (("i", -7), ("i", 3)), (("i", 7), ("i", -3)),
                 (("n", 5.5), ("i", 2)), (("i", 7), ("n", -0.0)), (("n", 1.0), ("n", float("nan"))),
                 (("n", float("inf")), ("n", 2.0)), (("d", D("-7.5")), ("i", 2)), (("d", D("1")), ("d", D("0")))]:
        yield "MOD", [a, b]
    for _ in range(400):
        values = [operand(rng) for _ in range(3)]
        if rng.random() < 0.7:
            kinds = ["i", "n"] if rng.random() < 0.5 else ["i", "d"]
            values = [v if v[0] in kinds else ("i", random_integer(rng)) for v in values]
            low, high = sorted(values[1:], key=exact)
            values = [values[0], low, high] if rng.random() < 0.9 else [values[0], high, low]
        yield "CLAMP", values


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--out", default=os.path.join(here, "data", "math_vectors.txt"))
    out_path = parser.parse_args().out
    rng = random.Random(20240611)
    lines = []
    for name, arguments in cases(rng):
        try:
            expected = token(evaluate(name, arguments))
        except Failure as failure:
            expected = "!" + failure.code
        except Underflow:
            continue
        lines.append(" ".join([name] + [token(a) for a in arguments] + ["=>", expected]))
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    with open(out_path, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
