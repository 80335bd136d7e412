# @COUNT@ round trips of SELECT 1 over one verified TLS connection (the bench fills in @NAME@).
import psycopg2

db = psycopg2.connect(host="127.0.0.1", port=@PORT@, dbname="@DATABASE@", user="@USER@", password="@PASSWORD@",
                      sslmode="verify-full", sslrootcert="@CA@")
cur = db.cursor()
total = 0
for _ in range(@COUNT@):
    cur.execute("SELECT 1")
    total += cur.fetchone()[0]
print(total)
