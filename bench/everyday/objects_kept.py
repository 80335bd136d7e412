# A million objects kept in a list, then a method called on each.
import sys


class Point:
    def __init__(self):
        self.x = 0
        self.y = 0

    def sum(self):
        return self.x + self.y


def main(n):
    items = []
    for i in range(1, n + 1):
        p = Point()
        p.x = i
        p.y = 1
        items.append(p)
    total = 0
    for p in items:
        total += p.sum()
    print(total)


main(int(sys.argv[1]))
