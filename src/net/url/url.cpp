// URL parsing and canonical forms: the parts record, the parser, component canonicalisation, dot
// segments, query texts, the same-origin test and redirect resolution.
#include "net/url/url.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// New escapes are written with these upper-case digits and kept escapes pass through upper_hex, so
// %c3 and %C3 end as the same text.
constexpr char kHex[] = "0123456789ABCDEF";

// ---- Small helpers ---------------------------------------------------------------------------------------

bool oom(QarviUrlError* error, const char* message) {
  // qur_error_set returns false in every case, so these helpers let a failing step report and
  // leave in one return statement.
  return qur_error_set(error, QARVI_URL_OUT_OF_MEMORY, 0, "QUR1900", "%s", message);
}

bool invalid_url(QarviUrlError* error, const char* message) {
  return qur_error_set(error, QARVI_URL_INVALID_URL, 0, "QUR1002", "%s", message);
}

bool invalid_authority(QarviUrlError* error, const char* message) {
  return qur_error_set(error, QARVI_URL_INVALID_AUTHORITY, 0, "QUR1004", "%s", message);
}

bool invalid_port(QarviUrlError* error, const char* message) {
  return qur_error_set(error, QARVI_URL_INVALID_PORT, 0, "QUR1005", "%s", message);
}

// The ranges cover ASCII only and do not depend on the locale, as the functions of <cctype> do.
// Bytes are passed as unsigned char so that those above 0x7F compare as large values, not negative
// ones.
bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char upper_hex(char c) {
  return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool unreserved(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Decides which bytes stand without an escape. Component mode is the strictest: a raw '&' or '='
// inside a query name or value would read as a separator. In the other modes '%' is handled before
// this test is reached.
bool copied_unchanged(unsigned char c, QarviUrlComponentMode mode) {
  if (unreserved(c)) return true;
  if (mode == QUR_MODE_COMPONENT) return false;
  // A raw '?' in a path would start the query; once inside the query or fragment it is plain data.
  if (c == '?') return mode != QUR_MODE_PATH;
  // strchr also finds the terminating NUL, so without the second test a zero byte would count as
  // listed and be copied raw. '#' is left out because a raw one would start a fragment.
  return std::strchr("!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

// Owns the eight texts of a record being built; hands them over with release().
struct PartsBuilder {
  QarviUrlParts parts{};
  // Sets the size word. Without it the destructor's qarvi_url_parts_free would clear the record
  // but free none of its texts.
  PartsBuilder() { qarvi_url_parts_init(&parts); }
  ~PartsBuilder() { qarvi_url_parts_free(&parts); }
  // A copy would hold the same pointers, and both destructors would free them.
  PartsBuilder(const PartsBuilder&) = delete;
  PartsBuilder& operator=(const PartsBuilder&) = delete;
};

// A buffer being built, freed on every way out unless its text is handed over with release().
struct BufferGuard {
  QarviUrlBuffer buffer{};
  BufferGuard() = default;
  ~BufferGuard() { qur_buffer_free(&buffer); }
  BufferGuard(const BufferGuard&) = delete;
  BufferGuard& operator=(const BufferGuard&) = delete;
  // The caller must free the returned text. Clearing the buffer leaves the destructor nothing to
  // free; the result is NULL when nothing, not even zero bytes, was appended.
  char* release() {
    char* data = buffer.data;
    buffer = QarviUrlBuffer{};
    return data;
  }
};

// Replaces the caller's record once a build has succeeded. Old texts are freed only when the size
// word is present; any other record is taken as uninitialised and overwritten. A record that
// carries the size word must therefore hold NULL or malloc'd pointers.
void store_parts(QarviUrlParts* out, QarviUrlParts* built) {
  if (out->struct_size == QARVI_URL_PARTS_STRUCT_SIZE) qarvi_url_parts_free(out);
  *out = *built;
  qarvi_url_parts_init(built);  // the texts now belong to *out
}

// ---- Authority
// ---------------------------------------------------------------------------------------------

bool check_authority_bytes(std::string_view authority, QarviUrlError* error) {
  if (authority.empty()) return invalid_authority(error, "URL host is missing");
  for (char ch : authority) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '@') return invalid_authority(error, "URL user-info is not allowed; use authentication options");
    // Only visible ASCII passes. Without '%', a host cannot be percent-encoded and a bracketed
    // address cannot carry a zone suffix; a non-ASCII name has to arrive in its ASCII form.
    if (c < 0x21 || c > 0x7E || c == '%' || c == '\\')
      return invalid_authority(error, "URL authority contains an invalid character");
  }
  return true;
}

// The views point into the text given to split_authority and are valid only as long as it is.
// explicit_port is also set for "host:", so parse_authority reports a missing port instead of
// using the default.
struct AuthorityParts {
  std::string_view host;
  std::string_view port;
  bool explicit_port = false;
  bool bracketed = false;
};

// Separates host and port without checking their contents; the authority must not be empty.
// "[::1]:8080" gives host "::1" and port "8080", with the brackets dropped and noted in the flag.
bool split_authority(std::string_view authority, AuthorityParts* out, QarviUrlError* error) {
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    // A closing bracket at index 1 means "[]", which holds no address.
    if (close == std::string_view::npos || close == 1)
      return invalid_authority(error, "URL contains a malformed bracketed IPv6 address");
    out->host = authority.substr(1, close - 1);
    out->bracketed = true;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return invalid_authority(error, "unexpected text follows the bracketed IPv6 address");
      out->port = rest.substr(1);
      out->explicit_port = true;
    }
    return true;
  }
  if (authority.find_first_of("[]") != std::string_view::npos)
    return invalid_authority(error, "URL contains an invalid host authority");
  const size_t colon = authority.find(':');
  // With two colons outside brackets it would be unclear which one starts the port: "::1:80" could
  // be a whole address or an address and a port.
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
    return invalid_authority(error, "IPv6 URL hosts must be enclosed in brackets");
  // Without a port, colon is npos and substr takes the whole authority.
  out->host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    out->port = authority.substr(colon + 1);
    out->explicit_port = true;
  }
  // Reached for an authority such as ":80".
  if (out->host.empty()) return invalid_authority(error, "URL host is missing");
  return true;
}

