// The loopback WebSocket server's upgrade request check, token rules, HTTP replies and request header MAP.
#include "net/ws_upgrade.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Decides whether the bytes of a new connection are an acceptable WebSocket upgrade request, and
// formats the HTTP replies. qsv_check_upgrade tests the framing and the request line,
// RequestHeaders::read then parses the header lines strictly, and check_headers applies the
// upgrade rules and fills the caller's QsvUpgrade. Header values stay views into the caller's
// bytes, so those bytes must outlive the parsed headers. qsv_headers_map walks lines with the same
// HeaderLines splitter but without the strict rules. Nothing here is kept between calls.
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Sixteen bytes make 24 Base64 characters: five groups of three bytes give 20, and the last byte
// gives two more plus "==".
constexpr size_t kKeyLength = 24;
constexpr size_t kKeyBytes = 16;

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL, so without the test for 0 a NUL byte would count as a
  // token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool value_bytes_allowed(std::string_view value) {
  // The loop variable is unsigned so that bytes from 0x80 up pass; as negative signed chars they
  // would fall under the 0x20 test.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Calls visit(element) for each comma-separated element of the list, untrimmed; stops when it answers
// false and then answers false too.
template <typename Visit>
bool each_element(std::string_view list, Visit visit) {
  // An empty list still gets one visit, with an empty element, and "a,,b" gives "a", "" and "b".
  // Visitors therefore have to decide what an empty element means.
  while (true) {
    const size_t comma = list.find(',');
    if (!visit(list.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// The header lines of a request head (after the request line, up to the empty line).
class HeaderLines {
 public:
  explicit HeaderLines(std::string_view head) {
    const size_t first = head.find(kLineEnd);
    // Without any CR LF there is no request line to skip, so rest_ stays empty and next() answers
    // nothing at once.
    rest_ = first == std::string_view::npos ? std::string_view{} : head.substr(first + kLineEnd.size());
  }
  // The next line, or nothing at the empty line or the end.
  std::optional<std::string_view> next() {
    const size_t end = rest_.find(kLineEnd);
    // Text without a closing CR LF is not returned as a line. At the empty line rest_ is left
    // where it is, so further calls keep answering nothing.
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    const std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + kLineEnd.size());
    return line;
  }

 private:
  std::string_view rest_;
};

struct Header {
  std::string name;  // lower case
  // A view into the request head, not a copy; it is valid just as long as the caller's bytes.
  std::string_view value;
};

class RequestHeaders {
 public:
  // Reads every header line under the check's rules; false on the first that breaks one.
  bool read(std::string_view head) {
    HeaderLines lines(head);
    while (const auto line = lines.next()) {
      // Tested before the line is stored, which keeps count_ a valid index into headers_: 32 lines
      // are accepted and the 33rd fails the request.
      if (count_ == QSV_HEADER_LINES_MAX) return false;
      const size_t colon = line->find(':');
      if (colon == std::string_view::npos || colon == 0 || colon > QSV_HEADER_NAME_MAX) return false;
      const std::string_view name = line->substr(0, colon);
      // A blank is not a token character, so this also refuses "Host : x" and continuation lines
      // that begin with a space or tab.
      if (!qsv_token(name.data(), name.size())) return false;
      std::string lowered(name);
      for (char& c : lowered) c = ascii_lower(c);
      // A repeated name fails the whole request whatever its case, so "Host" and "HOST" cannot
      // both appear and find() never has to choose between two values.
      if (find(lowered)) return false;
      const std::string_view value = trim_blanks(line->substr(colon + 1));
      if (value.size() > QSV_HEADER_VALUE_MAX || !value_bytes_allowed(value)) return false;
      headers_[count_++] = Header{std::move(lowered), value};
    }
    return true;
  }
  // Compares exactly against the stored lower-case names, so the caller must pass the name in
  // lower case.
  std::optional<std::string_view> find(std::string_view name) const {
    for (size_t i = 0; i < count_; ++i)
      if (headers_[i].name == name) return headers_[i].value;
    return std::nullopt;
  }

 private:
  std::array<Header, QSV_HEADER_LINES_MAX> headers_;
  size_t count_ = 0;
};

// Accepts only the one Base64 spelling of a 16-byte key, by decoding it, encoding the bytes again
// and comparing the texts.
bool key_is_canonical(std::string_view key) {
  if (key.size() != kKeyLength || !key.ends_with("==")) return false;
  unsigned char decoded[18];
  // EVP_DecodeBlock counts three bytes for every four characters, padding included, so 24
  // characters answer 18; the last two bytes come from "==" and are ignored below.
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), kKeyLength) != 18)
    return false;
  unsigned char encoded[kKeyLength + 1];
  if (EVP_EncodeBlock(encoded, decoded, kKeyBytes) != kKeyLength) return false;
  // The character before "==" has four spare bits that decoding drops. A key ending in "AB=="
  // decodes to the same bytes as one ending in "AA==", but encodes back to "AA==" and is refused
  // here.
  return std::memcmp(encoded, key.data(), kKeyLength) == 0;
}

