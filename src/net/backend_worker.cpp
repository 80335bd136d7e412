// Backend request workers and the background service: each sets up its own VM and session on its own
// thread, serves connections from the host's queue (or ticks the service), and takes itself down.
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "containers/bundle_runner.h"
#include "net/backend_host_internal.h"
#include "net/backend_request_map.h"
#include "net/backend_response.h"
#include "net/backend_routing.h"
#include "net/backend_tls.h"
#include "runtime/socket.h"

using namespace qarvi::net;

namespace {

// Runs two kinds of thread, request workers and one background service, which share initialisation
// and cleanup. Each thread builds its VM, session and callbacks, publishes the outcome under the
// host lock, loops until told to stop, and cleans up even when initialisation failed. A worker
// takes a connection from the host's ring queue, reads one request, answers it from the health
// check, a route handler or an error body, and then reports the connection finished. The queue,
// the active count and the stop and failure flags are guarded by the host lock, while the traffic
// counters are atomics updated outside it.
constexpr size_t kCallbackMessageBytes = 768;
constexpr size_t kStartupMessageBytes = 1024;

char* bounded_message(size_t limit, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* bounded_message(size_t limit, const char* format, ...) {
  // The limit includes the NUL, so longer text is cut. The result belongs to the caller and is
  // null when memory runs out.
  char* text = static_cast<char*>(std::malloc(limit));
  if (text == nullptr) return nullptr;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, limit, format, arguments);
  va_end(arguments);
  return text;
}

void set_message(QarviBackendWorker* worker, char* message) {
  // Takes ownership of the new text and drops the previous one, so only the latest reason
  // survives. Passing null clears it.
  std::free(worker->initialization_message);
  worker->initialization_message = message;
}

// The text of a failed call: the ERROR value's text form, else the session error's message.
std::string failure_text(const YLVmExecutionResult& result, const YLVmSessionError& error,
                         const char* fallback) {
  if (result.value.kind == YL_VALUE_ERROR) {
    char* text = yl_value_to_string(&result.value);
    if (text != nullptr) {
      // Copied into a std::string first, so the runtime's own text can be freed before returning.
      std::string copy = text;
      yl_value_string_free(text);
      return copy;
    }
  }
  if (error.message != nullptr) return error.message;
  return fallback;
}

// Invokes a callback with the arguments; true when the call succeeded, with *returned_zero telling
// whether it returned the INTEGER 0 and *failure the text of a failed call.
bool invoke(YLVmCallback* callback, const YLValue* arguments, size_t count, bool* returned_zero,
            std::string* failure, const char* fallback, YLValue* returned = nullptr) {
  YLVmExecutionResult result{};
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  yl_vm_callback_invoke(&result, callback, arguments, count, &error);
  const bool ok = result.success;
  if (returned_zero != nullptr) {
    *returned_zero = ok && result.value.kind == YL_VALUE_INTEGER && result.value.as.integer == 0;
  }
  // Built before the result and error are freed below, since the text may come from either of
  // them.
  if (!ok && failure != nullptr) *failure = failure_text(result, error, fallback);
  if (ok && returned != nullptr) {
    *returned = result.value;
    // Ownership of the value moves to the caller. Leaving null behind keeps the free below from
    // releasing it a second time; on failure *returned is left untouched.
    result.value = yl_value_null();
  }
  yl_vm_execution_result_free(&result);
  yl_vm_session_error_free(&error);
  return ok;
}

bool split_and_create(QarviBackendWorker* worker, const char* callable, const char* key, YLVmCallback** out) {
  char* module = nullptr;
  char* routine = nullptr;
  // A name without a module of its own is resolved against the host's primary module, which is
  // passed in for that purpose.
  if (!backend_split_callable(callable, worker->host->primary_module, &module, &routine)) {
    set_message(worker, bounded_message(kCallbackMessageBytes, "invalid %s callable name", key));
    return false;
  }
  char* message = nullptr;
  *out = backend_create_callback(worker->session, module, routine, 0, &message);
  std::free(module);
  std::free(routine);
  // The worker takes over the message that backend_create_callback allocated.
  if (*out == nullptr) set_message(worker, message);
  return *out != nullptr;
}

bool is_set(const char* text) {
  return text != nullptr && text[0] != '\0';
}

// ---- Serving one connection ----

struct Served {
  QarviBackendHost* host;
  QarviBackendConnection* connection;
  // Handed by pointer to every send for this connection; serve_connection adds it to the host
  // total once, at the end.
  uint64_t sent = 0;
};

void count_error(QarviBackendHost* host, int status) {
  (status >= 500 ? host->server_errors : host->client_errors).fetch_add(1);
}

void answer_error(Served* served, int status, const char* text, const char* request_id, bool head_only) {
  count_error(served->host, status);
  // The error is counted before sending. A 404 that cannot be sent therefore adds one client and
  // one server error, while an unsendable 500 adds a single server error.
  if (!backend_send_json_error(served->connection, &served->host->config, status, text, request_id, head_only,
                               &served->sent) &&
      status < 500) {
    served->host->server_errors.fetch_add(1);
  }
}

void answer_health(Served* served, const QarviBackendRequest& request, const char* request_id,
                   uint64_t completed) {
  const bool head = std::strcmp(request.method, "HEAD") == 0;
  // Anything but GET and HEAD gets 405; the comparison is case-sensitive.
  if (!head && std::strcmp(request.method, "GET") != 0) {
    answer_error(served, 405, "method_not_allowed", request_id, head);
    return;
  }
  char body[QARVI_BACKEND_ERROR_BODY_BYTES];
  const int length = std::snprintf(body, sizeof body,
                                   "{\"status\":\"ok\",\"workers\":%" PRIu64 ",\"completed\":%" PRIu64
                                   ",\"request_id\":\"%s\"}",
                                   served->host->config.workers, completed, request_id);
  // A length of 512 or more means snprintf cut the JSON, so nothing is sent and only the error
  // counter moves.
  if (length < 0 || static_cast<size_t>(length) >= sizeof body ||
      !backend_send_response_raw(served->connection, &served->host->config, 200, QARVI_BACKEND_JSON_TYPE,
                                 body, static_cast<size_t>(length), head, nullptr, 0, &served->sent)) {
    served->host->server_errors.fetch_add(1);
  }
}

void call_route(QarviBackendWorker* worker, Served* served, const QarviBackendRequest& request,
                const QarviBackendRouteMatch& match, size_t route_index, const char* request_id) {
  QarviBackendHost* host = worker->host;
  const bool head = std::strcmp(request.method, "HEAD") == 0;
  YLExecutionContext* context = yl_vm_session_context(worker->session);
  // Building and releasing values needs the runtime entered on this thread. It is entered for each
  // such step and left again before the handler is invoked, so every path out of a step must pass
  // its leave.
  if (yl_execution_context_enter(context) != YL_RUNTIME_OK) {
    answer_error(served, 500, "internal_server_error", request_id, head);
    return;
  }
  YLValue map = yl_value_null();
  char* json_message = nullptr;
  const QarviBackendMapResult built =
      backend_request_map_build(&request, &match, served->connection->remote_address,
                                served->connection->remote_port, request_id, &map, &json_message);
  yl_execution_context_leave(context);
  if (built != QARVI_BACKEND_MAP_OK) {
    // The parser's reason goes to the log, and only with tracing on; the client sees just
    // "invalid_json".
    if (built == QARVI_BACKEND_MAP_INVALID_JSON && host->config.trace) {
      backend_log(host, "[%s] invalid JSON: %s\n", request_id, json_message != nullptr ? json_message : "");
    }
    std::free(json_message);
    if (built == QARVI_BACKEND_MAP_INVALID_JSON) {
      answer_error(served, 400, "invalid_json", request_id, head);
    } else {
      answer_error(served, 500, "internal_server_error", request_id, head);
    }
    return;
  }
  const QarviBackendRoute& route = *match.route;
  // The handler takes either the request map or nothing. backend_create_callback already checked
  // at startup that its arity equals parameter_count.
  const bool with_request = route.parameter_count == 1;
  std::string failure;
  YLValue returned = yl_value_null();
  const bool ok = invoke(worker->route_callbacks[route_index], with_request ? &map : nullptr,
                         with_request ? 1 : 0, nullptr, &failure, "Qarvi runtime error", &returned);
  // Done before looking at ok, so the map is released whether the handler succeeded or failed.
  if (yl_execution_context_enter(context) == YL_RUNTIME_OK) {
    yl_value_release(&map);
    yl_execution_context_leave(context);
  }
  if (!ok) {
    // The detailed failure stays in the log under the request id, which the client also receives
    // with its generic 500.
    backend_log(host, "[%s] handler %s::%s failed: %s\n", request_id,
                is_set(route.module) ? route.module : host->primary_module, route.handler, failure.c_str());
    answer_error(served, 500, "internal_server_error", request_id, head);
    return;
  }
  QarviBackendResponse response{};
  char* message = nullptr;
  bool mapped = false;
  // If the runtime cannot be entered, mapped stays false and message stays null, which leads to
  // the generic text below.
  if (yl_execution_context_enter(context) == YL_RUNTIME_OK) {
    mapped = backend_response_from_value(&returned, &response, &message);
    // The handler's value can go now, because the response holds its own content type, body and
    // headers.
    yl_value_release(&returned);
    yl_execution_context_leave(context);
  }
  if (!mapped) {
    backend_log(host, "[%s] invalid handler response: %s\n", request_id,
                message != nullptr ? message : "invalid response");
    std::free(message);
    answer_error(served, 500, "invalid_handler_response", request_id, head);
    return;
  }
  // A status chosen by the handler, even 404 or 500, is not counted as an error here; only a
  // failed send is.
  if (!backend_send_response_raw(served->connection, &host->config, response.status, response.content_type,
                                 response.body, response.body_length, head, response.headers,
                                 response.header_count, &served->sent)) {
    host->server_errors.fetch_add(1);
  }
  backend_response_free(&response);
}

void serve_request(QarviBackendWorker* worker, Served* served, const QarviBackendRequest& request,
                   const char* request_id) {
  QarviBackendHost* host = worker->host;
  const QarviBackendConfig& config = host->config;
  // Read before this request is counted, so the health answer reports requests completed earlier
  // and leaves itself out.
  const uint64_t completed_before = host->completed.load();
  if (config.trace) {
    backend_log(host, "[%s] %s %s from %s:%u\n", request_id, request.method, request.target,
                served->connection->remote_address, served->connection->remote_port);
  }
  const bool head = std::strcmp(request.method, "HEAD") == 0;
  // Checked before the routes, so it wins over a route with the same path. The path must be equal
  // byte for byte, and an empty setting turns the check off.
  if (config.health_path[0] != '\0' && std::strcmp(config.health_path, request.path) == 0) {
    answer_health(served, request, request_id, completed_before);
    return;
  }
  QarviBackendRouteMatch match{};
  switch (backend_route_find(&config, request.method, request.path, &match)) {
    case QARVI_BACKEND_ROUTE_FOUND:
      // The matched route points into config.routes, so the subtraction gives its index.
      // route_callbacks is filled in that same order, which makes the index valid for both arrays.
      call_route(worker, served, request, match, static_cast<size_t>(match.route - config.routes),
                 request_id);
      break;
    case QARVI_BACKEND_ROUTE_NOT_FOUND:
      answer_error(served, match.path_matched ? 405 : 404,
                   match.path_matched ? "method_not_allowed" : "not_found", request_id, head);
      break;
    case QARVI_BACKEND_ROUTE_OUT_OF_MEMORY:
      answer_error(served, 500, "internal_server_error", request_id, head);
      break;
  }
  // Comes after call_route because the request map is built from the match's parameters; after a
  // failed search the record holds none.
  backend_route_match_free(&match);
}

void serve_connection(QarviBackendWorker* worker, QarviBackendConnection* connection) {
  QarviBackendHost* host = worker->host;
  Served served{host, connection};
  // Without a finished handshake no HTTP answer can be sent, so the connection is counted as a
  // client error and closed. The caller still runs finish_connection, which keeps the active count
  // balanced.
  if (host->tls_context != nullptr &&
      !backend_tls_handshake(connection, host->tls_context, host->config.tls_handshake_timeout_ms)) {
    host->client_errors.fetch_add(1);
    backend_connection_close(connection);
    return;
  }
  // Taken after the handshake and before reading, so the request id carries the time the read
  // began rather than the time it ended.
  const uint64_t started_ms = yl_platform_wall_time_ms();
  QarviBackendRequest request{};
  const QarviBackendReadResult read = backend_read_request(connection, &host->config, &request);
  // Counted before the status is looked at, so bytes of refused requests are included.
  host->bytes_received.fetch_add(read.received);
  if (read.status != 0) {
    // A refused request gets a "-read" id stamped with the time of refusal. It uses up no sequence
    // number and does not count as completed.
    char request_id[48];
    backend_read_request_id(request_id, sizeof request_id, yl_platform_wall_time_ms());
    answer_error(&served, read.status, read.error_text, request_id, read.head_method);
  } else {
    char request_id[48];
    // fetch_add returns the old value, so adding 1 gives the new one: a counter at 7 yields id 8
    // for this request, and no other thread can get the same number.
    backend_request_id(request_id, sizeof request_id, started_ms, host->sequence.fetch_add(1) + 1);
    serve_request(worker, &served, request, request_id);
    // Counts every request that was read in full, including those answered with 404 or 500.
    host->completed.fetch_add(1);
  }
  host->bytes_sent.fetch_add(served.sent);
  // Runs on both paths, after the last use of the request's method, path and target.
  backend_request_free(&request);
  backend_connection_close(connection);
}

// Takes the next queued connection; false once stop is requested and the queue is empty.
bool take_connection(QarviBackendHost* host, QarviBackendConnection* connection) {
  yl_platform_mutex_lock(host->lock);
  while (host->queued == 0 && !host->stop_requested) yl_platform_condition_wait(host->work, host->lock);
  // Waiting can end with work still queued after a stop request. Testing the queue rather than the
  // flag makes workers drain it before they leave.
  if (host->queued == 0) {
    yl_platform_mutex_unlock(host->lock);
    return false;
  }
  QarviBackendConnection& slot = host->queue[host->queue_head];
  *connection = slot;
  // The connection now belongs to the worker, so the slot must not keep a second copy of it. A
  // cleared record has socket 0, which is a valid descriptor, hence the explicit -1.
  slot = QarviBackendConnection{};
  slot.socket = -1;
  // Wraps around the ring: with a capacity of 4, head 3 is followed by 0.
  host->queue_head = (host->queue_head + 1) % host->config.queue_capacity;
  // Moving one from queued to active under a single lock hold means nobody can see both at zero
  // while a connection is still in hand.
  --host->queued;
  ++host->active;
  yl_platform_mutex_unlock(host->lock);
  return true;
}

void finish_connection(QarviBackendHost* host) {
  yl_platform_mutex_lock(host->lock);
  --host->active;
  // Both counts must be zero: another worker may still be serving, or a connection may be waiting
  // that nobody has taken.
  if (host->active == 0 && host->queued == 0) yl_platform_condition_broadcast(host->drained);
  yl_platform_mutex_unlock(host->lock);
}

}  // namespace

