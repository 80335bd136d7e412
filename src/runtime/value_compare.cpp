// The language's equality and MAP operations: insertion-ordered entries with a hash index beside them.
#include <cmath>
#include <cstring>

#include "runtime/decimal.h"
#include "runtime/value.h"
#include "runtime/value_internal.h"

using namespace yl_value_detail;

namespace {

// Two ARRAY or MAP values compared at this depth compare their elements by payload alone.
constexpr unsigned kDepthLimit = 64;
// Maps up to this many entries are searched by scanning; larger ones keep a hash index.
constexpr uint64_t kLinearMapLimit = 8;
// Work budgets of one comparison: element comparisons while the current path revisits a container
// (a self-referencing structure), and element comparisons overall (shared structure can still grow
// exponentially). Past either budget the comparison ends by identity of the two top-level values.
constexpr uint64_t kCyclicWorkBudget = uint64_t{1} << 20;
constexpr uint64_t kTotalWorkBudget = uint64_t{1} << 26;

bool is_container(YLValueKind kind) {
  return kind == YL_VALUE_ARRAY || kind == YL_VALUE_MAP;
}

bool is_nan_key(const YLValue* v) {
  return v->kind == YL_VALUE_NUMBER && std::isnan(v->as.number);
}

bool same_payload(const YLValue& a, const YLValue& b) {
  return a.as.bits == b.as.bits;
}

// The double as an INTEGER when it is a whole number in [-2^63, 2^63).
bool number_as_integer(double d, int64_t* out) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

bool text_equal(const YLValue* a, const YLValue* b) {
  const YLStringBody* x = string_body(a);
  const YLStringBody* y = string_body(b);
  return x->length == y->length && std::memcmp(x->text, y->text, x->length) == 0;
}

bool numeric_equal(const YLValue* a, const YLValue* b) {
  const YLValueKind ka = a->kind;
  const YLValueKind kb = b->kind;
  if ((ka == YL_VALUE_NUMBER && kb == YL_VALUE_DECIMAL) || (ka == YL_VALUE_DECIMAL && kb == YL_VALUE_NUMBER))
    return false;
  if (ka == YL_VALUE_DECIMAL || kb == YL_VALUE_DECIMAL) {
    bool ok = false;
    return yl_decimal_compare(a, b, &ok) == 0 && ok;
  }
  if (ka == YL_VALUE_INTEGER && kb == YL_VALUE_INTEGER) return a->as.integer == b->as.integer;
  if (ka == YL_VALUE_NUMBER && kb == YL_VALUE_NUMBER) return a->as.number == b->as.number;
  const double d = ka == YL_VALUE_NUMBER ? a->as.number : b->as.number;
  const int64_t i = ka == YL_VALUE_INTEGER ? a->as.integer : b->as.integer;
  int64_t whole = 0;
  return number_as_integer(d, &whole) && whole == i;
}

bool is_numeric(YLValueKind kind) {
  return kind == YL_VALUE_INTEGER || kind == YL_VALUE_NUMBER || kind == YL_VALUE_DECIMAL;
}

// Equality of two values that are not both containers (depth plays no part for them).
bool flat_equal(const YLValue* a, const YLValue* b) {
  if (is_numeric(a->kind) && is_numeric(b->kind)) return numeric_equal(a, b);
  if (a->kind != b->kind) return false;
  switch (a->kind) {
    case YL_VALUE_NULL:
      return true;
    case YL_VALUE_LOGICAL:
      return a->as.logical == b->as.logical;
    case YL_VALUE_STRING:
    case YL_VALUE_DATE:
    case YL_VALUE_DATETIME:
      return a->as.body == b->as.body || (a->as.body != nullptr && b->as.body != nullptr && text_equal(a, b));
    case YL_VALUE_ERROR: {
      const YLRuntimeError* x = yl_value_as_error(a);
      const YLRuntimeError* y = yl_value_as_error(b);
      if (x == nullptr || y == nullptr) return x == y;
      return std::strcmp(x->code, y->code) == 0 && std::strcmp(x->message, y->message) == 0;
    }
    default:
      return a->as.body == b->as.body;
  }
}

// flat_equal with two INTEGERs, by far the most common keys, compared in line.
bool keys_equal(const YLValue& a, const YLValue& b) {
  if (a.kind == YL_VALUE_INTEGER && b.kind == YL_VALUE_INTEGER) return a.as.integer == b.as.integer;
  return flat_equal(&a, &b);
}

// ---- Hashing (consistent with flat_equal for every key kind the index holds) ----------------------------

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The bytes after the last whole 8-byte chunk (fewer than 8), read without a variable-length copy.
uint64_t load_tail(const char* bytes, size_t length) {
  if (length >= 4) {
    uint32_t head = 0;
    uint32_t tail = 0;
    std::memcpy(&head, bytes, 4);
    std::memcpy(&tail, bytes + length - 4, 4);
    return (uint64_t{head} << 32) | tail;
  }
  if (length == 0) return 0;
  const auto byte = [bytes](size_t i) { return uint64_t{static_cast<unsigned char>(bytes[i])}; };
  return (byte(0) << 16) | (byte(length / 2) << 8) | byte(length - 1);
}

uint64_t hash_bytes(const char* bytes, size_t length, uint64_t seed) {
  uint64_t h = seed ^ (length * 0x9e3779b97f4a7c15ull);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t chunk = 0;
    std::memcpy(&chunk, bytes + i, 8);
    h = (h ^ chunk) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
  }
  return mix64(h ^ load_tail(bytes + i, length - i));
}

