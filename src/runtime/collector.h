/* The cycle collector: frees groups of value bodies and cells that only reference each other, by trial
 * deletion over a runtime's tracked-node list.
 *
 * Ownership: the collector frees only nodes that nothing outside the runtime's tracked nodes keeps
 * alive; everything else is left exactly as it was. It runs on the runtime's owner thread while no other
 * thread has the runtime entered, takes no lock of its own for the nodes, and allocates its snapshot and
 * mark stack from the runtime's allocator (a failure frees nothing and asks for a new collection). */
#ifndef QARVI_RUNTIME_COLLECTOR_H
#define QARVI_RUNTIME_COLLECTOR_H

#include <stdbool.h>
#include <stdint.h>

#include "runtime/runtime.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Runs one collection. *collected (optional) is set to 0 first and receives the number of nodes freed.
 * INVALID_ARGUMENT for NULL; WRONG_THREAD off the owner thread; BUSY while another thread has the
 * runtime entered or a collection of it is already running (nothing changes then); OUT_OF_MEMORY when
 * the snapshot or the mark stack cannot be allocated (nothing freed, the request set again). */
YLRuntimeStatus yl_runtime_collect_cycles(YLRuntime* runtime, uint64_t* collected);

/* Runs a collection when one was requested, none is running and no other thread has the runtime
 * entered; the answer is ignored. NULL does nothing. */
void yl_runtime_maybe_collect(YLRuntime* runtime);

/* Called once per edge of a node with the child and the visitor data. */
typedef void (*YLTrackedEdgeVisitor)(YLTrackedNode* child, void* data);

/* Reports each edge of the node (the bodies and cells it references: a cell's value; ARRAY elements in
 * order; MAP key then value per entry; CODEBLOCK capture cells; OBJECT property values). Immediate
 * values, metadata, modules and native payloads are no edges. NULL node or visitor does nothing. */
void yl_runtime_visit_tracked_edges(YLTrackedNode* node, YLTrackedEdgeVisitor visitor, void* data);

/* For a node flagged as being collected: drops every reference it holds. Values pointing to nodes not
 * being collected are released normally, those pointing to nodes being collected are only cleared;
 * capture cells not being collected are released and every capture slot cleared. Other nodes are
 * ignored. */
void yl_runtime_detach_tracked_edges(YLTrackedNode* node);

/* Destroys a node: a cell is untracked (unless `already_untracked`), its value released and its record
 * freed; a value body is destroyed as when its last reference goes (weak references and tracking are
 * skipped when already handled). An open NATIVE_RESOURCE runs its finalizer exactly once. */
void yl_runtime_destroy_tracked_node(YLTrackedNode* node, bool already_untracked);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
