// A caller's QarviDatabaseError for one test, initialised and freed with its scope.
#ifndef QARVI_TESTS_DATABASE_SUPPORT_ERROR_RECORD_H
#define QARVI_TESTS_DATABASE_SUPPORT_ERROR_RECORD_H

#include <string>

#include "database/database_error.h"

namespace fixture {

struct ErrorRecord {
  QarviDatabaseError record{};
  ErrorRecord() { qarvi_database_error_init(&record); }
  ~ErrorRecord() { qarvi_database_error_free(&record); }
  ErrorRecord(const ErrorRecord&) = delete;
  ErrorRecord& operator=(const ErrorRecord&) = delete;
  QarviDatabaseError* operator&() { return &record; }
  std::string message() const { return record.message != nullptr ? record.message : "<none>"; }
  std::string code() const { return record.code; }
};

}  // namespace fixture

#endif