YLVmCallback* backend_create_callback(YLVmSession* session, const char* module, const char* routine,
                                      size_t parameters, char** message) {
  *message = nullptr;
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  // Binds module and routine inside this session, so the callback must be released before the
  // session is destroyed.
  YLVmCallback* callback = yl_vm_callback_create(session, module, routine, &error);
  if (callback == nullptr) {
    *message = bounded_message(kCallbackMessageBytes, "%s::%s: %s", module, routine,
                               error.message != nullptr ? error.message : "callback is unavailable");
    yl_vm_session_error_free(&error);
    return nullptr;
  }
  yl_vm_session_error_free(&error);
  YLVmCallbackInfo info{};
  // Tells the library which layout of the record the caller was built with, so it has to be set
  // before the query.
  info.struct_size = YL_VM_CALLBACK_INFO_STRUCT_SIZE;
  const bool known = yl_vm_callback_get_info(callback, &info);
  // A callback that cannot be described is refused like one with the wrong arity, and the message
  // then shows 0. A route wanting one argument whose handler takes two reads "must accept 1
  // parameter; it accepts 2".
  if (!known || info.arity != parameters) {
    yl_vm_callback_release(callback);
    *message = bounded_message(kCallbackMessageBytes, "%s::%s must accept %zu parameter%s; it accepts %zu",
                               module, routine, parameters, parameters == 1 ? "" : "s",
                               known ? static_cast<size_t>(info.arity) : size_t{0});
    return nullptr;
  }
  return callback;
}

