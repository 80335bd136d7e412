// Fuzzes URL parsing and redirect resolution: any text parses into a canonical form or is refused with
// one of the parser's codes; a canonical URL parses again to itself, and a Location resolved against a
// fixed base either is refused with a QUR code or gives a canonical URL that parses to itself as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "net/url/url.h"

namespace {

bool parse_code(const char* code) {
  for (const char* known : {"QUR1002", "QUR1003", "QUR1004", "QUR1005", "QUR1006", "QUR1007"})
    if (std::strcmp(code, known) == 0) return true;
  return false;
}

// The record is whole and its canonical URL parses to the same text.
void check_canonical(const QarviUrlParts& parts) {
  fuzz_support::check(parts.struct_size == 80 && parts.path[0] == '/');
  fuzz_support::check(std::strlen(parts.canonical_url) <= QARVI_URL_MAX_BYTES);
  fuzz_support::check(std::strlen(parts.fragment) <= QARVI_URL_FRAGMENT_MAX_BYTES);
  fuzz_support::check(parts.port != 0 && (parts.scheme_kind == 1 || parts.scheme_kind == 2));
  QarviUrlParts again;
  qarvi_url_parts_init(&again);
  QarviUrlError error;
  qarvi_url_error_init(&error);
  fuzz_support::check(qarvi_url_parse(parts.canonical_url, &again, &error));
  fuzz_support::check(std::strcmp(again.canonical_url, parts.canonical_url) == 0);
  fuzz_support::check(qarvi_url_same_origin(&parts, &again));
  qarvi_url_parts_free(&again);
  qarvi_url_error_free(&error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QarviUrlParts parts;
  qarvi_url_parts_init(&parts);
  QarviUrlError error;
  qarvi_url_error_init(&error);
  if (qarvi_url_parse(text.c_str(), &parts, &error)) {
    check_canonical(parts);
  } else {
    fuzz_support::check(parse_code(error.code) && error.message != nullptr);
  }
  qarvi_url_parts_free(&parts);

  static QarviUrlParts base = [] {
    QarviUrlParts parsed;
    qarvi_url_parts_init(&parsed);
    QarviUrlError base_error;
    qarvi_url_error_init(&base_error);
    fuzz_support::check(qarvi_url_parse("https://host.example:8443/a/b/c?q=1#f", &parsed, &base_error));
    return parsed;
  }();
  QarviUrlParts resolved;
  qarvi_url_parts_init(&resolved);
  if (qarvi_url_resolve_redirect(&base, text.c_str(), &resolved, &error)) {
    check_canonical(resolved);
  } else {
    fuzz_support::check(std::strncmp(error.code, "QUR", 3) == 0 && error.message != nullptr);
  }
  qarvi_url_parts_free(&resolved);
  qarvi_url_error_free(&error);
  return 0;
}
