# A list of a million strings, filled and then read back.
import sys


def main(n):
    items = []
    for i in range(1, n + 1):
        items.append("item" + str(i))
    total = 0
    for item in items:
        total += len(item)
    print(total)


main(int(sys.argv[1]))
