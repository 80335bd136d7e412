/* Request options, prepared requests and the REST contract of the URL client. */
#include "net/url/url_request.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/builtin_catalog.h"
#include "runtime/json.h"

namespace {

// Turns the arguments of a URL built-in into a prepared request that owns its texts, or into an
// error. Argument and option types are checked first, without building anything; then the URL is
// parsed and the options, credentials, cookies and body are applied in a fixed order, since later
// steps read what earlier ones stored. Checked options travel between these phases as an array of
// pointers into the caller's MAP, indexed by option number. The exported functions also hold the
// method and body rules of URLREQUEST and the start and end of a prepared request's life. The code
// keeps no changeable global state.
constexpr const char* kRestMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};

// The option table, in its order; the index is the option's identity below.
enum Option {
  kHeaders,
  kQuery,
  kConnectTimeoutMs,
  kTimeoutMs,
  kReadTimeoutMs,
  kMaxResponseBytes,
  kFollowRedirects,
  kMaxRedirects,
  kVerifyTls,
  kCaFile,
  kTlsServerName,
  kContentType,
  kBodyType,
  kBearerToken,
  kBasicAuth,
  kCookie,
  kUserAgent,
  kCookiePolicy,
  kAllowInsecureAuth,
  kAllowCrossOriginBody,
  // Sizes the name table and the found arrays, so it has to stay last. A new option needs a place
  // before it, a name at the same position in kOptionNames and, unless it is a text, a case in
  // check_option_value.
  kOptionCount
};

// Positions must match the enum: "TimeoutMs" at index 3 is kTimeoutMs. Swapped names would send a
// value to the wrong check, and a missing one would leave a null pointer for option_index to
// measure.
constexpr const char* kOptionNames[kOptionCount] = {
    "Headers",          "Query",           "ConnectTimeoutMs", "TimeoutMs",         "ReadTimeoutMs",
    "MaxResponseBytes", "FollowRedirects", "MaxRedirects",     "VerifyTLS",         "CAFile",
    "TLSServerName",    "ContentType",     "BodyType",         "BearerToken",       "BasicAuth",
    "Cookie",           "UserAgent",       "CookiePolicy",     "AllowInsecureAuth", "AllowCrossOriginBody"};

// The argument counts also describe the layout. The body, where there is one, is the last required
// argument at index least - 1, and the options follow it as argument number most.
struct Routine {
  const char* name;
  size_t least;
  size_t most;
};

// The values of least, 1, 2 and 3, differ, and later code tells the routines apart by them.
// Changing a count here means changing those tests too.
constexpr Routine kRoutines[] = {{"URLGET", 1, 2}, {"URLPOST", 2, 3}, {"URLREQUEST", 3, 4}};

// The view borrows the value's bytes and is valid only as long as the value is. An empty STRING
// gives a view on a literal, so its pointer is not null.
std::string_view text_of(const YLValue* value) {
  const size_t length = yl_value_string_length(value);
  return {length != 0 ? yl_value_string_data(value) : "", length};
}

// Needed where a text is later used as a C string, which would end at the first NUL and silently
// drop the rest.
bool is_string_without_nul(const YLValue* value) {
  return value->kind == YL_VALUE_STRING && text_of(value).find('\0') == std::string_view::npos;
}

// Refuses CR and LF, which would end a header line early and start another; a tab is allowed. The
// unsigned type matters: the UTF-8 byte 0xC3 is 195 here, while as a signed char it would be
// negative and fail the test.
bool is_single_line(std::string_view text) {
  for (const unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// NUL is a control character too, so a value that passes can also be used as a C string. An empty
// STRING passes.
bool is_single_line_string(const YLValue* value) {
  return value->kind == YL_VALUE_STRING && is_single_line(text_of(value));
}

bool oom(QarviUrlError* error, const char* message) {
  return qur_error_set(error, QARVI_URL_OUT_OF_MEMORY, 0, "QUR1900", "%s", message);
}

bool invalid_option(QarviUrlError* error, const char* message) {
  return qur_error_set(error, QARVI_URL_INVALID_OPTION, 0, "QUR1008", "%s", message);
}

// Overwrites a credential text with zero bytes before freeing it.
void wipe_free(char* text, size_t length) {
  if (text == nullptr) return;
  // Through a volatile pointer the writes must take place; ordinary ones just before free could be
  // dropped by the compiler as having no effect.
  volatile char* bytes = text;
  for (size_t i = 0; i < length; ++i) bytes[i] = 0;
  std::free(text);
}

// Matches without regard to letter case, so "timeoutms" gives 3. Lengths are compared first, so a
// mere beginning such as "Time" does not match.
int option_index(std::string_view name) {
  for (int i = 0; i < kOptionCount; ++i)
    if (name.size() == std::strlen(kOptionNames[i]) &&
        qur_ascii_iequal_n(name.data(), name.size(), kOptionNames[i]))
      return i;
  return -1;
}

// build_request_text writes Host, Content-Length and Connection itself from the URL and the body.
// A Transfer-Encoding from the caller would contradict the length framing used there.
bool is_transport_header(std::string_view name) {
  for (const char* reserved : {"Host", "Content-Length", "Transfer-Encoding", "Connection"})
    if (name.size() == std::strlen(reserved) && qur_ascii_iequal_n(name.data(), name.size(), reserved))
      return true;
  return false;
}

// Checks the Headers MAP in full before anything is copied, so apply_options can add the entries
// without repeating these tests.
bool check_headers(const YLValue* value, QarviUrlError* error) {
  if (value->kind != YL_VALUE_MAP)
    return qur_error_set(error, QARVI_URL_TYPE_ERROR, 0, "QUR1001", "URL option 'Headers' must be a MAP");
  const size_t count = yl_map_count(value);
  if (count > QARVI_URL_REQUEST_HEADER_MAX_COUNT)
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007",
                         "request contains more than %u headers", QARVI_URL_REQUEST_HEADER_MAX_COUNT);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(value, i);
    // The NUL test comes first because the name check takes a C string and would see only the part
    // before a NUL.
    if (!is_string_without_nul(&entry->key) || !qur_header_name_valid(yl_value_string_data(&entry->key)))
      return invalid_option(error, "request header names must be non-empty HTTP token strings");
    const std::string_view name = text_of(&entry->key);
    if (is_transport_header(name))
      return qur_error_set(error, QARVI_URL_INVALID_OPTION, 0, "QUR1008",
                           "request header '%s' is controlled by the URL transport", name.data());
    if (!is_single_line_string(&entry->value))
      return invalid_option(error, "request header values must be single-line STRING values");
    // The 4 stands for the colon, the space and the line end around each header: "Accept" with
    // "text/html" counts 6 + 9 + 4 = 19 bytes.
    const size_t size = name.size() + text_of(&entry->value).size() + 4;
    // Unsigned sums wrap on overflow, which shows as a result smaller than one of its parts.
    if (size < name.size() || total + size < total)
      return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007", "request header size overflow");
    total += size;
    if (total > QARVI_URL_REQUEST_HEADER_MAX_BYTES)
      return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007",
                           "request headers exceed the %u-byte limit", QARVI_URL_REQUEST_HEADER_MAX_BYTES);
    // A MAP can hold "Accept" and "accept" as two keys, but HTTP treats them as one name.
    // Comparing each name with the earlier ones is affordable because the count was limited above.
    for (size_t j = 0; j < i; ++j) {
      const std::string_view earlier = text_of(&yl_map_entry_at(value, j)->key);
      if (earlier.size() == name.size() && qur_ascii_iequal_n(earlier.data(), earlier.size(), name.data()))
        return invalid_option(error, "request header is specified more than once (name omitted)");
    }
  }
  return true;
}