constexpr uint64_t kNumericSeed = 0x51ed27u;
// A hash's low bits pick a slot within a line of index slots, the rest the line (see ProbeOrder).
constexpr unsigned kLinePlaceBits = 3;
constexpr uint64_t kLinePlaces = uint64_t{1} << kLinePlaceBits;  // 8 slots of 8 bytes: one cache line

// A 32-bit hash (upper half zero). Whole numbers that differ only in their low 3 bits form a run that
// shares one line of index slots, so that neighbouring INTEGER keys, the common case, are found without
// a cache miss each: the mixed high part of the number picks the line, its low bits the place in the
// line. The places are turned by a few bits of the mix, so that numbers with the same low bits (all
// multiples of 8, say) still spread over every place.
uint64_t hash_integer(int64_t i) {
  const auto bits = static_cast<uint64_t>(i);
  const uint64_t run = mix64((bits >> kLinePlaceBits) ^ kNumericSeed);
  const uint64_t place = (bits + (run >> (64 - kLinePlaceBits))) & (kLinePlaces - 1);
  return static_cast<uint32_t>(((run ^ (run >> 32)) << kLinePlaceBits) | place);
}

// A DECIMAL equal to an INTEGER hashes like that INTEGER; any other hashes its normalised digits, sign
// and scale, which is what DECIMAL equality compares.
uint64_t hash_decimal(const YLDecimalBody* d) {
  const char* digits = d->digits != nullptr ? d->digits : "";
  size_t n = d->digits != nullptr ? std::strlen(digits) : 0;
  uint64_t scale = d->scale;
  while (scale > 0 && n > 0 && digits[n - 1] == '0') --n, --scale;
  size_t lead = 0;
  while (lead < n && digits[lead] == '0') ++lead;
  if (lead == n) return hash_integer(0);
  if (scale == 0 && n - lead <= 19) {
    unsigned __int128 magnitude = 0;
    for (size_t i = lead; i < n; ++i) magnitude = magnitude * 10 + static_cast<unsigned>(digits[i] - '0');
    if (!d->negative && magnitude <= static_cast<unsigned __int128>(INT64_MAX))
      return hash_integer(static_cast<int64_t>(magnitude));
    if (d->negative && magnitude <= static_cast<unsigned __int128>(INT64_MAX) + 1)
      return hash_integer(static_cast<int64_t>(-static_cast<__int128>(magnitude)));
  }
  return hash_bytes(digits + lead, n - lead, mix64(scale * 2 + (d->negative ? 1 : 0)));
}

