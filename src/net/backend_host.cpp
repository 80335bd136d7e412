// The backend host: creation (configuration, linked application), start (listener, workers, service),
// the accept loop with its bounded queue, stop with its drain, statistics and the log.
#include "net/backend_host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "containers/archive.h"
#include "containers/bundle.h"
#include "containers/bundle_runner.h"
#include "net/backend_host_internal.h"
#include "net/backend_response.h"
#include "net/backend_tls.h"
#include "program/bytecode_module.h"
#include "runtime/socket.h"

using namespace qarvi::net;

namespace {

// Runs the backend server from creation to teardown. Creation loads the configuration, links the
// application's modules and allocates the queue and worker records; start then opens the listener,
// launches the threads and waits for them to report. The owner has to keep calling poll, which
// accepts connections and puts them in a ring guarded by host->lock, signalling the work condition
// for each. Stop closes the listener, gives queued and active work the grace period to drain, then
// joins the threads. Start failures after the listener is open go through that same stop.
constexpr uint32_t kDefaultPollMs = 100;

void error_oom(QarviBackendError* error, const char* message) {
  backend_error_set(error, QARVI_BACKEND_OUT_OF_MEMORY, 0, "QBE1502", "%s", message);
}

// The text must not be null, since strlen reads it. The result is null when memory runs out,
// otherwise it is released with std::free.
char* copy(const char* text) {
  return backend_strndup(text, std::strlen(text));
}

/* Whether a background service tick handler is configured. */
bool backend_service_configured(const QarviBackendConfig& config) {
  return config.service_tick_handler != nullptr && config.service_tick_handler[0] != '\0';
}

// Returns false so that a caller can report and fail in one expression. The format must consume
// exactly two strings, which is why callers with a single text add a second %s and pass "".
bool module_error(QarviBackendError* error, const char* format, const char* a, const char* b) {
  backend_error_set(error, QARVI_BACKEND_MODULE_ERROR, 0, "QBE1504", format, a, b);
  return false;
}

// Adds one module to the linker (the module is released either way).
bool add_module(QarviBackendHost* host, YLBytecodeModule* module, const char* path,
                QarviBackendError* error) {
  YLVmLinkError link_error;
  yl_vm_link_error_init(&link_error);
  // The outcome is kept rather than returned at once: the module has to be released either way,
  // and the link error's message is still needed for the report below.
  const bool added = yl_vm_linker_add_module(host->linker, module, &link_error) == YL_VM_LINK_OK;
  yl_bytecode_module_free(module);
  if (!added) {
    module_error(error, "cannot add bytecode module '%s': %s", path,
                 link_error.message != nullptr ? link_error.message : "link error");
  }
  yl_vm_link_error_free(&link_error);
  return added;
}

// The one module file; its declared name is the primary module. Sibling files are not searched.
bool add_module_file(QarviBackendHost* host, QarviBackendError* error) {
  const char* path = host->application_path;
  YLBytecodeError load_error;
  yl_bytecode_error_init(&load_error);
  YLBytecodeModule* module = yl_bytecode_load_file(path, nullptr, &load_error);
  if (module == nullptr) {
    module_error(error, "cannot load bytecode module '%s': %s", path,
                 load_error.message != nullptr ? load_error.message : "bytecode load error");
    yl_bytecode_error_free(&load_error);
    return false;
  }
  yl_bytecode_error_free(&load_error);
  // The name is copied before add_module releases the module. A null copy is caught later, when
  // create_linker checks the primary module name.
  host->primary_module = copy(yl_bytecode_module_name(module));
  return add_module(host, module, path, error);
}

// Opens and verifies the bundle and adds every module entry, in entry order; the manifest's entry module
// is the primary module.
bool add_bundle_modules(QarviBackendHost* host, QarviBackendError* error) {
  const char* path = host->application_path;
  YLBundleError bundle_error;
  yl_bundle_error_init(&bundle_error);
  // Stored in the host at once, so on any later failure qarvi_backend_host_destroy closes it. It
  // also stays open after the modules are loaded.
  host->bundle = yl_bundle_open(path, &bundle_error);
  YLBundleVerifyPolicy policy;
  yl_bundle_verify_policy_init(&policy);
  const bool opened = host->bundle != nullptr;
  // Verification runs only on an opened bundle, and no entry is read before it has succeeded. Both
  // steps report through bundle_error, which is freed only after its message has been formatted.
  const bool verified = opened && yl_bundle_verify(host->bundle, &policy, &bundle_error);
  if (!verified) {
    if (!opened) {
      module_error(error, "cannot open application bundle '%s': %s", path,
                   bundle_error.message != nullptr ? bundle_error.message : "bundle error");
    } else {
      module_error(error, "application bundle verification failed: %s%s",
                   bundle_error.message != nullptr ? bundle_error.message : "bundle verification error", "");
    }
    yl_bundle_error_free(&bundle_error);
    return false;
  }
  yl_bundle_error_free(&bundle_error);
  const char* entry_module = yl_bundle_entry_module(host->bundle);
  // A manifest without an entry module gives an empty name, which create_linker turns into an
  // error once the modules are added.
  host->primary_module = copy(entry_module != nullptr ? entry_module : "");
  for (size_t i = 0; i < yl_bundle_entry_count(host->bundle); ++i) {
    YLBundleEntryInfo info{};
    // Entries of other kinds are passed over; they neither reach the linker nor cause an error.
    if (!yl_bundle_entry_at(host->bundle, i, &info) || info.kind != YL_ARCHIVE_ENTRY_MODULE) continue;
    uint64_t size = 0;
    const uint8_t* data = yl_bundle_entry_data(host->bundle, i, &size);
    YLBytecodeError load_error;
    yl_bytecode_error_init(&load_error);
    // The entry's path within the bundle is handed to the loader and used in the error text, so a
    // failure points to the entry rather than to the whole bundle.
    YLBytecodeModule* module =
        yl_bytecode_load_memory(data, static_cast<size_t>(size), info.path, nullptr, &load_error);
    if (module == nullptr) {
      module_error(error, "cannot load bytecode module '%s': %s", info.path,
                   load_error.message != nullptr ? load_error.message : "bytecode load error");
      yl_bytecode_error_free(&load_error);
      return false;
    }
    yl_bytecode_error_free(&load_error);
    if (!add_module(host, module, info.path, error)) return false;
  }
  return true;
}

bool create_linker(QarviBackendHost* host, QarviBackendError* error) {
  YLVmLinkError link_error;
  yl_vm_link_error_init(&link_error);
  YLVmLinkerConfig config;
  yl_vm_linker_config_init(&config);
  host->linker = yl_vm_linker_create(&config, &link_error);
  // Each later step is guarded by ok, so the first failure's message is not overwritten and every
  // path still reaches the single release of link_error.
  bool ok = host->linker != nullptr;
  if (!ok) {
    module_error(error, "cannot create Qarvi module linker: %s%s",
                 link_error.message != nullptr ? link_error.message : "linker error", "");
  }
  const char* path = host->application_path;
  // The comparison is case-sensitive: "shop.qapp" is opened as a bundle, while "shop.QAPP" is
  // loaded as a single module file.
  const bool bundle = backend_has_suffix(path, ".qapp") || backend_has_suffix(path, ".yapp");
  ok = ok && (bundle ? add_bundle_modules(host, error) : add_module_file(host, error));
  // Covers both a failed copy (null) and a missing name (empty), before linking is attempted.
  if (ok && (host->primary_module == nullptr || host->primary_module[0] == '\0')) {
    ok = module_error(error, "application has no primary module name%s%s", "", "");
  }
  if (ok && yl_vm_linker_link(host->linker, &link_error) != YL_VM_LINK_OK) {
    ok = module_error(error, "cannot link backend application: %s%s",
                      link_error.message != nullptr ? link_error.message : "link error", "");
  }
  yl_vm_link_error_free(&link_error);
  return ok;
}

// On failure whatever was allocated stays in the host, and the caller releases it through
// qarvi_backend_host_destroy. The configuration must be loaded first, because it gives the array
// sizes.
bool create_resources(QarviBackendHost* host) {
  const QarviBackendConfig& config = host->config;
  host->lock = yl_platform_mutex_create();
  host->log_lock = yl_platform_mutex_create();
  host->session_lock = yl_platform_mutex_create();
  host->work = yl_platform_condition_create();
  host->drained = yl_platform_condition_create();
  host->initialised = yl_platform_condition_create();
  host->service_wake = yl_platform_condition_create();
  host->queue = new (std::nothrow) QarviBackendConnection[config.queue_capacity]();
  host->workers = new (std::nothrow) QarviBackendWorker[config.workers]();
  // The service record exists only when a tick handler is configured; start later takes a non-null
  // service as the sign that a service thread is needed.
  if (backend_service_configured(config)) host->service = new (std::nothrow) QarviBackendWorker();
  if (host->lock == nullptr || host->log_lock == nullptr || host->session_lock == nullptr ||
      host->work == nullptr || host->drained == nullptr || host->initialised == nullptr ||
      host->service_wake == nullptr || host->queue == nullptr || host->workers == nullptr ||
      (backend_service_configured(config) && !host->service)) {
    return false;
  }
  // Value-initialisation leaves 0 here, which is a valid descriptor. Without -1, destroying the
  // host would take unused slots for open sockets and close descriptor 0.
  for (size_t i = 0; i < config.queue_capacity; ++i) host->queue[i].socket = -1;
  for (size_t i = 0; i < config.workers; ++i) {
    host->workers[i].host = host;
    host->workers[i].index = i;
  }
  if (host->service != nullptr) {
    host->service->host = host;
    host->service->service_owner = true;
  }
  return true;
}

void close_socket(int socket) {
  yl_socket_shutdown(socket);
  yl_socket_close(socket);
}

// Binds the first resolved address that takes every step; false with the error set.
bool open_listener(QarviBackendHost* host, QarviBackendError* error) {
  const QarviBackendConfig& config = host->config;
  addrinfo hints{};
  // Results may be IPv4 or IPv6, so the binding steps and the port lookup below both distinguish
  // the family.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  const std::string port = std::to_string(config.port);
  addrinfo* addresses = nullptr;
  const int resolved = getaddrinfo(config.listen_address, port.c_str(), &hints, &addresses);
  if (resolved != 0 || addresses == nullptr) {
    // The native code is the resolver's own number, not errno, and therefore goes with
    // gai_strerror.
    backend_error_set(error, QARVI_BACKEND_SOCKET_ERROR, resolved, "QBE1505",
                      "cannot resolve listen address '%s': %s", config.listen_address,
                      resolved != 0 ? gai_strerror(resolved) : "no address");
    if (addresses != nullptr) freeaddrinfo(addresses);
    return false;
  }
  int last_error = 0;
  // The loop ends at the first address that yields a listener. If none does, last_error describes
  // the last address tried, not the first.
  for (addrinfo* address = addresses; address != nullptr && host->listener < 0; address = address->ai_next) {
    const int socket =
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (socket < 0) {
      last_error = errno;
      continue;
    }
    // Zero switches IPV6_V6ONLY off, so a listener on the IPv6 wildcard address also receives IPv4
    // peers.
    int off = 0;
    // The chain stops at the first failing step. Address reuse has to be set before bind to affect
    // it, and the listener must be non-blocking because qarvi_backend_host_poll accepts until the
    // call would block.
    const bool ok = yl_socket_set_reuse_address(socket, true) &&
                    (address->ai_family != AF_INET6 ||
                     setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
                    bind(socket, address->ai_addr, address->ai_addrlen) == 0 &&
                    listen(socket, static_cast<int>(config.backlog)) == 0 &&
                    yl_socket_set_nonblocking(socket, true);
    if (ok) {
      host->listener = socket;
    } else {
      // Saved before the close, which may itself change errno.
      last_error = errno;
      yl_socket_close(socket);
    }
  }
  freeaddrinfo(addresses);
  if (host->listener < 0) {
    char text[128];
    backend_error_set(error, QARVI_BACKEND_SOCKET_ERROR, last_error, "QBE1505", "cannot bind %s:%u: %s",
                      config.listen_address, static_cast<unsigned>(config.port),
                      yl_socket_error_text(last_error, text, sizeof text));
    return false;
  }
  // sockaddr_storage is large enough for either family; bound.ss_family then tells which layout to
  // read.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(host->listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    char text[128];
    backend_error_set(error, QARVI_BACKEND_SOCKET_ERROR, errno, "QBE1505", "cannot inspect listener: %s",
                      yl_socket_error_text(errno, text, sizeof text));
    close_socket(host->listener);
    host->listener = -1;
    return false;
  }
  // Asks the socket rather than the configuration: if the configured port is 0, the system picks
  // one and only the socket knows it. The port is stored in network byte order, hence ntohs.
  host->bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

void describe_peer(const sockaddr_storage& peer, QarviBackendConnection* connection) {
  std::strcpy(connection->remote_address, "unknown");
  connection->remote_port = 0;
  char service[16];
  // The numeric flags avoid name lookups, which could hold up the thread that accepts connections,
  // and guarantee digits such as "54321" for atoi below.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, connection->remote_address,
                  sizeof connection->remote_address, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    // Written again because a failed getnameinfo may have left something else in the buffer.
    std::strcpy(connection->remote_address, "unknown");
    return;
  }
  connection->remote_port = static_cast<uint16_t>(std::atoi(service));
}

// Queues one accepted connection, or answers 503 and closes it.
void dispatch(QarviBackendHost* host, int socket, const sockaddr_storage& peer) {
  // Value-initialisation leaves both deadlines at 0, so the busy answer below gets its own full
  // write timeout.
  QarviBackendConnection connection{};
  connection.socket = socket;
  connection.accept_time_ms = yl_platform_wall_time_ms();
  describe_peer(peer, &connection);
  host->accepted.fetch_add(1);
  yl_platform_mutex_lock(host->lock);
  // The flags are tested and the slot filled under one lock. Once stop has set stopping, no
  // connection can slip in, so the queue it waits on can only shrink.
  if (!host->stopping && !host->stop_requested && host->queued < host->config.queue_capacity) {
    host->queue[host->queue_tail] = connection;
    // The tail wraps around the ring: with a capacity of 4, slot 3 is followed by slot 0.
    host->queue_tail = (host->queue_tail + 1) % host->config.queue_capacity;
    ++host->queued;
    yl_platform_condition_signal(host->work);
    yl_platform_mutex_unlock(host->lock);
    host->dispatched.fetch_add(1);
    return;
  }
  // Released before answering, so a slow peer does not keep the workers from the queue.
  yl_platform_mutex_unlock(host->lock);
  host->rejected.fetch_add(1);
  if (host->tls_context != nullptr) {  // no handshake has taken place, so nothing can be said
    close_socket(socket);
    return;
  }
  // Receives the bytes of each piece that went out in full. If the head is sent but the body
  // fails, only the head is counted.
  uint64_t sent = 0;
  char body[QARVI_BACKEND_ERROR_BODY_BYTES];
  const size_t length = backend_json_error_body(body, "service_busy", "queue-full");
  backend_send_response_raw(&connection, &host->config, 503, QARVI_BACKEND_JSON_TYPE, body, length, false,
                            nullptr, 0, &sent);
  host->bytes_sent.fetch_add(sent);
  close_socket(socket);
}

// Must be called with host->lock released, because a thread woken from a condition wait needs the
// lock to go on and finish. Workers that were not started have a null handle and are skipped;
// clearing the handles prevents a second join.
void join_threads(QarviBackendHost* host) {
  for (size_t i = 0; i < host->config.workers; ++i) {
    if (host->workers[i].thread == nullptr) continue;
    yl_platform_thread_join(host->workers[i].thread, nullptr);
    yl_platform_thread_destroy(host->workers[i].thread);
    host->workers[i].thread = nullptr;
  }
  if (host->service_thread != nullptr) {
    yl_platform_thread_join(host->service_thread, nullptr);
    yl_platform_thread_destroy(host->service_thread);
    host->service_thread = nullptr;
  }
}

// Closes every connection still queued, counting each as rejected.
void drop_queued(QarviBackendHost* host) {
  // The caller holds host->lock. Marking the slot with -1 keeps qarvi_backend_host_destroy from
  // closing the same descriptor again.
  while (host->queued > 0) {
    QarviBackendConnection& slot = host->queue[host->queue_head];
    close_socket(slot.socket);
    slot.socket = -1;
    host->queue_head = (host->queue_head + 1) % host->config.queue_capacity;
    --host->queued;
    host->rejected.fetch_add(1);
  }
  host->queue_head = host->queue_tail = 0;
}

// Stop clears the error record it is given, so it gets a throwaway one; the caller's record keeps
// the reason why start failed.
QarviBackendStatus fail_start(QarviBackendHost* host, QarviBackendStatus status) {
  QarviBackendError ignored;
  qarvi_backend_error_init(&ignored);
  qarvi_backend_host_stop(host, &ignored);
  qarvi_backend_error_free(&ignored);
  return status;
}

QarviBackendStatus wait_for_workers(QarviBackendHost* host, QarviBackendError* error) {
  yl_platform_mutex_lock(host->lock);
  // Every started thread counts once, as ready or as failed: with 4 started, 3 ready and 1 failed
  // end the wait. The loop also covers wake-ups that come before the sum is reached.
  while (host->workers_ready + host->workers_failed < host->threads_started) {
    yl_platform_condition_wait(host->initialised, host->lock);
  }
  const size_t failed = host->workers_failed;
  yl_platform_mutex_unlock(host->lock);
  if (failed == 0) return QARVI_BACKEND_OK;
  // Used when no worker left a message. Otherwise the message of the lowest-numbered worker that
  // has one is shown, even if several failed.
  const char* reason = "VM session error";
  for (size_t i = 0; i < host->config.workers; ++i) {
    if (host->workers[i].initialization_message != nullptr) {
      reason = host->workers[i].initialization_message;
      break;
    }
  }
  // The message is formatted before fail_start runs, so the error holds its own text and does not
  // depend on the worker record.
  backend_error_set(error, QARVI_BACKEND_VM_ERROR, 0, "QBE1508",
                    "%zu backend worker%s failed to initialize: %s", failed, failed == 1 ? "" : "s", reason);
  return fail_start(host, QARVI_BACKEND_VM_ERROR);
}

QarviBackendStatus start_service(QarviBackendHost* host, QarviBackendError* error) {
  // Started only after all workers are ready, so a worker failure is reported without a service
  // thread ever running.
  host->service_thread = yl_platform_thread_create(backend_service_main, host->service);
  if (host->service_thread == nullptr) {
    backend_error_set(error, QARVI_BACKEND_INTERNAL_ERROR, 0, "QBE1513",
                      "cannot start background service owner");
    return fail_start(host, QARVI_BACKEND_INTERNAL_ERROR);
  }
  // Shares the initialised condition with the workers, so the flag is tested again after each
  // wake-up.
  yl_platform_mutex_lock(host->lock);
  while (!host->service_initialised) yl_platform_condition_wait(host->initialised, host->lock);
  // The service's own result, not the failed flag: a first tick that fails at once must not pass for a
  // failed initialisation (the next poll reports it).
  const bool failed = !host->service->initialization_result;
  yl_platform_mutex_unlock(host->lock);
  if (!failed) return QARVI_BACKEND_OK;
  backend_error_set(error, QARVI_BACKEND_VM_ERROR, 0, "QBE1513",
                    "background service failed to initialize; check handler names and service configuration");
  return fail_start(host, QARVI_BACKEND_VM_ERROR);
}

}  // namespace