// Accepts a MAP with exactly the two credentials, in either order and any letter case.
// add_basic_auth relies on this and looks both up without testing for absence.
bool check_basic_auth(const YLValue* value, QarviUrlError* error) {
  if (value->kind != YL_VALUE_MAP)
    return qur_error_set(error, QARVI_URL_TYPE_ERROR, 0, "QUR1001", "URL option 'BasicAuth' must be a MAP");
  size_t usernames = 0, passwords = 0;
  const size_t count = yl_map_count(value);
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(value, i);
    // Tested before the comparisons, which read the key as a C string.
    const bool named = is_string_without_nul(&entry->key) && !text_of(&entry->key).empty();
    const bool username = named && qur_ascii_iequal(yl_value_string_data(&entry->key), "Username");
    const bool password = named && qur_ascii_iequal(yl_value_string_data(&entry->key), "Password");
    if (!username && !password)
      return invalid_option(error, "BasicAuth supports only Username and Password STRING values");
    if (!is_single_line_string(&entry->value))
      return invalid_option(error, "BasicAuth Username and Password must be single-line STRING values");
    usernames += username ? 1 : 0;
    passwords += password ? 1 : 0;
  }
  // Counting catches keys that differ only in case: "Username" together with "USERNAME" gives 2
  // and is refused, as is a missing field with 0.
  if (usernames != 1 || passwords != 1)
    return invalid_option(error, "BasicAuth requires exactly one Username and one Password");
  size_t matches = 0;
  for (const char* field : {"Username", "Password"}) {
    // Basic authentication joins the two with a colon and the receiver splits at the first one, so
    // a user name may not contain it while a password may. A tab, which the single-line test lets
    // through, is refused here.
    for (const unsigned char c : text_of(qur_map_get_ci(value, field, &matches)))
      if (c < 0x20 || c == 0x7F || (c == ':' && field[0] == 'U'))
        return invalid_option(error, "BasicAuth forbids control characters and ':' in Username");
  }
  return true;
}

// The ranges are 0 to 20 for MaxRedirects, 1 to 268435456 for MaxResponseBytes and 1 to 4294967295
// for the timeouts. The last is the largest uint32_t, so the narrowing in apply_options loses
// nothing. A timeout of 0 is refused and does not mean "no limit".
bool check_integer(int option, const YLValue* value, QarviUrlError* error) {
  const int64_t least = option == kMaxRedirects ? 0 : 1;
  const int64_t most = option == kMaxRedirects ? 20 : option == kMaxResponseBytes ? 268435456 : 4294967295;
  if (value->kind == YL_VALUE_INTEGER && value->as.integer >= least && value->as.integer <= most) return true;
  return qur_error_set(error, QARVI_URL_INVALID_OPTION, 0, "QUR1008",
                       "URL option '%s' must be an INTEGER in the range %ld..%ld", kOptionNames[option],
                       static_cast<long>(least), static_cast<long>(most));
}

bool check_text(int option, const YLValue* value, QarviUrlError* error) {
  if (!is_single_line_string(value))
    return qur_error_set(error, QARVI_URL_TYPE_ERROR, 0, "QUR1001",
                         "URL option '%s' must be a single-line STRING", kOptionNames[option]);
  const char* text = yl_value_string_data(value);
  // Only these two may not be empty at this point. An empty CAFile, TLSServerName, BearerToken or
  // Cookie is accepted and acts as if it had not been given; an empty CookiePolicy or BodyType
  // fails the word lists below.
  if ((option == kContentType || option == kUserAgent) && text_of(value).empty())
    return qur_error_set(error, QARVI_URL_INVALID_OPTION, 0, "QUR1008", "URL option '%s' cannot be empty",
                         kOptionNames[option]);
  if (option == kCookiePolicy && !qur_ascii_iequal(text, "manual") && !qur_ascii_iequal(text, "omit"))
    return invalid_option(error, "CookiePolicy must be 'manual' or 'omit'");
  if (option == kBodyType && !qur_ascii_iequal(text, "text") && !qur_ascii_iequal(text, "json") &&
      !qur_ascii_iequal(text, "form"))
    return invalid_option(error, "BodyType must be 'text', 'json', or 'form'");
  return true;
}

