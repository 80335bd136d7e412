/* The registry of value families: the kinds of value that answer member reads and method calls of their
 * own (MUTEX, ATOMICINTEGER and CHANNEL, TASK, REGEX, DATABASE, GRAPH, IMAGE, WEBSOCKET and the other
 * native-resource families, and form-control MAPs). A family registers one record: how it tells its
 * values (native-resource type names, or a kind test), its member read, its method call and the codes and
 * messages of its failures. Registration order is the order in which every engine tests a receiver; an
 * OBJECT is never a family's (its class answers), so only native resources and MAPs are looked up.
 *
 * The engines ask `yl_value_family_for` which family serves a receiver and build a failure's ERROR value
 * from the family's record in one way (vm/objects.h). The families of this build are registered by the
 * built-in layer's list (builtins/value_families.h); a test or a later subsystem registers its own with
 * `yl_value_family_register`, nothing in the engines changing.
 *
 * Ownership: records are borrowed and must stay valid for the rest of the process (a registration is
 * never removed, only replaced). A family's error record owns its message (yl_value_family_error_free).
 * Registration and look-up are safe from any thread; a look-up takes no lock. */
#ifndef QARVI_RUNTIME_VALUE_FAMILIES_H
#define QARVI_RUNTIME_VALUE_FAMILIES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* How many families the registry holds at most. */
#define YL_VALUE_FAMILY_CAPACITY 32u

/* What a family's member read or method call did. */
typedef enum YLValueFamilyOutcome {
  /* Not the family's member or method: the engine goes on with its own rules (a MAP's entry or
   * callable member; for a native resource the kind errors). */
  YL_VALUE_FAMILY_DECLINED = 0,
  YL_VALUE_FAMILY_ANSWERED = 1, /* the result slot holds the answer */
  YL_VALUE_FAMILY_FAILED = 2,   /* the error record says why (it may stay empty: the defaults) */
} YLValueFamilyOutcome;

/* Why a call failed. An ERROR value left in the result slot is the failure itself instead (it keeps its
 * own code, message and location); the record is then not read. */
typedef struct YLValueFamilyError {
  char code[16]; /* empty: the family's default code */
  char* message; /* owned (free()); NULL: the family's default message */
} YLValueFamilyError;

/* The code and message of a failure whose record carries none. */
typedef struct YLValueFamilyDefaults {
  const char* code;
  const char* message;
} YLValueFamilyDefaults;

/* Which engine asks: the IR executor and the tree interpreter report some families' failures under a
 * code of their own (direct_engine_code). */
typedef enum YLValueFamilyEngine {
  YL_VALUE_FAMILY_ENGINE_VM = 0,
  YL_VALUE_FAMILY_ENGINE_DIRECT = 1,
} YLValueFamilyEngine;

/* A member read: `receiver` and `name` borrowed, *result NULL on entry and one reference for the caller
 * when ANSWERED; the record is cleared on entry. Answers a YLValueFamilyOutcome. */
typedef uint32_t (*YLValueFamilyMemberRead)(const YLValue* receiver, const char* name, YLValue* result,
                                            YLValueFamilyError* error);

/* A method call in `context` (never NULL) with the lent arguments; otherwise as the member read. The
 * receiver is a reference the engine holds for the duration of the call. */
typedef uint32_t (*YLValueFamilyMethodCall)(YLExecutionContext* context, const YLValue* receiver,
                                            const char* name, const YLValue* arguments, size_t argument_count,
                                            YLValue* result, YLValueFamilyError* error);

/* The kinds of receiver a family serves (YLValueFamily.receivers). */
enum {
  YL_VALUE_FAMILY_NATIVE_RESOURCES = 1u << 0,
  YL_VALUE_FAMILY_MAPS = 1u << 1,
};

/* One family. At least one of type_names and accepts is given; with both, a value must pass both. Only
 * receivers of the kinds in `receivers` are offered to its test. */
typedef struct YLValueFamily {
  const char* name;              /* "REGEX", "form-control MAP", ...: unique in the registry */
  uint32_t receivers;            /* YL_VALUE_FAMILY_NATIVE_RESOURCES and/or YL_VALUE_FAMILY_MAPS */
  const char* const* type_names; /* NULL-terminated: native resources of these type names (exact bytes) */
  bool (*accepts)(const YLValue* receiver); /* kind test of a native resource or MAP receiver */
  YLValueFamilyMemberRead read_member;      /* NULL: no member reads (every read DECLINED) */
  YLValueFamilyMethodCall call_method;      /* NULL: no method calls (every call DECLINED) */
  YLValueFamilyDefaults member_failure;     /* code and message of a failed read without its own */
  YLValueFamilyDefaults method_failure;     /* the same for a failed call */
  const char* direct_engine_code; /* the code the IR executor and tree interpreter use instead of the
                                     defaults' codes; NULL: the same codes */
} YLValueFamily;

/* Adds `family` after the registered ones or, when one of the same name is registered, puts it in that
 * one's place in the order. False, nothing changed, for NULL, a record without name, receiver kinds or
 * test, without a default code and message for an operation it has, replacing one of other receiver
 * kinds, or for a full registry. */
bool yl_value_family_register(const YLValueFamily* family);

/* The first registered family whose test accepts the receiver: a NATIVE_RESOURCE or a MAP. NULL for
 * every other value and for values no family accepts. */
const YLValueFamily* yl_value_family_for(const YLValue* receiver);

/* The registered families in test order: how many, and the one at `index` (NULL past the end). */
size_t yl_value_family_count(void);
const YLValueFamily* yl_value_family_at(size_t index);

/* Fills the record: the code (cut to 15 bytes; NULL: empty) and the message formatted from `format`
 * (NULL: none, so the default applies), replacing a message set before. Nothing happens for NULL. */
void yl_value_family_error_set(YLValueFamilyError* error, const char* code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Frees the message and clears the record; NULL is ignored. */
void yl_value_family_error_free(YLValueFamilyError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