bool check_host_name(std::string_view host, QarviUrlError* error) {
  for (char ch : host) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_')
      return invalid_authority(error, "URL host contains an invalid character");
  }
  // A host of digits and dots must be a full IPv4 address and never reaches the label checks.
  // inet_pton wants four decimal parts, so "127.1" and "1.2.3.4." are refused. A lone "." also
  // ends here, which keeps labels non-empty below.
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    char text[QARVI_URL_HOST_MAX_BYTES + 1];
    // The copy fits because parse_authority has already compared the host size with the same
    // limit.
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    unsigned char address[4];
    if (inet_pton(AF_INET, text, address) != 1)
      return invalid_authority(error, "URL contains an invalid IPv4 address");
    return true;
  }
  std::string_view labels = host;
  if (labels.back() == '.') labels.remove_suffix(1);  // one trailing dot names the root and stays
  for (;;) {
    const size_t dot = labels.find('.');
    // For the last label dot is npos and substr takes the rest. "a..b" yields "a" and then an
    // empty label, which is refused.
    const std::string_view label = labels.substr(0, dot);
    if (label.empty()) return invalid_authority(error, "URL host contains an empty label");
    if (label.size() > QARVI_URL_LABEL_MAX_BYTES)
      return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007", "URL host label exceeds 63 bytes");
    if (label.front() == '-' || label.back() == '-')
      return invalid_authority(error, "URL host labels cannot begin or end with '-'");
    if (dot == std::string_view::npos) return true;
    labels.remove_prefix(dot + 1);
  }
}

bool parse_port(std::string_view text, uint16_t* port, QarviUrlError* error) {
  if (text.empty()) return invalid_port(error, "URL port is missing");
  // All characters are checked before any value is built, so "99999x" is reported for its letter
  // and not for its range.
  for (char c : text)
    if (!is_digit(static_cast<unsigned char>(c)))
      return invalid_port(error, "URL port must contain only decimal digits");
  uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit prevents overflow: the largest value ever computed is 65535 * 10 +
    // 9 = 655359. Leading zeros are accepted, so "0080" is port 80.
    if (value > 65535) return invalid_port(error, "URL port must be in the range 1..65535");
  }
  if (value == 0) return invalid_port(error, "URL port must be in the range 1..65535");
  *port = static_cast<uint16_t>(value);
  return true;
}

// Fills host, port, flags and authority text of the record from the authority bytes.
bool parse_authority(std::string_view authority, QarviUrlParts* parts, QarviUrlError* error) {
  if (!check_authority_bytes(authority, error)) return false;
  AuthorityParts split;
  if (!split_authority(authority, &split, error)) return false;
  // Must come before check_host_name, which copies the host into an array sized by this limit.
  if (split.host.size() > QARVI_URL_HOST_MAX_BYTES)
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007", "URL host exceeds the %u-byte limit",
                         QARVI_URL_HOST_MAX_BYTES);
  // Lowering makes Example.COM and example.com the same host text. The copy belongs to the record
  // at once, so the caller's PartsBuilder frees it if a later step fails.
  parts->host = qur_lower_copy(split.host.data(), split.host.size());
  if (parts->host == nullptr) return oom(error, "cannot allocate parsed URL");
  if (split.bracketed) {
    unsigned char address[16];
    // The binary address serves only as a validity test and is dropped; the host keeps its own
    // spelling apart from case. qarvi_url_same_origin deals with different spellings of one
    // address.
    if (inet_pton(AF_INET6, parts->host, address) != 1)
      return invalid_authority(error, "URL contains an invalid IPv6 address");
  } else if (!check_host_name(parts->host, error)) {
    return false;
  }
  parts->bracketed_host = split.bracketed;
  parts->explicit_port = split.explicit_port;
  // parse_scheme has already stored the scheme's default port, so it must run first; that value
  // stays when the URL names no port.
  if (split.explicit_port && !parse_port(split.port, &parts->port, error)) return false;
  const bool default_port = parts->port == (parts->tls ? 443 : 80);
  const char* format =
      split.bracketed ? (default_port ? "[%s]" : "[%s]:%u") : (default_port ? "%s" : "%s:%u");
  // The first call only measures the text. Formats without %u ignore the extra port argument, so
  // one call serves all four.
  const int length = std::snprintf(nullptr, 0, format, parts->host, static_cast<unsigned>(parts->port));
  parts->authority = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (parts->authority == nullptr) return oom(error, "cannot allocate parsed URL");
  std::snprintf(parts->authority, static_cast<size_t>(length) + 1, format, parts->host,
                static_cast<unsigned>(parts->port));
  return true;
}