bool check_option_value(int option, const YLValue* value, QarviUrlError* error) {
  switch (option) {
    case kHeaders:
      return check_headers(value, error);
    case kQuery:
      // Only the kind is checked here; the entries are examined when merge_query turns them into
      // text.
      if (value->kind == YL_VALUE_MAP) return true;
      return qur_error_set(error, QARVI_URL_TYPE_ERROR, 0, "QUR1001", "URL option 'Query' must be a MAP");
    case kConnectTimeoutMs:
    case kTimeoutMs:
    case kReadTimeoutMs:
    case kMaxResponseBytes:
    case kMaxRedirects:
      return check_integer(option, value, error);
    case kFollowRedirects:
    case kVerifyTls:
    case kAllowInsecureAuth:
    case kAllowCrossOriginBody:
      if (value->kind == YL_VALUE_LOGICAL) return true;
      return qur_error_set(error, QARVI_URL_TYPE_ERROR, 0, "QUR1001", "URL option '%s' must be LOGICAL",
                           kOptionNames[option]);
    case kBasicAuth:
      return check_basic_auth(value, error);
    default:
      // Takes the options without a case above, which are all texts. An option of another kind
      // added without its own case would be demanded as a STRING.
      return check_text(option, value, error);
  }
}

// The options MAP checked entry by entry; `found` gets each option's value (NULL when absent).
bool check_options(const YLValue* options, const YLValue* found[kOptionCount], QarviUrlError* error) {
  // The caller passes an uninitialised array, and a null entry has two meanings below: the option
  // is absent, and it has not been seen yet.
  for (int i = 0; i < kOptionCount; ++i) found[i] = nullptr;
  if (options == nullptr) return true;
  const size_t count = yl_map_count(options);
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(options, i);
    if (!is_string_without_nul(&entry->key) || text_of(&entry->key).empty())
      return invalid_option(error, "URL option names must be non-empty STRING values");
    const int option = option_index(text_of(&entry->key));
    if (option < 0) return invalid_option(error, "unknown URL request option (unrecognized name omitted)");
    // Reached when two keys differ only in case, such as "TimeoutMs" and "timeoutms", which map to
    // the same index.
    if (found[option] != nullptr)
      return qur_error_set(error, QARVI_URL_INVALID_OPTION, 0, "QUR1008",
                           "URL request option '%s' is specified more than once", kOptionNames[option]);
    if (!check_option_value(option, &entry->value, error)) return false;
    // Stores a pointer into the options MAP, not a copy, so the arguments have to stay unchanged
    // until the request is built.
    found[option] = &entry->value;
  }
  return true;
}

// Returns false so that a rule can report and fail in one statement. A null error is allowed and
// means that the caller wants only the verdict.
bool rest_failure(QarviBuiltinError* error, const char* code, const char* message) {
  if (error != nullptr) *error = QarviBuiltinError{code, message};
  return false;
}

void reset_pair(QarviBuiltinError* error) {
  if (error != nullptr) *error = QarviBuiltinError{"", ""};
}

// The result points into the constant table and needs no release; letter case does not matter.
const Routine* routine_named(const char* name) {
  if (name == nullptr) return nullptr;
  for (const Routine& routine : kRoutines)
    if (qur_ascii_iequal(name, routine.name)) return &routine;
  return nullptr;
}

// Appends the Query option to the query already in the URL: "a=1" with a MAP holding b = 2 becomes
// "a=1&b=2". A key present in both stays twice, since nothing is replaced.
bool merge_query(QarviUrlPreparedRequest* request, const YLValue* query_map, QarviUrlError* error) {
  char* added = nullptr;
  if (!qur_query_from_map(query_map, &added, &request->query_parameter_count, error)) return false;
  // An empty MAP leaves the URL exactly as parsed, without adding a bare question mark.
  if (added[0] == '\0') {
    std::free(added);
    return true;
  }
  QarviUrlBuffer merged{};
  const bool has_old = request->url.query != nullptr && request->url.query[0] != '\0';
  // The separator is written only after an existing non-empty query, so a URL ending in "?" does
  // not yield "?&b=2".
  const bool built =
      (!has_old || (qur_buffer_append(&merged, request->url.query) && qur_buffer_append(&merged, "&"))) &&
      qur_buffer_append(&merged, added);
  std::free(added);
  if (!built) {
    qur_buffer_free(&merged);
    return oom(error, "cannot allocate merged query");
  }
  if (merged.length > QARVI_URL_MAX_BYTES) {
    qur_buffer_free(&merged);
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007",
                         "merged query exceeds the %u-byte limit", QARVI_URL_MAX_BYTES);
  }
  std::free(request->url.query);
  // The URL now owns the merged buffer's memory, so the buffer must not be freed after this line.
  request->url.query = merged.data;
  request->url.has_query = 1;
  // Texts derived from the URL's parts, such as the request target, would otherwise still carry
  // the old query.
  if (!qur_rebuild_derived(&request->url, error)) return oom(error, "cannot allocate merged query");
  return true;
}

// An absent option keeps the default already in the slot and counts as success.
bool copy_text_option(char** slot, const YLValue* value, const char* option, QarviUrlError* error) {
  return value == nullptr || qur_replace_owned_string(slot, yl_value_string_data(value), option, error);
}

