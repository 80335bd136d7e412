/* Backend routing: percent-decoding, matching a request path against the configured route patterns
 * with their ":name" parameters, and picking the route that answers a method.
 *
 * Ownership: a route match owns its parameter names and values until backend_route_match_free; the
 * matched route is borrowed from the configuration. No state, no locks. */
#ifndef QARVI_NET_BACKEND_ROUTING_H
#define QARVI_NET_BACKEND_ROUTING_H

#include <stdbool.h>
#include <stddef.h>

#include "net/backend_config.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct QarviBackendParam {
  char* name;  /* the pattern segment without its ':' */
  char* value; /* the request segment, percent-decoded ('+' stays '+') */
} QarviBackendParam;

typedef struct QarviBackendRouteMatch {
  const QarviBackendRoute* route; /* NULL when no route answers */
  QarviBackendParam* params;      /* in pattern order */
  size_t param_count;
  bool path_matched; /* some pattern matched the path although no route took the method */
} QarviBackendRouteMatch;

typedef enum QarviBackendRouteResult {
  QARVI_BACKEND_ROUTE_NOT_FOUND = 0,    /* 404, or 405 when path_matched is set */
  QARVI_BACKEND_ROUTE_FOUND = 1,        /* match->route answers */
  QARVI_BACKEND_ROUTE_OUT_OF_MEMORY = 2 /* 500 */
} QarviBackendRouteResult;

/* Decodes `length` bytes: "%" and two hexadecimal digits (either case) become that byte, any other '%'
 * stays; in query mode '+' becomes a space. A new NUL-terminated text, or NULL when the text encodes a
 * zero byte ("%00") or memory is exhausted. */
char* backend_url_decode(const char* text, size_t length, bool query_mode);

/* Frees the parameters and clears the record. NULL is ignored. */
void backend_route_match_free(QarviBackendRouteMatch* match);

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace qarvi::net {

/* Tries the routes in configuration order: the first whose pattern matches `path` and whose method
 * equals `method` ignoring ASCII case answers (HEAD is matched as GET). Runs of '/' count as one and
 * leading and trailing '/' are ignored on both sides; a pattern segment ":name" captures any request
 * segment that decodes without a zero byte. *match is cleared first. */
QarviBackendRouteResult backend_route_find(const QarviBackendConfig* config, const char* method,
                                           const char* path, QarviBackendRouteMatch* match);

}  // namespace qarvi::net
#endif

#endif
