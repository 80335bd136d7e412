// Backend responses: handler results turned into responses, the response head on the wire, error
// bodies and request ids.
#include "net/backend_response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "runtime/json.h"
#include "support/entered_runtime.h"

using namespace qarvi::net;

namespace {

// Checks, without a socket, how a handler's value becomes a response and how a response becomes
// the bytes of its head. The fixture decodes a JSON text into a runtime value, passes it to the
// converter and keeps the outcome in a Mapped, which frees the response when it goes out of scope.
// The tests that create runtime values use this fixture; those for heads, reason phrases, error
// bodies and ids work on plain buffers and do without it. One test joins the two halves by writing
// the head of a converted response.
class BackendResponse : public fixture::EnteredRuntime {
 protected:
  // Reads `json` (a JSON text) as the handler's result.
  struct Mapped {
    // Zeroed, so the destructor has a defined response to free even when map_json stops before the
    // conversion runs.
    QarviBackendResponse response{};
    bool ok = false;
    std::string message;
    std::string body() const {
      return std::string(reinterpret_cast<const char*>(response.body), response.body_length);
    }
    std::string type() const { return response.content_type != nullptr ? response.content_type : "<none>"; }
    // The response belongs to this Mapped, which is why the helpers fill it through a pointer: a
    // copy would free the same response a second time.
    ~Mapped() { backend_response_free(&response); }
  };

  // The converter hands its message over as malloc memory, so it is copied and then freed here. No
  // message becomes an empty string.
  void map(const YLValue& result, Mapped* out) {
    char* message = nullptr;
    out->ok = backend_response_from_value(&result, &out->response, &message);
    out->message = message != nullptr ? message : "";
    std::free(message);
  }