// Copies checked values over the defaults. It repeats no type or range tests, so check_options
// must have accepted the same array before.
bool apply_options(QarviUrlPreparedRequest* request, const YLValue* const found[kOptionCount],
                   QarviUrlError* error) {
  // This list and number_options below are parallel, so an entry added or moved in one needs the
  // same change in the other, and the loop count follows their length.
  uint32_t* const numbers[] = {&request->connect_timeout_ms, &request->timeout_ms, &request->read_timeout_ms,
                               &request->max_response_bytes, &request->max_redirects};
  const int number_options[] = {kConnectTimeoutMs, kTimeoutMs, kReadTimeoutMs, kMaxResponseBytes,
                                kMaxRedirects};
  for (size_t i = 0; i < 5; ++i)
    if (found[number_options[i]] != nullptr)
      *numbers[i] = static_cast<uint32_t>(found[number_options[i]]->as.integer);
  // Parallel to flag_options in the same way.
  bool* const flags[] = {&request->follow_redirects, &request->verify_tls, &request->allow_insecure_auth,
                         &request->allow_cross_origin_body};
  const int flag_options[] = {kFollowRedirects, kVerifyTls, kAllowInsecureAuth, kAllowCrossOriginBody};
  for (size_t i = 0; i < 4; ++i)
    if (found[flag_options[i]] != nullptr) *flags[i] = found[flag_options[i]]->as.logical != 0;
  // check_text admits only "manual" and "omit", so anything but "omit" here is "manual", which is
  // also the default.
  if (found[kCookiePolicy] != nullptr)
    request->cookie_omit = qur_ascii_iequal(yl_value_string_data(found[kCookiePolicy]), "omit");
  if (!copy_text_option(&request->ca_file, found[kCaFile], "CAFile", error) ||
      !copy_text_option(&request->tls_server_name, found[kTlsServerName], "TLSServerName", error) ||
      !copy_text_option(&request->user_agent, found[kUserAgent], "UserAgent", error) ||
      !copy_text_option(&request->content_type, found[kContentType], "ContentType", error) ||
      !copy_text_option(&request->body_type, found[kBodyType], "BodyType", error))
    return false;
  const YLValue* headers = found[kHeaders];
  const size_t count = headers != nullptr ? yl_map_count(headers) : 0;
  // The caller's headers enter the list before any that are derived from options, which lets the
  // later steps detect conflicts with them.
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(headers, i);
    if (!qur_request_add_header(&request->headers, yl_value_string_data(&entry->key),
                                yl_value_string_data(&entry->value), error))
      return error->status == QARVI_URL_OUT_OF_MEMORY ? oom(error, "cannot copy request headers") : false;
  }
  return true;
}

// Makes content_type hold the type whichever way it was given, so that encode_body does not add a
// default over it. It must run after apply_options and before encode_body: in between, a non-empty
// content_type can only come from the ContentType option, which is what the conflict test relies
// on.
bool adopt_content_type_header(QarviUrlPreparedRequest* request, QarviUrlError* error) {
  const char* header = qur_prepared_header_value(&request->headers, "Content-Type");
  if (header == nullptr) return true;
  if (request->content_type[0] != '\0')
    return invalid_option(error, "ContentType and Headers['Content-Type'] cannot both be specified");
  return qur_replace_owned_string(&request->content_type, header, "ContentType", error);
}

// Needs the parsed URL. It is called before a credential is encoded or added, so a refusal leaves
// no Authorization header behind.
bool require_https(const QarviUrlPreparedRequest* request, QarviUrlError* error) {
  if (request->url.tls || request->allow_insecure_auth) return true;
  return qur_error_set(
      error, QARVI_URL_SECURITY_ERROR, 0, "QUR6006",
      "authentication helpers require HTTPS; AllowInsecureAuth is for explicit HTTP testing only");
}

// Accepts letters, digits and -._~+/ followed by optional equals signs at the end. "abc==" passes;
// "=", "ab=c" and "a b" do not.
bool bearer_token_valid(std::string_view token) {
  if (token.size() > 65504) return false;
  size_t i = 0;
  // strchr also finds the terminating NUL of its list, so the token must be free of NUL bytes,
  // which check_text has ensured. Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range
  // covers both cases.
  while (i < token.size() &&
         (std::strchr("-._~+/", token[i]) != nullptr || (token[i] >= '0' && token[i] <= '9') ||
          ((token[i] | 0x20) >= 'a' && (token[i] | 0x20) <= 'z')))
    ++i;
  // Requires at least one character before the padding.
  if (i == 0) return false;
  while (i < token.size() && token[i] == '=') ++i;
  return i == token.size();
}

// Adds "<prefix><credential>" as the Authorization header, wiping the temporary text.
bool add_authorization(QarviUrlPreparedRequest* request, const char* prefix, const char* credential,
                       size_t length, const char* oom_message, QarviUrlError* error) {
  const size_t prefix_length = std::strlen(prefix);
  char* value = static_cast<char*>(std::malloc(prefix_length + length + 1));
  if (value == nullptr) return oom(error, oom_message);
  std::memcpy(value, prefix, prefix_length);
  std::memcpy(value + prefix_length, credential, length);
  value[prefix_length + length] = '\0';
  // The list has to keep its own copy, because the text is wiped and freed right after.
  const bool ok = qur_request_add_header(&request->headers, "Authorization", value, error);
  wipe_free(value, prefix_length + length);
  // Only a memory failure gets the option's own message; another failure keeps the report already
  // in error.
  return ok || (error->status == QARVI_URL_OUT_OF_MEMORY ? oom(error, oom_message) : false);
}