namespace {

// The bundle's declared databases, created in the worker's own session, so each worker has connections
// of its own.
bool initialize_databases(QarviBackendWorker* worker) {
  char code[16] = {};
  const char* status_name = nullptr;
  if (yl_bundle_initialize_databases(worker->host->bundle, worker->session, code, &status_name)) return true;
  // Ensures the code can be printed as a string even if all 16 bytes were filled.
  code[sizeof code - 1] = '\0';
  set_message(worker, bounded_message(kCallbackMessageBytes,
                                      "cannot initialize worker databases [%s]: %s; check QARVI_DB_ENV or "
                                      "db_env.conf beside the application",
                                      code[0] != '\0' ? code : "QDB4008",
                                      status_name != nullptr ? status_name : "runtime error"));
  return false;
}

}  // namespace

// Builds the VM, then the session, the databases, the callbacks and finally the startup call. A
// failure returns at once with the reason in the worker's message and leaves what was built in
// place; the thread's main function then calls backend_worker_cleanup, which copes with any
// partial state.
bool backend_worker_initialize(QarviBackendWorker* worker) {
  QarviBackendHost* host = worker->host;
  const QarviBackendConfig& config = host->config;
  const char* startup = worker->service_owner ? config.service_startup_handler : config.startup_handler;
  const char* shutdown = worker->service_owner ? config.service_shutdown_handler : config.shutdown_handler;
  // Clears the reason left by an earlier attempt, if there was one.
  set_message(worker, nullptr);
  worker->service_armed = false;
  YLVmConfig vm_config;
  yl_vm_config_init(&vm_config);
  // Normal and error output of the program's code both end up in the host's log stream.
  vm_config.output_stream = host->log_stream;
  vm_config.error_stream = host->log_stream;
  YLRuntimeStatus status = YL_RUNTIME_OK;
  worker->vm = yl_vm_create(&vm_config, &status);
  if (worker->vm == nullptr) {
    set_message(worker, bounded_message(kCallbackMessageBytes, "cannot create worker VM: %s",
                                        yl_runtime_status_name(status)));
    return false;
  }
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  // Every worker creates its session from the same host linker, and this lock lets them do so one
  // at a time.
  yl_platform_mutex_lock(host->session_lock);
  worker->session = yl_vm_session_create(worker->vm, host->linker, host->primary_module, nullptr, &error);
  yl_platform_mutex_unlock(host->session_lock);
  if (worker->session == nullptr) {
    set_message(worker, bounded_message(kCallbackMessageBytes, "cannot create worker VM session: %s",
                                        error.message != nullptr ? error.message
                                                                 : yl_vm_session_status_name(error.status)));
    yl_vm_session_error_free(&error);
    return false;
  }
  yl_vm_session_error_free(&error);
  // Comes before any startup handler runs, so the handlers find the databases already set up.
  if (host->bundle != nullptr && !initialize_databases(worker)) return false;
  if (!worker->service_owner && config.route_count > 0) {
    worker->route_callbacks =
        static_cast<YLVmCallback**>(std::calloc(config.route_count, sizeof(YLVmCallback*)));
    // The array was zeroed, so when a later route fails, cleanup can walk all route_count entries
    // and find null in those not yet created.
    if (worker->route_callbacks == nullptr) {
      set_message(worker, bounded_message(kCallbackMessageBytes, "out of memory allocating route callbacks"));
      return false;
    }
    for (size_t i = 0; i < config.route_count; ++i) {
      const QarviBackendRoute& route = config.routes[i];
      char* message = nullptr;
      worker->route_callbacks[i] =
          backend_create_callback(worker->session, is_set(route.module) ? route.module : host->primary_module,
                                  route.handler, route.parameter_count, &message);
      // One unusable handler fails the whole worker, so a serving worker has a callback for every
      // route.
      if (worker->route_callbacks[i] == nullptr) {
        set_message(worker, message);
        return false;
      }
    }
  }
  const char* startup_key = worker->service_owner ? "service_startup_handler" : "startup_handler";
  const char* shutdown_key = worker->service_owner ? "service_shutdown_handler" : "shutdown_handler";
  // A request worker runs its startup before the shutdown callback exists. If startup fails,
  // cleanup finds no shutdown callback and does not call that handler.
  if (is_set(startup)) {
    if (!split_and_create(worker, startup, startup_key, &worker->startup_callback)) return false;
    if (!worker->service_owner && !backend_worker_invoke_startup(worker)) return false;
  }
  if (is_set(shutdown) && !split_and_create(worker, shutdown, shutdown_key, &worker->shutdown_callback))
    return false;
  if (!worker->service_owner) return true;
  // The service resolves its shutdown and tick handlers first and runs startup last, so a
  // misspelled handler name is reported before any service code has run.
  if (!split_and_create(worker, config.service_tick_handler, "service_tick_handler",
                        &worker->tick_callback)) {
    return false;
  }
  // Set before the startup call, so a service whose startup fails halfway still gets its shutdown
  // handler run by cleanup.
  worker->service_armed = true;
  return backend_worker_invoke_startup(worker);
}

