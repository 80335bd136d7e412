// The expected web form answers kept in tests/web/fixtures/.
#ifndef QARVI_TESTS_WEB_SUPPORT_FORM_FIXTURES_H
#define QARVI_TESTS_WEB_SUPPORT_FORM_FIXTURES_H

#include <string>

namespace web_test {

// The bytes of tests/web/fixtures/`name` without their final line feeds.
std::string fixture_text(const char* name);

}  // namespace web_test

#endif
