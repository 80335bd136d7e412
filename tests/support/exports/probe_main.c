/* The entry of the export check's programs: they link code and export its symbols (-rdynamic) so that
 * the check reads what a host loading native modules would offer them. */
int main(void) {
  return 0;
}