bool protocols_allowed(std::string_view offered, std::string_view required) {
  // This limit is also what keeps the copy into out->offered in check_headers within its buffer.
  if (offered.size() > QSV_OFFERED_PROTOCOLS_MAX) return false;
  // An empty element is not a token, so an offer such as "chat,,v2" or one with a trailing comma
  // is refused.
  const bool tokens = each_element(offered, [](std::string_view element) {
    element = trim_blanks(element);
    return qsv_token(element.data(), element.size());
  });
  if (!tokens) return false;
  // Protocol names are compared with their case. With nothing required, any well-formed offer
  // passes.
  return required.empty() ||
         qsv_has_token(std::string(offered).c_str(), std::string(required).c_str(), false);
}

// Rules 3 to 8 on the headers; fills *out.
bool check_headers(const RequestHeaders& headers, std::string_view origin, std::string_view required,
                   QsvUpgrade* out) {
  // The mere presence of either header refuses the request, even "Content-Length: 0".
  if (headers.find("content-length") || headers.find("transfer-encoding")) return false;
  const auto host = headers.find("host");
  const auto upgrade = headers.find("upgrade");
  const auto connection = headers.find("connection");
  const auto version = headers.find("sec-websocket-version");
  const auto key = headers.find("sec-websocket-key");
  if (!host || host->empty() || !upgrade || !ascii_iequal(*upgrade, "websocket")) return false;
  // Connection may be a list, so "keep-alive, Upgrade" is accepted, while Upgrade itself must be
  // the single word "websocket" in any case.
  if (!connection || !qsv_has_token(std::string(*connection).c_str(), "upgrade", true)) return false;
  if (!version || *version != "13" || !key || !key_is_canonical(*key)) return false;
  // The accept key is written before the origin and protocol rules run, so *out has meaning only
  // when the final answer is true.
  if (!qsv_accept_key(key->data(), key->size(), out->accept_key)) return false;
  if (!origin.empty()) {
    const auto given = headers.find("origin");
    if (!given || *given != origin) return false;
  }
  const auto offered = headers.find("sec-websocket-protocol");
  if (offered) {
    if (!protocols_allowed(*offered, required)) return false;
    // The raw value is kept, with its commas and inner blanks. protocols_allowed has limited it to
    // 1024 bytes, which leaves room for the NUL.
    std::memcpy(out->offered, offered->data(), offered->size());
    out->offered[offered->size()] = '\0';
  } else if (!required.empty()) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" bool qsv_accept_key(const char* key, size_t length, char out[QSV_ACCEPT_KEY_LENGTH + 1]) {
  std::string text(key, length);
  text.append(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digest_length, EVP_sha1(), nullptr) != 1) return false;
  // A SHA-1 digest of 20 bytes encodes to 28 characters, six groups of three bytes plus one padded
  // group. EVP_EncodeBlock adds the NUL, which is the 29th byte of out.
  return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, static_cast<int>(digest_length)) ==
         static_cast<int>(QSV_ACCEPT_KEY_LENGTH);
}

