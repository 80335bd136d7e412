/* MossDB requests and responses: building the one, reading the other into values. */
#include "database/mossdb_messages.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "database/mossdb_protocol.h"

namespace {

// Turns SQL text into request bytes and response bytes into runtime values. qmd_read_response
// checks the fixed header and then takes one of three paths: the server's error text, a count for
// an execute, or rows for a query. The parsing helpers advance one shared Reader, so they must run
// in wire order: counts, column names, then the cells row by row. A malformed or short field makes
// a helper answer false, and qmd_read_response then releases what has been built in *result.
constexpr const char* kEmptyErrorText = "Remote SQL statement failed";
constexpr uint8_t kCountKind = 0;
constexpr uint8_t kRowKind = 1;
// A type byte and a four-byte length come before the content, so even a NULL cell takes 5 bytes.
constexpr size_t kCellHeaderBytes = 5;

// A cursor over the response bytes; every read checks the bytes left first.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  size_t left() const { return left_; }
  bool u8(uint8_t* out) {
    return take(1, [&](const uint8_t* at) { *out = *at; });
  }
  bool u16(uint16_t* out) {
    return take(2, [&](const uint8_t* at) { *out = qmd_get_u16(at); });
  }
  bool u32(uint32_t* out) {
    return take(4, [&](const uint8_t* at) { *out = qmd_get_u32(at); });
  }
  bool u64(uint64_t* out) {
    return take(8, [&](const uint8_t* at) { *out = qmd_get_u64(at); });
  }
  // Lends a pointer into the response buffer without copying, so it is valid only as long as that
  // buffer.
  bool bytes(size_t count, const uint8_t** out) {
    return take(count, [&](const uint8_t* at) { *out = at; });
  }

 private:
  template <typename Read>
  bool take(size_t count, Read read) {
    // Comparing with the bytes left cannot overflow, however large the count. A refused read
    // leaves the cursor where it was.
    if (count > left_) return false;
    read(data_);
    data_ += count;
    left_ -= count;
    return true;
  }
  const uint8_t* data_;
  size_t left_;
};

// Releases the values it holds when it goes.
struct Values {
  std::vector<YLValue> items;
  ~Values() {
    for (YLValue& value : items) yl_value_release(&value);
  }
};

bool text_value(const uint8_t* bytes, size_t size, YLValue* out) {
  return yl_value_try_string_n(nullptr, reinterpret_cast<const char*>(bytes), size, out);
}

bool read_cell(Reader* reader, YLValue* out) {
  uint8_t type = 0;
  uint32_t length = 0;
  const uint8_t* bytes = nullptr;
  if (!reader->u8(&type) || !reader->u32(&length) || !reader->bytes(length, &bytes)) return false;
  switch (type) {
    case 0:
      if (length != 0) return false;
      *out = yl_value_null();
      return true;
    case 1:
      if (length != 8) return false;
      *out = yl_value_integer(static_cast<int64_t>(qmd_get_u64(bytes)));
      return true;
    case 2: {
      if (length != 8) return false;
      const uint64_t bits = qmd_get_u64(bytes);
      double number = 0;
      // The eight bytes are the bit pattern of a double, so they are copied and not converted:
      // 0x3FF0000000000000 becomes 1.0.
      std::memcpy(&number, &bits, sizeof number);
      *out = yl_value_number(number);
      return true;
    }
    case 3: {
      // The text ends at the first zero byte: seven bytes "abc", 0, "def" give "abc". The reader
      // has already passed the full length, so the next cell still starts at the right place.
      const void* zero = std::memchr(bytes, 0, length);
      const size_t size =
          zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : length;
      return text_value(bytes, size, out);
    }
    default:
      return false;
  }
}

bool read_names(Reader* reader, uint32_t count, Values* names) {
  // Each name needs at least its two length bytes, so 10 bytes left allow at most 5 names. This
  // also bounds the reserve below.
  if (count > reader->left() / 2) return false;
  names->items.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t length = 0;
    const uint8_t* bytes = nullptr;
    YLValue name = yl_value_null();
    if (!reader->u16(&length) || !reader->bytes(length, &bytes) || !text_value(bytes, length, &name))
      return false;
    // From here the destructor of Values releases the name, even when a later name fails.
    names->items.push_back(name);
  }
  return true;
}

bool read_row(Reader* reader, const Values& names, YLValue* row) {
  *row = yl_value_map();
  for (const YLValue& name : names.items) {
    YLValue cell = yl_value_null();
    // The map is given a copy because names keeps its own value for the following rows and
    // releases it at the end.
    if (!read_cell(reader, &cell) || !yl_map_set(row, yl_value_copy(name), cell)) return false;
  }
  return true;
}

