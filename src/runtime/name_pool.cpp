// The name pool: an open-addressing table of counted texts, looked up by hash and content.
#include "runtime/name_pool.h"

#include <cstddef>
#include <cstring>

#include "runtime/runtime_internal.h"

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
  YLNamePool grown{slots, capacity, 0};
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
  const size_t length = std::strlen(text);
  const uint64_t hash = hash_text(text, length);
  LockGuard guard(runtime->tracking_lock);
  YLNamePool& pool = runtime->names;
  if (pool.capacity != 0) {
    if (PooledName* found = pool.slots[find_slot(pool, text, length, hash)]) {
      found->references += 1;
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
  return name->text;
}

void release_name(YLRuntime* runtime, char* text) {
  if (text == nullptr) return;
  PooledName* name = record_of(text);
  LockGuard guard(runtime->tracking_lock);
  if (--name->references > 0) return;
  YLNamePool& pool = runtime->names;
  remove_slot(pool, find_slot(pool, name->text, name->length, name->hash));
  yl_runtime_free(runtime, name);
}

void free_name_pool(YLRuntime* runtime) {
  yl_runtime_free(runtime, runtime->names.slots);
  runtime->names = YLNamePool{};
}

}  // namespace yl_runtime_detail