uint32_t qarvi_backend_abi_version(void) {
  return QARVI_BACKEND_ABI_VERSION;
}
// Only the identical version is accepted; neither an older nor a newer one passes.
bool qarvi_backend_abi_is_compatible(uint32_t version) {
  return version == QARVI_BACKEND_ABI_VERSION;
}

QarviBackendHost* qarvi_backend_host_create(const char* application_path, const char* configuration_path,
                                            FILE* log_stream, QarviBackendError* error) {
  // Frees an earlier message first, so a record passed in must already be initialised, not left
  // with arbitrary bytes.
  qarvi_backend_error_free(error);
  qarvi_backend_error_init(error);
  if (application_path == nullptr || application_path[0] == '\0' || configuration_path == nullptr ||
      configuration_path[0] == '\0') {
    backend_error_set(error, QARVI_BACKEND_INVALID_ARGUMENT, 0, "QBE1500",
                      "application path and server configuration are required");
    return nullptr;
  }
  // From here on each failure goes through qarvi_backend_host_destroy, which must therefore cope
  // with a host at any stage of construction.
  auto* host = new (std::nothrow) QarviBackendHost();
  if (host == nullptr) {
    error_oom(error, "out of memory creating backend host");
    return nullptr;
  }
  host->log_stream = log_stream != nullptr ? log_stream : stderr;
  host->application_path = copy(application_path);
  host->configuration_path = copy(configuration_path);
  if (host->application_path == nullptr || host->configuration_path == nullptr) {
    error_oom(error, "out of memory creating backend host");
    qarvi_backend_host_destroy(host);
    return nullptr;
  }
  // On failure the loader has already filled the error and cleared its record, so destroy finds no
  // configured workers or queue.
  if (!backend_config_load(configuration_path, &host->config, error)) {
    qarvi_backend_host_destroy(host);
    return nullptr;
  }
  // The certificate setting alone decides whether TLS is used. A failed context ends creation
  // instead of falling back to plain connections.
  if (host->config.tls_certificate_file != nullptr) {
    host->tls_context = backend_tls_context_create(&host->config, error);
    if (host->tls_context == nullptr) {
      qarvi_backend_host_destroy(host);
      return nullptr;
    }
  }
  if (!create_linker(host, error)) {
    qarvi_backend_host_destroy(host);
    return nullptr;
  }
  if (!create_resources(host)) {
    error_oom(error, "out of memory allocating backend worker resources");
    qarvi_backend_host_destroy(host);
    return nullptr;
  }
  return host;
}

