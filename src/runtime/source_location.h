/* A position in a source text, passed by value. The path is borrowed by whoever receives the record,
 * unless that receiver documents that it copies it. */
#ifndef QARVI_RUNTIME_SOURCE_LOCATION_H
#define QARVI_RUNTIME_SOURCE_LOCATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct YLSourceLocation {
  const char* path; /* source path, or NULL */
  uint64_t offset;  /* byte offset from the start of the text */
  int32_t line;     /* 1-based line */
  int32_t column;   /* 1-based column */
} YLSourceLocation;

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLSourceLocation) == 24, "YLSourceLocation layout");
#endif

#endif