// ---- Whole URL
// ---------------------------------------------------------------------------------------------

bool check_url_text(const char* url, size_t length, QarviUrlError* error) {
  if (length == 0) return invalid_url(error, "URL cannot be empty");
  if (length > QARVI_URL_MAX_BYTES)
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007", "URL exceeds the %u-byte limit",
                         QARVI_URL_MAX_BYTES);
  if (!qur_utf8_valid(url, length)) return invalid_url(error, "URL must be valid UTF-8");
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    // Spaces and non-ASCII characters pass here. The authority check refuses them later, while
    // path, query and fragment escape them: "/a b" becomes "/a%20b".
    if (c < 0x20 || c == 0x7F || c == '\\')
      return qur_error_set(error, QARVI_URL_INVALID_URL, 0, "QUR1002",
                           "URL contains an unsafe character at byte %zu", i);
  }
  return true;
}

bool parse_scheme(std::string_view url, QarviUrlParts* parts, size_t* rest, QarviUrlError* error) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//")
    return invalid_url(error, "URL must use the form http://host/path or https://host/path");
  const std::string_view scheme = url.substr(0, colon);
  if (qur_ascii_iequal_n(scheme.data(), scheme.size(), "http")) {
    parts->scheme_kind = QARVI_URL_SCHEME_HTTP;
    parts->port = 80;
  } else if (qur_ascii_iequal_n(scheme.data(), scheme.size(), "https")) {
    parts->scheme_kind = QARVI_URL_SCHEME_HTTPS;
    parts->tls = 1;
    parts->port = 443;
  } else {
    return qur_error_set(error, QARVI_URL_UNSUPPORTED_SCHEME, 0, "QUR1003",
                         "URL scheme must be HTTP or HTTPS");
  }
  // The stored scheme is the lower-case spelling, whatever case the URL used.
  parts->scheme = qur_strdup(parts->tls ? "https" : "http");
  if (parts->scheme == nullptr) return oom(error, "cannot allocate parsed URL");
  *rest = colon + 3;
  return true;
}

// Text that comes from a URL keeps its existing escapes and may not contain control bytes, unlike
// the raw text given to encode_text.
bool canonical_component(std::string_view text, QarviUrlComponentMode mode, size_t limit, char** out,
                         QarviUrlError* error) {
  return qur_canonicalize_component(text.data(), text.size(), mode, limit, true, out, error);
}

// Path, query and fragment after the authority.
bool parse_tail(std::string_view tail, QarviUrlParts* parts, QarviUrlError* error) {
  std::string_view fragment;
  // The fragment is cut off before looking for '?', because a fragment may contain one: "/a#b?c"
  // has the fragment "b?c" and no query.
  const size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    fragment = tail.substr(hash + 1);
    tail = tail.substr(0, hash);
    parts->has_fragment = 1;
  }
  std::string_view query;
  const size_t question = tail.find('?');
  if (question != std::string_view::npos) {
    query = tail.substr(question + 1);
    tail = tail.substr(0, question);
    // The flag records the '?' itself, so "/a?" keeps it in the canonical URL even though its
    // query is empty. has_fragment does the same for '#'.
    parts->has_query = 1;
  }
  if (tail.empty()) tail = "/";
  // A missing query or fragment is passed on as well and becomes an allocated empty text;
  // qur_rebuild_derived refuses a record in which one of them is NULL.
  return canonical_component(tail, QUR_MODE_PATH, QARVI_URL_COMPONENT_MAX_BYTES, &parts->path, error) &&
         canonical_component(query, QUR_MODE_QUERY, QARVI_URL_COMPONENT_MAX_BYTES, &parts->query, error) &&
         canonical_component(fragment, QUR_MODE_FRAGMENT, QARVI_URL_FRAGMENT_MAX_BYTES, &parts->fragment,
                             error);
}

// The order matters: the scheme sets the default port the authority step relies on, and the
// derived texts need all other parts. Texts stored before a failure stay in parts for its owner to
// free.
bool parse_into(const char* url, QarviUrlParts* parts, QarviUrlError* error) {
  const size_t length = std::strlen(url);
  if (!check_url_text(url, length, error)) return false;
  const std::string_view text(url, length);
  size_t authority_start = 0;
  if (!parse_scheme(text, parts, &authority_start, error)) return false;
  const size_t authority_end = text.find_first_of("#/?", authority_start);
  const std::string_view authority = text.substr(authority_start, authority_end - authority_start);
  if (!parse_authority(authority, parts, error)) return false;
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : text.substr(authority_end);
  return parse_tail(tail, parts, error) && qur_rebuild_derived(parts, error);
}