QarviBackendStatus qarvi_backend_host_start(QarviBackendHost* host, QarviBackendError* error) {
  qarvi_backend_error_free(error);
  qarvi_backend_error_init(error);
  if (host == nullptr || host->lock == nullptr || host->linker == nullptr) {
    backend_error_set(error, QARVI_BACKEND_INVALID_ARGUMENT, 0, "QBE1500",
                      "a valid backend host is required");
    return QARVI_BACKEND_INVALID_ARGUMENT;
  }
  yl_platform_mutex_lock(host->lock);
  // Any of the three signs means that an earlier start has not been fully undone by stop, which
  // resets them all.
  if (host->running || host->threads_started > 0 || host->service_thread != nullptr) {
    yl_platform_mutex_unlock(host->lock);
    backend_error_set(error, QARVI_BACKEND_BUSY, 0, "QBE1506", "backend host is already started");
    return QARVI_BACKEND_BUSY;
  }
  // Stop leaves its flags set, so they are cleared here; otherwise a host started again would
  // refuse every connection.
  host->stopping = host->stop_requested = false;
  host->service_initialised = host->service_failed = false;
  yl_platform_mutex_unlock(host->lock);
  char message[256] = "";
  if (!yl_socket_runtime_initialize(message, sizeof message)) {
    backend_error_set(error, QARVI_BACKEND_SOCKET_ERROR, 0, "QBE1505", "cannot initialize socket runtime: %s",
                      message);
    return QARVI_BACKEND_SOCKET_ERROR;
  }
  if (!open_listener(host, error)) return QARVI_BACKEND_SOCKET_ERROR;
  yl_platform_mutex_lock(host->lock);
  // Set before the first thread exists. If not even worker 1 can be created, fail_start still sees
  // a running host and closes the listener instead of returning early.
  host->running = true;
  yl_platform_mutex_unlock(host->lock);
  for (size_t i = 0; i < host->config.workers; ++i) {
    host->workers[i].thread = yl_platform_thread_create(backend_worker_main, &host->workers[i]);
    if (host->workers[i].thread == nullptr) {
      backend_error_set(error, QARVI_BACKEND_INTERNAL_ERROR, 0, "QBE1507", "cannot start backend worker %zu",
                        i + 1);
      return fail_start(host, QARVI_BACKEND_INTERNAL_ERROR);
    }
    yl_platform_mutex_lock(host->lock);
    // Counts only threads that were really created, since wait_for_workers waits for exactly this
    // many reports. The lock is needed because the workers already run.
    ++host->threads_started;
    yl_platform_mutex_unlock(host->lock);
  }
  const QarviBackendStatus workers = wait_for_workers(host, error);
  if (workers != QARVI_BACKEND_OK) return workers;
  if (host->service != nullptr) {
    const QarviBackendStatus service = start_service(host, error);
    if (service != QARVI_BACKEND_OK) return service;
  }
  const size_t count = host->config.workers;
  // Logs the port actually bound, which can differ from the configured one.
  backend_log(host, "Qarvi backend listening on %s://%s:%u with %zu worker%s and queue capacity %zu\n",
              host->tls_context != nullptr ? "https" : "http", host->config.listen_address,
              static_cast<unsigned>(host->bound_port), count, count == 1 ? "" : "s",
              static_cast<size_t>(host->config.queue_capacity));
  return QARVI_BACKEND_OK;
}

