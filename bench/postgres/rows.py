# One query of @COUNT@ rows of four columns (integer, integer, text, numeric), read as dict rows or as
# tuples (@SHAPE@: Query or QueryTable); the bench fills in @NAME@.
import psycopg2
import psycopg2.extras

db = psycopg2.connect(host="127.0.0.1", port=@PORT@, dbname="@DATABASE@", user="@USER@", password="@PASSWORD@",
                      sslmode="verify-full", sslrootcert="@CA@")
factory = psycopg2.extras.RealDictCursor if "@SHAPE@" == "Query" else None
cur = db.cursor(cursor_factory=factory)
cur.execute("SELECT g AS id, g * 2 AS twice, 'row ' || g AS label, g / 4.0 AS quarter "
            "FROM generate_series(1, @COUNT@) g WHERE %s > 0", [1])
print(len(cur.fetchall()))
