// The MossDB protocol's own primitives on the published vectors (RFC 4231 HMAC-SHA256, RFC 5869 HKDF,
// the NIST AES-256-GCM vectors), the byte routines, frames between a client and a
// server session over a socket pair (sequence numbers, tampering, limits), and the response reader.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/mossdb_messages.h"
#include "database/mossdb_protocol.h"
#include "support/entered_runtime.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes of hexadecimal digit pairs; spaces between pairs are skipped.
Bytes hex(const std::string& text) {
  Bytes bytes;
  // One space moves the index by one and a digit pair by two, so "00 01" gives two bytes. A space
  // inside a pair would shift the pairing, and a last odd digit is dropped because the loop needs
  // two characters left.
  for (size_t i = 0; i + 1 < text.size(); i += text[i] == ' ' ? 1 : 2) {
    if (text[i] != ' ') bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

Bytes text_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes repeat(uint8_t byte, size_t count) {
  return Bytes(count, byte);
}

Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Three keys are shorter than the 64-byte SHA-256 block and the last, at 131 bytes, is longer,
// which HMAC has to hash down before use.
TEST(MossDBPrimitives, HmacSha256MatchesRfc4231) {
  struct Vector {
    Bytes key;
    Bytes data;
    const char* mac;
  } vectors[] = {
      {repeat(0x0b, 20), text_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {repeat(0xaa, 131), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Vector& v : vectors) {
    uint8_t mac[32];
    ASSERT_TRUE(qmd_hmac_sha256(v.key.data(), v.key.size(), v.data.data(), v.data.size(), mac));
    EXPECT_EQ(Bytes(mac, mac + 32), hex(v.mac)) << v.mac;
  }
}

TEST(MossDBPrimitives, HkdfMatchesRfc5869) {
  struct Vector {
    Bytes input;
    Bytes salt;
    Bytes info;
    const char* prk;
    const char* okm;
  } vectors[] = {
      {repeat(0x0b, 22), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {repeat(0x0b, 22),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Vector& v : vectors) {
    uint8_t prk[32];
    // Extract turns salt and input into the 32-byte key that expand then stretches. The second
    // vector has an empty salt and info, whose data() may be null, so both functions have to take
    // a null pointer with length zero.
    ASSERT_TRUE(qmd_hkdf_extract(v.salt.data(), v.salt.size(), v.input.data(), v.input.size(), prk));
    EXPECT_EQ(Bytes(prk, prk + 32), hex(v.prk));
    // The 42 bytes need two SHA-256 outputs, 32 from the first and 10 from the second, so the
    // vectors also cover a last block that is cut short.
    Bytes okm(42);
    ASSERT_TRUE(qmd_hkdf_expand(prk, v.info.data(), v.info.size(), okm.data(), okm.size()));
    EXPECT_EQ(okm, hex(v.okm));
  }
  uint8_t prk[32] = {};
  // HKDF numbers its blocks with one byte, so 255 blocks of 32 bytes (8160) are the most it can
  // give; 8161 must be refused.
  Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(qmd_hkdf_expand(prk, nullptr, 0, too_long.data(), too_long.size()));
}

TEST(MossDBPrimitives, AesGcmMatchesTheGcmVectorsAndRefusesTampering) {
  const Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = hex("cafebabefacedbaddecaf888");
  const Bytes plain =
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
          "b16aedf5aa0de657ba637b391aafd255");
  const Bytes cipher =
      hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
          "c5f61e6393ba7a0abcc9f662898015ad");
  struct Vector {
    Bytes key;
    Bytes nonce;
    Bytes aad;
    Bytes plain;
    Bytes cipher;
    const char* tag;
  } vectors[] = {
      {Bytes(32), Bytes(12), {}, {}, {}, "530f8afbc74536b9a963b4f1c4cb738b"},
      {Bytes(32),
       Bytes(12),
       {},
       Bytes(16),
       hex("cea7403d4d606b6e074ec5d3baf39d18"),
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {key, nonce, {}, plain, cipher, "b094dac5d93471bdec1a502270e3cc6c"},
      {key, nonce, hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), Bytes(plain.begin(), plain.end() - 4),
       Bytes(cipher.begin(), cipher.end() - 4), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.tag);
    // The spare byte keeps data() pointing at real storage when the plaintext is empty. It is
    // removed before comparing so that the sizes match; `opened` does the same.
    Bytes sealed(v.plain.size() + 1);
    uint8_t tag[16];
    ASSERT_TRUE(qmd_aes_gcm_seal(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), v.plain.data(),
                                 v.plain.size(), sealed.data(), tag));
    sealed.pop_back();
    EXPECT_EQ(sealed, v.cipher);
    EXPECT_EQ(Bytes(tag, tag + 16), hex(v.tag));
    Bytes opened(v.plain.size() + 1);
    ASSERT_TRUE(qmd_aes_gcm_open(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), v.cipher.data(),
                                 v.cipher.size(), tag, opened.data()));
    opened.pop_back();
    EXPECT_EQ(opened, v.plain);
    // One flipped bit in the last tag byte has to fail the open, although key, nonce, additional
    // data and ciphertext are unchanged. A comparison of fewer than 16 bytes would miss it.
    tag[15] ^= 1;
    EXPECT_FALSE(qmd_aes_gcm_open(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), v.cipher.data(),
                                  v.cipher.size(), tag, opened.data()));
  }
}

TEST(MossDBPrimitives, BytesAreBigEndianAndComparisonsSeeEveryByte) {
  uint8_t buffer[8];
  qmd_put_u16(buffer, 0x0102);
  EXPECT_EQ(Bytes(buffer, buffer + 2), hex("0102"));
  EXPECT_EQ(qmd_get_u16(buffer), 0x0102);
  qmd_put_u32(buffer, 0x01020304u);
  EXPECT_EQ(Bytes(buffer, buffer + 4), hex("01020304"));
  EXPECT_EQ(qmd_get_u32(buffer), 0x01020304u);
  qmd_put_u64(buffer, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(buffer, buffer + 8), hex("0102030405060708"));
  EXPECT_EQ(qmd_get_u64(buffer), 0x0102030405060708ull);
  // The two values differ in their last byte alone, so they are unequal over four bytes and equal
  // over three.
  const Bytes a = hex("00112233"), b = hex("00112232");
  EXPECT_TRUE(qmd_constant_time_equal(a.data(), a.data(), 4));
  EXPECT_FALSE(qmd_constant_time_equal(a.data(), b.data(), 4));
  EXPECT_TRUE(qmd_constant_time_equal(a.data(), b.data(), 3));
}

// A client session and a server session derived from one key and nonce pair, talking over a socket pair.
class SessionPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const Bytes key = repeat(0x42, 32), client_nonce = repeat(1, 32), server_nonce = repeat(2, 32);
    // Both ends get the same key and nonces; the flag, true here and false for the server, decides
    // which derived key sends and which receives.
    ASSERT_TRUE(qmd_derive_session(key.data(), key.size(), client_nonce.data(), server_nonce.data(), true,
                                   ends[0], 0, &client_));
    ASSERT_TRUE(qmd_derive_session(key.data(), key.size(), client_nonce.data(), server_nonce.data(), false,
                                   ends[1], 4096, &server_));
  }
  // Some tests call TearDown and SetUp again to start over, and one closes the server itself, so a
  // session has to allow being closed twice.
  void TearDown() override {
    qmd_session_close(&client_);
    qmd_session_close(&server_);
  }

  // What the server receives, or "<refused>".
  std::string server_receives() {
    uint8_t* data = nullptr;
    size_t size = 0;
    if (!qmd_session_receive(&server_, &data, &size)) return "<refused>";
    std::string text(reinterpret_cast<char*>(data), size);
    std::free(data);
    return text;
  }

  // Writes raw bytes to the server as if the client had sent them.
  void inject(const Bytes& bytes) {
    ASSERT_EQ(write(client_.socket, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // A frame the client session would send, captured from the wire instead of delivered.
  Bytes capture(const std::string& text) {
    // Sending moves the client's sequence on by one, while the raw read below takes the frame off
    // the socket without the server session noticing. The server therefore still waits for the old
    // number, and the frame can be altered, repeated or left out.
    EXPECT_TRUE(qmd_session_send(&client_, text.data(), text.size()));
    // The size is the 4-byte length field, the text and the overhead: 4 + 5 + 28 = 37 bytes for
    // "hello".
    Bytes frame(4 + text.size() + QMD_FRAME_OVERHEAD);
    EXPECT_EQ(read(server_.socket, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    return frame;
  }

  QarviMossDBSession client_{};
  QarviMossDBSession server_{};
};

TEST_F(SessionPair, DirectionsUseTheirOwnKeysAndSequenceNumbers) {
  EXPECT_EQ(client_.max_message_bytes, 16777216u);  // 0 means the default limit
  EXPECT_EQ(0, std::memcmp(client_.send_key, server_.receive_key, 32));
  EXPECT_EQ(0, std::memcmp(client_.receive_prefix, server_.send_prefix, 4));
  EXPECT_NE(0, std::memcmp(client_.send_key, client_.receive_key, 32));
  // The empty text in the middle is a real frame with a number of its own, which is why both
  // counters end at 3.
  for (const std::string text : {"first", "", "third"}) {
    ASSERT_TRUE(qmd_session_send(&client_, text.data(), text.size()));
    EXPECT_EQ(server_receives(), text);
  }
  EXPECT_EQ(client_.send_sequence, 3u);
  EXPECT_EQ(server_.receive_sequence, 3u);
  ASSERT_TRUE(qmd_session_send(&server_, "back", 4));
  uint8_t* data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(qmd_session_receive(&client_, &data, &size));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "back");
  std::free(data);
}

TEST_F(SessionPair, FramesOnTheWireHoldLengthSequenceSizeCiphertextAndTag) {
  // The length field does not count itself: 0x21 is 33, made of 8 bytes of sequence, 4 of size, 5
  // of ciphertext and 16 of tag. Numbering starts at 1.
  const Bytes frame = capture("hello");
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 16), hex("00000021 0000000000000001 00000005"));
  // An empty message still carries sequence, size and tag, so 0x1c (28) is the smallest length a
  // frame can have.
  const Bytes second = capture("");
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 16), hex("0000001c 0000000000000002 00000000"));
}