  void map_json(const char* json, Mapped* out) {
    fixture::Held value;
    // ASSERT leaves only this helper, not the calling test. The caller carries on with `ok` still
    // false and an empty message.
    ASSERT_TRUE(yl_json_decode_value(json, value.ptr(), nullptr)) << json;
    map(value.get(), out);
  }
};

// A map is read as a description of the response, so "{}" means status 200 with nothing in it, not
// the JSON text "{}". A string is sent as text, a number or list as JSON, and null as an empty
// body without a type.
TEST_F(BackendResponse, MapsEachKindOfResult) {
  // Json goes before Body unless it is null, and it encodes strings too: "t" arrives with its
  // quotes, while the Body "x" arrives bare. A null or empty ContentType falls back to the type
  // that the content implies. A 204 keeps its body at this stage; the head writer is what sets the
  // length to 0.
  const struct {
    const char* json;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"null", 200, "", ""},
      {"\"hi\"", 200, QARVI_BACKEND_TEXT_TYPE, "hi"},
      {"5", 200, QARVI_BACKEND_JSON_TYPE, "5"},
      {"[1,true]", 200, QARVI_BACKEND_JSON_TYPE, "[1,true]"},
      {"{}", 200, "", ""},
      {"{\"status\":201}", 201, "", ""},
      {"{\"Status\":599,\"Body\":\"x\"}", 599, QARVI_BACKEND_TEXT_TYPE, "x"},
      {"{\"Body\":{\"a\":1}}", 200, QARVI_BACKEND_JSON_TYPE, "{\"a\":1}"},
      {"{\"Body\":null}", 200, "", ""},
      {"{\"Json\":\"t\",\"Body\":\"ignored\"}", 200, QARVI_BACKEND_JSON_TYPE, "\"t\""},
      {"{\"Json\":null,\"Body\":\"b\"}", 200, QARVI_BACKEND_TEXT_TYPE, "b"},
      {"{\"contenttype\":\"text/html\",\"Body\":\"<p>\"}", 200, "text/html", "<p>"},
      {"{\"ContentType\":\"\",\"Body\":\"b\"}", 200, QARVI_BACKEND_TEXT_TYPE, "b"},
      {"{\"ContentType\":null,\"Json\":1}", 200, QARVI_BACKEND_JSON_TYPE, "1"},
      {"{\"Status\":204,\"Body\":\"kept\"}", 204, QARVI_BACKEND_TEXT_TYPE, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Mapped mapped;
    map_json(c.json, &mapped);
    ASSERT_TRUE(mapped.ok) << mapped.message;
    EXPECT_EQ(mapped.response.status, c.status);
    EXPECT_EQ(mapped.type(), c.type);
    EXPECT_EQ(mapped.body(), c.body);
  }
}

// Values are not converted to fit: the text "201" and the number 2.5 are refused like the
// out-of-range 199 and 600. One bad header refuses the whole response, and the body stays null.
TEST_F(BackendResponse, RefusesInvalidResponseMaps) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {"{\"Status\":600}", "response Status must be an INTEGER from 200 through 599"},
      {"{\"Status\":\"201\"}", "response Status must be an INTEGER from 200 through 599"},
      {"{\"Status\":2.5}", "response Status must be an INTEGER from 200 through 599"},
      // A final 1xx answer would hang the client waiting for the real one.
      {"{\"Status\":100}", "response Status must be an INTEGER from 200 through 599"},
      {"{\"Status\":199}", "response Status must be an INTEGER from 200 through 599"},
      {"{\"Headers\":[]}", "response Headers must be a MAP of STRING values"},
      {"{\"Headers\":\"x\"}", "response Headers must be a MAP of STRING values"},
      {"{\"Headers\":{\"Bad Name\":\"v\"}}", "response Headers contains an invalid header name or value"},
      {"{\"Headers\":{\"\":\"v\"}}", "response Headers contains an invalid header name or value"},
      {"{\"Headers\":{\"X\":1}}", "response Headers contains an invalid header name or value"},
      {"{\"Headers\":{\"X\":\"a\\r\\nInjected: 1\"}}",
       "response Headers contains an invalid header name or value"},
      {"{\"ContentType\":5}", "response ContentType must be a valid STRING"},
      {"{\"ContentType\":\"a\\nb\"}", "response ContentType must be a valid STRING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Mapped mapped;
    map_json(c.json, &mapped);
    EXPECT_FALSE(mapped.ok);
    EXPECT_EQ(mapped.message, c.message);
    EXPECT_EQ(mapped.response.body, nullptr);
  }
  // These 257 characters would be acceptable as text, so it is the length alone that gets them
  // refused, with the same message as a wrong kind.
  Mapped too_long;
  map_json(("{\"ContentType\":\"" + std::string(257, 't') + "\"}").c_str(), &too_long);
  EXPECT_EQ(too_long.message, "response ContentType must be a valid STRING");
  // JSON text cannot express an OBJECT, so the value is made directly. The message comes from
  // encoding it, not from the checks on response maps.
  Mapped object;
  fixture::Held value(yl_value_object(nullptr));
  map(value.get(), &object);
  EXPECT_FALSE(object.ok);
  EXPECT_EQ(object.message, "JSON cannot encode OBJECT values");
  // Infinity has no JSON spelling either, hence a map built by hand. It shows that an encoding
  // failure under the Json key fails the conversion.
  Mapped infinite;
  fixture::Held response(yl_value_map());
  ASSERT_TRUE(yl_map_set(response.ptr(), yl_value_string("Json"), yl_value_number(INFINITY)));
  map(response.get(), &infinite);
  EXPECT_FALSE(infinite.ok);
  EXPECT_EQ(infinite.message, "JSON cannot encode NaN or Infinity");
}

TEST_F(BackendResponse, KeepsHandlerHeadersAndLooksKeysUpIgnoringCase) {
  Mapped mapped;
  map_json("{\"HEADERS\":{\"X-One\":\"1\",\"content-length\":\"99\",\"Server\":\"evil\"},\"body\":\"b\"}",
           &mapped);
  ASSERT_TRUE(mapped.ok) << mapped.message;
  // Conversion keeps the three headers, including the two that the head writer will not take from
  // a handler.
  ASSERT_EQ(mapped.response.header_count, 3u);
  char head[QARVI_BACKEND_HEAD_BYTES];
  size_t length = 0;
  // The empty server name selects the default "Qarvi/0.29.0". The handler's Server and
  // content-length are left out of the head, and Content-Length is 1, the size of the body "b",
  // instead of the 99 asked for.
  ASSERT_TRUE(backend_response_head(head, "", 200, mapped.response.content_type, mapped.response.body_length,
                                    mapped.response.headers, mapped.response.header_count, &length));
  EXPECT_EQ(std::string(head, length),
            "HTTP/1.1 200 OK\r\nServer: Qarvi/0.29.0\r\nConnection: close\r\nContent-Length: 1\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nX-One: 1\r\n\r\n");
}