// ---- Query values
// ------------------------------------------------------------------------------------------

// The text of one scalar query value into *text (owned by *storage when allocated).
bool query_value_text(const YLValue* value, std::string_view* text, char** storage, char* number,
                      size_t number_size, QarviUrlError* error) {
  // The resulting view may point into the value, the number array or *storage, so these must
  // outlive its use. *storage is set only for decimals.
  switch (value->kind) {
    // A null value gives an empty text, so its pair reads "name=".
    case YL_VALUE_NULL:
      *text = "";
      return true;
    case YL_VALUE_LOGICAL:
      *text = value->as.logical != 0 ? "true" : "false";
      return true;
    // A 64-bit integer needs at most 20 characters, which fits the 40-byte array of the caller, so
    // the length snprintf returns is the length of the stored text.
    case YL_VALUE_INTEGER:
      *text = std::string_view(
          number, static_cast<size_t>(std::snprintf(number, number_size, "%" PRId64, value->as.integer)));
      return true;
    case YL_VALUE_NUMBER:
      // Infinities and NaN are refused. Seventeen significant digits let a double be read back
      // unchanged, at the price of longer texts: 0.1 becomes 0.10000000000000001.
      if (!std::isfinite(value->as.number))
        return qur_error_set(error, QARVI_URL_INVALID_OPTION, 0, "QUR1008",
                             "query NUMBER values must be finite");
      *text = std::string_view(
          number, static_cast<size_t>(std::snprintf(number, number_size, "%.17g", value->as.number)));
      return true;
    case YL_VALUE_DECIMAL: {
      char* rendered = yl_value_to_string(value);
      if (rendered == nullptr) return oom(error, "cannot allocate query value");
      *storage = qur_strdup(rendered);
      // The rendered text has its own release function. The copy is malloc'd, so the caller can
      // release *storage with free in all cases.
      yl_value_string_free(rendered);
      if (*storage == nullptr) return oom(error, "cannot allocate query value");
      *text = *storage;
      return true;
    }
    case YL_VALUE_STRING:
    case YL_VALUE_DATE:
    case YL_VALUE_DATETIME: {
      const std::string_view bytes(yl_value_string_data(value), yl_value_string_length(value));
      if (bytes.find('\0') != std::string_view::npos)
        return qur_error_set(error, QARVI_URL_INVALID_OPTION, 0, "QUR1008",
                             "query strings cannot contain embedded NUL bytes");
      *text = bytes;
      return true;
    }
    // An ARRAY inside an ARRAY also ends here, because qur_query_from_map unpacks one level only.
    default:
      return qur_error_set(error, QARVI_URL_TYPE_ERROR, 0, "QUR1001",
                           "query values must be scalar values or ARRAYs of scalar values");
  }
}

// True means failure, with the error filled. The length covers the whole query with its
// separators, not just the newest pair.
bool query_too_long(const QarviUrlBuffer& query, QarviUrlError* error) {
  if (query.length <= QARVI_URL_COMPONENT_MAX_BYTES) return false;
  qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007", "query exceeds the %u-byte limit",
                QARVI_URL_COMPONENT_MAX_BYTES);
  return true;
}

// Name and value must already be encoded, since they are copied as they are. "a=1" followed by a
// second pair becomes "a=1&b=2".
bool append_pair(QarviUrlBuffer* query, bool first, const char* name, const char* value,
                 QarviUrlError* error) {
  const size_t length = query->length;
  if ((!first && !qur_buffer_append_n(query, "&", 1)) || !qur_buffer_append(query, name) ||
      !qur_buffer_append_n(query, "=", 1) || !qur_buffer_append(query, value)) {
    // An append can fail after "&name=" is already in the buffer; returning to the old length
    // removes that partial pair. The data is still NULL if the first allocation failed.
    query->length = length;
    if (query->data != nullptr) query->data[length] = '\0';
    return oom(error, "cannot allocate query string");
  }
  return !query_too_long(*query, error);
}

// True means failure. It is asked before a pair is added, with the number of pairs already
// present, so reaching the maximum is already too many.
bool query_limit_reached(uint64_t count, QarviUrlError* error) {
  if (count < QARVI_URL_QUERY_MAX_PARAMETERS) return false;
  qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007", "query contains more than %u parameters",
                QARVI_URL_QUERY_MAX_PARAMETERS);
  return true;
}

// The input is raw data, not URL text: "a&b" becomes "a%26b", "50%" becomes "50%25" and a newline
// becomes "%0A". Text that is already encoded would be encoded a second time.
bool encode_text(std::string_view text, char** out, QarviUrlError* error) {
  return qur_canonicalize_component(text.data(), text.size(), QUR_MODE_COMPONENT,
                                    QARVI_URL_COMPONENT_MAX_BYTES, false, out, error);
}

// ---- Redirects
// ---------------------------------------------------------------------------------------------

