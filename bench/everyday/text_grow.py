# A text grown to megabytes by appending to it.
import sys


def main(n):
    s = ""
    for _ in range(n):
        s += "abc"
    print(len(s))


main(int(sys.argv[1]))
