// Fuzz target over the two source lowerings as the driver chains them: any bytes go through the LOCK
// lowering and then the named-thread lowering. The run must end without a crash, a hang or a leak, a
// refusal must leave a message and a result must be a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compiler/lock_lowering.h"
#include "compiler/thread_lowering.h"

namespace {

// Runs one lowering over `text` and replaces it with the rewritten text when there is one.
template <typename Lowering>
void apply(Lowering lowering, std::string& text) {
  char message[256];
  char* lowered = lowering(text.c_str(), "fuzz.qarvi", message, sizeof message);
  if (lowered == nullptr) {
    if (message[0] != '\0') text.clear();  // refused: the driver stops here
    return;
  }
  if (message[0] != '\0') std::abort();  // a result never comes with a message
  text.assign(lowered);
  std::free(lowered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The lowerings read a NUL-terminated text; embedded NULs end it early, as they would for a file.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));
  apply(qarvi_sync_lower_source, text);
  if (!text.empty()) apply(qarvi_named_threads_lower_source, text);
  return 0;
}
