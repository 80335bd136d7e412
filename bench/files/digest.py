# The SHA-256 of bench.txt, streamed in 1 MiB pieces.
import hashlib

state = hashlib.sha256()
with open("bench.txt", "rb") as f:
    while chunk := f.read(1048576):
        state.update(chunk)
print(state.hexdigest())
