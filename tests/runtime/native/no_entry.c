/* A shared library without the native-module entry symbol. */
int qarvi_test_not_a_module(void) {
  return 1;
}
