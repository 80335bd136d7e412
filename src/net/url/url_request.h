/* Request options, prepared requests and the REST contract of the URL client: one call of URLGET,
 * URLPOST or URLREQUEST checked and turned into a prepared request (method, parsed URL with the Query
 * option merged in, options over the defaults, generated authentication and cookie headers, and the
 * encoded body with its content type). Nothing is sent here.
 *
 * Ownership: a QarviUrlPreparedRequest owns its URL parts, texts, body and headers (malloc'd);
 * qarvi_url_prepared_request_free releases them. Argument values are lent for the call. Failures fill
 * the QarviUrlError (or the constant-text QarviBuiltinError of the REST rules). No shared state. */
#ifndef QARVI_NET_URL_URL_REQUEST_H
#define QARVI_NET_URL_URL_REQUEST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "builtins/core/library_groups.h"
#include "net/url/http_transport.h"
#include "net/url/url.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_URL_PREPARED_REQUEST_STRUCT_SIZE 216u
#define QARVI_URL_REQUEST_BODY_MAX_BYTES 67108864u
#define QARVI_URL_DEFAULT_USER_AGENT "Qarvi/0.29.0"

typedef enum QarviRestMethod {
  QARVI_REST_NONE = 0,
  QARVI_REST_GET = 1,
  QARVI_REST_POST = 2,
  QARVI_REST_PUT = 3,
  QARVI_REST_PATCH = 4,
  QARVI_REST_DELETE = 5,
  QARVI_REST_HEAD = 6,
  QARVI_REST_OPTIONS = 7
} QarviRestMethod;

/* One request ready to execute; redirects change its method, URL, body, content type, headers and
 * TLS server name. */
typedef struct QarviUrlPreparedRequest {
  uint32_t struct_size; /* 216 */
  char method[8];       /* "GET" ... "OPTIONS" */
  QarviUrlParts url;
  uint64_t query_parameter_count; /* parameters the Query option added */
  bool has_body;                  /* POST, PUT, PATCH, DELETE */
  bool is_urlrequest;
  uint32_t body_kind; /* YLValueKind of the body argument */
  char* body;         /* owned, body_length bytes */
  uint64_t body_length;
  char* body_type;    /* owned: empty, "text", "json" or "form" */
  char* content_type; /* owned: empty or the Content-Type sent */
  uint32_t connect_timeout_ms;
  uint32_t timeout_ms;
  uint32_t read_timeout_ms;
  uint32_t max_response_bytes;
  uint32_t max_redirects;
  bool follow_redirects;
  bool verify_tls;
  bool allow_insecure_auth;
  bool allow_cross_origin_body;
  bool cookie_omit;
  char* ca_file;         /* owned; empty: the system trust store */
  char* tls_server_name; /* owned; empty: the URL host */
  char* user_agent;      /* owned */
  QarviUrlHeaderList headers;
} QarviUrlPreparedRequest;

/* Clears the record, sets the size word and the defaults; a default text whose allocation failed stays
 * NULL (preparation then fails). NULL is ignored. */
void qarvi_url_prepared_request_init(QarviUrlPreparedRequest* request);
/* With the size word 216 frees everything the record owns; in every case clears the whole record. */
void qarvi_url_prepared_request_free(QarviUrlPreparedRequest* request);

/* Checks one call of a URL routine and replaces *request (freed first when its size word is 216) with
 * the prepared one; false with the error set and *request untouched otherwise. */
bool qarvi_url_prepare_builtin_request(const char* routine, const YLValue* arguments, size_t argument_count,
                                       QarviUrlPreparedRequest* request, QarviUrlError* error);

/* "GET" ... "OPTIONS" for 1 to 7; NULL otherwise. */
const char* qarvi_rest_contract_method_name(uint32_t method);
/* The REST method rule: true with the method number, or false with the constant error pair set. */
bool qarvi_rest_contract_method(const char* text, size_t length, uint32_t* method, QarviBuiltinError* error);
/* The REST body rule: GET, HEAD and OPTIONS take only a NULL body. */
bool qarvi_rest_contract_body(uint32_t method, bool body_is_null, QarviBuiltinError* error);

/* The value of the last entry whose STRING key equals `name` case-insensitively, and the number of
 * entries that matched; NULL (count 0) for a value that is not a MAP. */
const YLValue* qur_map_get_ci(const YLValue* map, const char* name, size_t* count);
/* Replaces an owned text with a copy ("QUR1900" naming the option on failure). */
bool qur_replace_owned_string(char** slot, const char* text, const char* option, QarviUrlError* error);
/* Stores a copy of the body, refusing more than 67,108,864 bytes ("QUR5002"). */
bool qur_post_body_copy(QarviUrlPreparedRequest* request, const char* bytes, size_t length,
                        QarviUrlError* error);
/* Sets the content type only while it is empty. */
bool qur_post_body_set_default_content_type(QarviUrlPreparedRequest* request, const char* type,
                                            QarviUrlError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviUrlPreparedRequest) == 216, "QarviUrlPreparedRequest layout");
#endif

#endif
