/* What the backend host shares with its request workers and service thread: the host record, the
 * worker record and the worker entry points. Not for other callers. */
#ifndef QARVI_NET_BACKEND_HOST_INTERNAL_H
#define QARVI_NET_BACKEND_HOST_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "containers/bundle.h"
#include "host/vm_callback.h"
#include "host/vm_session.h"
#include "net/backend_config.h"
#include "net/backend_connection.h"
#include "net/backend_host.h"
#include "program/linker.h"
#include "runtime/platform.h"
#include "vm/vm.h"

struct QarviBackendWorker {
  QarviBackendHost* host = nullptr;
  size_t index = 0;
  YLPlatformThread* thread = nullptr;
  YLVm* vm = nullptr;
  YLVmSession* session = nullptr;
  YLVmCallback** route_callbacks = nullptr;
  YLVmCallback* startup_callback = nullptr;
  YLVmCallback* shutdown_callback = nullptr;
  YLVmCallback* tick_callback = nullptr;
  bool service_owner = false;
  bool service_armed = false;
  char* initialization_message = nullptr;
  bool initialization_result = false;
};

struct QarviBackendHost {
  char* application_path = nullptr;
  char* configuration_path = nullptr;
  char* primary_module = nullptr;
  QarviBackendConfig config{};
  YLVmLinker* linker = nullptr;
  YLBundle* bundle = nullptr;  /* open for the host's life when the application is a bundle */
  void* tls_context = nullptr; /* present exactly when TLS is configured */
  int listener = -1;
  uint16_t bound_port = 0;
  FILE* log_stream = nullptr;
  YLPlatformMutex* lock = nullptr;
  YLPlatformMutex* log_lock = nullptr;
  YLPlatformMutex* session_lock = nullptr;
  YLPlatformCondition* work = nullptr;
  YLPlatformCondition* drained = nullptr;
  YLPlatformCondition* initialised = nullptr;
  YLPlatformCondition* service_wake = nullptr;
  QarviBackendConnection* queue = nullptr;
  size_t queue_head = 0;
  size_t queue_tail = 0;
  size_t queued = 0;
  QarviBackendWorker* workers = nullptr;
  QarviBackendWorker* service = nullptr;
  YLPlatformThread* service_thread = nullptr;
  bool service_initialised = false;
  bool service_failed = false;
  size_t threads_started = 0;
  size_t workers_ready = 0;
  size_t workers_failed = 0;
  size_t active = 0;
  bool running = false;
  bool stopping = false;
  bool stop_requested = false;
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> dispatched{0};
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> client_errors{0};
  std::atomic<uint64_t> server_errors{0};
  std::atomic<uint64_t> bytes_received{0};
  std::atomic<uint64_t> bytes_sent{0};
};

/* Body of a request worker thread (argument: its QarviBackendWorker); returns once stop is requested
 * and the queue is empty. */
void* backend_worker_main(void* worker);
/* Body of the background service thread (argument: the service owner). */
void* backend_service_main(void* worker);
/* Sets up the worker's VM, session, callbacks and startup handler on the calling thread. */
bool backend_worker_initialize(QarviBackendWorker* worker);
/* Runs the startup callback and judges its result. */
bool backend_worker_invoke_startup(QarviBackendWorker* worker);
/* Runs the shutdown handler where due and releases callbacks, session and VM. */
void backend_worker_cleanup(QarviBackendWorker* worker);
/* A callback for module::routine expecting `parameters` parameters, or NULL with *message set. */
YLVmCallback* backend_create_callback(YLVmSession* session, const char* module, const char* routine,
                                      size_t parameters, char** message);
/* Closes one connection: the TLS session first when there is one, then the socket. */
void backend_connection_close(QarviBackendConnection* connection);

#endif
