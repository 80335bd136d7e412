# A dict given a million number keys, scattered as in the other programs, then read back.
import sys


def main(n):
    table = {}
    for i in range(1, n + 1):
        table[i * 3] = i
    total = 0
    for i in range(1, n + 1):
        total += table[i * 3]
    print(len(table), total)


main(int(sys.argv[1]))
