/* The registry of value families: an ordered table of borrowed records, read without a lock. */
#include "runtime/value_families.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/native_resource.h"
#include "runtime/platform.h"

namespace {

/* Slots are filled in order and never emptied; a reader sees `published` slots, each written before the
 * count that covers it, so a look-up needs no lock while another thread registers. A replacement swaps
 * one slot's record, both records staying valid. The table is constant-initialised, so registrations
 * made by static initialisers of other files find it ready. */
constinit std::atomic<const YLValueFamily*> slots[YL_VALUE_FAMILY_CAPACITY] = {};
constinit std::atomic<size_t> published{0};
constinit std::mutex writers;

bool listed(const char* const* names, const char* type_name) {
  for (; *names != nullptr; ++names)
    if (std::strcmp(*names, type_name) == 0) return true;
  return false;
}

bool has_defaults(const YLValueFamilyDefaults& defaults) {
  return defaults.code != nullptr && defaults.message != nullptr;
}

/* A record the engines can use: a name, a test, and defaults for every operation it has. */
bool usable(const YLValueFamily* family) {
  return family != nullptr && family->name != nullptr &&
         (family->type_names != nullptr || family->accepts != nullptr) &&
         (family->read_member == nullptr || has_defaults(family->member_failure)) &&
         (family->call_method == nullptr || has_defaults(family->method_failure));
}

bool accepts(const YLValueFamily& family, const YLValue* receiver, const char* type_name) {
  if (family.type_names != nullptr && (type_name == nullptr || !listed(family.type_names, type_name)))
    return false;
  return family.accepts == nullptr || family.accepts(receiver);
}

}  // namespace

extern "C" {

bool yl_value_family_register(const YLValueFamily* family) {
  if (!usable(family)) return false;
  std::lock_guard<std::mutex> lock(writers);
  const size_t count = published.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(slots[i].load(std::memory_order_relaxed)->name, family->name) == 0) {
      slots[i].store(family, std::memory_order_release);
      return true;
    }
  }
  if (count == YL_VALUE_FAMILY_CAPACITY) return false;
  slots[count].store(family, std::memory_order_relaxed);
  published.store(count + 1, std::memory_order_release);
  return true;
}

const YLValueFamily* yl_value_family_for(const YLValue* receiver) {
  if (receiver == nullptr) return nullptr;
  const char* type_name = nullptr;
  if (receiver->kind == YL_VALUE_NATIVE_RESOURCE) {
    type_name = yl_native_resource_type_name(receiver);
  } else if (receiver->kind != YL_VALUE_MAP) {
    return nullptr;
  }
  const size_t count = published.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    const YLValueFamily* family = slots[i].load(std::memory_order_acquire);
    if (accepts(*family, receiver, type_name)) return family;
  }
  return nullptr;
}

size_t yl_value_family_count(void) {
  return published.load(std::memory_order_acquire);
}

const YLValueFamily* yl_value_family_at(size_t index) {
  if (index >= published.load(std::memory_order_acquire)) return nullptr;
  return slots[index].load(std::memory_order_acquire);
}

void yl_value_family_error_set(YLValueFamilyError* error, const char* code, const char* format, ...) {
  if (error == nullptr) return;
  std::snprintf(error->code, sizeof error->code, "%s", code != nullptr ? code : "");
  std::free(error->message);
  error->message = nullptr;
  if (format == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  va_list measuring;
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (length >= 0) {
    error->message = static_cast<char*>(yl_xmalloc(static_cast<size_t>(length) + 1));
    std::vsnprintf(error->message, static_cast<size_t>(length) + 1, format, arguments);
  }
  va_end(arguments);
}

void yl_value_family_error_free(YLValueFamilyError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  *error = YLValueFamilyError{};
}

}  // extern "C"
