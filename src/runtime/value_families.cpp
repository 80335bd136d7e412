/* The registry of value families: ordered tables of borrowed records, read without a lock. */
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

constexpr uint32_t kReceiverKinds = YL_VALUE_FAMILY_NATIVE_RESOURCES | YL_VALUE_FAMILY_MAPS;

/* Families in test order. Slots are filled in order and never emptied; a reader sees `published` slots,
 * each written before the count that covers it, so a look-up needs no lock while another thread
 * registers. A replacement swaps one slot's record, both records staying valid. */
struct Table {
  std::atomic<const YLValueFamily*> slots[YL_VALUE_FAMILY_CAPACITY];
  std::atomic<size_t> published;

  size_t count() const { return published.load(std::memory_order_acquire); }
  const YLValueFamily* at(size_t i) const { return slots[i].load(std::memory_order_acquire); }
  void append(const YLValueFamily* family) {
    const size_t count = published.load(std::memory_order_relaxed);
    slots[count].store(family, std::memory_order_relaxed);
    published.store(count + 1, std::memory_order_release);
  }
  void replace(const YLValueFamily* old_family, const YLValueFamily* family) {
    const size_t count = published.load(std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i)
      if (slots[i].load(std::memory_order_relaxed) == old_family)
        slots[i].store(family, std::memory_order_release);
  }
};

/* Every family, and those offered native resources and MAPs, so that a look-up asks only families that
 * may take its receiver. The tables are constant-initialised, so registrations made by static
 * initialisers of other files find them ready. */
constinit Table all_families = {};
constinit Table resource_families = {};
constinit Table map_families = {};
constinit std::mutex writers;

bool has_defaults(const YLValueFamilyDefaults& defaults) {
  return defaults.code != nullptr && defaults.message != nullptr;
}

/* A record the engines can use: a name, receiver kinds, a test, and defaults for every operation it
 * has. */
bool usable(const YLValueFamily* family) {
  return family != nullptr && family->name != nullptr && family->receivers != 0 &&
         (family->receivers & ~kReceiverKinds) == 0 &&
         (family->type_names != nullptr || family->accepts != nullptr) &&
         (family->read_member == nullptr || has_defaults(family->member_failure)) &&
         (family->call_method == nullptr || has_defaults(family->method_failure));
}

bool listed(const char* const* names, const char* type_name) {
  for (; *names != nullptr; ++names)
    if (std::strcmp(*names, type_name) == 0) return true;
  return false;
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
  const size_t count = all_families.count();
  for (size_t i = 0; i < count; ++i) {
    const YLValueFamily* registered = all_families.at(i);
    if (std::strcmp(registered->name, family->name) != 0) continue;
    if (registered->receivers != family->receivers) return false;
    all_families.replace(registered, family);
    resource_families.replace(registered, family);
    map_families.replace(registered, family);
    return true;
  }
  if (count == YL_VALUE_FAMILY_CAPACITY) return false;
  all_families.append(family);
  if ((family->receivers & YL_VALUE_FAMILY_NATIVE_RESOURCES) != 0) resource_families.append(family);
  if ((family->receivers & YL_VALUE_FAMILY_MAPS) != 0) map_families.append(family);
  return true;
}

const YLValueFamily* yl_value_family_for(const YLValue* receiver) {
  if (receiver == nullptr) return nullptr;
  const Table* table = nullptr;
  const char* type_name = nullptr;
  if (receiver->kind == YL_VALUE_NATIVE_RESOURCE) {
    table = &resource_families;
    type_name = yl_native_resource_type_name(receiver);
  } else if (receiver->kind == YL_VALUE_MAP) {
    table = &map_families;
  } else {
    return nullptr;
  }
  const size_t count = table->count();
  for (size_t i = 0; i < count; ++i) {
    const YLValueFamily* family = table->at(i);
    if (accepts(*family, receiver, type_name)) return family;
  }
  return nullptr;
}

size_t yl_value_family_count(void) {
  return all_families.count();
}

const YLValueFamily* yl_value_family_at(size_t index) {
  if (index >= all_families.count()) return nullptr;
  return all_families.at(index);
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
