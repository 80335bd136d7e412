# N dicts of five entries, one of them a two-element list, kept in a list.
import sys


def main(n):
    items = []
    for i in range(1, n + 1):
        items.append({"id": i, "name": "user" + str(i), "score": i * 0.5, "active": True, "tags": ["a", "b"]})
    print(len(items))


main(int(sys.argv[1]))
