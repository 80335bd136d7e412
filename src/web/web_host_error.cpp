// The web layer's version, status names, error record and configuration defaults.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/web_host.h"

namespace {

// Gives the web layer its status texts, its error record and its starting configuration. An error
// record is initialised first, may then be filled again and again, and is freed at the end; it
// owns its message as a malloc allocation. Its struct_size doubles as the mark of an initialised
// record, which decides whether filling it frees an earlier message. The table below is indexed by
// status number, so its order must follow the status values.
constexpr const char* kStatusNames[] = {
    "ok",
    "invalid argument",
    "ABI mismatch",
    "I/O error",
    "socket error",
    "security error",
    "protocol error",
    "limit exceeded",
    "asset not found",
    "bridge error",
    "browser error",
    "bundle error",
    "stopped",
    "internal error",
};

constexpr size_t kMessageBufferSize = 640;

// The formatted message in a new allocation; NULL when formatting or the allocation fails.
char* format_message(const char* format, va_list args) {
  va_list again;
  // The first vsnprintf uses up args, so the second pass over long text needs its own copy.
  va_copy(again, args);
  char buffer[kMessageBufferSize];
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  char* message = nullptr;
  if (length < 0) {
    message = strdup("web error");
  } else if (static_cast<size_t>(length) < sizeof buffer) {
    message = strdup(buffer);
  } else {
    // vsnprintf reports the full length without the NUL: 639 still fits the 640-byte buffer, while
    // 640 comes here and allocates 641 bytes.
    message = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (message != nullptr &&
        std::vsnprintf(message, static_cast<size_t>(length) + 1, format, again) != length) {
      std::free(message);
      message = strdup("web error");
    }
  }
  va_end(again);
  return message;
}

}  // namespace

extern "C" {

uint32_t yl_web_abi_version(void) {
  return YL_WEB_ABI_VERSION;
}

bool yl_web_abi_is_compatible(uint32_t version) {
  // Accepts 0x00010000 alone: 0x00010001 fails on its low half and 0x00020000 on its high half.
  return (version >> 16) == 1 && (version & 0xFFFFu) == 0;
}

const char* yl_web_status_name(uint32_t status) {
  if (status < sizeof kStatusNames / sizeof kStatusNames[0]) return kStatusNames[status];
  return "unknown web status";
}

void yl_web_error_init(YLWebError* error) {
  if (error == nullptr) return;
  std::memset(error, 0, sizeof *error);
  error->struct_size = sizeof(YLWebError);
}

void yl_web_error_free(YLWebError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  // With the pointer cleared, a second call frees NULL; a later set sees struct_size 0 and leaves
  // the message field alone.
  std::memset(error, 0, sizeof *error);
}

void yl_web_error_print(const YLWebError* error, FILE* stream) {
  if (error == nullptr || error->status == YL_WEB_OK) return;
  std::fprintf(stream != nullptr ? stream : stderr, "web: error %s: %s\n",
               error->code[0] != '\0' ? error->code : "YLW8000",
               error->message != nullptr ? error->message : yl_web_status_name(error->status));
}

void yl_web_internal_error_set(YLWebError* error, YLWebStatus status, const char* code, const char* format,
                               ...) {
  if (error == nullptr) return;
  // A record with another struct_size is taken as uninitialised and its pointer is not freed. The
  // old message and code are gone before the new ones are formatted, so no argument may point into
  // this record.
  if (error->struct_size == sizeof(YLWebError)) std::free(error->message);
  std::memset(error, 0, sizeof *error);
  error->struct_size = sizeof(YLWebError);
  error->status = status;
  if (code != nullptr) std::snprintf(error->code, sizeof error->code, "%s", code);
  va_list args;
  va_start(args, format);
  error->message = format != nullptr ? format_message(format, args) : strdup("web error");
  va_end(args);
}

void yl_web_config_init(YLWebConfig* config) {
  if (config == nullptr) return;
  std::memset(config, 0, sizeof *config);
  config->struct_size = sizeof(YLWebConfig);
  config->abi_version = YL_WEB_ABI_VERSION;
  // Points to a literal, so the config does not own this text and it must not be freed.
  config->bind_host = "127.0.0.1";
  config->open_browser = 1;
  config->print_url = 1;
  config->exit_on_disconnect = 1;
  config->poll_interval_ms = 50;
  config->max_request_bytes = 65536;
  config->max_message_bytes = 1048576;
}

}  // extern "C"