// Returns a terminated text that the caller frees, or null when memory runs out.
char* base64_encode(const unsigned char* bytes, size_t length, size_t* out_length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each started group of three bytes becomes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  // One more byte is allocated for the terminator.
  const size_t size = (length + 2) / 3 * 4;
  char* out = static_cast<char*>(std::malloc(size + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    // Bytes beyond the end count as zero, and the padding below marks them. "a:b" is 0x613A62,
    // which splits into 24, 19, 41 and 34 and gives "YTpi"; a single byte gives two characters and
    // "==".
    const uint32_t a = bytes[i], b = i + 1 < length ? bytes[i + 1] : 0, c = i + 2 < length ? bytes[i + 2] : 0;
    const uint32_t triple = (a << 16) | (b << 8) | c;
    out[o++] = kAlphabet[(triple >> 18) & 63];
    out[o++] = kAlphabet[(triple >> 12) & 63];
    out[o++] = i + 1 < length ? kAlphabet[(triple >> 6) & 63] : '=';
    out[o++] = i + 2 < length ? kAlphabet[triple & 63] : '=';
  }
  out[o] = '\0';
  *out_length = o;
  return out;
}

// Joins user name and password with a colon, encodes them and adds the header. Both temporary
// texts contain the credentials, so each is wiped as soon as it is no longer needed, also when a
// later step fails.
bool add_basic_auth(QarviUrlPreparedRequest* request, const YLValue* basic, QarviUrlError* error) {
  size_t matches = 0;
  const std::string_view username = text_of(qur_map_get_ci(basic, "Username", &matches));
  const std::string_view password = text_of(qur_map_get_ci(basic, "Password", &matches));
  // The first test keeps the subtraction in the second from wrapping. Together they limit the
  // joined text, colon included, to 49128 bytes, which encode to 49128 / 3 * 4 = 65504 characters,
  // the same bound that bearer_token_valid sets.
  if (username.size() > 49128 || password.size() >= 49128 - username.size())
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007",
                         "BasicAuth credentials exceed the header limit");
  const size_t joined_length = username.size() + 1 + password.size();
  // No terminator is stored, since the encoder works by length.
  char* joined = static_cast<char*>(std::malloc(joined_length));
  if (joined == nullptr) return oom(error, "cannot allocate BasicAuth header");
  std::memcpy(joined, username.data(), username.size());
  joined[username.size()] = ':';
  std::memcpy(joined + username.size() + 1, password.data(), password.size());
  size_t encoded_length = 0;
  char* encoded = base64_encode(reinterpret_cast<unsigned char*>(joined), joined_length, &encoded_length);
  // Comes before the null test, so the plain credentials are wiped even if encoding failed.
  wipe_free(joined, joined_length);
  if (encoded == nullptr) return oom(error, "cannot allocate BasicAuth header");
  const bool ok = add_authorization(request, "Basic ", encoded, encoded_length,
                                    "cannot allocate BasicAuth header", error);
  wipe_free(encoded, encoded_length);
  return ok;
}

// Printable ASCII except space, double quote, comma, semicolon and backslash. Bytes from 0x80 up
// are refused, so other characters must arrive already encoded.
bool cookie_octet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

// Uses the header name check on a text of one character, as cookie names follow the same token
// rule. NUL is excluded first because it would make the probe an empty string.
bool token_char(char c) {
  const char probe[2] = {c, '\0'};
  return c != '\0' && qur_header_name_valid(probe);
}

// Reads one name=value pair per round. For "a=1; b=2" the first round stops at the semicolon,
// skips the blank, and the second ends exactly at the end of the text, which is the only way to
// succeed.
bool cookie_valid(std::string_view text) {
  if (text.size() > 65536) return false;
  size_t i = 0;
  for (;;) {
    const size_t name_start = i;
    while (i < text.size() && token_char(text[i])) ++i;
    // Refuses an empty name and a name without an equals sign; an empty value, as in "a=", is
    // fine.
    if (i == name_start || i == text.size() || text[i] != '=') return false;
    ++i;
    // An opening quote must be closed, and only a semicolon or the end may follow the closing one.
    const bool quoted = i < text.size() && text[i] == '"';
    if (quoted) ++i;
    while (i < text.size() && cookie_octet(static_cast<unsigned char>(text[i]))) ++i;
    if (quoted) {
      if (i == text.size() || text[i] != '"') return false;
      ++i;
    }
    if (i == text.size()) return true;
    if (text[i] != ';') return false;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // A semicolon promises another pair, so "a=1;" and "a=1; " are refused.
    if (i == text.size()) return false;
  }
}

// Goes from the end so that removing an entry does not affect those still to be looked at.
void remove_cookie_headers(QarviUrlHeaderList* list) {
  for (size_t i = list->count; i-- > 0;)
    if (qur_ascii_iequal(list->headers[i].name, "Cookie") ||
        qur_ascii_iequal(list->headers[i].name, "Cookie2"))
      qur_request_remove_header(list, i);
}

// Runs after apply_options, because the conflicts it looks for involve headers already in the
// list.
bool apply_auth_and_cookies(QarviUrlPreparedRequest* request, const YLValue* const found[kOptionCount],
                            QarviUrlError* error) {
  const YLValue* bearer = found[kBearerToken];
  const YLValue* basic = found[kBasicAuth];
  // Read before this function adds its own header, so it tells only whether the caller supplied
  // one.
  const bool has_authorization = qur_http_request_has_header(&request->headers, "Authorization");
  constexpr const char* kExclusive =
      "BasicAuth, BearerToken, and Headers['Authorization'] are mutually exclusive";
  // An empty BearerToken counts as not given, so it does not conflict with BasicAuth and control
  // passes to the next branch.
  if (bearer != nullptr && !text_of(bearer).empty()) {
    if (basic != nullptr || has_authorization) return invalid_option(error, kExclusive);
    const std::string_view token = text_of(bearer);
    if (!bearer_token_valid(token))
      return invalid_option(error, "BearerToken contains invalid characters or exceeds the header limit");
    if (!require_https(request, error) || !add_authorization(request, "Bearer ", token.data(), token.size(),
                                                             "cannot allocate BearerToken header", error))
      return false;
  } else if (basic != nullptr) {
    if (has_authorization) return invalid_option(error, kExclusive);
    if (!require_https(request, error) || !add_basic_auth(request, basic, error)) return false;
  }
  const YLValue* cookie = found[kCookie];
  const char* cookie_header = qur_prepared_header_value(&request->headers, "Cookie");
  if (cookie != nullptr && cookie_header != nullptr)
    return invalid_option(error, "Cookie and Headers['Cookie'] cannot both be specified");
  const std::string_view cookie_text =
      cookie != nullptr ? text_of(cookie) : std::string_view(cookie_header != nullptr ? cookie_header : "");
  // The text is checked whether it came from the option or from a header, and also under the
  // "omit" policy: a malformed cookie fails the call even though it would not be sent.
  if (!cookie_text.empty() && !cookie_valid(cookie_text))
    return invalid_option(error, "Cookie must contain valid name=value pairs separated by semicolons");
  // Takes Cookie headers out again and returns before the option could be added, so neither source
  // reaches the request.
  if (request->cookie_omit) {
    remove_cookie_headers(&request->headers);
    return true;
  }
  if (cookie != nullptr && !cookie_text.empty())
    return qur_request_add_header(&request->headers, "Cookie", yl_value_string_data(cookie), error);
  return true;
}