bool base_complete(const QarviUrlParts* base) {
  // The fragment is not required: qur_strdup turns a NULL one into an empty copy when it is
  // inherited.
  return base->struct_size == QARVI_URL_PARTS_STRUCT_SIZE && base->scheme != nullptr &&
         base->canonical_url != nullptr && base->authority != nullptr && base->path != nullptr &&
         base->request_target != nullptr;
}

// Stricter than the check for a whole URL, which lets spaces through to be escaped: a space
// anywhere in a Location is refused.
bool check_location(std::string_view location, QarviUrlError* error) {
  if (location.size() > QARVI_URL_MAX_BYTES)
    return qur_error_set(error, QARVI_URL_REDIRECT_ERROR, 0, "QUR6002",
                         "redirect Location exceeds the URL limit");
  for (char ch : location) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '\\')
      return qur_error_set(error, QARVI_URL_REDIRECT_ERROR, 0, "QUR6002",
                           "redirect Location contains an unsafe character");
  }
  return true;
}

// The URL text a Location stands for against the base, before parsing.
bool candidate_url(const QarviUrlParts* base, std::string_view location, QarviUrlBuffer* out) {
  const size_t first = location.find_first_of(":/?#");
  if (first != std::string_view::npos && location[first] == ':')
    return qur_buffer_append_n(out, location.data(), location.size());
  // "//host/path" takes nothing but the scheme from the base.
  if (location.starts_with("//"))
    return qur_buffer_append(out, base->scheme) && qur_buffer_append_n(out, ":", 1) &&
           qur_buffer_append_n(out, location.data(), location.size());
  if (!qur_buffer_append(out, base->scheme) || !qur_buffer_append_n(out, "://", 3) ||
      !qur_buffer_append(out, base->authority))
    return false;
  bool ok = true;
  // An empty or fragment-only Location keeps the base's path and query. The request target holds
  // no fragment, so the one in the Location is the only one in the result.
  if (location.empty() || location.front() == '#') {
    ok = qur_buffer_append(out, base->request_target);
  } else if (location.front() == '?') {
    // A Location that starts with '?' replaces the base's query and keeps its path.
    ok = qur_buffer_append(out, base->path);
  } else if (location.front() != '/') {
    // The last path segment is replaced: base path "/a/b" with Location "c" gives "/a/c", and the
    // base's query is dropped. A Location starting with '/' matches no branch and directly follows
    // the authority.
    const char* last_slash = std::strrchr(base->path, '/');
    if (last_slash != nullptr)
      ok = qur_buffer_append_n(out, base->path, static_cast<size_t>(last_slash - base->path) + 1);
  }
  return ok && qur_buffer_append_n(out, location.data(), location.size());
}

}  // namespace

// ---- Records
// -------------------------------------------------------------------------------------------------

extern "C" void qarvi_url_parts_init(QarviUrlParts* parts) {
  if (parts == nullptr) return;
  // The old content may be uninitialised memory, so pointers in it are overwritten without being
  // freed. A filled record needs qarvi_url_parts_free first.
  std::memset(parts, 0, sizeof *parts);
  parts->struct_size = QARVI_URL_PARTS_STRUCT_SIZE;
}

extern "C" void qarvi_url_parts_free(QarviUrlParts* parts) {
  if (parts == nullptr) return;
  if (parts->struct_size == QARVI_URL_PARTS_STRUCT_SIZE) {
    for (char* text : {parts->scheme, parts->host, parts->authority, parts->path, parts->query,
                       parts->fragment, parts->request_target, parts->canonical_url})
      std::free(text);
  }
  // Clearing also removes the size word, so a second call frees nothing.
  std::memset(parts, 0, sizeof *parts);
}

// ---- Parsing
// -----------------------------------------------------------------------------------------------

extern "C" bool qarvi_url_parse(const char* url, QarviUrlParts* parts, QarviUrlError* error) {
  qur_error_reset(error);
  if (url == nullptr || parts == nullptr)
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001",
                         "qarvi_url_parse() requires a URL and output object");
  // The result is built apart from the caller's record, which stays untouched on failure. The old
  // texts are freed after the last read of url, so url may point into one of them.
  PartsBuilder built;
  if (!parse_into(url, &built.parts, error)) return false;
  store_parts(parts, &built.parts);
  return true;
}

