# A dict with a million string keys, filled and then looked up.
import sys


def main(n):
    table = {}
    for i in range(1, n + 1):
        table["k" + str(i)] = i
    total = 0
    for i in range(1, n + 1):
        total += table["k" + str(i)]
    print(len(table), total)


main(int(sys.argv[1]))
