// Real PNG files made at test time: one colour over the whole picture, its rows in one stored zlib block,
// so that browsers decode them as well as the host serves them.
#ifndef QARVI_TESTS_WEB_SUPPORT_PNG_FIXTURE_H
#define QARVI_TESTS_WEB_SUPPORT_PNG_FIXTURE_H

#include <cstdint>
#include <string>

namespace web_fixture {

// The PNG bytes of a `width` x `height` RGB picture of one colour; at most 65535 bytes of rows.
std::string solid_png(uint32_t width, uint32_t height, uint8_t red, uint8_t green, uint8_t blue);

}  // namespace web_fixture

#endif