extern "C" bool qur_canonicalize_component(const char* bytes, size_t length, QarviUrlComponentMode mode,
                                           size_t limit, bool refuse_control, char** out,
                                           QarviUrlError* error) {
  if (out == nullptr || (bytes == nullptr && length != 0))
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001",
                         "invalid URL component encoding request");
  if (!qur_utf8_valid(bytes, length)) return invalid_url(error, "URL text must be valid UTF-8");
  BufferGuard guard;
  QarviUrlBuffer& text = guard.buffer;
  // Appending zero bytes still allocates, so empty input gives an empty text and not NULL.
  if (!qur_buffer_append_n(&text, "", 0)) return oom(error, "cannot allocate encoded URL component");
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    char piece[3];
    size_t piece_length = 1;
    // In URL text a '%' must start a complete escape. The escape is kept and not decoded, so "%2f"
    // becomes "%2F" and does not turn into a path separator. In component mode '%' is data and
    // becomes "%25".
    if (c == '%' && mode != QUR_MODE_COMPONENT) {
      // The length test comes first so that the two digits are never read past the end: for "%4",
      // 0 + 2 >= 2 refuses it.
      if (i + 2 >= length || !is_hex(static_cast<unsigned char>(bytes[i + 1])) ||
          !is_hex(static_cast<unsigned char>(bytes[i + 2]))) {
        return qur_error_set(error, QARVI_URL_INVALID_PERCENT_ENCODING, 0, "QUR1006",
                             "URL contains an incomplete or invalid percent escape at byte %zu", i);
      }
      piece[0] = '%';
      piece[1] = upper_hex(bytes[i + 1]);
      piece[2] = upper_hex(bytes[i + 2]);
      piece_length = 3;
      // Together with the loop's own step this passes all three bytes of the escape.
      i += 2;
    } else if (refuse_control && (c < 0x20 || c == 0x7F)) {
      return qur_error_set(error, QARVI_URL_INVALID_URL, 0, "QUR1002",
                           "URL contains a control character at byte %zu", i);
    } else if (copied_unchanged(c, mode)) {
      piece[0] = static_cast<char>(c);
    } else {
      // The upper four bits give the first digit and the lower four the second. UTF-8 characters
      // are escaped byte by byte, so "é" (C3 A9) becomes "%C3%A9".
      piece[0] = '%';
      piece[1] = kHex[c >> 4];
      piece[2] = kHex[c & 15];
      piece_length = 3;
    }
    if (!qur_buffer_append_n(&text, piece, piece_length)) {
      return oom(error, "cannot allocate encoded URL component");
    }
    // The limit counts encoded bytes, so one escaped space uses three of it. Testing inside the
    // loop stops the text at most three bytes past the limit.
    if (text.length > limit) {
      return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007",
                           "encoded URL component exceeds the %zu-byte limit", limit);
    }
  }
  *out = guard.release();
  return true;
}

extern "C" bool qarvi_url_encode_component(const char* text, char** out, QarviUrlError* error) {
  qur_error_reset(error);
  // Cleared before any check, so a caller can free *out after a failure too.
  if (out != nullptr) *out = nullptr;
  if (text == nullptr || out == nullptr)
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001",
                         "URL component encoder requires input and output");
  return encode_text(text, out, error);
}

// The request target and canonical URL are put together from the other fields, so this must run
// again whenever one of those changes, as qarvi_url_resolve_redirect does.
extern "C" bool qur_rebuild_derived(QarviUrlParts* parts, QarviUrlError* error) {
  if (parts == nullptr || parts->scheme == nullptr || parts->authority == nullptr || parts->path == nullptr ||
      parts->query == nullptr || parts->fragment == nullptr)
    return qur_error_set(error, QARVI_URL_RUNTIME_ERROR, 0, "QUR1901", "URL object is incomplete");
  BufferGuard target_guard;
  QarviUrlBuffer& target = target_guard.buffer;
  // Path "/a", query "q=1" and fragment "top" give the target "/a?q=1"; "#top" is added to the
  // canonical URL only.
  if (!qur_buffer_append(&target, parts->path) ||
      (parts->has_query &&
       (!qur_buffer_append_n(&target, "?", 1) || !qur_buffer_append(&target, parts->query)))) {
    return oom(error, "cannot allocate HTTP request target");
  }
  if (target.length > QARVI_URL_MAX_BYTES) {
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007",
                         "HTTP request target exceeds the %u-byte limit", QARVI_URL_MAX_BYTES);
  }
  BufferGuard canonical_guard;
  QarviUrlBuffer& canonical = canonical_guard.buffer;
  if (!qur_buffer_append(&canonical, parts->scheme) || !qur_buffer_append_n(&canonical, "://", 3) ||
      !qur_buffer_append(&canonical, parts->authority) ||
      !qur_buffer_append_n(&canonical, target.data, target.length) ||
      (parts->has_fragment &&
       (!qur_buffer_append_n(&canonical, "#", 1) || !qur_buffer_append(&canonical, parts->fragment)))) {
    return oom(error, "cannot allocate canonical URL");
  }
  if (canonical.length > QARVI_URL_MAX_BYTES) {
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007",
                         "canonical URL exceeds the %u-byte limit", QARVI_URL_MAX_BYTES);
  }
  // Both new texts exist by now, so any failure above leaves the old pair in place.
  std::free(parts->request_target);
  std::free(parts->canonical_url);
  parts->request_target = target_guard.release();
  parts->canonical_url = canonical_guard.release();
  return true;
}

