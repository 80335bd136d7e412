// Value constructors, references and body destruction, queries, ARRAY, OBJECT, ERROR frames and cells.
#include "runtime/value.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/large_block.h"
#include "runtime/metadata.h"
#include "runtime/name_pool.h"
#include "runtime/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/value_internal.h"

using namespace yl_value_detail;
using yl_runtime_detail::current_runtime;
using yl_runtime_detail::node_allocate;
using yl_runtime_detail::node_free;
using yl_runtime_detail::pool_name;
using yl_runtime_detail::release_name;
using yl_runtime_detail::retain_names;
using yl_runtime_detail::track_node;
using yl_runtime_detail::untrack_node;

namespace {

/* An object's first properties live in its own block, right behind the record, so that NEW of a small
 * class allocates once. While they are there, `properties` points behind the record and the capacity is
 * the room there; once they outgrow it they move to an array of their own, and the first word of the
 * room left behind keeps its size, which gives the block's size when the body is freed. */
constexpr uint64_t kDefaultPropertyRoom = 2;  // objects made without class metadata
constexpr uint64_t kMostPropertyRoom = 8;

YLObjectProperty* property_room(const YLObject* object) {
  return reinterpret_cast<YLObjectProperty*>(const_cast<YLObject*>(object) + 1);
}

bool properties_in_room(const YLObject* object) {
  return object->properties == property_room(object);
}

uint64_t property_room_size(const YLObject* object) {
  if (properties_in_room(object)) return object->property_capacity;
  uint64_t room = 0;
  std::memcpy(&room, property_room(object), sizeof room);
  return room;
}

size_t object_block_size(uint64_t room) {
  return sizeof(YLObject) + room * sizeof(YLObjectProperty);
}

}  // namespace

