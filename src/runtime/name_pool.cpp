// The name pool: an open-addressing table of counted texts, looked up by hash and content, in front of
// it a small memo keyed by the caller's pointer. Object bodies pool the same few names from the
// same places (class records, metadata) for every object, so the memo answers most look-ups with one
// comparison of a short text. An entry holds no reference: a name going away clears the entries that
// name it, and the content is compared on every hit, since the caller's storage may since hold
// another text.
#include "runtime/name_pool.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/runtime_internal.h"
#include "runtime/value.h"

using yl_runtime_detail::LockGuard;

// One pooled text, its bytes right behind the record.
struct YLPooledName {
  uint64_t references;
  uint64_t hash;
  size_t length;
  char text[1];
};

namespace {

using PooledName = YLPooledName;

// Sets of two entries, so that two places of one set do not push each other out.
constexpr unsigned kMemoSetBits = 5;
constexpr uint64_t kMemoWays = 2;
constexpr uint64_t kMemoEntries = kMemoWays << kMemoSetBits;

PooledName* record_of(char* text) {
  return reinterpret_cast<PooledName*>(text - offsetof(PooledName, text));
}

uint64_t hash_text(const char* text, size_t length) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
  return hash;
}

// The slot holding `text`, or the empty slot where it belongs.
uint64_t find_slot(const YLNamePool& pool, const char* text, size_t length, uint64_t hash) {
  const uint64_t mask = pool.capacity - 1;
  for (uint64_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const PooledName* name = pool.slots[slot];
    if (name == nullptr ||
        (name->hash == hash && name->length == length && std::memcmp(name->text, text, length) == 0))
      return slot;
  }
}

// Doubles the table (from 64 slots) once it is half full; false when the storage cannot be had.
bool make_room(YLRuntime* runtime, YLNamePool& pool) {
  if (pool.capacity != 0 && (pool.count + 1) * 2 <= pool.capacity) return true;
  const uint64_t capacity = pool.capacity == 0 ? 64 : pool.capacity * 2;
  auto** slots = static_cast<PooledName**>(yl_runtime_callocate(runtime, capacity, sizeof(PooledName*)));
  if (slots == nullptr) return false;
  YLNamePool grown{slots, capacity, 0, pool.memo};
  for (uint64_t i = 0; i < pool.capacity; ++i) {
    if (PooledName* name = pool.slots[i]) {
      grown.slots[find_slot(grown, name->text, name->length, name->hash)] = name;
      grown.count += 1;
    }
  }
  yl_runtime_free(runtime, pool.slots);
  pool = grown;
  return true;
}

// The two entries where the memo keeps `source`, the more recent first.
YLNameMemoEntry* memo_set(const YLNamePool& pool, const char* source) {
  const auto key = reinterpret_cast<uintptr_t>(source);
  return &pool.memo[kMemoWays * ((key * 0x9E3779B97F4A7C15ull) >> (64 - kMemoSetBits))];  // Fibonacci
}

// Whether `text` (NUL-terminated) is the pooled name. The pooled text holds no NUL, so the loop stops at
// the first byte of a shorter text that differs and never reads past its end.
bool same_text(const PooledName* name, const char* text) {
  for (size_t i = 0; i < name->length; ++i)
    if (name->text[i] != text[i]) return false;
  return text[name->length] == '\0';
}

// The memo's answer for `text`, or NULL.
PooledName* remembered(const YLNamePool& pool, const char* text) {
  if (pool.memo == nullptr) return nullptr;
  const YLNameMemoEntry* set = memo_set(pool, text);
  for (uint64_t way = 0; way < kMemoWays; ++way)
    if (set[way].source == text && same_text(set[way].name, text)) return set[way].name;
  return nullptr;
}