extern "C" bool qsv_token(const char* text, size_t length) {
  if (text == nullptr || length == 0) return false;
  for (size_t i = 0; i < length; ++i)
    if (!is_token_char(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

extern "C" bool qsv_has_token(const char* list, const char* token, bool ignore_case) {
  if (list == nullptr || token == nullptr) return false;
  const std::string_view wanted(token);
  // The visitor answers false on a match to stop the walk, and each_element passes that false on,
  // hence the negation: a stopped walk means the token was found.
  return !each_element(list, [&](std::string_view element) {
    while (!element.empty() && (is_blank(element.front()) || element.front() == ','))
      element.remove_prefix(1);
    while (!element.empty() && is_blank(element.back())) element.remove_suffix(1);
    return !(ignore_case ? ascii_iequal(element, wanted) : element == wanted);
  });
}

// path, origin and required_subprotocol must not be null, because they are turned into C++ strings
// and views; an empty origin or subprotocol switches its rule off.
extern "C" bool qsv_check_upgrade(const uint8_t* bytes, size_t length, const char* path, const char* origin,
                                  const char* required_subprotocol, QsvUpgrade* out) {
  *out = QsvUpgrade{};
  if (bytes == nullptr || length > QSV_REQUEST_HEAD_MAX) return false;
  const std::string_view head(reinterpret_cast<const char*>(bytes), length);
  const size_t end = head.find(kHeadEnd);
  // The first empty line must be the end of the input, so bytes sent after the head make the
  // request fail.
  if (end == std::string_view::npos || end + kHeadEnd.size() != length) return false;
  if (head.find('\0') != std::string_view::npos) return false;
  const std::string request_line = std::string("GET ") + path + " HTTP/1.1";
  // The whole line is compared, so another method, a query string after the path or another HTTP
  // version is refused.
  if (head.substr(0, head.find(kLineEnd)) != request_line) return false;
  RequestHeaders headers;
  return headers.read(head) && check_headers(headers, origin, required_subprotocol, out);
}

extern "C" const char* qsv_reject_name(uint32_t status) {
  switch (status) {
    case 404:
      return "NOT_FOUND";
    case 408:
      return "HANDSHAKE_TIMEOUT";
    case 401:
      return "UNAUTHORIZED";
    case 403:
      return "FORBIDDEN";
    default:
      return "INVALID_HANDSHAKE";
  }
}

extern "C" size_t qsv_reject_reply(uint32_t status, char reply[QSV_REPLY_MAX]) {
  // The longest names have 17 characters, which with the 23 characters of JSON around them makes
  // 40 bytes, well within the buffer.
  char body[64];
  const int body_length =
      std::snprintf(body, sizeof body, "{\"ok\":false,\"error\":\"%s\"}", qsv_reject_name(status));
  const int length =
      std::snprintf(reply, QSV_REPLY_MAX,
                    "HTTP/1.1 %u Rejected\r\nConnection: close\r\nContent-Type: application/json; "
                    "charset=utf-8\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
                    "nosniff\r\nContent-Length: %u\r\n\r\n%s",
                    status, static_cast<unsigned>(body_length), body);
  return static_cast<size_t>(length);
}

extern "C" size_t qsv_accept_reply(const char* accept_key, const char* subprotocol,
                                   char reply[QSV_REPLY_MAX]) {
  const bool with_protocol = subprotocol != nullptr && subprotocol[0] != '\0';
  // Without a subprotocol the three middle strings are empty, and the final CR LF directly follows
  // the accept line as the empty line that ends the head.
  const int length = std::snprintf(reply, QSV_REPLY_MAX,
                                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                   "Upgrade\r\nSec-WebSocket-Accept: %s\r\n%s%s%s\r\n",
                                   accept_key, with_protocol ? "Sec-WebSocket-Protocol: " : "",
                                   with_protocol ? subprotocol : "", with_protocol ? "\r\n" : "");
  // snprintf answers the length the full text would have had, so a value above 511 means the reply
  // was cut off and must not be sent.
  if (length < 1 || length > static_cast<int>(QSV_REPLY_MAX) - 1) return 0;
  return static_cast<size_t>(length);
}

extern "C" YLValue qsv_headers_map(const uint8_t* head, size_t length) {
  if (head == nullptr || length > QSV_REQUEST_HEAD_MAX) return yl_value_null();
  YLValue map = yl_value_map();
  HeaderLines lines(std::string_view(reinterpret_cast<const char*>(head), length));
  while (const auto line = lines.next()) {
    const size_t colon = line->find(':');
    // Unlike RequestHeaders::read, a line without a colon ends the walk here and the entries
    // gathered so far are still answered.
    if (colon == std::string_view::npos) break;
    std::string name(line->substr(0, colon));
    for (char& c : name) c = ascii_lower(c);
    const std::string_view value = trim_blanks(line->substr(colon + 1));
    // Both start as null so that the failure path can release the pair even when the second string
    // was never tried.
    YLValue key = yl_value_null();
    YLValue text = yl_value_null();
    const bool made = yl_value_try_string_n(nullptr, name.data(), name.size(), &key) &&
                      yl_value_try_string_n(nullptr, value.data(), value.size(), &text);
    if (!made) {
      yl_value_release(&key);
      yl_value_release(&text);
    }
    // Any failure drops the whole map, so the caller gets a complete MAP or NULL, never a partial
    // one.
    if (!made || !yl_map_set(&map, key, text)) {  // a refused entry has released both
      yl_value_release(&map);
      return yl_value_null();
    }
  }
  return map;
}