namespace {

[[noreturn]] void fatal_runtime_bytes(size_t bytes) {
  std::fprintf(stderr, "fatal: out of memory allocating %zu runtime bytes\n", bytes);
  std::fflush(stderr);
  std::exit(2);
}

constexpr const char* kKindNames[YL_VALUE_KIND_COUNT] = {
    "NULL",     "LOGICAL", "INTEGER", "NUMBER",    "DECIMAL", "STRING",          "DATE",
    "DATETIME", "ARRAY",   "MAP",     "CODEBLOCK", "OBJECT",  "NATIVE_RESOURCE", "ERROR"};

YLRuntime* body_runtime(const YLValueHeader* body) {
  return body->node.runtime;
}

void init_body(YLValueHeader* body, size_t body_size, YLValueKind kind) {
  body->node.ref_count = 1;
  body->node.size = body_size;
  body->node.node_kind = YL_NODE_KIND_VALUE;
  body->kind = kind;
}

// Zeroed, untracked body storage in `runtime`, or NULL.
YLValueHeader* raw_body(YLRuntime* runtime, size_t body_size, YLValueKind kind) {
  auto* body = static_cast<YLValueHeader*>(node_allocate(runtime, body_size, true));
  if (body != nullptr) init_body(body, body_size, kind);
  return body;
}

// A text that outgrew its body's block lives in a block of its own, behind this record.
struct GrownText {
  uint64_t inline_length; /* what the body's own block was sized for */
  uint64_t capacity;      /* bytes of text the block holds, its NUL aside */
  size_t mapped_bytes;    /* a large block's mapping, or 0 for a block of the runtime's allocator */
};

inline bool text_is_inline(const YLStringBody* body) {
  return body->text == reinterpret_cast<const char*>(body + 1);
}

inline GrownText* storage_record(char* text) {
  return reinterpret_cast<GrownText*>(text) - 1;
}

inline GrownText* grown_text(const YLStringBody* body) {
  return storage_record(body->text);
}

// The size a node's block was allocated with: a text body's block holds its text as well, unless the text
// has grown out of it, and an object's block the room for its first properties.
size_t node_block_size(const YLTrackedNode* node) {
  if (node->node_kind == YL_NODE_KIND_VALUE) {
    const auto* header = reinterpret_cast<const YLValueHeader*>(node);
    if (is_text_kind(header->kind)) {
      const auto* body = reinterpret_cast<const YLStringBody*>(header);
      const uint64_t length = text_is_inline(body) ? body->length : grown_text(body)->inline_length;
      return sizeof(YLStringBody) + length + 1;
    }
    if (header->kind == YL_VALUE_OBJECT)
      return object_block_size(property_room_size(reinterpret_cast<const YLObject*>(header)));
  }
  return node->size;
}

// Bytes of text a body can hold without moving: a text in its body's block may use what is left of the
// block's size class in a recycling runtime, whose blocks are allocated at their class's full size.
size_t text_capacity(const YLStringBody* body) {
  if (!text_is_inline(body)) return grown_text(body)->capacity;
  const YLRuntime* runtime = body->header.node.runtime;
  if (!runtime->recycles_nodes) return body->length;
  const size_t used = sizeof(YLStringBody) + body->length + 1;
  const size_t size_class = yl_runtime_detail::node_block_class(used);
  if (!yl_runtime_detail::is_recycled_class(size_class)) return body->length;
  return size_class * YL_NODE_BLOCK_GRANULE - sizeof(YLStringBody) - 1;
}

// True when a block of `bytes` is a large block of its own rather than one of the runtime's allocator.
inline bool is_large_storage(const YLRuntime* runtime, size_t bytes) {
  return bytes >= YL_LARGE_BLOCK_MIN_BYTES && runtime->maps_large_blocks;
}

// Out of line: the common small block stays a few instructions where it is inlined.
[[gnu::noinline]] GrownText* allocate_mapped_text_block(size_t bytes) {
  size_t mapped = 0;
  auto* block = static_cast<GrownText*>(yl_large_block_allocate(bytes, &mapped));
  if (block != nullptr) block->mapped_bytes = mapped;
  return block;
}

// A block of `bytes` for a text of its own. A large one is mapped in whole huge pages when the runtime
// uses the process heap, so that it grows without a copy; a runtime given an allocator gets every block
// from it.
inline GrownText* allocate_text_block(YLRuntime* runtime, size_t bytes) {
  if (is_large_storage(runtime, bytes)) [[unlikely]]
    return allocate_mapped_text_block(bytes);
  auto* block = static_cast<GrownText*>(yl_runtime_allocate(runtime, bytes));
  if (block != nullptr) block->mapped_bytes = 0;
  return block;
}

// The text's block resized to `bytes`, its record and first `used` bytes kept: a mapped block moves its
// pages, and a heap block that becomes large is copied into a mapped one once. NULL on failure, the
// block then unchanged.
GrownText* resize_text_block(YLRuntime* runtime, GrownText* block, size_t used, size_t bytes) {
  if (block->mapped_bytes != 0) {
    size_t mapped = block->mapped_bytes;
    auto* resized = static_cast<GrownText*>(yl_large_block_resize(block, &mapped, bytes));
    if (resized != nullptr) resized->mapped_bytes = mapped;
    return resized;
  }
  if (!is_large_storage(runtime, bytes))
    return static_cast<GrownText*>(yl_runtime_reallocate(runtime, block, bytes));
  GrownText* moved = allocate_text_block(runtime, bytes);
  if (moved == nullptr) return nullptr;
  const size_t mapped = moved->mapped_bytes;
  std::memcpy(moved, block, std::min(used, bytes));
  moved->mapped_bytes = mapped;
  yl_runtime_free(runtime, block);
  return moved;
}

inline void free_text_block(YLRuntime* runtime, GrownText* block) {
  if (block->mapped_bytes != 0) [[unlikely]]
    yl_large_block_free(block, block->mapped_bytes);
  else
    yl_runtime_free(runtime, block);
}

// Moves the text into a block of its own (or a larger one) with room for at least `length` bytes,
// doubling what it had, so that a text grown by appends costs time linear in its final length. False
// when the runtime cannot give the storage (nothing changes then).
bool grow_text(YLStringBody* body, size_t length) {
  YLRuntime* runtime = body->header.node.runtime;
  const size_t doubled = body->length > SIZE_MAX / 2 ? SIZE_MAX : body->length * 2;
  const size_t capacity = std::max({length, doubled, size_t{64}});
  if (capacity > SIZE_MAX - sizeof(GrownText) - 1) return false;
  const size_t bytes = sizeof(GrownText) + capacity + 1;
  GrownText* grown = nullptr;
  if (text_is_inline(body)) {
    grown = allocate_text_block(runtime, bytes);
    if (grown == nullptr) return false;
    grown->inline_length = body->length;
    std::memcpy(grown + 1, body->text, body->length + 1);
  } else {
    grown = resize_text_block(runtime, grown_text(body), sizeof(GrownText) + body->length + 1, bytes);
    if (grown == nullptr) return false;
  }
  grown->capacity = capacity;
  body->text = reinterpret_cast<char*>(grown + 1);
  return true;
}

// The code points of UTF-8 text: every byte but a continuation byte (10xxxxxx) starts one. Sixteen bytes
// at a time, then eight, since LEN of a long text (a download) would otherwise cost a loop turn per byte.
size_t count_code_points(const char* text, size_t length) {
  const __m128i continuation_below = _mm_set1_epi8(-64);  // 10xxxxxx read as signed: -128 to -65
  size_t continuation = 0;
  size_t i = 0;
  while (length - i >= 16) {
    // Each byte lane counts the continuation bytes at its place, up to 255 before it would wrap.
    const size_t steps = std::min<size_t>((length - i) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (size_t step = 0; step < steps; ++step, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(bytes, continuation_below));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());  // two sums of eight lanes
    continuation += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
                    static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  constexpr uint64_t kByteOnes = 0x0101010101010101ull;
  if (length - i >= 8) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    const uint64_t marks = (word & ~(word << 1) & kHighBits) >> 7;  // 1 in each byte that is 10xxxxxx
    continuation += (marks * kByteOnes) >> 56;                      // the sum of the bytes, at most 8
    i += 8;
  }
  for (; i < length; ++i) continuation += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 ? 1 : 0;
  return length - continuation;
}

// Weak references are rare; most bodies go without a call.
void detach_weak_references(YLValueHeader* body) {
  if (body->weak_references != nullptr) yl_runtime_invalidate_weak_references(body);
}

char* copy_text_or_die(YLRuntime* runtime, const char* text) {
  char* copy = yl_runtime_strdup(runtime, text);
  if (copy == nullptr) fatal_runtime_bytes(std::strlen(text) + 1);
  return copy;
}

// An untracked text body in `runtime` with room for `length` bytes of text right behind the record, in
// the same block (the node size stays the record's size), NUL-terminated but otherwise unfilled; NULL on
// exhaustion. `length` has passed text_length_fits. The caller tracks it before anything else reads it:
// the links, runtime and object id are left to tracking.
__attribute__((always_inline)) inline YLStringBody* empty_text_body(YLRuntime* runtime, YLValueKind kind,
                                                                    size_t length) {
  auto* body = static_cast<YLStringBody*>(node_allocate(runtime, sizeof(YLStringBody) + length + 1, false));
  if (body == nullptr) return nullptr;
  // Texts are made at a high rate: each field is written once, and none that tracking writes.
  char* text = reinterpret_cast<char*>(body + 1);
  YLValueHeader& header = body->header;
  header.node.ref_count = 1;
  header.node.scratch_count = 0;
  header.node.size = sizeof(YLStringBody);
  header.node.flags = 0;
  header.node.node_kind = YL_NODE_KIND_VALUE;
  header.kind = kind;
  header.reserved = 0;
  header.weak_references = nullptr;
  body->text = text;
  body->length = length;
  text[length] = '\0';
  return body;
}

// The same holding a copy of `bytes`.
YLValueHeader* text_body(YLRuntime* runtime, YLValueKind kind, const char* bytes, size_t length) {
  YLStringBody* body = empty_text_body(runtime, kind, length);
  if (body == nullptr) return nullptr;
  if (length > 0) std::memcpy(body->text, bytes, length);
  return &body->header;
}

// How many decimal digits `magnitude` has (1 for 0): the bit width gives the power of ten at or below
// it, give or take one.
size_t decimal_digits(uint64_t magnitude) {
  static constexpr auto kPowersOfTen = [] {
    std::array<uint64_t, 20> powers{};  // up to 10^19, past the largest magnitude of an INTEGER
    powers[0] = 1;
    for (size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
    return powers;
  }();
  const uint64_t x = magnitude | 1;
  const auto below = static_cast<size_t>((std::bit_width(x) * 1233) >> 12);  // 1233 / 4096 ~ log10(2)
  return below + (x >= kPowersOfTen[below] ? 1 : 0);
}

// Writes the decimal digits of `magnitude` backwards from `end`, two at a time.
__attribute__((always_inline)) inline void write_decimal_digits(char* end, uint64_t magnitude) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (magnitude >= 100) {
    const char* pair = kPairs + 2 * (magnitude % 100);
    magnitude /= 100;
    *--end = pair[1];
    *--end = pair[0];
  }
  if (magnitude >= 10) {
    const char* pair = kPairs + 2 * magnitude;
    *--end = pair[1];
    *--end = pair[0];
  } else {
    *--end = static_cast<char>('0' + magnitude);
  }
}

// Copies `length` bytes of text; the short texts most programs join are copied in line, as two words
// that overlap.
inline void copy_text_bytes(char* to, const char* from, size_t length) {
  if (length >= 8 && length <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + length - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + length - 8, &tail, 8);
  } else if (length >= 4 && length < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + length - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + length - 4, &tail, 4);
  } else if (length > 0) {
    std::memcpy(to, from, length);
  }
}

// True when a text of `length` bytes fits one block with its record and NUL.
bool text_length_fits(size_t length) {
  return length < std::numeric_limits<size_t>::max() - sizeof(YLStringBody);
}

YLValue text_value(YLValueKind kind, const char* bytes, size_t length) {
  if (bytes == nullptr) length = 0;
  if (!text_length_fits(length)) fatal("fatal: string size overflow");
  YLRuntime* runtime = current_runtime();
  YLValueHeader* header = text_body(runtime, kind, bytes, length);
  if (header == nullptr) fatal("fatal: out of memory allocating string bytes");
  track_node(runtime, &header->node);
  return body_value(header);
}

// ---- Destruction without native recursion ----------------------------------------------------------
//
// A body or cell whose count reaches zero is detached (weak references, tracking) and pushed on an
// intrusive stack linked through its free `next` field; its `scratch_count` becomes the cursor over its
// children. Children are released in the same order a recursive walk would use, so the untrack trace
// lines keep their order, but nesting depth costs no native stack.

