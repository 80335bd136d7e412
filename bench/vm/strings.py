def main():
    text = ""
    j = 0
    while j < 300000:
        text = ""
        i = 0
        while i < 10:
            text = text + "abc"
            i = i + 1
        j = j + 1
    print(text)
main()