// Stores the body as JSON. A STRING is taken as finished JSON text and sent unchanged, so {"a":1}
// passes while the bare word hello is refused; it is not turned into a JSON string.
bool encode_json_body(QarviUrlPreparedRequest* request, const char* routine, const YLValue* body,
                      QarviUrlError* error) {
  if (body->kind == YL_VALUE_NULL) return qur_post_body_copy(request, "null", 4, error);
  if (body->kind == YL_VALUE_STRING) {
    const std::string_view text = text_of(body);
    if (text.find('\0') != std::string_view::npos)
      return invalid_option(error, "BodyType 'json' STRING cannot contain embedded NUL bytes");
    char* message = nullptr;
    // The null output asks for a check only; the decoded value is not needed, because the original
    // text is sent.
    if (!yl_json_decode_value(yl_value_string_data(body), nullptr, &message)) {
      qur_error_set(error, QARVI_URL_INVALID_OPTION, 0, "QUR1008",
                    "BodyType 'json' STRING is not valid JSON: %s",
                    message != nullptr ? message : "invalid JSON");
      std::free(message);
      return false;
    }
    return qur_post_body_copy(request, text.data(), text.size(), error);
  }
  if (body->kind != YL_VALUE_MAP && body->kind != YL_VALUE_ARRAY)
    return invalid_option(error, "BodyType 'json' requires STRING, MAP, ARRAY, or NULL");
  char* encoded = nullptr;
  char* message = nullptr;
  if (!yl_json_encode_value(body, &encoded, &message)) {
    qur_error_set(error, QARVI_URL_INVALID_OPTION, 0, "QUR1008", "cannot JSON-encode %s() body: %s", routine,
                  message != nullptr ? message : "unsupported value");
    std::free(message);
    return false;
  }
  // The body gets its own copy, so the encoder's text is freed here whether or not the copy
  // succeeded.
  const bool ok = qur_post_body_copy(request, encoded, std::strlen(encoded), error);
  std::free(encoded);
  return ok;
}

// Chooses the encoding from BodyType or, without it, from the kind of the value. A NULL body
// becomes the four bytes "null" as json, zero bytes with a default type as form or text, and zero
// bytes without a type when BodyType is absent.
bool encode_body(QarviUrlPreparedRequest* request, const char* routine, const YLValue* body,
                 QarviUrlError* error) {
  const char* type = request->body_type;
  if (type[0] == '\0')
    type = body->kind == YL_VALUE_MAP || body->kind == YL_VALUE_ARRAY ? "json"
           : body->kind == YL_VALUE_STRING                            ? "text"
                                                                      : "";
  if (qur_ascii_iequal(type, "form")) {
    if (body->kind != YL_VALUE_MAP && body->kind != YL_VALUE_NULL)
      return invalid_option(error, "BodyType 'form' requires a MAP or NULL body");
    // Stays null for a NULL body, in which case an empty body is stored below.
    char* form = nullptr;
    uint64_t count = 0;
    if (body->kind == YL_VALUE_MAP && !qur_query_from_map(body, &form, &count, error)) return false;
    const bool ok = qur_post_body_copy(request, form != nullptr ? form : "",
                                       form != nullptr ? std::strlen(form) : 0, error);
    std::free(form);
    // The default is set only after the copy succeeded, and it gives way to a type the caller
    // chose.
    return ok && qur_post_body_set_default_content_type(
                     request, "application/x-www-form-urlencoded; charset=utf-8", error);
  }
  if (qur_ascii_iequal(type, "text")) {
    if (body->kind != YL_VALUE_STRING && body->kind != YL_VALUE_NULL)
      return invalid_option(error, "BodyType 'text' requires a STRING or NULL body");
    const std::string_view text = body->kind == YL_VALUE_STRING ? text_of(body) : std::string_view();
    return qur_post_body_copy(request, text.data(), text.size(), error) &&
           qur_post_body_set_default_content_type(request, "text/plain; charset=utf-8", error);
  }
  if (qur_ascii_iequal(type, "json"))
    return encode_json_body(request, routine, body, error) &&
           qur_post_body_set_default_content_type(request, "application/json; charset=utf-8", error);
  return qur_post_body_copy(request, "", 0, error);
}

