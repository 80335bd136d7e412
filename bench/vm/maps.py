def main():
    table = {}
    total = 0
    i = 0
    while i < 1000000:
        table[i] = i
        i = i + 1
    i = 0
    while i < 1000000:
        total = total + table[i]
        i = i + 1
    print(total)
main()
