/* GRAPH values: NATIVE_RESOURCE values ("qarvi.graph") holding the data and options of one chart: its
 * type (line, bar, pie or candle), titles, category labels, named series of numbers, candles, display
 * options and a revision that grows with every change. Programs change a GRAPH through its methods and
 * read it through its properties; the web form runtime renders its snapshot MAP and compares revisions
 * to notice changes. Nothing here draws.
 *
 * Ownership: a created value is one reference for the caller, in the context's runtime; the payload is
 * freed by the resource's finalizer. The labels, series and candles ARRAYs belong to the GRAPH and are
 * handed out by reference (the Labels, Series and Candles properties and the snapshot share them), so a
 * program sees later changes through them. Arguments are borrowed; a result slot receives one reference
 * for the caller. Error records are the caller's; their message is freed by qarvi_graph_error_free. Only
 * the runtime's owner thread reaches a GRAPH (affinity 2); nothing here locks. */
#ifndef QARVI_GUI_GRAPH_VALUE_H
#define QARVI_GUI_GRAPH_VALUE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "runtime/value_families.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_GRAPH_ERROR_STRUCT_SIZE 32u
#define QARVI_GRAPH_SPEC_STRUCT_SIZE 88u
#define QARVI_GRAPH_MAX_POINTS 100000u
#define QARVI_GRAPH_MAX_LINE_WIDTH 20.0

/* 0x10001: interface 1.1. Compatible: major part 1, minor part 0 or 1. */
uint32_t qarvi_graph_abi_version(void);
bool qarvi_graph_abi_is_compatible(uint32_t version);

typedef uint32_t QarviGraphStatus;
enum {
  QARVI_GRAPH_OK = 0,
  QARVI_GRAPH_INVALID_ARGUMENT = 1,
  QARVI_GRAPH_TYPE_ERROR = 2,
  QARVI_GRAPH_NOT_FOUND = 3,
  QARVI_GRAPH_LIMIT_EXCEEDED = 4,
  QARVI_GRAPH_OUT_OF_MEMORY = 5,
  QARVI_GRAPH_RUNTIME_ERROR = 6,
};

/* "ok", "invalid_argument", "type_error", "not_found", "limit_exceeded", "out_of_memory",
 * "runtime_error"; "unknown" for any other number. */
const char* qarvi_graph_status_name(QarviGraphStatus status);

/* Why a GRAPH operation failed: a status, a code such as "QGR5002" (empty when none) and an owned message
 * (NULL when none, or when it could not be allocated). */
typedef struct QarviGraphError {
  uint32_t struct_size; /* 32 */
  uint32_t status;      /* QarviGraphStatus */
  char code[16];
  char* message;
} QarviGraphError;

/* Sets struct_size 32 and clears the rest. NULL is ignored. */
void qarvi_graph_error_init(QarviGraphError* error);
/* Frees the message and clears the record to zero. NULL is ignored. */
void qarvi_graph_error_free(QarviGraphError* error);

/* What qarvi_graph_create makes: texts are borrowed and copied. */
typedef struct QarviGraphSpec {
  uint32_t struct_size;     /* at least 88 */
  const char* id;           /* required, non-empty */
  const char* type;         /* "line" (also "bar", "pie", "candle", "candlestick"; ASCII case ignored) */
  const char* title;        /* "" */
  const char* x_axis_title; /* "" */
  const char* y_axis_title; /* "" */
  const char* palette;      /* "theme" ("classic", "cool", "warm", "market", "monochrome") */
  const char* empty_text;   /* "No data" */
  uint8_t show_legend;      /* 1 */
  uint8_t show_grid;        /* 1 */
  uint8_t animation;        /* 1 */
  uint8_t smooth;           /* 0 */
  uint8_t stacked;          /* 0 */
  double line_width;        /* 2.0: above 0, at most 20 */
  int32_t max_points;       /* 1000: 1 to 100000 */
} QarviGraphSpec;

/* Clears the record and fills the defaults above. NULL is ignored. */
void qarvi_graph_spec_init(QarviGraphSpec* settings);

/* A new GRAPH value with empty data and revision 1, or the NULL value with the record filled (it is reset
 * first): status 1, "QGR5001", "valid graph specification is required" for a missing context or record, a
 * record smaller than 88 bytes, an empty id, an unknown type or palette, a line width outside (0, 20] or a
 * point limit outside 1 to 100000; status 5, "QGR5005" when the payload cannot be allocated; status 6,
 * "QGR5006", "cannot create graph runtime value: %s" when the runtime refuses the resource. */
YLValue qarvi_graph_create(YLExecutionContext* context, const QarviGraphSpec* settings,
                           QarviGraphError* error);

/* True for an open NATIVE_RESOURCE of type "qarvi.graph" whose payload the calling runtime and thread may
 * use. Every function below treats a value failing this test as absent. */
bool qarvi_graph_value_is(const YLValue* value);

/* Fills *result (NULL first) with the snapshot MAP: "kind", "id", "type", "title", "labels", "series",
 * "candles" (the GRAPH's own ARRAYs), "options" (a new MAP) and "revision". */
bool qarvi_graph_snapshot(const YLValue* value, YLValue* result, QarviGraphError* error);

/* Reads the property `name` (ASCII case ignored) into *result (NULL first); false with the record
 * filled, status 3, "QGR5004", "GRAPH has no property '%s'" for an unknown name. */
bool qarvi_graph_get_member(const YLValue* value, const char* name, YLValue* result, QarviGraphError* error);

/* Runs the method `name` (ASCII case ignored) with the borrowed arguments; its result (NULL for most
 * methods) in *result, which is NULL first. False with the record filled; a failed argument check leaves
 * the GRAPH unchanged. The context is not used. */
bool qarvi_graph_invoke(YLExecutionContext* context, const YLValue* value, const char* name,
                        const YLValue* arguments, size_t argument_count, YLValue* result,
                        QarviGraphError* error);

/* The GRAPH value family: member reads and method calls of GRAPH values on every engine, failures
 * defaulting to "QGR5006". */
extern const YLValueFamily qarvi_graph_value_family;

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviGraphError) == QARVI_GRAPH_ERROR_STRUCT_SIZE, "QarviGraphError layout");
static_assert(sizeof(QarviGraphSpec) == QARVI_GRAPH_SPEC_STRUCT_SIZE, "QarviGraphSpec layout");
#endif

#endif
