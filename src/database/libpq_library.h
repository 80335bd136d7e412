/* libpq (Debian's libpq5), bound at run time: the library and the nineteen it needs (Kerberos, LDAP,
 * TLS, ...) cost every process start their relocation, so the PostgreSQL provider loads it by soname
 * on its first connection and calls it through a table of functions. The table's types come from
 * <libpq-fe.h>, so a signature cannot drift from the header the provider compiles against.
 *
 * A loaded library stays for the life of the process: connections and results made through it outlive
 * any one caller, and libpq and its TLS and Kerberos libraries keep process-wide state (thread keys,
 * exit handlers) that would point into unmapped code were it unloaded. A load that fails keeps nothing. */
#ifndef QARVI_DATABASE_LIBPQ_LIBRARY_H
#define QARVI_DATABASE_LIBPQ_LIBRARY_H

#include <libpq-fe.h>

#include <string>

namespace qarvi::database {

/* Every libpq function the provider calls, for X(name). */
#define QARVI_LIBPQ_FUNCTIONS(X) \
  X(PQbackendPID)                \
  X(PQclear)                     \
  X(PQcmdTuples)                 \
  X(PQconnectdbParams)           \
  X(PQerrorMessage)              \
  X(PQescapeIdentifier)          \
  X(PQexec)                      \
  X(PQexecParams)                \
  X(PQfinish)                    \
  X(PQfname)                     \
  X(PQfreemem)                   \
  X(PQftype)                     \
  X(PQgetisnull)                 \
  X(PQgetlength)                 \
  X(PQgetvalue)                  \
  X(PQnfields)                   \
  X(PQntuples)                   \
  X(PQresultErrorField)          \
  X(PQresultStatus)              \
  X(PQserverVersion)             \
  X(PQsetClientEncoding)         \
  X(PQsetNoticeProcessor)        \
  X(PQstatus)

/* One pointer per function, typed by its declaration. */
struct LibpqFunctions {
#define QARVI_LIBPQ_FIELD(name) decltype(&::name) name;
  QARVI_LIBPQ_FUNCTIONS(QARVI_LIBPQ_FIELD)
#undef QARVI_LIBPQ_FIELD
};

/* The library loaded by soname with immediate binding and every function looked up, or the reason it
 * could not be: "cannot load <soname>: <the dynamic linker's message>". */
class LibpqLibrary {
 public:
  explicit LibpqLibrary(const char* soname);
  LibpqLibrary(const LibpqLibrary&) = delete;
  LibpqLibrary& operator=(const LibpqLibrary&) = delete;

  bool loaded() const { return loaded_; }
  /* Only when loaded. */
  const LibpqFunctions& functions() const { return functions_; }
  /* Empty when loaded. */
  const std::string& failure() const { return failure_; }

 private:
  bool loaded_ = false;
  LibpqFunctions functions_{};
  std::string failure_;
};

/* The process's libpq ("libpq.so.5"), loaded by the first call from any thread; later calls answer the
 * same library, loaded or not. */
const LibpqLibrary& libpq();

/* The process's libpq functions: only once libpq() has loaded them, which any connection or result
 * made by the provider shows. */
inline const LibpqFunctions& pq() {
  return libpq().functions();
}

}  // namespace qarvi::database

#endif