void remember(YLRuntime* runtime, YLNamePool& pool, const char* text, PooledName* name) {
  if (pool.memo == nullptr) {
    pool.memo =
        static_cast<YLNameMemoEntry*>(yl_runtime_callocate(runtime, kMemoEntries, sizeof(YLNameMemoEntry)));
    if (pool.memo == nullptr) return;  // the pool works without it
  }
  YLNameMemoEntry* set = memo_set(pool, text);
  if (set[0].source != text) set[1] = set[0];  // the older entry goes
  set[0] = YLNameMemoEntry{text, name};
}

void forget(YLNamePool& pool, const PooledName* name) {
  if (pool.memo == nullptr) return;
  for (uint64_t i = 0; i < kMemoEntries; ++i)
    if (pool.memo[i].name == name) pool.memo[i] = YLNameMemoEntry{};
}

// Empties a slot of a linear-probing table, moving later members of its run back so none is lost.
void remove_slot(YLNamePool& pool, uint64_t hole) {
  const uint64_t mask = pool.capacity - 1;
  for (uint64_t next = (hole + 1) & mask; pool.slots[next] != nullptr; next = (next + 1) & mask) {
    const uint64_t home = pool.slots[next]->hash & mask;
    // The member at `next` may fill the hole when its home lies cyclically outside (hole, next].
    const bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
    if (movable) {
      pool.slots[hole] = pool.slots[next];
      hole = next;
    }
  }
  pool.slots[hole] = nullptr;
  pool.count -= 1;
}

}  // namespace

namespace yl_runtime_detail {

char* pool_name(YLRuntime* runtime, const char* text) {
  LockGuard guard(runtime->tracking_lock);
  YLNamePool& pool = runtime->names;
  if (PooledName* known = remembered(pool, text)) {
    known->references += 1;
    return known->text;
  }
  const size_t length = std::strlen(text);
  const uint64_t hash = hash_text(text, length);
  if (pool.capacity != 0) {
    if (PooledName* found = pool.slots[find_slot(pool, text, length, hash)]) {
      found->references += 1;
      remember(runtime, pool, text, found);
      return found->text;
    }
  }
  if (!make_room(runtime, pool)) return nullptr;
  auto* name =
      static_cast<PooledName*>(yl_runtime_allocate(runtime, offsetof(PooledName, text) + length + 1));
  if (name == nullptr) return nullptr;
  name->references = 1;
  name->hash = hash;
  name->length = length;
  std::memcpy(name->text, text, length + 1);
  pool.slots[find_slot(pool, text, length, hash)] = name;
  pool.count += 1;
  remember(runtime, pool, text, name);
  return name->text;
}

void retain_names(YLRuntime* runtime, char* const* texts, size_t count) {
  LockGuard guard(runtime->tracking_lock);
  for (size_t i = 0; i < count; ++i)
    if (texts[i] != nullptr) record_of(texts[i])->references += 1;
}

void release_name(YLRuntime* runtime, char* text) {
  if (text == nullptr) return;
  PooledName* name = record_of(text);
  LockGuard guard(runtime->tracking_lock);
  if (--name->references > 0) return;
  YLNamePool& pool = runtime->names;
  remove_slot(pool, find_slot(pool, name->text, name->length, name->hash));
  forget(pool, name);
  yl_runtime_free(runtime, name);
}

void free_name_pool(YLRuntime* runtime) {
  yl_runtime_free(runtime, runtime->names.slots);
  yl_runtime_free(runtime, runtime->names.memo);
  runtime->names = YLNamePool{};
}

}  // namespace yl_runtime_detail

extern "C" const char* yl_runtime_hold_pooled_name(YLRuntime* runtime, const char* text) {
  return text != nullptr ? yl_runtime_detail::pool_name(yl_runtime_resolve(runtime), text) : nullptr;
}

extern "C" void yl_runtime_release_pooled_name(YLRuntime* runtime, const char* name) {
  if (name != nullptr) yl_runtime_detail::release_name(yl_runtime_resolve(runtime), const_cast<char*>(name));
}
