/* URL parsing and canonical forms of the URL client: absolute http and https URLs parsed into a parts
 * record, validated strictly and rebuilt in one canonical text; per-component canonicalisation and
 * percent-encoding; removal of dot segments; query texts built from a MAP or a parameter list; the
 * same-origin test; and the resolution of a redirect's Location against the current URL.
 *
 * Ownership: a QarviUrlParts owns its eight malloc'd texts (qarvi_url_parts_free releases them); texts
 * returned through out pointers are malloc'd and owned by the caller. Every operation is a pure
 * function of its arguments: no shared state, no I/O. Parsers and resolvers store into their output
 * record only when it is complete, so a failure leaves the output as it was. */
#ifndef QARVI_NET_URL_URL_H
#define QARVI_NET_URL_URL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net/url/http_transport.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_URL_PARTS_STRUCT_SIZE 80u
#define QARVI_URL_QUERY_PARAM_STRUCT_SIZE 24u
#define QARVI_URL_MAX_BYTES 65536u
#define QARVI_URL_HOST_MAX_BYTES 253u
#define QARVI_URL_LABEL_MAX_BYTES 63u
#define QARVI_URL_COMPONENT_MAX_BYTES 65536u
#define QARVI_URL_FRAGMENT_MAX_BYTES 16384u
#define QARVI_URL_QUERY_MAX_PARAMETERS 1024u

enum { QARVI_URL_SCHEME_HTTP = 1, QARVI_URL_SCHEME_HTTPS = 2 };

/* How qur_canonicalize_component treats the bytes of one component. */
typedef enum QarviUrlComponentMode {
  QUR_MODE_PATH = 0,     /* "%" must start an escape; RFC 3986 pchar and "/" stay */
  QUR_MODE_QUERY = 1,    /* as path, and "?" */
  QUR_MODE_FRAGMENT = 2, /* as query */
  QUR_MODE_COMPONENT = 3 /* only unreserved bytes stay; "%" becomes %25 */
} QarviUrlComponentMode;

/* One parsed URL. */
typedef struct QarviUrlParts {
  uint32_t struct_size; /* 80 */
  uint32_t scheme_kind; /* QARVI_URL_SCHEME_HTTP or _HTTPS */
  uint8_t tls;          /* https */
  uint8_t explicit_port;
  uint8_t bracketed_host; /* an IPv6 host written in square brackets */
  uint8_t has_query;      /* the URL held a "?" */
  uint8_t has_fragment;   /* the URL held a "#" */
  uint16_t port;          /* explicit, else 80 or 443 */
  char* scheme;           /* "http" or "https" */
  char* host;             /* lower case; IPv6 without brackets */
  char* authority;        /* host (bracketed for IPv6) and ":port" unless the port is the default */
  char* path;             /* canonical, begins with "/" */
  char* query;            /* canonical, without "?"; empty when none */
  char* fragment;         /* canonical, without "#"; empty when none */
  char* request_target;   /* path, then "?" and the query when has_query */
  char* canonical_url;    /* scheme "://" authority request_target, then "#" fragment when has_fragment */
} QarviUrlParts;

/* One parameter of qarvi_url_build_query. */
typedef struct QarviUrlQueryParam {
  uint32_t struct_size; /* 24, or 0 */
  const char* name;
  const char* value; /* NULL: empty */
} QarviUrlQueryParam;

/* Empties a record (size word 80, the rest cleared). NULL is ignored. */
void qarvi_url_parts_init(QarviUrlParts* parts);
/* With the size word 80 frees the eight texts; in every case clears the whole record, size word
 * included, so a second free frees nothing. NULL is ignored. */
void qarvi_url_parts_free(QarviUrlParts* parts);

/* Parses and canonicalises an absolute http or https URL into *parts (its old texts freed first when
 * its size word is 80). False with the error filled ("QUR1001" to "QUR1007", "QUR1900") and *parts
 * untouched. */
bool qarvi_url_parse(const char* url, QarviUrlParts* parts, QarviUrlError* error);

/* The strict encoding of a whole text (component mode, at most 65,536 bytes out, control bytes
 * encoded). *out is NULL on entry and a malloc'd text on success. */
bool qarvi_url_encode_component(const char* text, char** out, QarviUrlError* error);

/* "name=value&..." from a list of parameters, both encoded in component mode. *out as above. */
bool qarvi_url_build_query(const QarviUrlQueryParam* parameters, size_t count, char** out,
                           QarviUrlError* error);

/* Same scheme kind, same port and the same host (ASCII case ignored, or equal IPv6 addresses when both
 * hosts are bracketed). False unless both records are parsed. */
bool qarvi_url_same_origin(const QarviUrlParts* a, const QarviUrlParts* b);

/* Resolves a redirect's Location against a parsed base URL into *out (handled as by the parser): dot
 * segments removed, the base fragment inherited by a Location without one. */
bool qarvi_url_resolve_redirect(const QarviUrlParts* base, const char* location, QarviUrlParts* out,
                                QarviUrlError* error);

/* The query text of a MAP of parameters (ARRAY values repeat their name; at most 1024 parameters and
 * 65,536 bytes) and the parameter count; both set only on success. */
bool qur_query_from_map(const YLValue* map, char** out, uint64_t* parameter_count, QarviUrlError* error);

/* Rebuilds the request target and the canonical URL from the other fields; the old two are replaced
 * only when both are built. */
bool qur_rebuild_derived(QarviUrlParts* parts, QarviUrlError* error);

/* RFC 3986 section 5.2.4 over a path: a malloc'd text, or NULL when memory runs out. */
char* qur_remove_dot_segments(const char* path);

/* Canonicalises `length` bytes of one component in `mode` into a malloc'd text of at most `limit`
 * bytes; with `refuse_control` a byte below 0x20 or 0x7F fails instead of being encoded. */
bool qur_canonicalize_component(const char* bytes, size_t length, QarviUrlComponentMode mode, size_t limit,
                                bool refuse_control, char** out, QarviUrlError* error);

/* Appends one parameter "name=value" ("&" first when *parameter_count is not 0) with the value turned
 * into text by kind and encoded; counts it. */
bool qur_query_append_value(QarviUrlBuffer* query, const char* encoded_name, const YLValue* value,
                            uint64_t* parameter_count, QarviUrlError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviUrlParts) == 80, "QarviUrlParts layout");
static_assert(sizeof(QarviUrlQueryParam) == 24, "QarviUrlQueryParam layout");
#endif

#endif
