/* Inside view of value bodies, for the runtime core's components that build or read bodies directly:
 * the DECIMAL layer, native resources, the collector and value transfer. Engines and hosts use value.h.
 *
 * Bodies are allocated with yl_value_object_allocate_internal (which tracks them) and handed out with
 * one reference; their storage comes from the owning runtime's node storage (yl_runtime_node_allocate)
 * or allocator, except DECIMAL digit texts, which live on the process heap (malloc/free). */
#ifndef QARVI_RUNTIME_VALUE_INTERNAL_H
#define QARVI_RUNTIME_VALUE_INTERNAL_H

#include "runtime/runtime_internal.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Body of a DECIMAL value: (-1 if negative) * digits / 10^scale, canonical when built by decimal.h. */
typedef struct YLDecimalBody {
  YLValueHeader header;
  uint8_t negative;
  char* digits; /* NUL-terminated ASCII digits, process heap, owned */
  uint64_t digit_count;
  uint64_t scale; /* digits after the point */
} YLDecimalBody;

/* Body of a STRING, DATE or DATETIME value. */
typedef struct YLStringBody {
  YLValueHeader header;
  char* text;      /* length + 1 bytes, NUL-terminated, may hold NULs; stored right after the record in the
                     body's own block, until appends outgrow it (yl_value_string_append): then in a block
                     of its own that also records the length the body's block was sized for */
  uint64_t length; /* while the text is in the body's block, it gives the block's size class when the body
                      is freed, so it only grows within that class there */
} YLStringBody;

/* Body of an ARRAY value. */
typedef struct YLArrayBody {
  YLValueHeader header;
  YLValue* items;
  uint64_t count;
  uint64_t capacity;
} YLArrayBody;

/* One slot of a MAP's hash index: the key's hash and its entry position plus one (0: empty). */
typedef struct YLMapIndexSlot {
  uint32_t hash;
  uint32_t position;
} YLMapIndexSlot;

/* Body of a MAP value: entries in insertion order, plus a hash index over the keys whose equality does
 * not change with content (all but ARRAY and MAP keys, which are found by scanning) once the map
 * outgrows a linear scan. A dense map, whose keys are the INTEGERs dense_first, dense_first + 1, ... in
 * insertion order (a map filled like an array), needs no index: a key's entry is its distance from
 * dense_first. */
typedef struct YLMapBody {
  YLValueHeader header;
  YLMapEntry* entries;
  uint64_t count;
  uint64_t capacity;
  YLMapIndexSlot* index; /* NULL while small or dense, or when it could not be allocated */
  uint64_t index_mask;   /* slot count - 1 */
  int64_t dense_first;   /* the first key of a dense map */
  bool dense;            /* at least one entry, and the keys as described above */
} YLMapBody;

/* A weak reference: counted itself, adds nothing to its target's count, and is linked into the
 * target body's list until the body goes (then it reads as dead). */
typedef struct YLWeakReference {
  YLRuntime* runtime;
  uint64_t ref_count;
  YLValueHeader* target; /* NULL once the target is gone */
  struct YLWeakReference* prev;
  struct YLWeakReference* next;
} YLWeakReference;

/* Detaches every weak reference of the body: each loses its target and links; the list empties. */
void yl_runtime_invalidate_weak_references(YLValueHeader* body);

/* The one allocator of value bodies: zeroed storage of `body_size` bytes from the current runtime, size
 * and kind set, count 1, node kind 1, tracked. Ends the process with "fatal: out of memory allocating
 * %zu runtime bytes" on exhaustion. */
YLValueHeader* yl_value_object_allocate_internal(size_t body_size, YLValueKind kind);

/* Destroys a node whose count has reached zero (or that the collector is freeing): weak references
 * detached, untracked unless already untracked, children released without native recursion (children
 * being collected are left alone), storage freed, an open NATIVE_RESOURCE closed first. */
void yl_value_destroy_node_internal(YLTrackedNode* node);

/* Closes an open native resource: marks it closed, clears the payload, runs the finalizer once (and
 * counts it), and uncounts it from its native module. A closed resource is left alone. */
void yl_native_resource_close_internal(YLNativeResource* resource);

/* As yl_value_object_allocate_internal in `runtime` (resolved), but answers NULL on exhaustion. */
YLValueHeader* yl_value_try_allocate_internal(YLRuntime* runtime, size_t body_size, YLValueKind kind);

/* A heap value made of a fresh body (one reference taken over). */
YLValue yl_value_from_body(YLValueHeader* body);

/* True for kinds 4 to 13 with a body. */
bool yl_value_is_heap(const YLValue* value);

#ifdef __cplusplus
}