QarviBackendStatus qarvi_backend_host_poll(QarviBackendHost* host, uint32_t timeout_ms,
                                           QarviBackendError* error) {
  qarvi_backend_error_free(error);
  qarvi_backend_error_init(error);
  if (host == nullptr || host->listener < 0) {
    backend_error_set(error, QARVI_BACKEND_INVALID_ARGUMENT, 0, "QBE1500",
                      "started backend host is required");
    return QARVI_BACKEND_INVALID_ARGUMENT;
  }
  // The flags are copied under the lock, which is not held while waiting for connections. When
  // both are set, stopping wins and no error is filled in.
  yl_platform_mutex_lock(host->lock);
  const bool stopping = host->stopping;
  const bool service_failed = host->service_failed;
  yl_platform_mutex_unlock(host->lock);
  if (stopping) return QARVI_BACKEND_STOPPED;
  if (service_failed) {
    backend_error_set(error, QARVI_BACKEND_VM_ERROR, 0, "QBE1513",
                      "background service failed; stopping the host");
    return QARVI_BACKEND_VM_ERROR;
  }
  int code = 0;
  // A timeout of 0 means 100 ms here, not an immediate return, so a caller that polls in a loop
  // does not spin.
  const int ready = yl_socket_wait(host->listener, true, false,
                                   static_cast<int>(timeout_ms == 0 ? kDefaultPollMs : timeout_ms), &code);
  // A timeout and a wait interrupted by a signal are both normal outcomes; the caller simply polls
  // again.
  if (ready == 0 || (ready < 0 && yl_socket_error_interrupted(code))) return QARVI_BACKEND_OK;
  char text[128];
  if (ready < 0) {
    backend_error_set(error, QARVI_BACKEND_SOCKET_ERROR, code, "QBE1505", "listener wait failed: %s",
                      yl_socket_error_text(code, text, sizeof text));
    return QARVI_BACKEND_SOCKET_ERROR;
  }
  // One readiness report may stand for several pending connections, so the loop accepts until the
  // call would block. This is the normal way out.
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, and the
    // deadline handling in the connection code depends on it.
    const int socket =
        accept4(host->listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
      // Kept in a local because later calls may change errno.
      const int failure = errno;
      if (yl_socket_error_interrupted(failure)) continue;
      if (yl_socket_error_would_block(failure)) return QARVI_BACKEND_OK;
      backend_error_set(error, QARVI_BACKEND_SOCKET_ERROR, failure, "QBE1505", "accept failed: %s",
                        yl_socket_error_text(failure, text, sizeof text));
      return QARVI_BACKEND_SOCKET_ERROR;
    }
    if (!yl_socket_set_keepalive(socket, true)) {
      // Counted as rejected but not as accepted, since dispatch, which counts acceptance, is not
      // reached.
      host->rejected.fetch_add(1);
      close_socket(socket);
      continue;
    }
    dispatch(host, socket, peer);
  }
}