bool backend_worker_invoke_startup(QarviBackendWorker* worker) {
  if (worker->startup_callback == nullptr) return true;
  // The service has to return INTEGER 0 from startup; for request workers this depends on the
  // configuration.
  const bool zero_required = worker->service_owner || worker->host->config.startup_requires_zero;
  bool returned_zero = false;
  std::string failure;
  if (invoke(worker->startup_callback, nullptr, 0, &returned_zero, &failure, "Qarvi runtime error")) {
    // Where zero is not required, any return value counts as success as long as the call itself
    // did not fail.
    if (!zero_required || returned_zero) return true;
    set_message(worker,
                bounded_message(kStartupMessageBytes,
                                "startup_handler must return INTEGER 0 before the service can start"));
    return false;
  }
  // With zero required, a fixed sentence replaces the handler's own failure text in the message.
  set_message(worker, bounded_message(
                          kStartupMessageBytes, "startup_handler failed: %s",
                          zero_required ? "application initialization did not complete" : failure.c_str()));
  return false;
}

void backend_worker_cleanup(QarviBackendWorker* worker) {
  QarviBackendHost* host = worker->host;
  // A service that failed before it was armed never reached its startup, so its shutdown handler
  // is skipped. A request worker needs only the callback, which exists just when the steps before
  // it succeeded.
  if (worker->shutdown_callback != nullptr && worker->session != nullptr &&
      (!worker->service_owner || worker->service_armed)) {
    bool returned_zero = false;
    std::string failure;
    const bool ok = invoke(worker->shutdown_callback, nullptr, 0, &returned_zero, &failure, "runtime error");
    // For a request worker only a failed call is logged and its return value is ignored, while the
    // service must also return INTEGER 0.
    if (!worker->service_owner && !ok) {
      backend_log(host, "backend worker %zu shutdown handler failed: %s\n", worker->index + 1,
                  failure.c_str());
    } else if (worker->service_owner && !(ok && returned_zero)) {
      // service_failed is shared host state, so it is set under the lock; logging waits until the
      // lock is released.
      yl_platform_mutex_lock(host->lock);
      host->service_failed = true;
      yl_platform_mutex_unlock(host->lock);
      backend_log(host, "background service shutdown handler failed [QBE1513]\n");
    }
  }
  worker->service_armed = false;
  // Teardown runs in reverse order of creation: the callbacks belong to the session and the
  // session to the VM. Pointers are nulled on the way, so nothing is released twice.
  yl_vm_callback_release(worker->tick_callback);
  yl_vm_callback_release(worker->shutdown_callback);
  yl_vm_callback_release(worker->startup_callback);
  worker->tick_callback = worker->shutdown_callback = worker->startup_callback = nullptr;
  if (worker->route_callbacks != nullptr) {
    // Visits every slot, including those left null when initialisation stopped partway through the
    // routes.
    for (size_t i = 0; i < host->config.route_count; ++i) yl_vm_callback_release(worker->route_callbacks[i]);
    std::free(worker->route_callbacks);
    worker->route_callbacks = nullptr;
  }
  if (worker->session != nullptr) {
    YLVmSessionError error;
    yl_vm_session_error_init(&error);
    // The pointer is cleared only on success. A session that could not be destroyed stays
    // recorded, which also keeps its VM alive in the next step.
    if (yl_vm_session_destroy(worker->session, &error) == YL_VM_SESSION_OK) {
      worker->session = nullptr;
    } else {
      backend_log(host, "backend worker %zu cannot destroy VM session: %s\n", worker->index + 1,
                  error.message != nullptr ? error.message : yl_vm_session_status_name(error.status));
    }
    yl_vm_session_error_free(&error);
  }
  // The VM is destroyed only once no session refers to it any more.
  if (worker->session == nullptr && worker->vm != nullptr) {
    const YLRuntimeStatus status = yl_vm_destroy(worker->vm);
    if (status == YL_RUNTIME_OK) {
      worker->vm = nullptr;
    } else {
      backend_log(host, "backend worker %zu cannot destroy VM: %s\n", worker->index + 1,
                  yl_runtime_status_name(status));
    }
  }
}

