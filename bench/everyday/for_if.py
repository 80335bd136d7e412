# A for loop with an if chain on the counter.
import sys


def main(n):
    a = b = c = 0
    for i in range(1, n + 1):
        if i % 3 == 0:
            a += i
        elif i % 3 == 1:
            b += 1
        else:
            c -= 1
    print(a, b, c)


main(int(sys.argv[1]))
