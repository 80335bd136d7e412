/* A public header of the export check's own case: its extern "C" block is marked for export. */
#ifndef QARVI_TESTS_EXPORTS_PUBLIC_H
#define QARVI_TESTS_EXPORTS_PUBLIC_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

int yl_leak_public(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