TEST(BackendResponseHead, StatusesWithoutContentSayLengthZero) {
  char head[QARVI_BACKEND_HEAD_BYTES];
  size_t length = 0;
  for (int status : {100, 204, 304}) {
    // A body length of 5 is passed on purpose: for these statuses the writer must put 0 whatever
    // the caller says.
    ASSERT_TRUE(backend_response_head(head, "S", status, "text/plain", 5, nullptr, 0, &length));
    EXPECT_NE(std::string(head, length).find("\r\nContent-Length: 0\r\n"), std::string::npos) << status;
    EXPECT_FALSE(backend_status_allows_content(status));
  }
  EXPECT_TRUE(backend_status_allows_content(200));
  // 299 has no phrase of its own and gets the general "Response". An empty type leaves the
  // Content-Type line out altogether.
  ASSERT_TRUE(backend_response_head(head, "S", 299, "", 5, nullptr, 0, &length));
  EXPECT_EQ(std::string(head, length),
            "HTTP/1.1 299 Response\r\nServer: S\r\nConnection: close\r\nContent-Length: 5\r\n\r\n");
  const std::string big(16384, 'v');
  QarviBackendHeader header{const_cast<char*>("X"), const_cast<char*>(big.c_str())};
  // A 16384-byte value makes the writer report failure, so no shortened head is passed off as
  // complete.
  EXPECT_FALSE(backend_response_head(head, "S", 200, "", 0, &header, 1, &length));
  // Where the converter refuses a bad header, the head writer just leaves it out: a framing
  // header, a name with a space, a value with a carriage return and a null value all vanish, and
  // the head still succeeds.
  QarviBackendHeader skipped[] = {{const_cast<char*>("Transfer-Encoding"), const_cast<char*>("chunked")},
                                  {const_cast<char*>("Bad Name"), const_cast<char*>("v")},
                                  {const_cast<char*>("X"), const_cast<char*>("a\rb")},
                                  {const_cast<char*>("Y"), nullptr}};
  ASSERT_TRUE(backend_response_head(head, "S", 404, "", 0, skipped, 4, &length));
  EXPECT_EQ(std::string(head, length),
            "HTTP/1.1 404 Not Found\r\nServer: S\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST(BackendResponseHead, ReasonPhrasesErrorBodiesAndRequestIds) {
  EXPECT_STREQ(backend_reason_phrase(422), "Unprocessable Content");
  EXPECT_STREQ(backend_reason_phrase(504), "Gateway Timeout");
  EXPECT_STREQ(backend_reason_phrase(418), "Response");
  char body[QARVI_BACKEND_ERROR_BODY_BYTES];
  const size_t length = backend_json_error_body(body, "service_busy", "queue-full");
  EXPECT_EQ(std::string(body, length), "{\"error\":\"service_busy\",\"request_id\":\"queue-full\"}");
  // 10 bytes open the object, 12 are the error, 16 lead to the id, 10 are the id and 2 close it:
  // 50, with no terminator counted.
  EXPECT_EQ(length, 50u);
  // 0 means that no body was written; the text is not cut, which would leave broken JSON.
  EXPECT_EQ(backend_json_error_body(body, std::string(500, 'e').c_str(), "id"), 0u);
  char id[48];
  // The two numbers are joined by a dash. The read form below has no second number and puts the
  // word "read" in its place.
  backend_request_id(id, sizeof id, 1767000000123u, 7);
  EXPECT_STREQ(id, "1767000000123-7");
  backend_read_request_id(id, sizeof id, 1767000000123u);
  EXPECT_STREQ(id, "1767000000123-read");
}

}  // namespace
