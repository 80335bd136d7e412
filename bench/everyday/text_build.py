# A text built from numbers and separators.
import sys


def main(n):
    s = ""
    for i in range(1, n + 1):
        s += str(i) + ","
    print(len(s))


main(int(sys.argv[1]))
