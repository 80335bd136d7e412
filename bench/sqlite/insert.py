# Fills a new SQLite file with 100,000 rows, one parameterised INSERT each, inside one transaction, with
# the settings SQLITEOPEN applies (WAL, synchronous FULL, foreign keys, 5 s busy time-out).
import sqlite3

db = sqlite3.connect("bench.db", isolation_level=None, timeout=5.0)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("PRAGMA foreign_keys=ON")
db.execute("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, price REAL, qty INTEGER)")
db.execute("BEGIN")
for i in range(1, 100001):
    db.execute("INSERT INTO items(name, price, qty) VALUES (?, ?, ?)", ("item " + str(i), i * 0.5, i % 100))
db.execute("COMMIT")
print(db.execute("SELECT COUNT(*) FROM items").fetchone()[0])
