#!/usr/bin/python3
"""Differential vectors for the array statistics built-ins, computed with Python's statistics module,
math.fsum, decimal and exact fractions.

Each output line is one call: the built-in's name, the ARRAY between "[" and "]", any further argument
and, after "=>", the expected result, in the value notation of math_vectors.py (i:, n:, d:, l:, null,
"!" with an error code). NUMBER results are the exact answer rounded once to a double; the C++ test
(statistics_test.cpp) accepts one unit in the last place, since the built-ins round their
extended-precision work at the end. A VARIANCE or STDDEV of data whose mean is large against its
spread ends with " ~" and the relative error Welford's method may leave there. Every exact answer is also checked here against what Python's own
statistics functions give for the same data.

Usage: statistics_vectors.py [--out FILE]   (default: data/statistics_vectors.txt beside this script)
"""
import argparse
import decimal
import math
import os
import random
import statistics
from fractions import Fraction

D = decimal.Decimal
INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
QUOTIENT_PLACES = D(1).scaleb(-18)
EXACT = decimal.Context(prec=10000, Emax=10**6, Emin=-(10**6))


class Failure(Exception):
    def __init__(self, code):
        self.code = code


def canon(value):
    text = format(value, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def token(value):
    if value is None:
        return "null"
    kind, payload = value
    if kind == "n":
        return "n:" + repr(payload)
    if kind == "d":
        return "d:" + canon(payload)
    if kind == "l":
        return "l:" + ("T" if payload else "F")
    return "%s:%s" % (kind, payload)


def number(x):
    try:
        x = float(x)
    except OverflowError:
        raise Failure("YLR3006")
    if not math.isfinite(x):
        raise Failure("YLR3006")
    return ("n", 0.0 if x == 0 else x)


def python_number(function, *arguments):
    """What a Python function answers, None where it overflows."""
    try:
        return float(function(*arguments))
    except OverflowError:
        return None


def close(a, b):
    """Within one unit in the last place (Python's own functions round some steps of their own)."""
    return a == b or abs(a - b) <= math.ulp(max(abs(a), abs(b)))


def divide(numerator, denominator):
    """DECIMAL division: 18 places, half away from zero."""
    return EXACT.divide(numerator, denominator).quantize(QUOTIENT_PLACES, rounding=decimal.ROUND_HALF_UP,
                                                          context=EXACT)


def mode_of(values):
    kinds = {kind for kind, _ in values}
    if "n" in kinds and "d" in kinds:
        raise Failure("YLR3010")
    if not values:
        return "empty"
    return "d" if "d" in kinds else ("n" if "n" in kinds else "i")


def exacts(values):
    return [Fraction(payload) for _, payload in values]


def payloads(values):
    return [payload for _, payload in values]


def checked(result, python):
    """The exact result as a NUMBER, after making sure that Python's own function agrees."""
    expected = number(result)
    assert python is None or close(expected[1], python), (expected, python)
    return expected


def total(values, mode):
    if mode == "i":
        running = 0
        for _, payload in values:
            running += payload
            if not INT64_MIN <= running <= INT64_MAX:
                raise Failure("YLR3006")
        return ("i", running)
    if mode == "d":
        return ("d", sum((payload for _, payload in values), D(0)))
    return checked(sum(exacts(values)), python_number(math.fsum, payloads(values)))


def mean(values, mode):
    if mode == "d":
        return ("d", divide(total(values, mode)[1], D(len(values))))
    return checked(sum(exacts(values)) / len(values), python_number(statistics.mean, payloads(values)))


def sort_key(value):
    return Fraction(value[1])


def median(values, mode):
    ordered = sorted(values, key=sort_key)
    n = len(ordered)
    if n % 2 == 1:
        kind, payload = ordered[n // 2]
        if mode == "d":
            return ("d", D(payload))
        return ("n", float(payload)) if mode == "n" else (kind, payload)
    a, b = ordered[n // 2 - 1][1], ordered[n // 2][1]
    if mode == "d":
        return ("d", divide(EXACT.add(D(a), D(b)), D(2)))
    return checked((Fraction(a) + Fraction(b)) / 2, python_number(statistics.median, payloads(values)))


def spread(values, sample, root):
    n = len(values)
    if n == 0 or (sample and n == 1):
        return None
    data = exacts(values)
    centre = sum(data) / n
    variance = sum((x - centre) ** 2 for x in data) / (n - 1 if sample else n)
    population = variance * (n - 1 if sample else n) / n
    tolerance = welford_tolerance(n, centre, population) / (2 if root else 1)
    if root:
        exact_root = EXACT.sqrt(EXACT.divide(D(variance.numerator), D(variance.denominator)))
        return checked(exact_root, python_number(statistics.stdev if sample else statistics.pstdev,
                                                 payloads(values))), tolerance
    return checked(variance, python_number(statistics.variance if sample else statistics.pvariance,
                                           payloads(values))), tolerance


def welford_tolerance(n, centre, population):
    """The relative error Welford's method in extended precision may leave when the mean is large
    against the spread: the running mean carries about n rounding errors of its own size, which the
    deviations then carry (a loose bound: about 4 n |mean| / deviation units of 2^-64)."""
    if population == 0 or centre == 0:
        return 0.0
    ratio = math.sqrt(float(centre * centre / population))
    bound = 4 * n * ratio * 2.0**-64
    return bound if bound > 2.0**-52 else 0.0


def percentile(values, percent):
    if not 0 <= percent <= 100:
        raise Failure("YLR3026")
    if not values:
        return None
    ordered = sorted(exacts(values))
    n = len(ordered)
    rank = Fraction(percent) / 100 * (n - 1)
    lo = math.floor(rank)
    hi = math.ceil(rank)
    python = None
    if n > 1 and percent == int(percent) and 0 < percent < 100:
        quantiles = statistics.quantiles(sorted(payloads(values), key=Fraction), n=100, method="inclusive")
        python = float(quantiles[int(percent) - 1])
    return checked(ordered[lo] + (rank - lo) * (ordered[hi] - ordered[lo]), python)


def value_range(values, mode):
    ordered = sorted(values, key=sort_key)
    high, low = ordered[-1][1], ordered[0][1]
    if mode == "i":
        if not INT64_MIN <= high - low <= INT64_MAX:
            raise Failure("YLR3006")
        return ("i", high - low)
    if mode == "d":
        return ("d", EXACT.subtract(D(high), D(low)))
    return number(Fraction(high) - Fraction(low))


def evaluate(name, elements, extra):
    values = [e for e in elements if e is not None]
    mode = mode_of(values)
    if name == "COUNTNUM":
        return ("i", len(values))
    if name == "SUM":
        return ("i", 0) if mode == "empty" else total(values, mode)
    if name == "PERCENTILE":
        return percentile(values, Fraction(extra[1]))
    if name in ("VARIANCE", "STDDEV"):
        sample = extra is not None and extra[1] in (True, 1)
        return spread(values, sample, name == "STDDEV")
    if mode == "empty":
        return None
    if name in ("MEAN", "AVERAGE"):
        return mean(values, mode)
    if name == "MEDIAN":
        return median(values, mode)
    return value_range(values, mode)


# ---- Inputs ---------------------------------------------------------------------------------------------


def random_array(rng, kind):
    """An array of one mode; NULLs sprinkled in."""
    count = rng.choice([1, 2, 3, 4, 5, 8, 13, 31, 64])
    centre = rng.choice([0, 1, 1000, -5e6, 1e12])
    width = rng.choice([1, 10, 1000, 1e6])
    elements = []
    for _ in range(count):
        if rng.random() < 0.1:
            elements.append(None)
            continue
        if kind == "i" or (kind != "i" and rng.random() < 0.2):
            elements.append(("i", int(centre + rng.uniform(-width, width))))
        elif kind == "n":
            elements.append(("n", centre + rng.uniform(-width, width)))
        else:
            places = rng.randint(0, 6)
            elements.append(("d", D(round(centre + rng.uniform(-width, width), places)).quantize(
                D(1).scaleb(-places), context=EXACT)))
    return elements


def cases(rng):
    names = ["SUM", "MEAN", "AVERAGE", "MEDIAN", "VARIANCE", "STDDEV", "PERCENTILE", "COUNTNUM", "RANGE"]
    for _ in range(60):
        for kind in ("i", "n", "d"):
            elements = random_array(rng, kind)
            for name in names:
                if name == "PERCENTILE":
                    percent = rng.choice([("i", rng.randint(0, 100)), ("n", rng.uniform(0, 100)),
                                          ("d", D(rng.randint(0, 1000)) / 10)])
                    yield name, elements, percent
                elif name in ("VARIANCE", "STDDEV") and rng.random() < 0.5:
                    yield name, elements, rng.choice([("l", True), ("l", False), ("i", 0), ("i", 1)])
                else:
                    yield name, elements, None
    big = [("i", INT64_MAX), ("i", INT64_MAX - 1), ("i", 1 << 62), ("i", INT64_MIN), ("i", INT64_MIN + 7)]
    for _ in range(40):
        elements = rng.sample(big, 3)
        if rng.random() < 0.5:
            elements.append(("n", rng.uniform(-1e18, 1e18)))
        for name in names:
            yield name, elements, ("i", 50) if name == "PERCENTILE" else None
    for elements in ([("n", 1e20), ("i", 1), ("n", -1e20)], [("n", 0.1)] * 10, [("n", 1e308), ("n", 1e308)],
                     [("n", -0.0)], [], [None, None]):
        for name in names:
            yield name, elements, ("i", 100) if name == "PERCENTILE" else None


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--out", default=os.path.join(here, "data", "statistics_vectors.txt"))
    out_path = parser.parse_args().out
    rng = random.Random(20240612)
    lines = []
    for name, elements, extra in cases(rng):
        tolerance = 0.0
        try:
            result = evaluate(name, elements, extra)
            if name in ("VARIANCE", "STDDEV") and result is not None:
                result, tolerance = result
            expected = token(result)
            if tolerance:
                expected += " ~%.3g" % tolerance
        except Failure as failure:
            expected = "!" + failure.code
        words = [name, "["] + [token(e) for e in elements] + ["]"]
        if extra is not None:
            words.append(token(extra))
        lines.append(" ".join(words + ["=>", expected]))
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    with open(out_path, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
