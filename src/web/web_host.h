/* The loopback web host: serves one running application to the user's browser over 127.0.0.1, static
 * assets over HTTP/1.1 and JSON text messages over one WebSocket channel, behind a launch token of 64
 * hexadecimal digits that every path begins with. It runs on the thread that calls it, one poll loop
 * and no threads of its own, and knows nothing of bundles, forms or the VM: its owner hands it an asset
 * provider and a message handler.
 *
 * Ownership: the host copies its configuration, application name and entry asset; the texts inside the
 * configuration (bind host, token override, trace stream) stay the caller's and must outlive the host.
 * Providers and handlers are borrowed with their user data. A host belongs to the thread that runs it
 * and takes no locks; the SIGINT/SIGTERM stop flag of yl_web_host_run is process-wide. Every operation
 * clears the caller's YLWebError first and accepts a missing one. */
#ifndef QARVI_WEB_WEB_HOST_H
#define QARVI_WEB_WEB_HOST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_WEB_ABI_VERSION 0x10000u
#define YL_WEB_TOKEN_LENGTH 64u
#define YL_WEB_MAX_CLIENTS 16u

typedef enum YLWebStatus {
  YL_WEB_OK = 0,
  YL_WEB_INVALID_ARGUMENT = 1,
  YL_WEB_ABI_MISMATCH = 2,
  YL_WEB_IO_ERROR = 3,
  YL_WEB_SOCKET_ERROR = 4,
  YL_WEB_SECURITY_ERROR = 5,
  YL_WEB_PROTOCOL_ERROR = 6,
  YL_WEB_LIMIT_EXCEEDED = 7,
  YL_WEB_ASSET_NOT_FOUND = 8,
  YL_WEB_BRIDGE_ERROR = 9,
  YL_WEB_BROWSER_ERROR = 10,
  YL_WEB_BUNDLE_ERROR = 11,
  YL_WEB_STOPPED = 12,
  YL_WEB_INTERNAL_ERROR = 13
} YLWebStatus;

/* The host configuration (versioned record). */
typedef struct YLWebConfig {
  uint32_t struct_size;       /* 64 */
  uint32_t abi_version;       /* YL_WEB_ABI_VERSION */
  const char* bind_host;      /* "127.0.0.1" or "localhost" (both bind 127.0.0.1); NULL is "127.0.0.1" */
  uint16_t port;              /* 0: the system chooses a free port */
  uint8_t open_browser;       /* open the launch URL in the default browser on start */
  uint8_t print_url;          /* print "Qarvi web application: URL" on standard output on start */
  uint8_t exit_on_disconnect; /* stop 2000 ms after a talking page's last WebSocket went away */
  uint8_t trace;              /* write trace lines */
  uint32_t idle_timeout_ms;   /* stop after this long without activity; 0: never */
  uint32_t poll_interval_ms;  /* time-out of one poll pass of yl_web_host_run; 0 is 50 */
  uint64_t max_request_bytes; /* largest HTTP request; 0 is 65536, else 1024 to 16777216 */
  uint64_t max_message_bytes; /* largest WebSocket payload; 0 is 1048576, else at most 67108864 */
  const char* token_override; /* exactly 64 hexadecimal digits used as the launch token; NULL: random */
  FILE* trace_stream;         /* NULL: standard error */
} YLWebConfig;

/* The error record of the web host, the web-gui runner and the web form runtime. */
typedef struct YLWebError {
  uint32_t struct_size; /* 32 */
  uint32_t status;      /* YLWebStatus */
  char code[16];        /* "YLW8000" plus the status, at most 15 characters */
  char* message;        /* owned; NULL when none */
} YLWebError;

/* One asset as the provider hands it out: `data` stays alive at least until the answer is sent and may
 * be NULL only when `size` is 0; `content_type` NULL takes the type from the path's extension. */
typedef struct YLWebAsset {
  const void* data;
  size_t size;
  const char* content_type;
  uint8_t cacheable;
} YLWebAsset;

/* Finds the asset of `path` (the part after the token prefix, without the query); *asset is cleared
 * before the call. True when it exists. */
typedef bool (*YLWebAssetProvider)(void* user_data, const char* path, YLWebAsset* asset);

/* Answers one page message (not NUL-free in general; `length` counts its bytes). The response is a
 * heap text (malloc) that the host sends as one text frame and frees; the out values are cleared before
 * the call. A status other than YL_WEB_OK closes the page's connection. */
