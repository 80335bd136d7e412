# N dicts of five entries, one of them a two-element list, kept in a list, which then goes through
# json.dumps and back through json.loads.
import json
import sys


def main(n):
    items = []
    for i in range(1, n + 1):
        items.append({"id": i, "name": "user" + str(i), "score": i * 0.5, "active": True, "tags": ["a", "b"]})
    text = json.dumps(items)
    back = json.loads(text)
    print(len(items), len(text), len(back))


main(int(sys.argv[1]))
