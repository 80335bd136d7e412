/* The export check's own case: a public name, a helper that leaks (an internal header declares it and
 * it is exported), a helper kept hidden, which the check must not report, and a hidden helper that no
 * header declares, which only the check of every external name reports. */
#include "leak_internal.h"
#include "public.h"

int yl_leak_public(void) {
  return leak_helper() + leak_hidden();
}
int leak_helper(void) {
  return 1;
}
__attribute__((visibility("hidden"))) int leak_hidden(void) {
  return 2;
}
__attribute__((visibility("hidden"))) int undeclared_helper(void) {
  return 3;
}