void begin_destroy(YLTrackedNode* node, YLTrackedNode** stack) {
  if (node->node_kind == YL_NODE_KIND_VALUE) detach_weak_references(reinterpret_cast<YLValueHeader*>(node));
  untrack_node(node);
  node->scratch_count = 0;
  node->next = *stack;
  *stack = node;
}

YLTrackedNode* child_node(const YLValue* value) {
  return is_heap_value(*value) ? &value->as.body->node : nullptr;
}

// The next child of a node being destroyed, freeing per-child side storage on the way; NULL at the end.
// Returns true while children remain (the child may still be NULL for an immediate value of a cell or
// property, or a capture without cell). Arrays and maps, which can hold millions of immediates, skip
// theirs here instead of handing them back one at a time.
bool next_child(YLTrackedNode* node, YLTrackedNode** child) {
  *child = nullptr;
  uint64_t& cursor = node->scratch_count;
  YLRuntime* runtime = node->runtime;
  if (node->node_kind == YL_NODE_KIND_CELL) {
    if (cursor++ > 0) return false;
    *child = child_node(&reinterpret_cast<YLRuntimeCell*>(node)->value);
    return true;
  }
  auto* header = reinterpret_cast<YLValueHeader*>(node);
  switch (header->kind) {
    case YL_VALUE_ARRAY: {
      auto* array = reinterpret_cast<YLArrayBody*>(header);
      while (cursor < array->count) {
        *child = child_node(&array->items[cursor++]);
        if (*child != nullptr) return true;
      }
      return false;
    }
    case YL_VALUE_MAP: {
      auto* map = reinterpret_cast<YLMapBody*>(header);
      while (cursor < 2 * map->count) {
        const YLMapEntry& entry = map->entries[cursor / 2];
        *child = child_node(cursor % 2 == 0 ? &entry.key : &entry.value);
        ++cursor;
        if (*child != nullptr) return true;
      }
      return false;
    }
    case YL_VALUE_CODEBLOCK: {
      auto* block = reinterpret_cast<YLCodeblock*>(header);
      if (cursor >= block->capture_count) return false;
      YLCodeblockCapture& capture = block->captures[cursor++];
      release_name(runtime, const_cast<char*>(capture.name));
      capture.name = nullptr;
      *child = capture.cell != nullptr ? &capture.cell->node : nullptr;
      return true;
    }
    case YL_VALUE_OBJECT: {
      auto* object = reinterpret_cast<YLObject*>(header);
      if (cursor >= object->property_count) return false;
      YLObjectProperty& property = object->properties[cursor++];
      release_name(runtime, property.name);
      release_name(runtime, property.type_name);
      property.name = property.type_name = nullptr;
      *child = child_node(&property.value);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void yl_native_resource_close_internal(YLNativeResource* resource) {
  if (resource->closed) return;
  void* payload = resource->payload;
  resource->closed = 1;
  resource->payload = nullptr;
  YLRuntime* runtime = resource->header.node.runtime;
  if (resource->finalizer != nullptr) {
    resource->finalizer(payload, resource->user_data);
    yl_runtime_note_finalizer(runtime);
  }
  if (resource->module != nullptr) {
    if (resource->module->live_resources > 0) --resource->module->live_resources;
    resource->module = nullptr;
  }
}

namespace {

// Frees what a body owns beside its own block once its children are released.
void free_side_storage(YLValueHeader* header) {
  YLRuntime* runtime = header->node.runtime;
  switch (header->kind) {
    case YL_VALUE_DECIMAL:
      std::free(reinterpret_cast<YLDecimalBody*>(header)->digits);
      break;
    case YL_VALUE_ARRAY: {
      const auto* array = reinterpret_cast<YLArrayBody*>(header);
      container_storage_free(runtime, array->items, array->capacity * sizeof(YLValue));
      break;
    }
    case YL_VALUE_MAP:
      map_free_storage(reinterpret_cast<YLMapBody*>(header));
      break;
    case YL_VALUE_CODEBLOCK: {
      auto* block = reinterpret_cast<YLCodeblock*>(header);
      yl_runtime_free(runtime, block->captures);
      yl_callable_metadata_release(block->metadata);
      break;
    }
    case YL_VALUE_OBJECT: {
      auto* object = reinterpret_cast<YLObject*>(header);
      release_name(runtime, object->class_name);
      if (!properties_in_room(object)) yl_runtime_free(runtime, object->properties);
      yl_class_metadata_release(object->class_metadata);
      break;
    }
    case YL_VALUE_NATIVE_RESOURCE: {
      auto* resource = reinterpret_cast<YLNativeResource*>(header);
      yl_native_resource_close_internal(resource);
      yl_runtime_free(runtime, resource->type_name);
      yl_runtime_note_native_resource(runtime, -1);
      break;
    }
    case YL_VALUE_ERROR: {
      auto* error = reinterpret_cast<YLRuntimeError*>(header);
      yl_runtime_free(runtime, error->message);
      yl_runtime_free(runtime, const_cast<char*>(error->location.path));
      for (uint64_t i = 0; i < error->frame_count; ++i) {
        yl_runtime_free(runtime, error->frames[i].routine_name);
        yl_runtime_free(runtime, error->frames[i].path);
      }
      yl_runtime_free(runtime, error->frames);
      break;
    }
    default:
      break;
  }
}

// Frees everything a body still owns, then its block. Texts, the most common bodies, own nothing else:
// their bytes live in the block.
inline void finish_body(YLValueHeader* header) {
  const size_t block_size = node_block_size(&header->node);
  if (!is_text_kind(header->kind)) {
    free_side_storage(header);
  } else if (const auto* text = reinterpret_cast<const YLStringBody*>(header); !text_is_inline(text)) {
    free_text_block(header->node.runtime, grown_text(text));
  }
  node_free(header->node.runtime, header, block_size);
}

// True for nodes without children: text, DECIMAL, NATIVE_RESOURCE and ERROR bodies.
bool is_leaf(const YLTrackedNode* node) {
  if (node->node_kind != YL_NODE_KIND_VALUE) return false;
  switch (reinterpret_cast<const YLValueHeader*>(node)->kind) {
    case YL_VALUE_ARRAY:
    case YL_VALUE_MAP:
    case YL_VALUE_CODEBLOCK:
    case YL_VALUE_OBJECT:
      return false;
    default:
      return true;
  }
}

// Destroys a body without children at once: what pushing it on the destruction stack and popping it
// again would do, in the same order.
inline void destroy_leaf(YLTrackedNode* node) {
  auto* header = reinterpret_cast<YLValueHeader*>(node);
  detach_weak_references(header);
  untrack_node(node);
  finish_body(header);
}

// Destroys a body or cell with children, and whatever only it kept, through the destruction stack.
__attribute__((noinline)) void destroy_tree(YLTrackedNode* first) {
  YLTrackedNode* stack = nullptr;
  begin_destroy(first, &stack);
  while (stack != nullptr) {
    YLTrackedNode* top = stack;
    YLTrackedNode* child = nullptr;
    if (next_child(top, &child)) {
      if (child != nullptr && (child->flags & YL_NODE_FLAG_COLLECTING) == 0) {
        if (--child->ref_count != 0) {
          note_count_fell(child);
        } else if (is_leaf(child)) {
          destroy_leaf(child);  // the texts of an ARRAY or MAP, above all
        } else {
          begin_destroy(child, &stack);
        }
      }
      continue;
    }
    stack = top->next;
    if (top->node_kind == YL_NODE_KIND_CELL) {
      node_free(top->runtime, top, top->size);
    } else {
      finish_body(reinterpret_cast<YLValueHeader*>(top));
    }
  }
}

void destroy_from(YLTrackedNode* first) {
  // Bodies without children, strings above all, need no destruction stack (nor the registers it uses).
  if (is_leaf(first)) return destroy_leaf(first);
  destroy_tree(first);
}

YLValue codeblock_value(uint32_t code_kind, const void* syntax_node, int32_t function_index, uint64_t id_high,
                        uint64_t id_low, YLCallableMetadata* metadata, const YLCodeblockCapture* captures,
                        size_t capture_count) {
  if (capture_count > 0 && captures == nullptr) return yl_value_null();
  for (size_t i = 0; i < capture_count; ++i) {
    if (captures[i].cell == nullptr) return yl_value_null();
  }
  YLValueHeader* header = yl_value_object_allocate_internal(sizeof(YLCodeblock), YL_VALUE_CODEBLOCK);
  auto* block = reinterpret_cast<YLCodeblock*>(header);
  block->code_kind = code_kind;
  block->syntax_node = syntax_node;
  block->function_index = function_index;
  block->module_id_high = id_high;
  block->module_id_low = id_low;
  YLRuntime* runtime = body_runtime(header);
  if (capture_count > 0) {
    auto* stored = static_cast<YLCodeblockCapture*>(
        yl_runtime_callocate(runtime, capture_count, sizeof(YLCodeblockCapture)));
    if (stored == nullptr) {
      YLValue doomed = yl_value_from_body(header);
      yl_value_release(&doomed);
      fatal("fatal: out of memory allocating closure captures");
    }
    block->captures = stored;
    for (size_t i = 0; i < capture_count; ++i) {
      char* name = pool_name(runtime, captures[i].name != nullptr ? captures[i].name : "");
      if (name == nullptr) {
        YLValue doomed = yl_value_from_body(header);
        yl_value_release(&doomed);
        fatal("fatal: out of memory allocating closure captures");
      }
      stored[i].name = name;
      stored[i].cell = yl_runtime_cell_retain(captures[i].cell);
      block->capture_count = i + 1;
    }
  }
  block->metadata = yl_callable_metadata_retain(metadata);
  return body_value(header);
}

}  // namespace

namespace yl_value_detail {

void fatal(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
  std::exit(2);
}

bool grow_capacity(uint64_t capacity, uint64_t needed, size_t element_size, uint64_t* out) {
  constexpr uint64_t kSignedMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t next = capacity == 0 ? 8 : capacity;
  while (next < needed) {
    if (next > kSignedMax / 2) {
      next = needed;
      break;
    }
    next *= 2;
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(next, static_cast<uint64_t>(element_size), &bytes) ||
      bytes > std::numeric_limits<size_t>::max())
    return false;
  *out = next;
  return true;
}

void* container_storage_allocate(YLRuntime* runtime, size_t* bytes, bool zeroed) {
  if (is_large_storage(runtime, *bytes)) [[unlikely]]
    return yl_large_block_allocate(*bytes, bytes);
  return zeroed ? yl_runtime_callocate(runtime, 1, *bytes) : yl_runtime_allocate(runtime, *bytes);
}

void* container_storage_grow(YLRuntime* runtime, void* block, size_t bytes, size_t kept, size_t* grown) {
  if (!is_large_storage(runtime, *grown)) return yl_runtime_reallocate(runtime, block, *grown);
  if (is_large_storage(runtime, bytes)) {
    size_t mapped = bytes;
    void* resized = yl_large_block_resize(block, &mapped, *grown);
    if (resized != nullptr) *grown = mapped;
    return resized;
  }
  // A heap block that becomes large is copied into a mapped one once.
  size_t mapped = 0;
  void* moved = yl_large_block_allocate(*grown, &mapped);
  if (moved == nullptr) return nullptr;
  if (kept > 0) std::memcpy(moved, block, kept);
  yl_runtime_free(runtime, block);
  *grown = mapped;
  return moved;
}

void container_storage_free(YLRuntime* runtime, void* block, size_t bytes) {
  if (is_large_storage(runtime, bytes)) [[unlikely]]
    yl_large_block_free(block, bytes);
  else
    yl_runtime_free(runtime, block);
}

}  // namespace yl_value_detail

namespace {

// An OBJECT body with room for `room` (at least one) properties in its block.
YLValue make_object(const char* class_name, uint64_t room, uint64_t module_id_high, uint64_t module_id_low) {
  YLRuntime* runtime = current_runtime();
  const size_t block_size = object_block_size(room);
  YLValueHeader* header = raw_body(runtime, block_size, YL_VALUE_OBJECT);
  if (header == nullptr) fatal_runtime_bytes(block_size);
  header->node.size = sizeof(YLObject);  // tracked bytes count the record, not its property storage
  track_node(runtime, &header->node);
  auto* object = reinterpret_cast<YLObject*>(header);
  const char* name = class_name != nullptr ? class_name : "Object";
  object->class_name = pool_name(runtime, name);
  if (object->class_name == nullptr) fatal_runtime_bytes(std::strlen(name) + 1);
  object->module_id_high = module_id_high;
  object->module_id_low = module_id_low;
  object->properties = property_room(object);
  object->property_capacity = room;
  return body_value(header);
}

// Whether a property has `name`, ignoring ASCII case. A name being defined is mostly new, and its first
// bytes tell it from the others: one folding pass, in line, costs less than a lookup's exact pass and
// folding pass.
bool has_property_named(const YLObject* body, const char* name) {
  const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (uint64_t i = 0; i < body->property_count; ++i) {
    const char* a = body->properties[i].name;
    const char* b = name;
    while (*a != '\0' && fold(*a) == fold(*b)) ++a, ++b;
    if (*b == '\0' && *a == '\0') return true;
  }
  return false;
}

// Doubles the property array; the first growth moves it out of the object's block.
bool grow_properties(YLObject* body) {
  YLRuntime* runtime = body->header.node.runtime;
  uint64_t capacity = 0;
  if (!grow_capacity(body->property_capacity, body->property_count + 1, sizeof(YLObjectProperty), &capacity))
    return false;
  const size_t bytes = capacity * sizeof(YLObjectProperty);
  if (!properties_in_room(body)) {
    void* grown = yl_runtime_reallocate(runtime, body->properties, bytes);
    if (grown == nullptr) return false;
    body->properties = static_cast<YLObjectProperty*>(grown);
  } else {
    auto* moved = static_cast<YLObjectProperty*>(yl_runtime_allocate(runtime, bytes));
    if (moved == nullptr) return false;
    const uint64_t room = body->property_capacity;
    std::memcpy(moved, body->properties, body->property_count * sizeof(YLObjectProperty));
    std::memcpy(property_room(body), &room, sizeof room);
    body->properties = moved;
  }
  body->property_capacity = capacity;
  return true;
}

}  // namespace

extern "C" {

YLValueHeader* yl_value_object_allocate_internal(size_t body_size, YLValueKind kind) {
  YLRuntime* runtime = current_runtime();
  YLValueHeader* body = raw_body(runtime, body_size, kind);
  if (body == nullptr) fatal_runtime_bytes(body_size);
  track_node(runtime, &body->node);
  return body;
}

YLValueHeader* yl_value_try_allocate_internal(YLRuntime* runtime, size_t body_size, YLValueKind kind) {
  YLRuntime* r = yl_runtime_resolve(runtime);
  YLValueHeader* body = raw_body(r, body_size, kind);
  if (body != nullptr) track_node(r, &body->node);
  return body;
}

void yl_value_destroy_node_internal(YLTrackedNode* node) {
  if (node != nullptr) destroy_from(node);
}

YLValue yl_value_from_body(YLValueHeader* body) {
  return body_value(body);
}

bool yl_value_is_heap(const YLValue* value) {
  return value != nullptr && is_heap_value(*value);
}

void yl_runtime_invalidate_weak_references(YLValueHeader* body) {
  if (body == nullptr) return;
  YLWeakReference* weak = body->weak_references;
  while (weak != nullptr) {
    YLWeakReference* next = weak->next;
    weak->target = nullptr;
    weak->prev = weak->next = nullptr;
    weak = next;
  }
  body->weak_references = nullptr;
}

YLValue yl_value_null(void) {
  return YLValue{};
}

YLValue yl_value_logical(bool value) {
  YLValue v{};
  v.kind = YL_VALUE_LOGICAL;
  v.as.logical = value ? 1 : 0;
  return v;
}

YLValue yl_value_integer(int64_t value) {
  YLValue v{};
  v.kind = YL_VALUE_INTEGER;
  v.as.integer = value;
  return v;
}

YLValue yl_value_number(double value) {
  YLValue v{};
  v.kind = YL_VALUE_NUMBER;
  v.as.number = value;
  return v;
}

YLValue yl_value_string_concat(const YLValue* left, const YLValue* right) {
  const YLStringBody* left_body = text_body_of(left);
  const YLStringBody* right_body = text_body_of(right);
  const size_t left_length = left_body != nullptr ? left_body->length : 0;
  const size_t right_length = right_body != nullptr ? right_body->length : 0;
  if (left_length > SIZE_MAX - right_length || !text_length_fits(left_length + right_length))
    fatal("fatal: string size overflow");
  YLRuntime* runtime = current_runtime();
  YLStringBody* body = empty_text_body(runtime, YL_VALUE_STRING, left_length + right_length);
  if (body == nullptr) fatal("fatal: out of memory allocating string bytes");
  copy_text_bytes(body->text, left_length > 0 ? left_body->text : nullptr, left_length);
  copy_text_bytes(body->text + left_length, right_length > 0 ? right_body->text : nullptr, right_length);
  track_node(runtime, &body->header.node);
  return body_value(&body->header);
}

bool yl_value_string_append(YLValue* text, const YLValue* tail) {
  if (text == nullptr || text->kind != YL_VALUE_STRING || text->as.body == nullptr) return false;
  YLStringBody* body = string_body(text);
  const YLTrackedNode& node = body->header.node;
  if (node.ref_count != 1 || (node.flags & YL_NODE_FLAG_COLLECTING) != 0 ||
      body->header.weak_references != nullptr || node.runtime == nullptr)
    return false;
  const size_t added = yl_value_string_length(tail);
  if (added > SIZE_MAX - body->length || !text_length_fits(body->length + added)) return false;
  // The tail may be this very text: it is found again by offset once the text has moved.
  const bool self = added > 0 && tail->as.body == text->as.body;
  if (body->length + added > text_capacity(body) && !grow_text(body, body->length + added)) return false;
  if (added > 0)
    std::memmove(body->text + body->length, self ? body->text : yl_value_string_data(tail), added);
  body->length += added;
  body->text[body->length] = '\0';
  return true;
}

bool yl_value_string_append_counted(YLValue* text, const YLValue* tail) {
  if (!yl_value_string_append(text, tail)) return false;
  YLTrackedNode* node = &text->as.body->node;
  YLRuntime* runtime = node->runtime;
  yl_runtime_detail::LockGuard guard(runtime->tracking_lock);
  YLRuntimeCounters& c = runtime->counters;
  const uint64_t beside = c.tracked_bytes + node->size;
  if (beside > c.peak_tracked_bytes) c.peak_tracked_bytes = beside;
  node->object_id = yl_runtime_detail::take_object_id();
  yl_runtime_detail::count_allocation(runtime);
  return true;
}

YLValue yl_value_string_n(const char* bytes, size_t length) {
  return text_value(YL_VALUE_STRING, bytes, length);
}

char* yl_text_storage_reserve(char* text, size_t capacity) {
  if (!text_length_fits(capacity) || capacity > SIZE_MAX - sizeof(GrownText) - 1) return nullptr;
  YLRuntime* runtime = current_runtime();
  const size_t bytes = sizeof(GrownText) + capacity + 1;
  GrownText* grown = nullptr;
  if (text == nullptr) {
    grown = allocate_text_block(runtime, bytes);
  } else {
    GrownText* record = storage_record(text);
    grown = resize_text_block(runtime, record, sizeof(GrownText) + record->capacity + 1, bytes);
  }
  if (grown == nullptr) return nullptr;
  // The body that takes the text is allocated without room for text of its own.
  grown->inline_length = 0;
  grown->capacity = capacity;
  return reinterpret_cast<char*>(grown + 1);
}

void yl_text_storage_free(char* text) {
  if (text != nullptr) free_text_block(current_runtime(), storage_record(text));
}

YLValue yl_value_string_from_storage(char* text, size_t length) {
  if (text == nullptr) return yl_value_string_n(nullptr, 0);
  if (length > storage_record(text)->capacity) fatal("fatal: string size overflow");
  YLRuntime* runtime = current_runtime();
  YLStringBody* body = empty_text_body(runtime, YL_VALUE_STRING, 0);
  if (body == nullptr) fatal("fatal: out of memory allocating string bytes");
  body->text = text;
  body->length = length;
  text[length] = '\0';
  track_node(runtime, &body->header.node);
  return body_value(&body->header);
}

YLValue yl_value_string_of_integer(int64_t value) {
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const size_t length = decimal_digits(magnitude) + (value < 0 ? 1 : 0);
  YLRuntime* runtime = current_runtime();
  YLStringBody* body = empty_text_body(runtime, YL_VALUE_STRING, length);
  if (body == nullptr) fatal("fatal: out of memory allocating string bytes");
  write_decimal_digits(body->text + length, magnitude);
  if (value < 0) body->text[0] = '-';
  track_node(runtime, &body->header.node);
  return body_value(&body->header);
}

bool yl_value_string_join_integer(const YLValue* left, int64_t value, YLValue* joined) {
  YLRuntime* runtime = current_runtime();
  if (!runtime->recycles_nodes || !yl_runtime_detail::tracks_plainly(runtime)) return false;
  const YLStringBody* left_body = text_body_of(left);
  const size_t left_length = left_body != nullptr ? left_body->length : 0;
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const size_t digits = decimal_digits(magnitude) + (value < 0 ? 1 : 0);
  if (left_length > SIZE_MAX - digits || !text_length_fits(left_length + digits))
    fatal("fatal: string size overflow");
  YLStringBody* body = empty_text_body(runtime, YL_VALUE_STRING, left_length + digits);
  if (body == nullptr) fatal("fatal: out of memory allocating string bytes");
  copy_text_bytes(body->text, left_length > 0 ? left_body->text : nullptr, left_length);
  write_decimal_digits(body->text + left_length + digits, magnitude);
  if (value < 0) body->text[left_length] = '-';
  // The digits' own body, tracked first and untracked again once the sum had it: an allocation and an
  // object id before the sum's, and its record beside the sum's for the peak.
  yl_runtime_detail::take_object_id();
  yl_runtime_detail::count_allocation(runtime);
  yl_runtime_detail::link_tracked_node(runtime, &body->header.node);
  YLRuntimeCounters& c = runtime->counters;
  const uint64_t beside = c.tracked_bytes + sizeof(YLStringBody);
  if (beside > c.peak_tracked_bytes) c.peak_tracked_bytes = beside;
  *joined = body_value(&body->header);
  return true;
}

YLValue yl_value_string(const char* text) {
  return text_value(YL_VALUE_STRING, text, text != nullptr ? std::strlen(text) : 0);
}

YLValue yl_value_date(const char* text) {
  return text_value(YL_VALUE_DATE, text, text != nullptr ? std::strlen(text) : 0);
}

YLValue yl_value_datetime(const char* text) {
  return text_value(YL_VALUE_DATETIME, text, text != nullptr ? std::strlen(text) : 0);
}

bool yl_value_try_string_n(YLRuntime* runtime, const char* bytes, size_t length, YLValue* out) {
  if (out == nullptr) return false;
  *out = yl_value_null();
  if (bytes == nullptr) length = 0;
  if (!text_length_fits(length)) return false;
  YLRuntime* r = yl_runtime_resolve(runtime);
  YLValueHeader* header = text_body(r, YL_VALUE_STRING, bytes, length);
  if (header == nullptr) return false;
  track_node(r, &header->node);
  *out = yl_value_from_body(header);
  return true;
}

bool yl_value_try_array_of_octets(YLRuntime* runtime, const uint8_t* bytes, size_t count, YLValue* out) {
  if (out == nullptr) return false;
  *out = yl_value_null();
  if (bytes == nullptr) count = 0;
  if (count > std::numeric_limits<size_t>::max() / sizeof(YLValue)) return false;
  YLRuntime* r = yl_runtime_resolve(runtime);
  YLValueHeader* header = yl_value_try_allocate_internal(r, sizeof(YLArrayBody), YL_VALUE_ARRAY);
  if (header == nullptr) return false;
  auto* body = reinterpret_cast<YLArrayBody*>(header);
  if (count > 0) {
    size_t storage = count * sizeof(YLValue);
    body->items = static_cast<YLValue*>(container_storage_allocate(r, &storage, false));
    if (body->items == nullptr) {
      YLValue doomed = body_value(header);
      yl_value_release(&doomed);
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      body->items[i].kind = YL_VALUE_INTEGER;
      body->items[i].reserved = 0;
      body->items[i].as.integer = bytes[i];
    }
    body->count = count;
    body->capacity = storage / sizeof(YLValue);
  }
  *out = body_value(header);
  return true;
}

YLValue yl_value_array(void) {
  return body_value(yl_value_object_allocate_internal(sizeof(YLArrayBody), YL_VALUE_ARRAY));
}

YLValue yl_value_map(void) {
  return body_value(yl_value_object_allocate_internal(sizeof(YLMapBody), YL_VALUE_MAP));
}

YLValue yl_value_object(YLClassMetadata* class_metadata) {
  return yl_value_object_vm(class_metadata, 0, 0);
}

YLValue yl_value_object_vm(YLClassMetadata* class_metadata, uint64_t module_id_high, uint64_t module_id_low) {
  const char* name = class_metadata != nullptr ? yl_class_metadata_name(class_metadata) : nullptr;
  // Room for the class's own properties; those of its bases, when it has any, may move the array out.
  const uint64_t own = class_metadata != nullptr ? yl_class_metadata_property_count(class_metadata) : 0;
  YLValue object =
      make_object(name, std::clamp<uint64_t>(own, 1, kMostPropertyRoom), module_id_high, module_id_low);
  yl_value_as_object(&object)->class_metadata = yl_class_metadata_retain(class_metadata);
  return object;
}

YLValue yl_value_object_with_class_name(const char* class_name, uint64_t module_id_high,
                                        uint64_t module_id_low) {
  return make_object(class_name, kDefaultPropertyRoom, module_id_high, module_id_low);
}

YLValue yl_value_error(const char* code, const char* message, YLSourceLocation location) {
  YLValueHeader* header = yl_value_object_allocate_internal(sizeof(YLRuntimeError), YL_VALUE_ERROR);
  auto* error = reinterpret_cast<YLRuntimeError*>(header);
  YLRuntime* runtime = body_runtime(header);
  if (code == nullptr || code[0] == '\0') code = YL_RUNTIME_ERROR_DEFAULT_CODE;
  std::strncpy(error->code, code, YL_RUNTIME_ERROR_CODE_SIZE - 1);
  error->message = copy_text_or_die(runtime, message != nullptr ? message : YL_RUNTIME_ERROR_DEFAULT_MESSAGE);
  error->location = location;
  error->location.path = copy_text_or_die(runtime, location.path != nullptr ? location.path : "<source>");
  return body_value(header);
}

YLValue yl_value_codeblock(const void* syntax_node, YLCallableMetadata* metadata,
                           const YLCodeblockCapture* captures, size_t capture_count) {
  return codeblock_value(YL_CODEBLOCK_SYNTAX_TREE, syntax_node, -1, 0, 0, metadata, captures, capture_count);
}

YLValue yl_value_codeblock_ir(int32_t function_index, YLCallableMetadata* metadata,
                              const YLCodeblockCapture* captures, size_t capture_count) {
  return codeblock_value(YL_CODEBLOCK_IR, nullptr, function_index, 0, 0, metadata, captures, capture_count);
}

YLValue yl_value_codeblock_vm(uint64_t module_id_high, uint64_t module_id_low, int32_t function_index,
                              YLCallableMetadata* metadata, const YLCodeblockCapture* captures,
                              size_t capture_count) {
  return codeblock_value(YL_CODEBLOCK_VM, nullptr, function_index, module_id_high, module_id_low, metadata,
                         captures, capture_count);
}

YLRuntimeCell* yl_runtime_cell_new(YLTypeKind declared_type, YLValue value) {
  YLRuntime* runtime = yl_value_is_heap(&value) ? value.as.body->node.runtime : current_runtime();
  auto* cell = static_cast<YLRuntimeCell*>(node_allocate(runtime, sizeof(YLRuntimeCell), true));
  if (cell == nullptr) {
    yl_value_release(&value);
    fatal("fatal: out of memory allocating runtime cell");
  }
  cell->node.ref_count = 1;
  cell->node.size = sizeof(YLRuntimeCell);
  cell->node.node_kind = YL_NODE_KIND_CELL;
  cell->value = value;
  cell->declared_type = declared_type;
  track_node(runtime, &cell->node);
  return cell;
}

YLRuntimeCell* yl_runtime_cell_retain(YLRuntimeCell* cell) {
  if (cell != nullptr) ++cell->node.ref_count;
  return cell;
}

void yl_runtime_cell_release(YLRuntimeCell* cell) {
  if (cell == nullptr || (cell->node.flags & YL_NODE_FLAG_COLLECTING) != 0) return;
  if (--cell->node.ref_count == 0) {
    destroy_from(&cell->node);
  } else {
    note_count_fell(&cell->node);
  }
}

YLValue yl_value_copy(YLValue value) {
  if (is_heap_value(value) && (value.as.body->node.flags & YL_NODE_FLAG_COLLECTING) == 0) {
    ++value.as.body->node.ref_count;
  }
  return value;
}

void yl_value_release(YLValue* value) {
  if (value == nullptr) return;
  if (is_heap_value(*value)) {
    YLTrackedNode* node = &value->as.body->node;
    if ((node->flags & YL_NODE_FLAG_COLLECTING) == 0) {
      if (--node->ref_count == 0) {
        destroy_from(node);
      } else {
        note_count_fell(node);
      }
    }
  }
  *value = YLValue{};
}

void yl_value_release_held(YLValue* value) {
  if (value == nullptr) return;
  if (is_heap_value(*value)) {
    YLTrackedNode* node = &value->as.body->node;
    if ((node->flags & YL_NODE_FLAG_COLLECTING) == 0 && --node->ref_count == 0) destroy_from(node);
  }
  *value = YLValue{};
}

YLRuntime* yl_value_runtime(const YLValue* value) {
  return yl_value_is_heap(value) ? value->as.body->node.runtime : nullptr;
}

uint64_t yl_value_object_id(const YLValue* value) {
  return yl_value_is_heap(value) ? value->as.body->node.object_id : 0;
}

const char* yl_value_kind_name(YLValueKind kind) {
  return kind < YL_VALUE_KIND_COUNT ? kKindNames[kind] : "<INVALID>";
}

const char* yl_value_string_data(const YLValue* value) {
  const YLStringBody* body = text_body_of(value);
  return body != nullptr ? body->text : nullptr;
}

size_t yl_value_string_length(const YLValue* value) {
  const YLStringBody* body = text_body_of(value);
  return body != nullptr ? body->length : 0;
}

size_t yl_value_length(const YLValue* value, bool* ok) {
  if (ok != nullptr) *ok = false;
  if (value == nullptr || value->as.body == nullptr) return 0;
  size_t length = 0;
  if (is_text_kind(value->kind)) {
    const YLStringBody* body = string_body(value);
    length = count_code_points(body->text, body->length);
  } else if (value->kind == YL_VALUE_ARRAY) {
    length = array_body(value)->count;
  } else if (value->kind == YL_VALUE_MAP) {
    length = map_body(value)->count;
  } else {
    return 0;
  }
  if (ok != nullptr) *ok = true;
  return length;
}

YLCodeblock* yl_value_as_codeblock(const YLValue* value) {
  return has_kind(value, YL_VALUE_CODEBLOCK) ? reinterpret_cast<YLCodeblock*>(value->as.body) : nullptr;
}

YLObject* yl_value_as_object(const YLValue* value) {
  return has_kind(value, YL_VALUE_OBJECT) ? reinterpret_cast<YLObject*>(value->as.body) : nullptr;
}

YLNativeResource* yl_value_as_native_resource(const YLValue* value) {
  return has_kind(value, YL_VALUE_NATIVE_RESOURCE) ? reinterpret_cast<YLNativeResource*>(value->as.body)
                                                   : nullptr;
}

YLRuntimeError* yl_value_as_error(const YLValue* value) {
  return has_kind(value, YL_VALUE_ERROR) ? reinterpret_cast<YLRuntimeError*>(value->as.body) : nullptr;
}

}  // extern "C"

// ---- ARRAY ---------------------------------------------------------------------------------------------

namespace {

// Grows the storage of a full array by its capacity rule; false (container unchanged) when it cannot.
__attribute__((noinline)) bool grow_for_one(YLArrayBody* array) {
  uint64_t capacity = 0;
  if (!grow_capacity(array->capacity, array->count + 1, sizeof(YLValue), &capacity)) return false;
  size_t bytes = capacity * sizeof(YLValue);
  void* items =
      container_storage_grow(array->header.node.runtime, array->items, array->capacity * sizeof(YLValue),
                             array->count * sizeof(YLValue), &bytes);
  if (items == nullptr) return false;
  array->items = static_cast<YLValue*>(items);
  array->capacity = bytes / sizeof(YLValue);
  return true;
}

// Room for one more element; false (container unchanged) when storage cannot grow.
inline bool reserve_one(YLArrayBody* array) {
  return array->count < array->capacity || grow_for_one(array);
}

// The array body a storing operation may put `value` into, or NULL (the caller then releases it).
YLArrayBody* storable_array(YLValue* array, const YLValue& value) {
  if (!has_kind(array, YL_VALUE_ARRAY)) return nullptr;
  YLArrayBody* body = array_body(array);
  return fits_runtime(value, body->header.node.runtime) ? body : nullptr;
}

bool refuse(YLValue* value) {
  yl_value_release(value);
  return false;
}

}  // namespace

namespace yl_value_detail {

bool array_reserve(YLValue* array, uint64_t count) {
  if (!has_kind(array, YL_VALUE_ARRAY) || count == 0 || count > SIZE_MAX / sizeof(YLValue)) return false;
  YLArrayBody* body = array_body(array);
  if (body->capacity != 0) return false;
  size_t bytes = count * sizeof(YLValue);
  void* items = container_storage_allocate(body->header.node.runtime, &bytes, false);
  if (items == nullptr) return false;
  body->items = static_cast<YLValue*>(items);
  body->capacity = bytes / sizeof(YLValue);
  return true;
}

}  // namespace yl_value_detail

extern "C" {

bool yl_array_append(YLValue* array, YLValue value) {
  YLArrayBody* body = storable_array(array, value);
  if (body == nullptr || !reserve_one(body)) return refuse(&value);
  body->items[body->count++] = value;
  return true;
}

bool yl_array_reserve(YLValue* array, uint64_t count) {
  return yl_value_detail::array_reserve(array, count);
}

bool yl_map_reserve(YLValue* map, uint64_t count) {
  return yl_value_detail::map_reserve(map, count);
}

bool yl_array_append_in_room(const YLValue* array, const YLValue* item) {
  if (!has_kind(array, YL_VALUE_ARRAY)) return false;
  YLArrayBody* body = array_body(array);
  if (body->count >= body->capacity || !fits_runtime(*item, body->header.node.runtime)) return false;
  YLValue& stored = body->items[body->count++];
  stored = *item;
  if (is_heap_value(stored) && (stored.as.body->node.flags & YL_NODE_FLAG_COLLECTING) == 0)
    ++stored.as.body->node.ref_count;  // yl_value_copy, in line
  return true;
}

bool yl_array_set(YLValue* array, size_t index, YLValue value) {
  YLArrayBody* body = storable_array(array, value);
  if (body == nullptr || index >= body->count) return refuse(&value);
  YLValue old = body->items[index];
  body->items[index] = value;
  yl_value_release(&old);
  return true;
}

bool yl_array_insert(YLValue* array, size_t index, YLValue value) {
  YLArrayBody* body = storable_array(array, value);
  if (body == nullptr || index > body->count || !reserve_one(body)) return refuse(&value);
  std::memmove(body->items + index + 1, body->items + index, (body->count - index) * sizeof(YLValue));
  body->items[index] = value;
  ++body->count;
  return true;
}

bool yl_array_remove(YLValue* array, size_t index, YLValue* removed) {
  if (removed != nullptr) *removed = yl_value_null();
  if (!has_kind(array, YL_VALUE_ARRAY)) return false;
  YLArrayBody* body = array_body(array);
  if (index >= body->count) return false;
  YLValue element = body->items[index];
  std::memmove(body->items + index, body->items + index + 1, (body->count - index - 1) * sizeof(YLValue));
  --body->count;
  if (removed != nullptr) {
    *removed = element;
  } else {
    yl_value_release(&element);
  }
  return true;
}

size_t yl_array_count(const YLValue* array) {
  return has_kind(array, YL_VALUE_ARRAY) ? array_body(array)->count : 0;
}

YLValue* yl_array_at(const YLValue* array, size_t index) {
  if (!has_kind(array, YL_VALUE_ARRAY)) return nullptr;
  YLArrayBody* body = array_body(array);
  return index < body->count ? &body->items[index] : nullptr;
}

// ---- OBJECT --------------------------------------------------------------------------------------------

const YLObjectProperty* yl_object_find_property_const(const YLValue* object, const char* name) {
  const YLObject* body = yl_value_as_object(object);
  if (body == nullptr || name == nullptr) return nullptr;
  /* Names are unique ignoring case, so an exact match is the property; code mostly spells a name the
   * way its class does, and the exact comparison is the cheap one (in line: names are short, and a
   * library call costs more than comparing them). */
  for (uint64_t i = 0; i < body->property_count; ++i) {
    const char* a = body->properties[i].name;
    const char* b = name;
    while (*a == *b && *a != '\0') ++a, ++b;
    if (*a == *b) return &body->properties[i];
  }
  for (uint64_t i = 0; i < body->property_count; ++i) {
    if (yl_ascii_iequal(body->properties[i].name, name)) return &body->properties[i];
  }
  return nullptr;
}

YLObjectProperty* yl_object_find_property(YLValue* object, const char* name) {
  return const_cast<YLObjectProperty*>(yl_object_find_property_const(object, name));
}

bool yl_object_define_property(YLValue* object, const char* name, const char* type_name, YLValue value) {
  YLObject* body = yl_value_as_object(object);
  if (body == nullptr || name == nullptr || has_property_named(body, name)) return refuse(&value);
  YLRuntime* runtime = body->header.node.runtime;
  if (!fits_runtime(value, runtime)) return refuse(&value);
  if (body->property_count == body->property_capacity && !grow_properties(body)) return refuse(&value);
  char* name_copy = pool_name(runtime, name);
  char* type_copy = type_name != nullptr ? pool_name(runtime, type_name) : nullptr;
  if (name_copy == nullptr || (type_name != nullptr && type_copy == nullptr)) {
    release_name(runtime, name_copy);
    release_name(runtime, type_copy);
    return refuse(&value);
  }
  body->properties[body->property_count++] = YLObjectProperty{name_copy, type_copy, value};
  return true;
}

struct YLObjectLayout {
  YLRuntime* runtime;
  uint64_t count;
  char** names;    /* name and type name of each property, one reference each */
  YLValue* values; /* one reference each */
};

YLObjectLayout* yl_object_layout_of(const YLValue* object) {
  const YLObject* body = yl_value_as_object(object);
  if (body == nullptr) return nullptr;
  YLRuntime* runtime = body->header.node.runtime;
  const uint64_t count = body->property_count;
  auto* layout = static_cast<YLObjectLayout*>(yl_runtime_callocate(runtime, 1, sizeof(YLObjectLayout)));
  char** names = static_cast<char**>(yl_runtime_callocate(runtime, 2 * count + 1, sizeof(char*)));
  auto* values = static_cast<YLValue*>(yl_runtime_callocate(runtime, count + 1, sizeof(YLValue)));
  if (layout == nullptr || names == nullptr || values == nullptr) {
    yl_runtime_free(runtime, layout);
    yl_runtime_free(runtime, names);
    yl_runtime_free(runtime, values);
    return nullptr;
  }
  for (uint64_t i = 0; i < count; ++i) {
    names[2 * i] = body->properties[i].name;
    names[2 * i + 1] = body->properties[i].type_name;
    values[i] = yl_value_copy(body->properties[i].value);
  }
  retain_names(runtime, names, 2 * count);
  *layout = YLObjectLayout{runtime, count, names, values};
  return layout;
}

void yl_object_layout_free(YLObjectLayout* layout) {
  if (layout == nullptr) return;
  for (uint64_t i = 0; i < layout->count; ++i) {
    release_name(layout->runtime, layout->names[2 * i]);
    release_name(layout->runtime, layout->names[2 * i + 1]);
    yl_value_release(&layout->values[i]);
  }
  yl_runtime_free(layout->runtime, layout->names);
  yl_runtime_free(layout->runtime, layout->values);
  yl_runtime_free(layout->runtime, layout);
}

bool yl_value_object_vm_like(YLClassMetadata* class_metadata, uint64_t module_id_high, uint64_t module_id_low,
                             const YLObjectLayout* layout, YLValue* out) {
  if (layout == nullptr || layout->runtime != current_runtime()) return false;
  YLValue object = yl_value_object_vm(class_metadata, module_id_high, module_id_low);
  YLObject* body = yl_value_as_object(&object);
  for (uint64_t i = 0; i < layout->count; ++i) {
    // grows exactly where defining one property at a time would
    if (body->property_count == body->property_capacity && !grow_properties(body)) {
      // the names carry no reference of this object yet: hand back only the values
      for (uint64_t j = 0; j < body->property_count; ++j) yl_value_release(&body->properties[j].value);
      body->property_count = 0;
      yl_value_release(&object);
      return false;
    }
    body->properties[body->property_count++] =
        YLObjectProperty{layout->names[2 * i], layout->names[2 * i + 1], yl_value_copy(layout->values[i])};
  }
  retain_names(layout->runtime, layout->names, 2 * layout->count);
  *out = object;
  return true;
}

// ---- ERROR frames ----------------------------------------------------------------------------------------

void yl_runtime_error_add_frame(YLRuntimeError* error, const char* routine_name, YLSourceLocation location) {
  if (error == nullptr) return;
  YLRuntime* runtime = error->header.node.runtime;
  // The frame array doubles: its capacity is the count rounded up to a power of two, so it grows when
  // the count is 0 or a power of two. An error raised a million calls deep then costs linear time.
  uint64_t count = error->frame_count;
  bool full = count == 0 || std::has_single_bit(count);
  uint64_t bytes = 0;
  if (full && __builtin_mul_overflow(count == 0 ? 1 : 2 * count, sizeof(YLRuntimeErrorFrame), &bytes)) return;
  char* name = yl_runtime_strdup(runtime, routine_name != nullptr ? routine_name : "<routine>");
  char* path = yl_runtime_strdup(runtime, location.path != nullptr ? location.path : "<source>");
  void* frames = error->frames;
  if (name != nullptr && path != nullptr && full)
    frames = yl_runtime_reallocate(runtime, error->frames, bytes);
  if (name == nullptr || path == nullptr || frames == nullptr) {
    yl_runtime_free(runtime, name);
    yl_runtime_free(runtime, path);
    return;
  }
  error->frames = static_cast<YLRuntimeErrorFrame*>(frames);
  error->frames[error->frame_count++] =
      YLRuntimeErrorFrame{name, path, location.offset, location.line, location.column};
}

}  // extern "C"
