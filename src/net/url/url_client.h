/* Request execution of the URL client: one call of URLGET, URLPOST or URLREQUEST run to its end on the
 * calling thread. The request is prepared, one of a bounded number of process-wide in-flight slots is
 * taken, each hop makes one HTTP/1.1 exchange over a fresh connection, redirects are followed under the
 * method table and the origin rules, and the final response becomes the result MAP.
 *
 * Ownership: argument values are lent for the call; the result slot receives one reference for the
 * caller; the caller owns the error record (qarvi_url_error_free releases its message). The in-flight
 * count and the limit are the only state shared between calls, changed only atomically. */
#ifndef QARVI_NET_URL_URL_CLIENT_H
#define QARVI_NET_URL_URL_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net/url/http_transport.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_URL_CONCURRENCY_DEFAULT 16u
#define QARVI_URL_CONCURRENCY_MAX 1024u
#define QARVI_URL_REQUEST_TEXT_MAX_BYTES 131072u

/* qarvi_url_builtin_invoke, qarvi_url_builtin_run (the id is not needed: the name selects the routine)
 * and qarvi_url_serves are declared in builtins/core/library_groups.h. */

/* The process-wide limit of calls in flight: QARVI_URL_MAX_CONCURRENT (decimal digits, 1 to 1024) read
 * once at first use, else 16. */
uint32_t qarvi_url_concurrency_limit(void);
/* The number of calls holding a slot now (a plain read). */
uint32_t qarvi_url_concurrency_active(void);

/* Stores `value` under a new STRING key (NULL counts as empty); both taken over as yl_map_set does. */
bool qur_map_put_value(YLValue* map, const char* key, YLValue value);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
