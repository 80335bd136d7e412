def main():
    items = [k % 7 for k in range(1000)]
    total = 0
    j = 0
    while j < 3000:
        i = 1
        while i < 1001:
            total = total + items[i - 1]
            i = i + 1
        j = j + 1
    print(total)
main()