TEST_F(SessionPair, TamperedRepeatedSkippedAndMisshapenFramesAreRefused) {
  const Bytes first = capture("one");
  inject(first);
  EXPECT_EQ(server_receives(), "one");
  inject(first);  // the same frame again
  EXPECT_EQ(server_receives(), "<refused>");

  // For "abcd" the frame has the length in bytes 0-3, the sequence in 4-11, the size in 12-15, the
  // ciphertext in 16-19 and the tag in 20-35. Offset 11 thus turns sequence 1 into 0, and offset
  // 15 turns size 4 into 5.
  struct Tamper {
    const char* name;
    size_t offset;  // byte flipped; SIZE_MAX for none
  } tampers[] = {{"ciphertext", 17}, {"tag", 23}, {"sequence in the header", 11}, {"size in the header", 15}};
  for (const Tamper& t : tampers) {
    SCOPED_TRACE(t.name);
    // A new pair of sessions for each case starts again at sequence 0 with an empty socket, so no
    // result depends on the refusal before it.
    TearDown();
    SetUp();
    Bytes frame = capture("abcd");
    frame[t.offset] ^= 1;
    inject(frame);
    EXPECT_EQ(server_receives(), "<refused>");
    EXPECT_EQ(server_.receive_sequence, 0u);
  }

  TearDown();
  SetUp();
  // Capturing and dropping this frame uses up number 1.
  capture("skipped");
  inject(capture("two"));  // sequence 2 while the server waits for 1
  EXPECT_EQ(server_receives(), "<refused>");

  TearDown();
  SetUp();
  // 27 is one less than the smallest frame of 28. The body is supplied in full, so a receiver that
  // took the length would not simply hang waiting for it.
  inject(hex("0000001b") + Bytes(27));
  EXPECT_EQ(server_receives(), "<refused>");  // length 27

  TearDown();
  SetUp();
  // Only the four length bytes are sent and the client end stays open, so a receiver that went on
  // to read the body would block here. 4124 (4096 + 28) would be the largest length allowed.
  inject(hex("0000101d"));  // 4096 + 29: above the server's limit before anything is read
  EXPECT_EQ(server_receives(), "<refused>");
}