QarviBackendStatus qarvi_backend_host_stop(QarviBackendHost* host, QarviBackendError* error) {
  qarvi_backend_error_free(error);
  qarvi_backend_error_init(error);
  // Nothing can have been started without a lock, so a half-built host passes here and destroy can
  // call stop unconditionally.
  if (host == nullptr || host->lock == nullptr) return QARVI_BACKEND_OK;
  yl_platform_mutex_lock(host->lock);
  if (!host->running && host->threads_started == 0 && host->service_thread == nullptr) {
    yl_platform_mutex_unlock(host->lock);
    return QARVI_BACKEND_OK;
  }
  // First of two phases: stopping blocks new connections while the workers may still empty the
  // queue. The service is woken now, so it need not sleep through the grace period.
  host->stopping = true;
  yl_platform_condition_broadcast(host->service_wake);
  yl_platform_mutex_unlock(host->lock);
  if (host->listener >= 0) {
    close_socket(host->listener);
    // Makes a later poll answer "started backend host is required" instead of waiting on a closed
    // descriptor.
    host->listener = -1;
  }
  yl_platform_mutex_lock(host->lock);
  // Multiplied in 64 bits, because 5000 ms is already 5,000,000,000 ns, more than 32 bits can
  // hold.
  const uint64_t grace_ns = host->config.graceful_shutdown_ms * uint64_t{1000000};
  const uint64_t started = yl_platform_monotonic_time_ns();
  // Waits until nothing is queued or being served. A grace period of 0 skips the wait, so queued
  // connections are dropped at once.
  while ((host->queued > 0 || host->active > 0) && host->config.graceful_shutdown_ms > 0) {
    const uint64_t elapsed = yl_platform_monotonic_time_ns() - started;
    if (elapsed >= grace_ns) break;
    // Rounds up to whole milliseconds: 1,500,000 ns left give 2 ms and 1 ns gives 1 ms. Rounding
    // down would end in waits of 0 ms, a busy loop.
    yl_platform_condition_wait_ms(host->drained, host->lock, (grace_ns - elapsed + 999999) / 1000000);
  }
  // Whatever the grace period did not clear is closed before the second phase begins, all under
  // one lock, so a worker cannot take a connection in between.
  drop_queued(host);
  host->stop_requested = true;
  // A broadcast, not a signal, because every idle worker has to wake and see stop_requested.
  yl_platform_condition_broadcast(host->work);
  yl_platform_mutex_unlock(host->lock);
  join_threads(host);
  yl_platform_mutex_lock(host->lock);
  host->running = false;
  // Reset only after the join, when no thread can change these counts; a new start then begins
  // from zero.
  host->threads_started = host->workers_ready = host->workers_failed = 0;
  // Read after the service thread has ended, so a failure recorded while it was finishing is also
  // reported.
  const bool service_failed = host->service_failed;
  yl_platform_mutex_unlock(host->lock);
  backend_log(host, "Qarvi backend stopped\n");
  if (!service_failed) return QARVI_BACKEND_OK;
  backend_error_set(error, QARVI_BACKEND_VM_ERROR, 0, "QBE1513",
                    "background service lifecycle did not complete successfully");
  return QARVI_BACKEND_VM_ERROR;
}