// Moves the path from input to output one segment at a time, as RFC 3986 describes. For
// "/a/b/../c" the output grows to "/a/b", "/../" cuts it to "/a", and "/c" makes "/a/c". The
// caller frees the result; NULL means a NULL path or failed allocation.
extern "C" char* qur_remove_dot_segments(const char* path) {
  if (path == nullptr) return nullptr;
  std::string_view input(path);
  BufferGuard guard;
  QarviUrlBuffer& output = guard.buffer;
  if (!qur_buffer_append_n(&output, "", 0)) return nullptr;
  // Cuts the output before its last '/', so "/a/b" becomes "/a". An output without a slash becomes
  // empty, so ".." above the root has no effect. The data must not be NULL, which the zero-byte
  // append above ensures.
  const auto cut_last_segment = [&output] {
    size_t cut = output.length;
    while (cut > 0 && output.data[cut - 1] != '/') --cut;
    output.length = cut > 0 ? cut - 1 : 0;
    output.data[output.length] = '\0';
  };
  bool ok = true;
  while (!input.empty() && ok) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Two of the three characters go; the remaining '/' starts the next segment. "/../" below
      // loses three of four for the same reason.
      input.remove_prefix(2);
    } else if (input == "/.") {
      // A final "/." or "/.." names a directory, so the result keeps a closing slash: "/a/.."
      // gives "/".
      ok = qur_buffer_append_n(&output, "/", 1);
      break;
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      cut_last_segment();
    } else if (input == "/..") {
      cut_last_segment();
      ok = qur_buffer_append_n(&output, "/", 1);
      break;
    } else if (input == "." || input == "..") {
      break;
    } else {
      // A leading slash is skipped in the search and travels with its segment. Searching from 0
      // would find that slash, give an empty segment and leave the loop without progress.
      const size_t end = input.find('/', input.front() == '/' ? 1 : 0);
      const std::string_view segment = input.substr(0, end);
      ok = qur_buffer_append_n(&output, segment.data(), segment.size());
      input.remove_prefix(segment.size());
    }
  }
  return ok ? guard.release() : nullptr;
}

// ---- Query texts
// -------------------------------------------------------------------------------------------

extern "C" bool qur_query_append_value(QarviUrlBuffer* query, const char* encoded_name, const YLValue* value,
                                       uint64_t* parameter_count, QarviUrlError* error) {
  if (query == nullptr || encoded_name == nullptr || value == nullptr || parameter_count == nullptr)
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "invalid query value conversion");
  if (query_limit_reached(*parameter_count, error)) return false;
  std::string_view text;
  char* storage = nullptr;
  char number[40];
  if (!query_value_text(value, &text, &storage, number, sizeof number, error)) return false;
  char* encoded = nullptr;
  const bool encoded_ok = encode_text(text, &encoded, error);
  // The text may point into storage, so it is freed only after encoding.
  std::free(storage);
  if (!encoded_ok) return false;
  // A count of zero means no pair has been written yet, so no '&' goes in front. The query and its
  // counter must therefore be used together.
  const bool appended = append_pair(query, *parameter_count == 0, encoded_name, encoded, error);
  std::free(encoded);
  if (!appended) return false;
  ++*parameter_count;
  return true;
}

extern "C" bool qur_query_from_map(const YLValue* map, char** out, uint64_t* parameter_count,
                                   QarviUrlError* error) {
  if (map == nullptr || map->kind != YL_VALUE_MAP)
    return qur_error_set(error, QARVI_URL_TYPE_ERROR, 0, "QUR1001", "URL option 'Query' must be a MAP");
  if (out == nullptr || parameter_count == nullptr)
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "invalid query value conversion");
  BufferGuard guard;
  QarviUrlBuffer& query = guard.buffer;
  uint64_t count = 0;
  const size_t entries = yl_map_count(map);
  for (size_t i = 0; i < entries; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(map, i);
    // A key that is not a STRING gets length 0 and is refused by the same test as an empty name.
    const size_t key_length = entry->key.kind == YL_VALUE_STRING ? yl_value_string_length(&entry->key) : 0;
    const std::string_view key(key_length != 0 ? yl_value_string_data(&entry->key) : "", key_length);
    if (key.empty() || key.find('\0') != std::string_view::npos)
      return qur_error_set(error, QARVI_URL_INVALID_OPTION, 0, "QUR1008",
                           "query parameter names must be non-empty STRING values");
    char* name = nullptr;
    bool ok = encode_text(key, &name, error);
    // An ARRAY repeats its name for each element: a = [1, 2] gives "a=1&a=2". An empty ARRAY adds
    // nothing.
    if (ok && entry->value.kind == YL_VALUE_ARRAY) {
      const size_t elements = yl_array_count(&entry->value);
      for (size_t j = 0; j < elements && ok; ++j)
        ok = qur_query_append_value(&query, name, yl_array_at(&entry->value, j), &count, error);
    } else if (ok) {
      ok = qur_query_append_value(&query, name, &entry->value, &count, error);
    }
    std::free(name);
    if (!ok) return false;
  }
  // An empty map, or one holding only empty ARRAYs, appended nothing; this makes the result an
  // empty text instead of NULL. The outputs are written only after this last step that can fail.
  if (query.data == nullptr && !qur_buffer_append_n(&query, "", 0))
    return oom(error, "cannot allocate query string");
  *out = guard.release();
  *parameter_count = count;
  return true;
}

