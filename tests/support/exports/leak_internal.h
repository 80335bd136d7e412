/* An internal header of the export check's own case: what it declares is no public name. */
#ifndef QARVI_TESTS_EXPORTS_LEAK_INTERNAL_H
#define QARVI_TESTS_EXPORTS_LEAK_INTERNAL_H

int leak_helper(void);
int leak_hidden(void);

#endif