void qarvi_backend_host_destroy(QarviBackendHost* host) {
  if (host == nullptr) return;
  QarviBackendError ignored;
  qarvi_backend_error_init(&ignored);
  // Stops a host that is still running, including the grace period, so no thread uses the members
  // released below.
  qarvi_backend_host_stop(host, &ignored);
  qarvi_backend_error_free(&ignored);
  if (host->workers != nullptr) {
    // These loops take their bounds from the configuration, which is why it is freed only further
    // down.
    for (size_t i = 0; i < host->config.workers; ++i) std::free(host->workers[i].initialization_message);
  }
  if (host->service != nullptr) std::free(host->service->initialization_message);
  if (host->queue != nullptr) {
    for (size_t i = 0; i < host->config.queue_capacity; ++i) {
      // Slots without a connection hold -1 and are skipped.
      if (host->queue[i].socket >= 0) close_socket(host->queue[i].socket);
    }
  }
  delete host->service;
  delete[] host->workers;
  delete[] host->queue;
  yl_platform_condition_destroy(host->work);
  yl_platform_condition_destroy(host->drained);
  yl_platform_condition_destroy(host->initialised);
  yl_platform_condition_destroy(host->service_wake);
  yl_platform_mutex_destroy(host->lock);
  yl_platform_mutex_destroy(host->log_lock);
  yl_platform_mutex_destroy(host->session_lock);
  // The linker goes before the bundle from whose entry data its modules were loaded.
  yl_vm_linker_destroy(host->linker);
  yl_bundle_close(host->bundle);
  backend_tls_context_free(host->tls_context);
  backend_config_free(&host->config);
  std::free(host->primary_module);
  std::free(host->application_path);
  std::free(host->configuration_path);
  delete host;
}

