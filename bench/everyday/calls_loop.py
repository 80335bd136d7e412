# Method calls and lambda calls in a for loop.
import sys


class Counter:
    def __init__(self):
        self.total = 0

    def add(self, n):
        self.total = self.total + n


def main(n):
    c = Counter()
    twice = lambda x: x * 2
    acc = 0
    for i in range(1, n + 1):
        c.add(i)
        acc = acc + twice(i)
    print(c.total, acc)


main(int(sys.argv[1]))