bool read_rows(Reader* reader, YLValue* result) {
  uint32_t columns = 0;
  uint32_t rows = 0;
  Values names;
  if (!reader->u32(&columns) || !reader->u32(&rows) || !read_names(reader, columns, &names)) return false;
  // Every row holds at least a cell header per column: counts that promise more are refused before
  // anything is built, and rows of no columns would cost memory without a byte to bound them.
  if (rows != 0 && (columns == 0 || rows > reader->left() / kCellHeaderBytes / columns)) return false;
  *result = yl_value_array();
  for (uint32_t i = 0; i < rows; ++i) {
    YLValue row = yl_value_null();
    const bool ok = read_row(reader, names, &row);
    if (!ok) {
      // A row that failed partway is not in the array yet, so it is released here. The array
      // itself is left to qmd_read_response.
      yl_value_release(&row);
      return false;
    }
    if (!yl_array_append(result, row)) return false;
  }
  // Bytes left over after the last row make the whole answer invalid.
  return reader->left() == 0;
}

bool read_count(Reader* reader, uint64_t affected, YLValue* result) {
  uint32_t columns = 0;
  uint32_t rows = 0;
  // A count answer still carries the column and row counts. Both must be 0 and nothing may follow
  // them.
  if (!reader->u32(&columns) || !reader->u32(&rows) || columns != 0 || rows != 0 || reader->left() != 0)
    return false;
  *result = affected < (uint64_t{1} << 63) ? yl_value_integer(static_cast<int64_t>(affected))
                                           : yl_value_number(static_cast<double>(affected));
  return true;
}

char* error_text_of(const uint8_t* message, size_t size) {
  const void* zero = std::memchr(message, 0, size);
  if (zero != nullptr) size = static_cast<size_t>(static_cast<const uint8_t*>(zero) - message);
  const std::string_view text =
      size != 0 ? std::string_view(reinterpret_cast<const char*>(message), size) : kEmptyErrorText;
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace

extern "C" {

// The SQL follows an 8-byte header. A query of "SELECT 1" gives 2, three zero bytes, the length 0
// 0 0 8 and then the 8 text bytes, 16 in all.
uint8_t* qmd_build_request(uint8_t operation, const char* sql, size_t size) {
  // The length field has 32 bits, so longer SQL is refused and not cut. A null pointer is accepted
  // only with size 0.
  if ((sql == nullptr && size != 0) || size > UINT32_MAX) return nullptr;
  auto* request = static_cast<uint8_t*>(std::malloc(QMD_REQUEST_HEADER_BYTES + size));
  if (request == nullptr) return nullptr;
  request[0] = operation;
  request[1] = request[2] = request[3] = 0;
  qmd_put_u32(request + 4, static_cast<uint32_t>(size));
  if (size != 0) std::memcpy(request + QMD_REQUEST_HEADER_BYTES, sql, size);
  return request;
}

QmdResponseOutcome qmd_read_response(const uint8_t* data, size_t size, uint8_t operation, YLValue* result,
                                     char** error_text) {
  if (result != nullptr) *result = yl_value_null();
  if (error_text != nullptr) *error_text = nullptr;
  if (data == nullptr || result == nullptr || error_text == nullptr) return QMD_RESPONSE_INVALID;
  Reader reader(data, size);
  uint8_t status = 0;
  uint8_t kind = 0;
  const uint8_t* unread = nullptr;
  uint32_t message_size = 0;
  const uint8_t* message = nullptr;
  // The header is status, kind, two bytes that are skipped, the message length and the message. A
  // success has its message stepped over too, which brings the reader to the affected count.
  if (!reader.u8(&status) || !reader.u8(&kind) || !reader.bytes(2, &unread) || !reader.u32(&message_size) ||
      !reader.bytes(message_size, &message))
    return QMD_RESPONSE_INVALID;
  if (status != 0) {
    *error_text = error_text_of(message, message_size);
    // Running out of memory for the text is reported as an invalid response, so QMD_RESPONSE_ERROR
    // always comes with a text.
    return *error_text != nullptr ? QMD_RESPONSE_ERROR : QMD_RESPONSE_INVALID;
  }
  uint64_t affected = 0;
  // The 16 bytes are the affected count (8) and the column and row counts (4 + 4), which both
  // kinds of success carry.
  if (reader.left() < 16 || !reader.u64(&affected)) return QMD_RESPONSE_INVALID;
  bool ok = false;
  // The kind must fit the operation that was sent: rows in answer to an execute match neither line
  // and leave ok false.
  if (operation == QMD_OPERATION_EXECUTE && kind == kCountKind) ok = read_count(&reader, affected, result);
  if (operation == QMD_OPERATION_QUERY && kind == kRowKind) ok = read_rows(&reader, result);
  if (ok) return QMD_RESPONSE_SUCCESS;
  yl_value_release(result);
  return QMD_RESPONSE_INVALID;
}

}  // extern "C"
