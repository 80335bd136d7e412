/* The request MAP a route handler receives: method, path, target, query text, version, peer, request
 * id, body, headers, decoded query parameters, path parameters and the decoded JSON body, in that order.
 *
 * Ownership: the MAP is built in the runtime entered on the calling thread and handed over with one
 * reference; the request and the match are borrowed. A JSON message is malloc'd for the caller. */
#ifndef QARVI_NET_BACKEND_REQUEST_MAP_H
#define QARVI_NET_BACKEND_REQUEST_MAP_H

#include <stdint.h>

#include "net/backend_request.h"
#include "net/backend_routing.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef enum QarviBackendMapResult {
  QARVI_BACKEND_MAP_OK = 0,
  QARVI_BACKEND_MAP_INVALID_JSON = 1, /* 400 "invalid_json"; *json_message says why */
  QARVI_BACKEND_MAP_FAILED = 2        /* 500 "internal_server_error": an undecodable query or memory */
} QarviBackendMapResult;

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace qarvi::net {

/* Builds the request MAP into *map (NULL first). "Json" holds the decoded body when the request is
 * JSON and its body is not empty; a body holding a NUL byte or failing to decode is refused with the
 * message. A remote address of NULL or "" is written as "unknown". */
QarviBackendMapResult backend_request_map_build(const QarviBackendRequest* request,
                                                const QarviBackendRouteMatch* match,
                                                const char* remote_address, uint16_t remote_port,
                                                const char* request_id, YLValue* map, char** json_message);

}  // namespace qarvi::net
#endif

#endif
