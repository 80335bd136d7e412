/* The strict JSON reader of form sources: RFC 8259 and nothing more, and less in three places (duplicate
 * object keys, unpaired surrogate escapes and numbers beyond the double range are refused). It keeps the
 * byte offset, line and column of every value and object key, so that every check made on the document
 * can name where it failed, and applies the form limits to nesting depth, string length and node count.
 * It is separate from the runtime's JSON codec, which keeps no positions.
 *
 * Positions: offsets count bytes from the start of the input; lines start at 1 and each line feed starts
 * a new one; columns start at 1 and count bytes. Arrays and objects stand at their opening bracket,
 * strings and keys at their opening quote, numbers, true, false and null at the byte just after them.
 *
 * Ownership: a parsed tree belongs to the caller and is freed whole with ylf_json_free; a node owns its
 * elements and members. The reader keeps its state in a per-call cursor, so separate inputs may be read
 * on separate threads. */
#ifndef QARVI_FORMS_FORM_JSON_H
#define QARVI_FORMS_FORM_JSON_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forms/form_common.h"

enum YLFJsonKind : uint32_t {
  YLF_JSON_NULL = 0,
  YLF_JSON_BOOLEAN = 1,
  YLF_JSON_INTEGER = 2, /* no fraction or exponent, within a signed 64-bit integer */
  YLF_JSON_NUMBER = 3,
  YLF_JSON_STRING = 4,
  YLF_JSON_ARRAY = 5,
  YLF_JSON_OBJECT = 6
};

struct YLFJsonValue;

/* One member of an object, positioned at the opening quote of its key. */
struct YLFJsonMember {
  std::string key;
  uint32_t line = 0;
  uint32_t column = 0;
  uint64_t offset = 0;
  std::unique_ptr<YLFJsonValue> value;
};

struct YLFJsonValue {
  YLFJsonKind kind = YLF_JSON_NULL;
  uint32_t line = 0;
  uint32_t column = 0;
  uint64_t offset = 0;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string string; /* every decoded byte, NUL bytes from \u0000 included */
  std::vector<std::unique_ptr<YLFJsonValue>> elements; /* document order */
  std::vector<YLFJsonMember> members;                  /* document order */
};

/* Reads `length` bytes of `text` as one JSON document under `limits` (the defaults when NULL is not
 * allowed: a missing text or limits record is INVALID_ARGUMENT). `origin` names the input at the start
 * of every message ("<memory>" when NULL). The root, or NULL with `error` set (first error wins). */
YLFJsonValue* ylf_json_parse(const char* origin, const char* text, size_t length, const YLFormLimits* limits,
                             YLFormError* error);
/* Frees a tree; NULL is ignored. */
void ylf_json_free(YLFJsonValue* node);
/* The member of an object node whose key equals `key` byte for byte; NULL for anything else. */
const YLFJsonMember* ylf_json_object_member(const YLFJsonValue* node, const char* key);
/* That member's value, or NULL. */
const YLFJsonValue* ylf_json_object_get(const YLFJsonValue* node, const char* key);

#endif
