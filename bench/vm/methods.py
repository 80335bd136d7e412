class Counter:
    def __init__(self):
        self.total = 0

    def add(self, n):
        self.total = self.total + n


c = Counter()
i = 0
while i < 3000000:
    c.add(i)
    i += 1
inc = lambda x: x + 1
acc = 0
i = 0
while i < 3000000:
    acc = inc(acc)
    i += 1
print(c.total, acc)
