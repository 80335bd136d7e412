# Every identifier of the form id-NNNNN in bench.txt, read whole.
import re

with open("bench.txt", encoding="utf-8") as f:
    text = f.read()
print(len(re.findall(r"\bid-\d{5}\b", text)))