// Checks kinds, sizes and the URLREQUEST rules before anything is allocated. The caller must have
// checked the argument count already, since arguments are read here by fixed index.
bool check_arguments(const Routine& routine, const YLValue* arguments, size_t count, uint32_t* rest_method,
                     QarviUrlError* error) {
  const bool is_request = routine.least == 3;  // URLREQUEST
  if (is_request) {
    if (arguments[0].kind != YL_VALUE_STRING)
      return qur_error_set(error, QARVI_URL_TYPE_ERROR, 0, "QUR1001", "URLREQUEST() method must be a STRING");
    QarviBuiltinError rule{};
    const std::string_view method = text_of(&arguments[0]);
    // The order matters: the body rule needs the method number that the first call writes. On
    // failure rule holds the code and message to pass on.
    if (!qarvi_rest_contract_method(method.data(), method.size(), rest_method, &rule) ||
        !qarvi_rest_contract_body(*rest_method, arguments[2].kind == YL_VALUE_NULL, &rule))
      return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, rule.code, "%s", rule.message);
  }
  const YLValue* url = &arguments[is_request ? 1 : 0];
  // Also refuses an embedded NUL, because qarvi_url_parse is given the URL as a C string.
  if (!is_string_without_nul(url))
    return qur_error_set(error, QARVI_URL_TYPE_ERROR, 0, "QUR1001", "%s() URL must be a STRING",
                         routine.name);
  if (text_of(url).size() > QARVI_URL_MAX_BYTES)
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR1007", "URL exceeds the %u-byte limit",
                         QARVI_URL_MAX_BYTES);
  if (routine.least >= 2) {
    // For URLPOST this is index 1 and for URLREQUEST index 2. Numbers and LOGICAL values are
    // refused, not converted to text.
    const YLValueKind kind = arguments[routine.least - 1].kind;
    if (kind != YL_VALUE_NULL && kind != YL_VALUE_STRING && kind != YL_VALUE_ARRAY && kind != YL_VALUE_MAP)
      return qur_error_set(error, QARVI_URL_TYPE_ERROR, 0, "QUR1001",
                           "%s() body must be STRING, MAP, ARRAY, or NULL", routine.name);
  }
  // A count equal to most means that options were supplied. An explicit NULL in that place is
  // therefore an error and not the same as leaving it out.
  if (count == routine.most && arguments[count - 1].kind != YL_VALUE_MAP)
    return qur_error_set(error, QARVI_URL_TYPE_ERROR, 0, "QUR1001",
                         is_request ? "URLREQUEST() options must be a MAP when supplied"
                                    : "URL request options must be a MAP");
  return true;
}

// The init function returns nothing, so failed copies of the default texts show up only as null
// pointers. This is tested before later steps read those texts.
bool defaults_present(const QarviUrlPreparedRequest* request) {
  return request->ca_file != nullptr && request->tls_server_name != nullptr &&
         request->user_agent != nullptr && request->body_type != nullptr && request->content_type != nullptr;
}

}  // namespace

extern "C" {

bool qarvi_url_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_URL;
}

void qarvi_url_prepared_request_init(QarviUrlPreparedRequest* request) {
  if (request == nullptr) return;
  // Zeroing first makes the pointers and counters not set below null or 0, which the matching free
  // function depends on.
  std::memset(request, 0, sizeof *request);
  // Marks the record as initialised; the free function releases the members only if it finds this
  // value.
  request->struct_size = QARVI_URL_PREPARED_REQUEST_STRUCT_SIZE;
  qarvi_url_parts_init(&request->url);
  request->connect_timeout_ms = 5000;
  request->timeout_ms = 30000;
  request->read_timeout_ms = 30000;
  request->max_response_bytes = 8388608;
  request->max_redirects = 5;
  // These are the URLGET and URLPOST settings; the preparation turns redirects off again for
  // URLREQUEST unless the option asks for them.
  request->follow_redirects = true;
  request->verify_tls = true;
  request->ca_file = qur_strdup("");
  request->tls_server_name = qur_strdup("");
  request->user_agent = qur_strdup(QARVI_URL_DEFAULT_USER_AGENT);
  request->body_type = qur_strdup("");
  request->content_type = qur_strdup("");
}

void qarvi_url_prepared_request_free(QarviUrlPreparedRequest* request) {
  if (request == nullptr) return;
  // A zeroed record lacks the mark, so its members are left alone. Because the record is zeroed at
  // the end, freeing it twice does no harm.
  if (request->struct_size == QARVI_URL_PREPARED_REQUEST_STRUCT_SIZE) {
    qarvi_url_parts_free(&request->url);
    for (char* text : {request->ca_file, request->tls_server_name, request->user_agent, request->body,
                       request->body_type, request->content_type})
      std::free(text);
    qur_header_list_free(&request->headers);
  }
  std::memset(request, 0, sizeof *request);
}

const char* qarvi_rest_contract_method_name(uint32_t method) {
  // Method numbers start at 1, so 3 is kRestMethods[2], "PUT". A number outside 1 to 7 gives null,
  // which callers use as the validity test.
  return method >= 1 && method <= 7 ? kRestMethods[method - 1] : nullptr;
}

bool qarvi_rest_contract_method(const char* text, size_t length, uint32_t* method, QarviBuiltinError* error) {
  reset_pair(error);
  if (method == nullptr) return rest_failure(error, "QUR1000", "REST contract output is required");
  *method = QARVI_REST_NONE;
  // The shortest names have 3 letters and the longest 7. The text is read by its length and needs
  // no terminator.
  if (text != nullptr && length >= 3 && length <= 7) {
    for (uint32_t i = 0; i < 7; ++i) {
      // Equal length is required, so "PUTS" does not pass for "PUT". The reported number is the
      // position plus one and must agree with the QARVI_REST constants.
      if (std::strlen(kRestMethods[i]) == length && qur_ascii_iequal_n(text, length, kRestMethods[i])) {
        *method = i + 1;
        return true;
      }
    }
  }
  return rest_failure(error, "QUR8001",
                      "URLREQUEST method must be GET, POST, PUT, PATCH, DELETE, HEAD or OPTIONS");
}

bool qarvi_rest_contract_body(uint32_t method, bool body_is_null, QarviBuiltinError* error) {
  reset_pair(error);
  if (qarvi_rest_contract_method_name(method) == nullptr)
    return rest_failure(error, "QUR8001", "URLREQUEST method is invalid");
  // Depends on POST, PUT, PATCH and DELETE having consecutive numbers, here 2 to 5. The
  // preparation uses the same range to decide whether a request has a body.
  if (body_is_null || (method >= QARVI_REST_POST && method <= QARVI_REST_DELETE)) return true;
  return rest_failure(error, "QUR8002", "URLREQUEST requires a NULL body for GET, HEAD and OPTIONS");
}