typedef YLWebStatus (*YLWebMessageHandler)(void* user_data, const char* message, size_t length,
                                           char** response, size_t* response_length, YLWebError* error);

typedef struct YLWebHost YLWebHost;

#ifdef __cplusplus
static_assert(sizeof(YLWebConfig) == 64, "YLWebConfig is 64 bytes");
static_assert(sizeof(YLWebError) == 32, "YLWebError is 32 bytes");
#endif

/* ---- Version and errors ------------------------------------------------------------------------- */

/* 0x10000 (1.0). */
uint32_t yl_web_abi_version(void);

/* True only for major 1, minor 0. */
bool yl_web_abi_is_compatible(uint32_t version);

/* "ok" ... "internal error"; "unknown web status" for any other value. */
const char* yl_web_status_name(uint32_t status);

/* Sets struct_size 32 and clears the rest; NULL is ignored. */
void yl_web_error_init(YLWebError* error);

/* Frees the message and clears all 32 bytes; NULL is ignored. */
void yl_web_error_free(YLWebError* error);

/* Nothing for NULL or status 0; else "web: error CODE: MESSAGE\n" (code "YLW8000" when empty, the
 * status name when there is no message) on `stream`, standard error when NULL. */
void yl_web_error_print(const YLWebError* error, FILE* stream);

/* Fills the record (NULL ignored): frees a previous message only when struct_size already reads 32,
 * sets the status and the code (cut to 15 characters; none when NULL) and formats the message (the
 * format "web error" when NULL). An allocation failure leaves the message NULL. */
void yl_web_internal_error_set(YLWebError* error, YLWebStatus status, const char* code, const char* format,
                               ...) __attribute__((format(printf, 4, 5)));

/* Fills the defaults; NULL is ignored. */
void yl_web_config_init(YLWebConfig* config);

/* The bytes as a JSON string literal with its quotes, NUL-terminated (malloc; the caller frees it).
 * NULL when `bytes` is NULL with a non-zero length, on size overflow or when memory runs out. */
char* yl_web_internal_json_string(const char* bytes, size_t length);

/* ---- Host --------------------------------------------------------------------------------------- */

/* A new stopped host, or NULL with the error filled. `config` NULL takes the defaults. The application
 * name goes to the page in the "ready" message; the entry asset is served for the bare token path. */
YLWebHost* yl_web_host_create(const YLWebConfig* config, const char* application_name,
                              const char* entry_asset, YLWebAssetProvider asset_provider,
                              YLWebMessageHandler message_handler, void* user_data, YLWebError* error);

/* Binds the loopback listener, makes the launch URL, prints it and opens the browser as configured. A
 * failed start leaves the host stopped. A stopped host may be started again with the same token. */
YLWebStatus yl_web_host_start(YLWebHost* host, YLWebError* error);

/* Starts the platform's URL opener with the launch URL once per host; a second call starts nothing. */
YLWebStatus yl_web_host_open_browser(YLWebHost* host, YLWebError* error);

/* One pass: waits at most `timeout_ms` for traffic and handles it. YL_WEB_STOPPED when the host has
 * stopped (shutdown message, signal, reconnect grace, idle time-out or a stop request). */
YLWebStatus yl_web_host_poll(YLWebHost* host, uint32_t timeout_ms, YLWebError* error);

/* Starts the host when needed and runs poll passes until it stops; SIGINT and SIGTERM stop it, and
 * their previous actions are restored afterwards. YL_WEB_OK when it stopped, else the failure. */
YLWebStatus yl_web_host_run(YLWebHost* host, YLWebError* error);

/* Closes every connection and the listener; harmless on a stopped host and on NULL. */
void yl_web_host_stop(YLWebHost* host);

/* Stops the host and frees it; NULL is ignored. */
void yl_web_host_destroy(YLWebHost* host);

/* Accessors, each safe on NULL (false, 0 or ""); the URL is "" before the first start. */
bool yl_web_host_is_running(const YLWebHost* host);
uint16_t yl_web_host_port(const YLWebHost* host);
const char* yl_web_host_token(const YLWebHost* host);
const char* yl_web_host_url(const YLWebHost* host);
/* Occupied connection slots, HTTP and WebSocket alike. */
size_t yl_web_host_client_count(const YLWebHost* host);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
