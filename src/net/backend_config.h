/* Backend server configuration: the plain-text file with its [server] section and route sections, the
 * in-memory QarviBackendConfig every backend thread reads, callable names, and the backend error record
 * and status numbers through which every backend operation reports failure.
 *
 * Ownership: a loaded configuration owns every text and its route table until backend_config_free; an
 * error record owns its message until qarvi_backend_error_free or the next backend_error_set. Texts
 * returned through out-parameters are malloc'd and belong to the caller. No state, no locks: a loaded
 * record is read by many threads but never changed. */
#ifndef QARVI_NET_BACKEND_CONFIG_H
#define QARVI_NET_BACKEND_CONFIG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef int32_t QarviBackendStatus;
enum {
  QARVI_BACKEND_OK = 0,
  QARVI_BACKEND_INVALID_ARGUMENT = 1,
  QARVI_BACKEND_CONFIG_ERROR = 2,
  QARVI_BACKEND_IO_ERROR = 3,
  QARVI_BACKEND_SOCKET_ERROR = 4,
  QARVI_BACKEND_MODULE_ERROR = 5,
  QARVI_BACKEND_VM_ERROR = 6,
  QARVI_BACKEND_HTTP_ERROR = 7,
  QARVI_BACKEND_LIMIT_EXCEEDED = 8,
  QARVI_BACKEND_BUSY = 9,
  QARVI_BACKEND_STOPPED = 10,
  QARVI_BACKEND_OUT_OF_MEMORY = 11,
  QARVI_BACKEND_INTERNAL_ERROR = 12
};

#define QARVI_BACKEND_ERROR_STRUCT_SIZE 40u
#define QARVI_BACKEND_MAX_ROUTES 1024u

typedef struct QarviBackendError {
  uint32_t struct_size; /* 40 once initialised */
  QarviBackendStatus status;
  int32_t native_code; /* errno, socket or resolver code behind the failure; 0 for none */
  char code[16];       /* "QBE1503", ...; empty without an error */
  char* message;       /* owned, or NULL */
} QarviBackendError;

typedef struct QarviBackendRoute {
  char* name;               /* as written in the section header */
  char* method;             /* upper case */
  char* path;               /* path pattern; ":name" segments capture parameters */
  char* module;             /* NULL or empty: the primary module */
  char* handler;            /* routine name */
  uint64_t parameter_count; /* 1: the handler takes the request MAP; 0: no argument */
} QarviBackendRoute;

typedef struct QarviBackendConfig {
  char* listen_address;
  uint16_t port;
  uint64_t workers;
  uint64_t queue_capacity;
  uint64_t backlog;
  uint64_t max_request_bytes;
  uint64_t max_body_bytes;
  uint32_t read_timeout_ms;
  uint32_t write_timeout_ms;
  uint32_t graceful_shutdown_ms;
  uint32_t tls_handshake_timeout_ms;
  char* tls_certificate_file; /* the three TLS texts are NULL when not configured */
  char* tls_private_key_file;
  char* tls_server_name;
  char* health_path; /* empty: no health path */
  char* server_name;
  char* startup_handler; /* callable names; NULL or empty when not configured */
  char* shutdown_handler;
  char* service_startup_handler;
  char* service_tick_handler;
  char* service_shutdown_handler;
  uint32_t service_tick_ms;
  bool trace;
  bool startup_requires_zero;
  QarviBackendRoute* routes;
  size_t route_count;
  size_t route_capacity;
} QarviBackendConfig;

/* Clears *config, fills the defaults and reads the file at `path`. True on success (the caller then owns
 * the record); false with *error filled (status, "QBE15xx" code, message) and the record freed. */
bool backend_config_load(const char* path, QarviBackendConfig* config, QarviBackendError* error);

/* Frees every text and the route table and clears the record. NULL is ignored. */
void backend_config_free(QarviBackendConfig* config);

/* Splits a callable name: "module::routine" (both parts non-empty, split at the first "::"), or a bare
 * routine of the primary module. False for a NULL or empty text or primary module name, an empty part,
 * or exhausted memory; on success *module and *routine are new texts the caller frees. */
bool backend_split_callable(const char* text, const char* primary_module, char** module, char** routine);

/* Without a record, nothing. Otherwise frees the old message, clears the record and sets struct_size,
 * status, native code, the code (at most 15 characters; "QBE1500" when empty) and the formatted message
 * in full ("backend operation failed" when formatting fails). */
void backend_error_set(QarviBackendError* error, QarviBackendStatus status, int32_t native_code,
                       const char* code, const char* format, ...) __attribute__((format(printf, 5, 6)));
void backend_error_setv(QarviBackendError* error, QarviBackendStatus status, int32_t native_code,
                        const char* code, const char* format, va_list arguments)
    __attribute__((format(printf, 5, 0)));

/* Sets struct_size to 40 and clears every other field; frees nothing. NULL is ignored. */
void qarvi_backend_error_init(QarviBackendError* error);
/* Frees the message and clears the whole record, struct_size included. NULL is ignored. */
void qarvi_backend_error_free(QarviBackendError* error);
/* Prints "qarvi backend: <message or status name>[ [code]][ (native n)]\n" to `stream` (NULL: standard
 * error); nothing for a NULL record or status 0. */
void qarvi_backend_error_print(const QarviBackendError* error, FILE* stream);
/* The lower-case name of a status; "unknown backend status" for any other number. */
const char* qarvi_backend_status_name(QarviBackendStatus status);

/* strcasecmp over ASCII only, whatever the locale; NULL sorts before every text. */
int backend_ascii_casecmp(const char* left, const char* right);
/* Removes the POSIX space class (space, tab, CR, LF, VT, FF) from both ends in place; returns the first
 * byte kept. NULL gives NULL. */
char* backend_trim(char* text);
/* A new NUL-terminated copy of `length` bytes; NULL when length is SIZE_MAX or memory is exhausted. */
char* backend_strndup(const char* bytes, size_t length);
/* Replaces the owned text *field with a copy of value (NULL gives ""); false, field unchanged, when the
 * copy cannot be made. */
bool backend_config_replace(char** field, const char* value);

/* A non-empty run of decimal digits whose value lies in [minimum, maximum]; false on overflow. */
bool backend_parse_u64(const char* text, uint64_t minimum, uint64_t maximum, uint64_t* value);
/* "true", "yes", "on", "1" / "false", "no", "off", "0" (words in any letter case); false otherwise. */
bool backend_parse_bool(const char* text, bool* value);
/* 1 to 16 characters, each A to Z. */
bool backend_valid_method(const char* text);
/* At most 2048 bytes and none of '?', '#', CR or LF. */
bool backend_valid_route_path(const char* text);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