// Finds a STRING key without regard to letter case and skips keys of other kinds. If several
// match, the last one is returned and count tells how many there were. The pointer belongs to the
// map.
const YLValue* qur_map_get_ci(const YLValue* map, const char* name, size_t* count) {
  if (count != nullptr) *count = 0;
  if (map == nullptr || map->kind != YL_VALUE_MAP || name == nullptr) return nullptr;
  const YLValue* found = nullptr;
  const size_t length = std::strlen(name);
  const size_t entries = yl_map_count(map);
  for (size_t i = 0; i < entries; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(map, i);
    if (entry->key.kind != YL_VALUE_STRING) continue;
    const std::string_view key = text_of(&entry->key);
    if (key.size() != length || !qur_ascii_iequal_n(key.data(), length, name)) continue;
    found = &entry->value;
    if (count != nullptr) ++*count;
  }
  return found;
}

bool qur_replace_owned_string(char** slot, const char* text, const char* option, QarviUrlError* error) {
  // Copying before freeing keeps the old text when memory runs out, and allows text to point into
  // the slot being replaced.
  char* copy = qur_strdup(text);
  if (copy == nullptr)
    return qur_error_set(error, QARVI_URL_OUT_OF_MEMORY, 0, "QUR1900", "cannot copy URL option '%s'", option);
  std::free(*slot);
  *slot = copy;
  return true;
}

// Replaces the stored body with a copy. The size limit is tested before the allocation, and on
// failure the old body stays in place.
bool qur_post_body_copy(QarviUrlPreparedRequest* request, const char* bytes, size_t length,
                        QarviUrlError* error) {
  const char* routine = request->is_urlrequest ? "URLREQUEST" : "URLPOST";
  if (length > QARVI_URL_REQUEST_BODY_MAX_BYTES)
    return qur_error_set(error, QARVI_URL_LIMIT_EXCEEDED, 0, "QUR5002",
                         "%s() body exceeds the %u-byte request limit", routine,
                         QARVI_URL_REQUEST_BODY_MAX_BYTES);
  // An empty view may carry a null pointer, so for length 0 a literal is passed in its place.
  char* copy = qur_strdup_n(length != 0 ? bytes : "", length);
  if (copy == nullptr)
    return qur_error_set(error, QARVI_URL_OUT_OF_MEMORY, 0, "QUR1900", "cannot allocate %s() request body",
                         routine);
  std::free(request->body);
  request->body = copy;
  request->body_length = length;
  return true;
}

bool qur_post_body_set_default_content_type(QarviUrlPreparedRequest* request, const char* type,
                                            QarviUrlError* error) {
  // A type from the option or from a header is already here at this point and takes precedence.
  if (request->content_type != nullptr && request->content_type[0] != '\0') return true;
  return qur_replace_owned_string(&request->content_type, type, "ContentType", error);
}

// Builds the request in a local record and hands it over only at the end, so a failed call leaves
// the caller's request as it was. That request must have been initialised, since its old content
// is freed.
bool qarvi_url_prepare_builtin_request(const char* routine_name, const YLValue* arguments,
                                       size_t argument_count, QarviUrlPreparedRequest* request,
                                       QarviUrlError* error) {
  qur_error_reset(error);
  const Routine* routine = routine_named(routine_name);
  if (routine == nullptr || request == nullptr || (arguments == nullptr && argument_count != 0))
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "invalid URL built-in invocation");
  if (argument_count < routine->least || argument_count > routine->most)
    return qur_error_set(error, QARVI_URL_INVALID_ARGUMENT, 0, "QUR1001", "%s() expects %zu to %zu arguments",
                         routine->name, routine->least, routine->most);
  uint32_t rest_method = QARVI_REST_NONE;
  if (!check_arguments(*routine, arguments, argument_count, &rest_method, error)) return false;
  const YLValue* options = argument_count == routine->most ? &arguments[argument_count - 1] : nullptr;
  const YLValue* found[kOptionCount];
  if (!check_options(options, found, error)) return false;

  QarviUrlPreparedRequest built;
  qarvi_url_prepared_request_init(&built);
  const bool is_request = routine->least == 3;
  const uint32_t method = is_request            ? rest_method
                          : routine->least == 1 ? uint32_t{QARVI_REST_GET}
                                                : uint32_t{QARVI_REST_POST};
  // The method has been validated or is a constant, so the name cannot be null here.
  std::strcpy(built.method, qarvi_rest_contract_method_name(method));
  built.is_urlrequest = is_request;
  // Set before the options are applied, so that FollowRedirects can still turn it on.
  if (is_request) built.follow_redirects = false;
  built.has_body = method >= QARVI_REST_POST && method <= QARVI_REST_DELETE;
  const YLValue* body = routine->least >= 2 ? &arguments[routine->least - 1] : nullptr;
  built.body_kind = body != nullptr ? uint32_t{body->kind} : uint32_t{YL_VALUE_NULL};
  const YLValue* url = &arguments[is_request ? 1 : 0];
  // The order is part of the logic. The query needs the parsed URL, the default texts must exist
  // before options replace them, credentials need the URL and the caller's headers, and the body
  // comes last because it depends on BodyType and on the content type settled before.
  const bool ok = qarvi_url_parse(yl_value_string_data(url), &built.url, error) &&
                  (found[kQuery] == nullptr || merge_query(&built, found[kQuery], error)) &&
                  (defaults_present(&built) || oom(error, "cannot allocate default URL request options")) &&
                  apply_options(&built, found, error) && adopt_content_type_header(&built, error) &&
                  apply_auth_and_cookies(&built, found, error) &&
                  (!built.has_body || encode_body(&built, routine->name, body, error));
  if (!ok) {
    qarvi_url_prepared_request_free(&built);
    return false;
  }
  // The assignment after this copies the pointers, so request then owns them and built must not be
  // freed.
  qarvi_url_prepared_request_free(request);
  *request = built;
  return true;
}

}  // extern "C"