uint32_t fold_hash(uint64_t h) {
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t key_hash(const YLValue* key) {
  if (key->kind == YL_VALUE_INTEGER) return fold_hash(hash_integer(key->as.integer));  // the common key
  uint64_t h = 0;
  switch (key->kind) {
    case YL_VALUE_NULL:
      h = 0x6e756c6cu;
      break;
    case YL_VALUE_LOGICAL:
      h = mix64(0x10u + key->as.logical);
      break;
    case YL_VALUE_INTEGER:
      h = hash_integer(key->as.integer);
      break;
    case YL_VALUE_NUMBER: {
      int64_t whole = 0;
      h = number_as_integer(key->as.number, &whole) ? hash_integer(whole) : mix64(key->as.bits);
      break;
    }
    case YL_VALUE_DECIMAL:
      h = key->as.body != nullptr ? hash_decimal(decimal_body(key)) : 0;
      break;
    case YL_VALUE_STRING:
    case YL_VALUE_DATE:
    case YL_VALUE_DATETIME:
      h = key->as.body != nullptr ? hash_bytes(string_body(key)->text, string_body(key)->length, key->kind)
                                  : 0;
      break;
    case YL_VALUE_ERROR: {
      const YLRuntimeError* e = yl_value_as_error(key);
      h = e != nullptr
              ? hash_bytes(e->code, std::strlen(e->code), hash_bytes(e->message, std::strlen(e->message), 13))
              : 0;
      break;
    }
    default:
      h = mix64(reinterpret_cast<uintptr_t>(key->as.body));
      break;
  }
  return fold_hash(h);
}

// ---- Hash index -----------------------------------------------------------------------------------------

constexpr uint64_t kNoEntry = ~uint64_t{0};

// The index is linear probing with a stride of one line: a probe starts at the slot the hash names
// (line from its high bits, place in the line from its low 3) and steps to the same place of the next
// line; past the last line it goes on at the next place of the first line, so every slot is visited once.
// Each place of the lines thus works as a linear-probing table of its own, and the 8 keys of an INTEGER
// run, which sit at the 8 places of one line, move on to the next line together when that line is taken.
// Probes then stay as short as with well-spread hashes while a run keeps sharing a line (with a stride of
// one slot the runs' full lines would merge into long clusters).
class ProbeOrder {
 public:
  explicit ProbeOrder(uint64_t mask) : mask_(mask) {}

  uint64_t first(uint32_t hash) const { return hash & mask_; }
  uint64_t next(uint64_t slot) const {
    return slot + kLinePlaces <= mask_ ? slot + kLinePlaces : (slot + 1) & (kLinePlaces - 1);
  }
  // Probe steps from slot `from` forward to slot `to`.
  uint64_t distance(uint64_t from, uint64_t to) const { return (rank(to) - rank(from)) & mask_; }

 private:
  // The slot's number in probe order: places one after the other, each over all lines.
  uint64_t rank(uint64_t slot) const {
    return (slot & (kLinePlaces - 1)) * ((mask_ + 1) >> kLinePlaceBits) + (slot >> kLinePlaceBits);
  }

  uint64_t mask_;
};

// Indexes hold at least two lines of slots.
constexpr uint64_t kMinIndexSlots = 2 * kLinePlaces;

void index_put(YLMapIndexSlot* slots, uint64_t mask, uint32_t hash, uint64_t position) {
  const ProbeOrder order(mask);
  uint64_t i = order.first(hash);
  while (slots[i].position != 0) i = order.next(i);
  slots[i].hash = hash;
  slots[i].position = static_cast<uint32_t>(position + 1);
}

// The bytes of an index of `slots` slots. Slot counts are powers of two, so a large index fills its
// huge pages exactly and its slot count alone gives its block's size.
size_t index_bytes(uint64_t slots) {
  return slots * sizeof(YLMapIndexSlot);
}

void drop_index(YLMapBody* map) {
  container_storage_free(map->header.node.runtime, map->index, index_bytes(map->index_mask + 1));
  map->index = nullptr;
  map->index_mask = 0;
}

// A zeroed index of `slots` slots, or NULL (the map then scans).
YLMapIndexSlot* new_index(const YLMapBody* map, uint64_t slots) {
  size_t bytes = index_bytes(slots);
  return static_cast<YLMapIndexSlot*>(container_storage_allocate(map->header.node.runtime, &bytes, true));
}

// Builds the index from the entries' keys, at most half full; without it lookups scan.
void build_index(YLMapBody* map) {
  drop_index(map);
  if (map->count <= kLinearMapLimit || map->count >= UINT32_MAX / 2) return;
  uint64_t slots = kMinIndexSlots;
  while (slots < map->count * 2) slots *= 2;
  YLMapIndexSlot* index = new_index(map, slots);
  if (index == nullptr) return;
  map->index = index;
  map->index_mask = slots - 1;
  for (uint64_t i = 0; i < map->count; ++i) {
    const YLValue& key = map->entries[i].key;
    if (!is_container(key.kind)) index_put(index, map->index_mask, key_hash(&key), i);
  }
}

// Doubles the index, moving the slots by their stored hashes so that no key is read or hashed again.
void grow_index(YLMapBody* map) {
  if (map->count >= UINT32_MAX / 2) {
    drop_index(map);
    return;
  }
  const uint64_t old_slots = map->index_mask + 1;
  YLMapIndexSlot* index = new_index(map, old_slots * 2);
  if (index == nullptr) {
    drop_index(map);
    return;
  }
  const uint64_t mask = old_slots * 2 - 1;
  for (uint64_t i = 0; i < old_slots; ++i) {
    const YLMapIndexSlot& slot = map->index[i];
    if (slot.position != 0) index_put(index, mask, slot.hash, slot.position - 1);
  }
  drop_index(map);
  map->index = index;
  map->index_mask = mask;
}

// Keeps the index in step with an entry just appended at position count - 1; `hash` is its key's
// hash, computed when the map already had an index.
void index_appended(YLMapBody* map, uint32_t hash) {
  const uint64_t position = map->count - 1;
  if (map->index == nullptr) {
    build_index(map);
    return;
  }
  if (2 * map->count > map->index_mask + 1) grow_index(map);
  if (map->index == nullptr) return;
  const YLValue& key = map->entries[position].key;
  if (!is_container(key.kind)) index_put(map->index, map->index_mask, hash, position);
}

// Empties slot `hole` of the index by moving later slots of its cluster (in probe order) back, so that
// every remaining slot stays reachable from its first probe without tombstones.
void index_erase_slot(YLMapIndexSlot* slots, uint64_t mask, uint64_t hole) {
  const ProbeOrder order(mask);
  for (uint64_t j = order.next(hole); slots[j].position != 0; j = order.next(j)) {
    const uint64_t home = order.first(slots[j].hash);
    if (order.distance(home, j) >= order.distance(hole, j)) {
      slots[hole] = slots[j];
      hole = j;
    }
  }
  slots[hole] = YLMapIndexSlot{0, 0};
}

// Keeps the index in step with the removal of the entry at `removed` (later entries moved down one).
// An index left mostly empty by removals is rebuilt smaller, since each removal walks every slot.
void index_removed(YLMapBody* map, uint64_t removed) {
  const uint64_t slots = map->index_mask + 1;
  if (map->index == nullptr || map->count <= kLinearMapLimit || 8 * map->count < slots) {
    build_index(map);
    return;
  }
  const auto removed_tag = static_cast<uint32_t>(removed + 1);
  uint64_t hole = slots;
  for (uint64_t i = 0; i < slots; ++i) {
    uint32_t& position = map->index[i].position;
    if (position == removed_tag) {
      hole = i;
    } else if (position > removed_tag) {
      --position;
    }
  }
  if (hole != slots) index_erase_slot(map->index, map->index_mask, hole);
}

// First entry (in insertion order) whose key equals a key that is not a container, through the index.
// Keys enter a map only when no earlier key equals them, and equality among keys of one kind is
// transitive; so a match of the probe's own kind has no equal key before it and ends the search. Only a
// match of another numeric kind (INTEGER against NUMBER or DECIMAL) leaves an earlier match possible.
uint64_t index_find(const YLMapBody* map, const YLValue* key, uint32_t hash) {
  const YLMapIndexSlot* slots = map->index;
  const ProbeOrder order(map->index_mask);
  uint64_t best = kNoEntry;
  for (uint64_t i = order.first(hash); slots[i].position != 0; i = order.next(i)) {
    const YLMapIndexSlot& slot = slots[i];
    if (slot.hash != hash) continue;
    const uint64_t position = slot.position - 1;
    if (position >= best) continue;
    const YLValue& candidate = map->entries[position].key;
    if (!keys_equal(candidate, *key)) continue;
    if (candidate.kind == key->kind) return position;
    best = position;
  }
  return best;
}

// True when lookups of `key` in `map` go through the index.
bool uses_index(const YLMapBody* map, const YLValue* key) {
  return map->index != nullptr && !is_container(key->kind);
}

// The entry of a dense map whose INTEGER key equals a DECIMAL: a binary search, the keys being ascending.
uint64_t dense_find_decimal(const YLMapBody* map, const YLValue* key) {
  uint64_t low = 0, high = map->count;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    const YLValue candidate = map->entries[middle].key;
    bool ok = false;
    const int order = yl_decimal_compare(key, &candidate, &ok);
    if (!ok) return kNoEntry;
    if (order == 0) return middle;
    if (order < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return kNoEntry;
}

// The entry of a dense map equal to `key`: only a number equal to one of its INTEGER keys finds one.
uint64_t dense_find(const YLMapBody* map, const YLValue* key) {
  int64_t whole = 0;
  switch (key->kind) {
    case YL_VALUE_INTEGER:
      whole = key->as.integer;
      break;
    case YL_VALUE_NUMBER:
      if (!number_as_integer(key->as.number, &whole)) return kNoEntry;
      break;
    case YL_VALUE_DECIMAL:
      return dense_find_decimal(map, key);
    default:
      return kNoEntry;
  }
  // Below dense_first the difference wraps past every position.
  const uint64_t position = static_cast<uint64_t>(whole) - static_cast<uint64_t>(map->dense_first);
  return position < map->count ? position : kNoEntry;
}

// True when a map that is dense, or empty, stays dense with `key` appended as a new entry.
bool stays_dense(const YLMapBody* map, const YLValue& key) {
  if (key.kind != YL_VALUE_INTEGER) return false;
  if (map->count == 0) return map->index == nullptr;
  int64_t next = 0;
  return map->dense && !__builtin_add_overflow(map->dense_first, static_cast<int64_t>(map->count), &next) &&
         key.as.integer == next;
}

// ---- Structural equality with a work budget --------------------------------------------------------------

class EqualityWalk {
 public:
  bool equal(const YLValue* a, const YLValue* b, unsigned depth) {
    if (!(is_container(a->kind) && a->kind == b->kind)) return flat_equal(a, b);
    if (a->as.body == nullptr || b->as.body == nullptr) return a->as.body == b->as.body;
    const bool revisits = path_a_.contains(a->as.body, depth) || path_b_.contains(b->as.body, depth) ||
                          path_a_.contains(b->as.body, depth) || path_b_.contains(a->as.body, depth);
    path_a_.push(a->as.body, depth);
    path_b_.push(b->as.body, depth);
    if (revisits) ++revisiting_levels_;
    const bool result = a->kind == YL_VALUE_ARRAY ? arrays_equal(a, b, depth) : maps_equal(a, b, depth);
    if (revisits) --revisiting_levels_;
    path_a_.pop(a->as.body);
    path_b_.pop(b->as.body);
    return result;
  }

  // First entry of `map` whose key equals `key` compared at `depth`, or kNoEntry.
  uint64_t find_key(const YLMapBody* map, const YLValue* key, unsigned depth) {
    if (map->dense) return dense_find(map, key);
    if (is_nan_key(key)) return kNoEntry;
    if (uses_index(map, key)) return index_find(map, key, key_hash(key));
    for (uint64_t i = 0; i < map->count && spend(); ++i) {
      if (equal(&map->entries[i].key, key, depth)) return i;
    }
    return kNoEntry;
  }

  bool exhausted() const { return exhausted_; }

 private:
  // One unit of work; false once a budget is used up.
  bool spend() {
    if (exhausted_) return false;
    if (total_work_ == 0 || (revisiting_levels_ > 0 && cyclic_work_ == 0)) {
      exhausted_ = true;
      return false;
    }
    --total_work_;
    if (revisiting_levels_ > 0) --cyclic_work_;
    return true;
  }

  bool arrays_equal(const YLValue* a, const YLValue* b, unsigned depth) {
    const YLArrayBody* x = array_body(a);
    const YLArrayBody* y = array_body(b);
    if (x->count != y->count) return false;
    for (uint64_t i = 0; i < x->count; ++i) {
      if (!spend()) return false;
      const bool same = depth >= kDepthLimit ? same_payload(x->items[i], y->items[i])
                                             : equal(&x->items[i], &y->items[i], depth + 1);
      if (!same) return false;
    }
    return true;
  }

  // At the depth limit keys and values compare by payload: the first entry of `y` with the same key
  // payload must hold the same value payload.
  bool maps_equal_by_payload(const YLMapBody* x, const YLMapBody* y) {
    for (uint64_t i = 0; i < x->count; ++i) {
      uint64_t match = kNoEntry;
      for (uint64_t j = 0; j < y->count && match == kNoEntry; ++j) {
        if (!spend()) return false;
        if (same_payload(y->entries[j].key, x->entries[i].key)) match = j;
      }
      if (match == kNoEntry || !same_payload(y->entries[match].value, x->entries[i].value)) return false;
    }
    return true;
  }

  bool maps_equal(const YLValue* a, const YLValue* b, unsigned depth) {
    const YLMapBody* x = map_body(a);
    const YLMapBody* y = map_body(b);
    if (x->count != y->count) return false;
    if (depth >= kDepthLimit) return maps_equal_by_payload(x, y);
    for (uint64_t i = 0; i < x->count; ++i) {
      if (!spend()) return false;
      const uint64_t match = find_key(y, &x->entries[i].key, depth + 1);
      if (match == kNoEntry || !equal(&y->entries[match].value, &x->entries[i].value, depth + 1))
        return false;
    }
    return true;
  }

  ContainerPath path_a_;
  ContainerPath path_b_;
  unsigned revisiting_levels_ = 0;
  uint64_t cyclic_work_ = kCyclicWorkBudget;
  uint64_t total_work_ = kTotalWorkBudget;
  bool exhausted_ = false;
};

// First entry equal to `key` (depth 0), or kNoEntry; `hash` is the key's hash when uses_index holds.
uint64_t find_entry(const YLMapBody* map, const YLValue* key, uint32_t hash) {
  if (map->dense) return dense_find(map, key);
  if (is_nan_key(key)) return kNoEntry;
  if (uses_index(map, key)) return index_find(map, key, hash);
  for (uint64_t i = 0; i < map->count; ++i) {
    if (yl_value_equal(&map->entries[i].key, key)) return i;
  }
  return kNoEntry;
}

uint64_t find_entry(const YLMapBody* map, const YLValue* key) {
  return find_entry(map, key, uses_index(map, key) ? key_hash(key) : 0);
}

bool refuse_pair(YLValue* key, YLValue* value) {
  yl_value_release(key);
  yl_value_release(value);
  return false;
}

bool reserve_entry(YLMapBody* map) {
  if (map->count < map->capacity) return true;
  uint64_t capacity = 0;
  if (!grow_capacity(map->capacity, map->count + 1, sizeof(YLMapEntry), &capacity)) return false;
  size_t bytes = capacity * sizeof(YLMapEntry);
  void* grown =
      container_storage_grow(map->header.node.runtime, map->entries, map->capacity * sizeof(YLMapEntry),
                             map->count * sizeof(YLMapEntry), &bytes);
  if (grown == nullptr) return false;
  map->entries = static_cast<YLMapEntry*>(grown);
  map->capacity = bytes / sizeof(YLMapEntry);
  return true;
}

}  // namespace

namespace yl_value_detail {

void map_free_storage(YLMapBody* map) {
  drop_index(map);
  container_storage_free(map->header.node.runtime, map->entries, map->capacity * sizeof(YLMapEntry));
  map->entries = nullptr;
}

bool map_reserve(YLValue* map, uint64_t count) {
  if (!has_kind(map, YL_VALUE_MAP) || count == 0 || count > SIZE_MAX / sizeof(YLMapEntry)) return false;
  YLMapBody* body = map_body(map);
  if (body->capacity != 0) return false;
  size_t bytes = count * sizeof(YLMapEntry);
  void* entries = container_storage_allocate(body->header.node.runtime, &bytes, false);
  if (entries == nullptr) return false;
  body->entries = static_cast<YLMapEntry*>(entries);
  body->capacity = bytes / sizeof(YLMapEntry);
  return true;
}

}  // namespace yl_value_detail

extern "C" {

bool yl_value_equal(const YLValue* a, const YLValue* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (!(is_container(a->kind) && a->kind == b->kind)) return flat_equal(a, b);
  EqualityWalk walk;
  const bool result = walk.equal(a, b, 0);
  // Past the work budget the answer is identity, as at the depth limit.
  return walk.exhausted() ? same_payload(*a, *b) : result;
}

bool yl_map_set(YLValue* map, YLValue key, YLValue value) {
  if (!has_kind(map, YL_VALUE_MAP)) return refuse_pair(&key, &value);
  YLMapBody* body = map_body(map);
  YLRuntime* runtime = body->header.node.runtime;
  if (!fits_runtime(key, runtime) || !fits_runtime(value, runtime)) return refuse_pair(&key, &value);
  // One hash serves both the lookup and the index slot of a new entry.
  const uint32_t hash = uses_index(body, &key) ? key_hash(&key) : 0;
  const uint64_t found = find_entry(body, &key, hash);
  if (found != kNoEntry) {
    YLValue old = body->entries[found].value;
    body->entries[found].value = value;
    yl_value_release(&key);
    yl_value_release(&old);
    return true;
  }
  if (!reserve_entry(body)) return refuse_pair(&key, &value);
  const bool dense = stays_dense(body, key);
  if (dense && body->count == 0) body->dense_first = key.as.integer;
  body->dense = dense;
  body->entries[body->count++] = YLMapEntry{key, value};
  if (!dense) index_appended(body, hash);
  return true;
}

YLValue* yl_map_get(const YLValue* map, const YLValue* key) {
  if (!has_kind(map, YL_VALUE_MAP) || key == nullptr) return nullptr;
  YLMapBody* body = map_body(map);
  const uint64_t found = find_entry(body, key);
  return found != kNoEntry ? &body->entries[found].value : nullptr;
}

bool yl_map_has(const YLValue* map, const YLValue* key) {
  return yl_map_get(map, key) != nullptr;
}

bool yl_map_remove(YLValue* map, const YLValue* key, YLValue* removed) {
  if (removed != nullptr) *removed = yl_value_null();
  if (!has_kind(map, YL_VALUE_MAP) || key == nullptr) return false;
  YLMapBody* body = map_body(map);
  const uint64_t found = find_entry(body, key);
  if (found == kNoEntry) return false;
  YLMapEntry entry = body->entries[found];
  std::memmove(body->entries + found, body->entries + found + 1,
               (body->count - found - 1) * sizeof(YLMapEntry));
  --body->count;
  body->dense = false;
  index_removed(body, found);
  yl_value_release(&entry.key);
  if (removed != nullptr) {
    *removed = entry.value;
  } else {
    yl_value_release(&entry.value);
  }
  return true;
}

size_t yl_map_count(const YLValue* map) {
  return has_kind(map, YL_VALUE_MAP) ? map_body(map)->count : 0;
}

YLMapEntry* yl_map_entry_at(const YLValue* map, size_t index) {
  if (!has_kind(map, YL_VALUE_MAP)) return nullptr;
  YLMapBody* body = map_body(map);
  return index < body->count ? &body->entries[index] : nullptr;
}

}  // extern "C"
