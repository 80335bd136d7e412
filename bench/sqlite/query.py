# Reads the 100,000 rows of bench.db into a list of dicts and sums one column.
import sqlite3

db = sqlite3.connect("bench.db", isolation_level=None, timeout=5.0)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("PRAGMA foreign_keys=ON")
cursor = db.execute("SELECT id, name, price, qty FROM items")
names = [column[0] for column in cursor.description]
rows = [dict(zip(names, row)) for row in cursor]
print(len(rows), sum(row["qty"] for row in rows))