/* Shared by the value component's own sources (value*.cpp). */
namespace yl_value_detail {

inline YLStringBody* string_body(const YLValue* v) {
  return reinterpret_cast<YLStringBody*>(v->as.body);
}
inline YLArrayBody* array_body(const YLValue* v) {
  return reinterpret_cast<YLArrayBody*>(v->as.body);
}
inline YLMapBody* map_body(const YLValue* v) {
  return reinterpret_cast<YLMapBody*>(v->as.body);
}
inline YLDecimalBody* decimal_body(const YLValue* v) {
  return reinterpret_cast<YLDecimalBody*>(v->as.body);
}

inline bool is_text_kind(YLValueKind kind) {
  return kind == YL_VALUE_STRING || kind == YL_VALUE_DATE || kind == YL_VALUE_DATETIME;
}

/* yl_value_from_body for the component's own constructors. */
inline YLValue body_value(YLValueHeader* body) {
  YLValue value{};
  value.kind = body->kind;
  value.as.body = body;
  return value;
}

/* The text body of a STRING, DATE or DATETIME, or NULL for a NULL pointer, any other kind or no body. */
inline const YLStringBody* text_body_of(const YLValue* v) {
  if (v == nullptr || !is_text_kind(v->kind) || v->as.body == nullptr) return nullptr;
  return string_body(v);
}

inline bool has_kind(const YLValue* v, YLValueKind kind) {
  return v != nullptr && v->kind == kind && v->as.body != nullptr;
}

/* yl_value_is_heap for the component's own hot paths. */
inline bool is_heap_value(const YLValue& v) {
  return v.kind >= YL_VALUE_DECIMAL && v.kind <= YL_VALUE_ERROR && v.as.body != nullptr;
}

/* True for cells and the bodies that hold values: ARRAY, MAP, CODEBLOCK and OBJECT. */
static_assert(YL_VALUE_MAP == YL_VALUE_ARRAY + 1 && YL_VALUE_CODEBLOCK == YL_VALUE_ARRAY + 2 &&
                  YL_VALUE_OBJECT == YL_VALUE_ARRAY + 3,
              "the kinds that hold values are consecutive");
inline bool may_hold_references(const YLTrackedNode* node) {
  if (node->node_kind != YL_NODE_KIND_VALUE) return true;
  const uint32_t kind = reinterpret_cast<const YLValueHeader*>(node)->kind;
  return kind - YL_VALUE_ARRAY <= YL_VALUE_OBJECT - YL_VALUE_ARRAY;
}

/* After a count fell and stayed above zero: a node that may hold references may now be part of garbage
 * that only references itself, so the next collection starts from it. Nodes outside any runtime's list
 * (an engine's own cells) hold external references and never need it. */
inline void note_count_fell(YLTrackedNode* node) {
  constexpr uint32_t kSkip = yl_runtime_detail::kNodeFlagCandidate | uint32_t{YL_NODE_FLAG_UNTRACKED};
  if ((node->flags & kSkip) == 0 && node->runtime != nullptr && may_hold_references(node))
    yl_runtime_detail::buffer_candidate(node);
}

/* True when a heap value may enter a container of `runtime` (immediates always may). */
inline bool fits_runtime(const YLValue& v, const YLRuntime* runtime) {
  return !is_heap_value(v) || v.as.body->node.runtime == runtime;
}

/* New capacity for `needed` elements of `element_size` bytes: 8 doubled for an empty store, doubling
 * otherwise, exactly `needed` when doubling would pass the signed 64-bit range. False when the byte
 * size cannot be represented. */
bool grow_capacity(uint64_t capacity, uint64_t needed, size_t element_size, uint64_t* out);

/* The containers on the current path of a rendering or comparison walk, with a counting filter in
 * front of the exact scan so that deep walks do not pay for the scan at every step. */
class ContainerPath {
 public:
  static constexpr unsigned kMaxDepth = 66;

  bool contains(const YLValueHeader* body, unsigned depth) const {
    if (filter_[bucket(body)] == 0) return false;
    for (unsigned i = 0; i < depth && i < kMaxDepth; ++i) {
      if (bodies_[i] == body) return true;
    }
    return false;
  }
  void push(const YLValueHeader* body, unsigned depth) {
    bodies_[depth] = body;
    ++filter_[bucket(body)];
  }
  void pop(const YLValueHeader* body) { --filter_[bucket(body)]; }

 private:
  static unsigned bucket(const YLValueHeader* body) {
    const auto bits = reinterpret_cast<uintptr_t>(body);
    return static_cast<unsigned>((bits >> 4) ^ (bits >> 14)) & 1023u;
  }

  const YLValueHeader* bodies_[kMaxDepth] = {};
  uint8_t filter_[1024] = {};
};

/* Writes a "fatal: " line to standard error and exits with status 2. */
[[noreturn]] void fatal(const char* line);

/* Storage of an ARRAY's elements and of a MAP's entries and index. In a runtime on the process heap, a
 * block of YL_LARGE_BLOCK_MIN_BYTES or more is mapped in whole huge pages (runtime/large_block.h), read
 * at random with fewer TLB misses and grown by moving its pages rather than copying them; its size is
 * then its whole mapping, so that the size a container keeps for its block tells where the block came
 * from. Any other block, and every block of a runtime given an allocator, comes from the runtime's
 * allocator. */
/* A block of at least `*bytes` bytes (zeroed when `zeroed`, or when large), *bytes set to its size; NULL
 * on exhaustion. */
void* container_storage_allocate(YLRuntime* runtime, size_t* bytes, bool zeroed);
/* The block of `bytes` (NULL for none) grown to at least `*grown` bytes, *grown set to its size; its
 * first `kept` bytes stay. NULL on exhaustion, the block then unchanged. */
void* container_storage_grow(YLRuntime* runtime, void* block, size_t bytes, size_t kept, size_t* grown);
/* Gives back a block of `bytes`. NULL is ignored. */
void container_storage_free(YLRuntime* runtime, void* block, size_t bytes);

/* Frees what a MAP body owns beside its entries' values (entry array, index). */
void map_free_storage(YLMapBody* map);

/* Gives an ARRAY or MAP that has no storage yet room for exactly `count` elements or entries, for a
 * maker that knows how many it will store (the JSON reader): small containers then carry no slack.
 * Later growth doubles from there. False (container unchanged) for another kind, storage already
 * there, or storage that cannot be had; storing then grows by the usual rule. */
bool array_reserve(YLValue* array, uint64_t count);
bool map_reserve(YLValue* map, uint64_t count);

}  // namespace yl_value_detail
#endif

#endif