bool qarvi_backend_host_is_running(const QarviBackendHost* host) {
  if (host == nullptr || host->lock == nullptr) return false;
  yl_platform_mutex_lock(host->lock);
  // False as soon as stop begins, while the statistics still show running together with stopping
  // until the drain and join are over.
  const bool running = host->running && !host->stopping;
  yl_platform_mutex_unlock(host->lock);
  return running;
}

uint16_t qarvi_backend_host_port(const QarviBackendHost* host) {
  return host != nullptr ? host->bound_port : 0;
}

const char* qarvi_backend_host_bind_address(const QarviBackendHost* host) {
  return host != nullptr && host->config.listen_address != nullptr ? host->config.listen_address : "";
}

bool qarvi_backend_host_uses_tls(const QarviBackendHost* host) {
  return host != nullptr && host->tls_context != nullptr;
}

bool qarvi_backend_host_get_stats(const QarviBackendHost* host, QarviBackendStats* stats) {
  // The caller must set struct_size beforehand. A smaller record is refused, since filling it
  // would write past its end; a larger one is accepted.
  if (host == nullptr || stats == nullptr || stats->struct_size < QARVI_BACKEND_STATS_STRUCT_SIZE)
    return false;
  QarviBackendStats filled{};
  filled.struct_size = QARVI_BACKEND_STATS_STRUCT_SIZE;
  // The counters are loaded one by one without the lock, so under load they may stem from slightly
  // different moments, and accepted need not equal dispatched plus rejected.
  filled.accepted = host->accepted.load();
  filled.dispatched = host->dispatched.load();
  filled.completed = host->completed.load();
  filled.rejected = host->rejected.load();
  filled.client_errors = host->client_errors.load();
  filled.server_errors = host->server_errors.load();
  filled.bytes_received = host->bytes_received.load();
  filled.bytes_sent = host->bytes_sent.load();
  filled.workers = host->config.workers;
  filled.queue_capacity = host->config.queue_capacity;
  if (host->lock != nullptr) {
    // These four values change together under the lock, so they are read together and match one
    // another.
    yl_platform_mutex_lock(host->lock);
    filled.active = host->active;
    filled.queued = host->queued;
    filled.running = host->running;
    filled.stopping = host->stopping;
    yl_platform_mutex_unlock(host->lock);
  }
  *stats = filled;
  return true;
}

void backend_log(QarviBackendHost* host, const char* format, ...) {
  if (host == nullptr || host->log_stream == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  // Held over both the write and the flush, so lines from different threads do not mix and each is
  // handed on before the next begins.
  yl_platform_mutex_lock(host->log_lock);
  std::vfprintf(host->log_stream, format, arguments);
  std::fflush(host->log_stream);
  yl_platform_mutex_unlock(host->log_lock);
  va_end(arguments);
}

bool backend_has_suffix(const char* text, const char* suffix) {
  if (text == nullptr || suffix == nullptr) return false;
  const size_t length = std::strlen(text);
  const size_t wanted = std::strlen(suffix);
  // The length test comes first, so the offset cannot fall before the text: "a.qapp" with ".qapp"
  // compares from offset 1. A text equal to the suffix matches, and so does an empty suffix.
  return length >= wanted && std::strcmp(text + length - wanted, suffix) == 0;
}

void backend_connection_close(QarviBackendConnection* connection) {
  // The TLS session is closed while its socket is still open.
  backend_tls_close(connection);
  if (connection->socket >= 0) close_socket(connection->socket);
  // Marks the record as closed, so a second call does not close a descriptor number the system may
  // have reused.
  connection->socket = -1;
}