extern "C" bool qarvi_url_build_query(const QarviUrlQueryParam* parameters, size_t count, char** out,
                                      QarviUrlError* error) {
  qur_error_reset(error);
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || (count != 0 && parameters == nullptr))
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001",
                         "query builder requires parameters and output");
  if (count > QARVI_URL_QUERY_MAX_PARAMETERS)
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007",
                         "query contains more than %u parameters", QARVI_URL_QUERY_MAX_PARAMETERS);
  BufferGuard guard;
  QarviUrlBuffer& query = guard.buffer;
  if (!qur_buffer_append_n(&query, "", 0)) return oom(error, "cannot allocate query string");
  for (size_t i = 0; i < count; ++i) {
    const QarviUrlQueryParam& parameter = parameters[i];
    // A size word of 0 is accepted as well, so a zero-initialised parameter needs only its name
    // and value set.
    if ((parameter.struct_size != QARVI_URL_QUERY_PARAM_STRUCT_SIZE && parameter.struct_size != 0) ||
        parameter.name == nullptr || parameter.name[0] == '\0')
      return qur_error_set(error, QARVI_URL_INVALID_OPTION, 0, "QUR1008",
                           "query parameter %zu requires a non-empty name", i + 1);
    char* name = nullptr;
    char* value = nullptr;
    // The chain stops at the first failure. Both pointers start as NULL, so the two frees below
    // are valid whichever step failed. A NULL value gives "name=".
    const bool ok = encode_text(parameter.name, &name, error) &&
                    encode_text(parameter.value != nullptr ? parameter.value : "", &value, error) &&
                    append_pair(&query, i == 0, name, value, error);
    std::free(name);
    std::free(value);
    if (!ok) return false;
  }
  *out = guard.release();
  return true;
}

// ---- Origins and redirects
// -------------------------------------------------------------------------------------

extern "C" bool qarvi_url_same_origin(const QarviUrlParts* a, const QarviUrlParts* b) {
  if (a == nullptr || b == nullptr || a->struct_size != QARVI_URL_PARTS_STRUCT_SIZE ||
      b->struct_size != QARVI_URL_PARTS_STRUCT_SIZE || a->host == nullptr || b->host == nullptr)
    return false;
  if (a->scheme_kind != b->scheme_kind || a->port != b->port) return false;
  if (qur_ascii_iequal(a->host, b->host)) return true;
  // One IPv6 address has several spellings, so bracketed hosts with different texts are compared
  // as 16 bytes: "::1" equals "0:0:0:0:0:0:0:1".
  if (!a->bracketed_host || !b->bracketed_host) return false;
  unsigned char left[16];
  unsigned char right[16];
  return inet_pton(AF_INET6, a->host, left) == 1 && inet_pton(AF_INET6, b->host, right) == 1 &&
         std::memcmp(left, right, sizeof left) == 0;
}

extern "C" bool qarvi_url_resolve_redirect(const QarviUrlParts* base, const char* location,
                                           QarviUrlParts* out, QarviUrlError* error) {
  qur_error_reset(error);
  if (base == nullptr || location == nullptr || out == nullptr || !base_complete(base))
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001",
                         "redirect resolution requires a parsed base URL and output");
  const std::string_view text(location);
  if (!check_location(text, error)) return false;
  BufferGuard candidate;
  if (!candidate_url(base, text, &candidate.buffer)) return oom(error, "cannot allocate redirect URL");
  PartsBuilder built;
  if (!qarvi_url_parse(candidate.buffer.data, &built.parts, error)) {
    // Running out of memory keeps its own status; any other parse failure is reported as a bad
    // Location. The NULL test comes first because the status is read through the pointer.
    if (error == nullptr || error->status != QARVI_URL_OUT_OF_MEMORY)
      qur_error_set(error, QARVI_URL_REDIRECT_ERROR, 0, "QUR6002",
                    "redirect Location is not a valid HTTP or HTTPS reference");
    return false;
  }
  // qarvi_url_parse leaves dot segments in the path. Removing them after the parse keeps dots in
  // the query or fragment untouched.
  char* path = qur_remove_dot_segments(built.parts.path);
  if (path == nullptr) return oom(error, "cannot allocate resolved redirect URL");
  std::free(built.parts.path);
  built.parts.path = path;
  // The base's fragment carries over when the Location has none: a base ending in "#top" and the
  // Location "/b" give "/b#top". A bare '#' in the Location counts as a fragment and prevents
  // this.
  if (text.find('#') == std::string_view::npos && base->has_fragment) {
    char* fragment = qur_strdup(base->fragment);
    if (fragment == nullptr) return oom(error, "cannot allocate resolved redirect URL");
    std::free(built.parts.fragment);
    built.parts.fragment = fragment;
    built.parts.has_fragment = 1;
  }
  // The parse built the derived texts from the old path and fragment, so they must be built again
  // before the record is handed over.
  if (!qur_rebuild_derived(&built.parts, error)) return false;
  // The base is not read after this point, so out may be the same record as base.
  store_parts(out, &built.parts);
  return true;
}