TEST_F(SessionPair, SendingRefusesOversizedMessagesAndAnExhaustedSequence) {
  const std::string over(4097, 'x');
  EXPECT_FALSE(qmd_session_send(&server_, over.data(), over.size()));
  EXPECT_TRUE(qmd_session_send(&server_, over.data(), 4096));
  EXPECT_FALSE(qmd_session_send(&server_, nullptr, 1));
  // The counter is set to its last value by hand, since the next number would wrap to zero and
  // repeat ones already used.
  server_.send_sequence = UINT64_MAX;
  EXPECT_FALSE(qmd_session_send(&server_, "x", 1));
  // Closing clears the counter, the limit and the key bytes as well as the socket, and a closed
  // session then refuses to send.
  qmd_session_close(&server_);
  EXPECT_EQ(server_.socket, -1);
  EXPECT_EQ(server_.send_sequence, 0u);
  EXPECT_EQ(server_.max_message_bytes, 0u);
  EXPECT_EQ(Bytes(server_.send_key, server_.send_key + 32), Bytes(32));
  EXPECT_FALSE(qmd_session_send(&server_, "x", 1));
}

TEST(MossDBPrimitives, ProofsDependOnEveryInput) {
  const Bytes key = repeat(7, 32);
  // Bytes 0-63 are the input the proofs cover; the call writes two 32-byte proofs behind them, at
  // 64 and 96.
  uint8_t base[128] = {};
  for (int i = 0; i < 64; ++i) base[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(qmd_make_proofs(key.data(), key.size(), "app.key", "main.db", base));
  EXPECT_NE(0, std::memcmp(base + 64, base + 96, 32));  // the labels tell the two proofs apart
  // The key name and the database are separated, so moving a byte between them changes the proof.
  uint8_t moved[128];
  std::memcpy(moved, base, 64);
  // Both pairs join to the same text, "app.keymain.db", so only a separation between the two names
  // can make the proofs differ.
  ASSERT_TRUE(qmd_make_proofs(key.data(), key.size(), "app.ke", "ymain.db", moved));
  EXPECT_NE(0, std::memcmp(base + 64, moved + 64, 32));
  const std::string long_name(256, 'n');
  EXPECT_FALSE(qmd_make_proofs(key.data(), key.size(), long_name.c_str(), "d", moved));
  EXPECT_TRUE(qmd_make_proofs(key.data(), key.size(), long_name.c_str() + 1, "d", moved));
}

// ---- Responses -------------------------------------------------------------------------------------

class MossDBResponses : public fixture::EnteredRuntime {
 protected:
  // The outcome and the result's text form (or the error text).
  std::string read(const Bytes& response, uint8_t operation) {
    YLValue result = yl_value_null();
    char* text = nullptr;
    const QmdResponseOutcome outcome =
        qmd_read_response(response.data(), response.size(), operation, &result, &text);
    std::string shown;
    if (outcome == QMD_RESPONSE_INVALID) shown = "invalid";
    if (outcome == QMD_RESPONSE_ERROR) shown = std::string("error: ") + text;
    if (outcome == QMD_RESPONSE_SUCCESS) shown = fixture::text_of(result);
    // A refused or failed response must leave the result NULL, so a caller has a value to use only
    // after success.
    if (outcome != QMD_RESPONSE_SUCCESS) {
      EXPECT_EQ(result.kind, YL_VALUE_NULL);
    }
    yl_value_release(&result);
    std::free(text);
    return shown;
  }
};

TEST_F(MossDBResponses, CountsRowsAndErrorsReadAsTheirValues) {
  // Status, kind, two unread bytes and an empty message; then the affected-row count.
  const Bytes count_head = hex("00 00 0000 00000000");
  const Bytes no_columns_no_rows = hex("00000000 00000000");
  const Bytes rows_head = hex("00 01 0000 00000000 0000000000000000");
  // Each cell that follows is a type byte, a four-byte length and that many data bytes, so a NULL
  // is `00 00000000`.
  const Bytes one_column_one_row = rows_head + hex("00000001 00000001 0001 6e");  // column "n"
  // In the case with a repeated column, the first row gives id -2 and then id 1.5: the later cell
  // wins, but the key keeps its first place. The name cell 41 64 61 00 00 reads as "Ada", its
  // trailing zero bytes cut. A count of 2^63 is one above the largest INTEGER and so becomes a
  // NUMBER.
  struct Case {
    const char* name;
    // The operation decides which kind is accepted: an execute takes a count, a query takes rows,
    // and the other way round is invalid.
    uint8_t operation;
    // Row and column counts come from the response, so the cases with ffffffff check them against
    // the bytes that remain. Rows without columns would need no bytes at all, and they too are
    // refused.
    Bytes response;
    const char* expected;
  } cases[] = {
      {"a count", QMD_OPERATION_EXECUTE, count_head + hex("0000000000000003") + no_columns_no_rows, "3"},
      {"a count with a skipped message", QMD_OPERATION_EXECUTE,
       hex("00 00 0000 00000002 6869 0000000000000007") + no_columns_no_rows, "7"},
      {"a count of 2^63 is a NUMBER", QMD_OPERATION_EXECUTE,
       count_head + hex("8000000000000000") + no_columns_no_rows, "9.22337203685478e+18"},
      {"a count with one byte more", QMD_OPERATION_EXECUTE,
       count_head + hex("0000000000000003") + no_columns_no_rows + hex("00"), "invalid"},
      {"a count holding columns", QMD_OPERATION_EXECUTE,
       count_head + hex("0000000000000003 00000001 00000000"), "invalid"},
      {"a row result to an execute", QMD_OPERATION_EXECUTE, rows_head + no_columns_no_rows, "invalid"},
      {"a count to a query", QMD_OPERATION_QUERY, count_head + hex("0000000000000000") + no_columns_no_rows,
       "invalid"},
      {"two columns and no rows", QMD_OPERATION_QUERY, rows_head + hex("00000002 00000000 0001 61 0001 62"),
       "[]"},
      {"every cell type, a repeated column replacing its value", QMD_OPERATION_QUERY,
       rows_head + hex("00000003 00000002 0002 6964 0004 6e616d65 0002 6964") +  // id, name, id
           hex("01 00000008 fffffffffffffffe  03 00000005 4164610000  02 00000008 3ff8000000000000") +
           hex("00 00000000  03 00000000  01 00000008 0000000000000009"),
       "[{\"id\": 1.5, \"name\": \"Ada\"}, {\"id\": 9, \"name\": \"\"}]"},
      {"an INTEGER cell of 4 bytes", QMD_OPERATION_QUERY, one_column_one_row + hex("01 00000004 00000007"),
       "invalid"},
      {"a NULL cell with a byte", QMD_OPERATION_QUERY, one_column_one_row + hex("00 00000001 00"), "invalid"},
      {"an unknown cell type", QMD_OPERATION_QUERY, one_column_one_row + hex("04 00000000"), "invalid"},
      {"a cell longer than the response", QMD_OPERATION_QUERY, one_column_one_row + hex("03 00000009 61"),
       "invalid"},
      {"a byte after the last cell", QMD_OPERATION_QUERY, one_column_one_row + hex("00 00000000 00"),
       "invalid"},
      {"more rows than bytes", QMD_OPERATION_QUERY, rows_head + hex("00000001 ffffffff 0001 6e"), "invalid"},
      {"more columns than bytes", QMD_OPERATION_QUERY, rows_head + hex("ffffffff 00000000"), "invalid"},
      {"rows without columns", QMD_OPERATION_QUERY, rows_head + hex("00000000 ffffffff"), "invalid"},
      {"an error text", QMD_OPERATION_QUERY, hex("01 00 0000 00000002 6e6f"), "error: no"},
      {"an error text cut at a zero byte", QMD_OPERATION_EXECUTE, hex("07 00 0000 00000003 6e006f"),
       "error: n"},
      {"an empty error text", QMD_OPERATION_EXECUTE, hex("01 00 0000 00000000"),
       "error: Remote SQL statement failed"},
      {"a message longer than the response", QMD_OPERATION_EXECUTE, hex("01 00 0000 00000003 6e6f"),
       "invalid"},
      {"seven bytes", QMD_OPERATION_EXECUTE, hex("00 00 0000 000000"), "invalid"},
      {"a success without its counts", QMD_OPERATION_EXECUTE, count_head + hex("0000000000000000 0000000000"),
       "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.response, c.operation), c.expected);
  }
}

TEST(MossDBRequests, RequestsHoldOperationLengthAndText) {
  // A request is the operation byte, three zero bytes, a four-byte big-endian length and the text,
  // 8 + 8 = 16 bytes here. The caller frees it.
  uint8_t* request = qmd_build_request(QMD_OPERATION_QUERY, "SELECT 1", 8);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(Bytes(request, request + 16), hex("02 000000 00000008") + text_bytes("SELECT 1"));
  std::free(request);
  request = qmd_build_request(QMD_OPERATION_EXECUTE, "", 0);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(Bytes(request, request + 8), hex("01 000000 00000000"));
  std::free(request);
}

}  // namespace