void* backend_worker_main(void* argument) {
  auto* worker = static_cast<QarviBackendWorker*>(argument);
  QarviBackendHost* host = worker->host;
  const bool ok = backend_worker_initialize(worker);
  // The result and the ready or failed count change together under the lock, so a thread woken by
  // the broadcast sees them in agreement.
  yl_platform_mutex_lock(host->lock);
  worker->initialization_result = ok;
  ++(ok ? host->workers_ready : host->workers_failed);
  yl_platform_condition_broadcast(host->initialised);
  yl_platform_mutex_unlock(host->lock);
  // A worker that failed to initialise takes no connections and goes straight to cleanup.
  if (ok) {
    QarviBackendConnection connection{};
    while (take_connection(host, &connection)) {
      serve_connection(worker, &connection);
      // Called after every connection, whatever became of it, to undo the active count that
      // take_connection raised.
      finish_connection(host);
    }
  }
  // Cleanup runs on the thread that created the VM and session, after its last connection is
  // finished.
  backend_worker_cleanup(worker);
  return nullptr;
}

void* backend_service_main(void* argument) {
  auto* worker = static_cast<QarviBackendWorker*>(argument);
  QarviBackendHost* host = worker->host;
  const bool ok = backend_worker_initialize(worker);
  yl_platform_mutex_lock(host->lock);
  worker->initialization_result = ok;
  // Set on failure as well, so a thread waiting for the service wakes either way and reads the
  // outcome from the other fields.
  host->service_initialised = true;
  if (!ok) host->service_failed = true;
  yl_platform_condition_broadcast(host->initialised);
  yl_platform_mutex_unlock(host->lock);
  // The value never changes, so the loop ends only through its two breaks: a stop request or a
  // failed tick.
  while (ok) {
    yl_platform_mutex_lock(host->lock);
    // The flags are copied under the lock and the lock is dropped before the tick, so a slow
    // handler does not hold up the request workers.
    const bool leave = host->stopping || host->stop_requested;
    yl_platform_mutex_unlock(host->lock);
    if (leave) break;
    bool returned_zero = false;
    // A failed call and any result other than INTEGER 0 both end the service for good; there is no
    // retry. The handler's failure text is not collected, so the log line stays generic.
    if (!invoke(worker->tick_callback, nullptr, 0, &returned_zero, nullptr, "") || !returned_zero) {
      yl_platform_mutex_lock(host->lock);
      host->service_failed = true;
      yl_platform_mutex_unlock(host->lock);
      backend_log(host, "background service tick failed [QBE1513]\n");
      break;
    }
    yl_platform_mutex_lock(host->lock);
    // Checked again under the lock, because a stop may have come during the tick; waiting without
    // this test could sleep through a wake-up sent before the wait began.
    if (!host->stopping && !host->stop_requested) {
      // The pause starts when the tick ends: a 200 ms tick with service_tick_ms at 1000 runs about
      // every 1200 ms. A signal on service_wake cuts it short.
      yl_platform_condition_wait_ms(host->service_wake, host->lock, host->config.service_tick_ms);
    }
    yl_platform_mutex_unlock(host->lock);
  }
  // Reached after a stop, a failed tick or a failed initialisation alike, so an armed service has
  // its shutdown handler run in all three cases.
  backend_worker_cleanup(worker);
  return nullptr;
}
