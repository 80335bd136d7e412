/* The MossDB wire protocol: TCP connect, the mutually proven handshake, the derived session keys and the
 * AES-256-GCM frames, over OpenSSL's HMAC and EVP cipher calls. */
#include "database/mossdb_protocol.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "runtime/socket.h"

extern "C" {
// Carries messages over TCP between a client and a server that hold the same key. qmd_connect_tcp
// yields a connected socket, and qmd_client_handshake exchanges nonces and proofs on it, derives
// separate keys for each direction and waits for the server's sealed ready marker before it
// returns a session. From then on qmd_session_send and qmd_session_receive seal and open
// length-prefixed frames, numbered by counters in the session that both ends must advance in step.
// Integers travel with the highest byte first, and SecretBytes wipes the temporary heap buffers.
const char qmd_server_proof_label[13] = {'M', 'o', 's', 's', 'D', 'B', ' ', 's', 'e', 'r', 'v', 'e', 'r'};
// Differs from the server's label so that a proof received from one side cannot be sent back as
// the other side's proof.
const char qmd_client_proof_label[13] = {'M', 'o', 's', 's', 'D', 'B', ' ', 'c', 'l', 'i', 'e', 'n', 't'};
// The labels have no ending zero, so their exact lengths are passed along: 13 for a proof, 14 for
// a key and 16 for a nonce prefix. Both ends must use the same bytes or the derived values differ.
const char qmd_client_key_label[14] = {'M', 'o', 's', 's', 'D', 'B', ' ', 'c', '2', 's', ' ', 'k', 'e', 'y'};
const char qmd_server_key_label[14] = {'M', 'o', 's', 's', 'D', 'B', ' ', 's', '2', 'c', ' ', 'k', 'e', 'y'};
const char qmd_client_nonce_label[16] = {'M', 'o', 's', 's', 'D', 'B', ' ', 'c',
                                         '2', 's', ' ', 'n', 'o', 'n', 'c', 'e'};
const char qmd_server_nonce_label[16] = {'M', 'o', 's', 's', 'D', 'B', ' ', 's',
                                         '2', 'c', ' ', 'n', 'o', 'n', 'c', 'e'};
// With no ending zero stored, sizeof gives the 18 bytes that receive_ready expects.
const char qmd_ready_marker[18] = {'M', 'o', 's', 's', 'D', 'B', ' ', 'r', 'e',
                                   'a', 'd', 'y', ':', ' ', 'v', '1', '.', '0'};
}

namespace {

// Used when the caller of qmd_connect_tcp passes a timeout of 0.
constexpr uint32_t kDefaultConnectTimeoutMs = 5000;
// Offsets of the four 32-byte parts of the handshake state.
constexpr size_t kClientNonce = 0;
// Must directly follow the client nonce, because make_proof copies both nonces as one run of 64
// bytes.
constexpr size_t kServerNonce = 32;
constexpr size_t kServerProof = 64;
constexpr size_t kClientProof = 96;

// Bytes that are wiped with the cleansing call and freed when they go.
class SecretBytes {
 public:
  // An empty buffer still allocates one byte, so a null data() always means that memory ran out,
  // and an empty received message still has a pointer to hand over.
  explicit SecretBytes(size_t size)
      : data_(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size))), size_(size) {}
  ~SecretBytes() {
    qmd_secure_zero(data_, size_);
    std::free(data_);
  }
  // A copy would share the pointer, and both destructors would free it.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  uint8_t* data() { return data_; }
  // Hands the bytes over to a caller who now wipes and frees them.
  uint8_t* release() {
    // With the pointer null and the size 0, the destructor has nothing left to wipe or free.
    uint8_t* data = data_;
    data_ = nullptr;
    size_ = 0;
    return data;
  }

 private:
  uint8_t* data_;
  size_t size_;
};

// A 128-byte handshake state, wiped when it goes.
struct HandshakeState {
  uint8_t bytes[128] = {};
  ~HandshakeState() { qmd_secure_zero(bytes, sizeof bytes); }
};

// Frees the OpenSSL context on every return path. Creating it can fail, which prepare_gcm detects
// as a null context.
struct CipherContext {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

// The order of the calls matters: the cipher is chosen first, then the nonce length is set, and
// only then are key and nonce loaded, since they are read according to those settings. The
// additional data goes in last, with a null output because it is authenticated but not encrypted.
bool prepare_gcm(EVP_CIPHER_CTX* context, bool encrypt, const uint8_t key[32], const uint8_t nonce[12],
                 const void* aad, size_t aad_size) {
  if (context == nullptr || aad_size > INT_MAX) return false;
  int written = 0;
  return EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, QMD_GCM_NONCE_BYTES, nullptr) == 1 &&
         EVP_CipherInit_ex(context, nullptr, nullptr, key, nonce, encrypt ? 1 : 0) == 1 &&
         (aad_size == 0 || EVP_CipherUpdate(context, nullptr, &written, static_cast<const uint8_t*>(aad),
                                            static_cast<int>(aad_size)) == 1);
}

// Runs the cipher over `size` bytes in chunks an int can count.
bool cipher_update(EVP_CIPHER_CTX* context, const void* in, size_t size, uint8_t* out) {
  const auto* bytes = static_cast<const uint8_t*>(in);
  for (size_t done = 0; done < size;) {
    // The cipher call takes its length as an int, so a chunk is at most 2^30 bytes. An input of
    // 2^31 + 5 bytes runs as two full chunks and one of 5, and an empty input makes no call.
    const size_t chunk = size - done > (1u << 30) ? (1u << 30) : size - done;
    int written = 0;
    if (EVP_CipherUpdate(context, out + done, &written, bytes + done, static_cast<int>(chunk)) != 1 ||
        static_cast<size_t>(written) != chunk)
      return false;
    done += chunk;
  }
  return true;
}

// Proof input: label || client nonce || server nonce || 0 || key name || 0 || database.
bool make_proof(const uint8_t* key, size_t key_size, const char* label, const uint8_t* nonces,
                const std::string& key_name, const std::string& database, uint8_t out[32]) {
  // The 13-byte label, two 32-byte nonces and two zero bytes are fixed. Key name "app" with
  // database "main" gives 13 + 64 + 1 + 3 + 1 + 4 = 86.
  const size_t size = 13 + 64 + 1 + key_name.size() + 1 + database.size();
  SecretBytes input(size);
  if (input.data() == nullptr) return false;
  uint8_t* at = input.data();
  std::memcpy(at, label, 13);
  std::memcpy(at + 13, nonces, 64);
  // Steps over the label and nonces (13 + 64). The zero bytes written around the key name mark
  // where it ends: without them, "ab" with "c" would give the same input as "a" with "bc".
  at += 77;
  *at++ = 0;
  std::memcpy(at, key_name.data(), key_name.size());
  at += key_name.size();
  *at++ = 0;
  std::memcpy(at, database.data(), database.size());
  return qmd_hmac_sha256(key, key_size, input.data(), size, out);
}

// The layout is a 4-byte tag, the bytes 1 and 0, three 16-bit fields (key name length, database
// length, zero), the nonce at 12, and the two names from 44 on without ending zeros.
bool send_hello(int socket, const uint8_t nonce[32], const std::string& key_name,
                const std::string& database) {
  const size_t size = QMD_CLIENT_HELLO_FIXED_BYTES + key_name.size() + database.size();
  SecretBytes hello(size);
  if (hello.data() == nullptr) return false;
  uint8_t* at = hello.data();
  std::memcpy(at, "QMD1", 4);
  at[4] = 1;
  at[5] = 0;
  // The narrowing to 16 bits relies on qmd_client_handshake having checked both lengths against
  // QMD_NAME_LIMIT before this call.
  qmd_put_u16(at + 6, static_cast<uint16_t>(key_name.size()));
  qmd_put_u16(at + 8, static_cast<uint16_t>(database.size()));
  qmd_put_u16(at + 10, 0);
  std::memcpy(at + 12, nonce, QMD_NONCE_BYTES);
  std::memcpy(at + 44, key_name.data(), key_name.size());
  std::memcpy(at + 44 + key_name.size(), database.data(), database.size());
  return qmd_send_all(socket, hello.data(), size);
}

// The frame's nonce: the direction's prefix and the sequence number.
void frame_nonce(const uint8_t prefix[4], uint64_t sequence, uint8_t nonce[12]) {
  std::memcpy(nonce, prefix, QMD_NONCE_PREFIX_BYTES);
  // Four prefix bytes and eight sequence bytes fill the 12-byte nonce. For sequence 1, the last
  // byte is 1 and the seven before it are 0.
  qmd_put_u64(nonce + 4, sequence);
}

// Reads the first sealed frame from the server. That it opens at all shows that the server derived
// the same key for its direction.
bool receive_ready(QarviMossDBSession* session) {
  uint8_t* plaintext = nullptr;
  size_t size = 0;
  if (!qmd_session_receive(session, &plaintext, &size)) return false;
  // The size is compared first because the comparison reads 18 bytes from the plaintext.
  const bool ready = size == sizeof qmd_ready_marker &&
                     qmd_constant_time_equal(plaintext, qmd_ready_marker, sizeof qmd_ready_marker);
  qmd_secure_zero(plaintext, size);
  std::free(plaintext);
  return ready;
}

char* copy_text(const char* text) {
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// Tries one address and returns a blocking socket, or -1 with the reason in *error_number. The
// socket is non-blocking only while connecting, so that the wait can be limited by timeout_ms.
int connect_one(const addrinfo* address, uint32_t timeout_ms, int* error_number) {
  // SOCK_CLOEXEC keeps the descriptor out of programs the process may execute later.
  const int s = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
  if (s < 0) {
    *error_number = errno;
    return -1;
  }
  int code = 0;
  if (!yl_socket_set_keepalive(s, true) || !yl_socket_set_nonblocking(s, true)) {
    code = errno;
  } else if (::connect(s, address->ai_addr, address->ai_addrlen) != 0) {
    code = errno;
    if (yl_socket_error_in_progress(code)) {
      // Waits for the socket to become writable, which marks the end of the attempt but not its
      // success: a refused connection ends the wait too.
      const int ready = yl_socket_wait(s, false, true, static_cast<int>(timeout_ms), &code);
      if (ready == 0) code = ETIMEDOUT;
      // Replaces the in-progress code with the socket's own pending error, where 0 means
      // connected.
      if (ready > 0 && !yl_socket_get_error(s, &code)) code = errno != 0 ? errno : EIO;
      if (ready < 0 && code == 0) code = EIO;
    }
  }
  // Sends and receives after this use the blocking socket with its own timeouts. EIO stands in
  // when errno is 0, because a code of 0 would be taken for success below.
  if (code == 0 && (!yl_socket_set_nonblocking(s, false) || !yl_socket_set_timeouts(s, timeout_ms)))
    code = errno != 0 ? errno : EIO;
  // Closing here leaves the caller no descriptor to clean up before it tries the next address.
  if (code != 0) {
    yl_socket_close(s);
    *error_number = code;
    return -1;
  }
  return s;
}

}  // namespace

extern "C" {

void qmd_put_u16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

void qmd_put_u32(uint8_t* out, uint32_t value) {
  // The shifts are 24, 16, 8 and 0, so 1000 (0x3E8) is stored as 00 00 03 E8 whatever the byte
  // order of the machine.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void qmd_put_u64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

uint16_t qmd_get_u16(const uint8_t* in) {
  // Both bytes widen to int before the shift, so no bits are lost: 0x12 and 0x34 give 0x1234.
  return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

uint32_t qmd_get_u32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | in[i];
  return value;
}

uint64_t qmd_get_u64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

bool qmd_send_all(int socket, const void* data, size_t size) {
  // Size 0 counts as a failure, so a caller with an empty payload must skip the call, as
  // qmd_session_send does.
  if (socket < 0 || data == nullptr || size == 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t sent = yl_socket_send(socket, bytes + done, size - done);
    // A signal interrupted the call before it moved any bytes, so the same range is tried again.
    // Other errors, a timeout among them, end the transfer.
    if (sent < 0 && yl_socket_error_interrupted(yl_socket_last_error())) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool qmd_receive_all(int socket, void* data, size_t size) {
  if (socket < 0 || data == nullptr || size == 0) return false;
  auto* bytes = static_cast<uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t got = yl_socket_receive(socket, bytes + done, size - done);
    if (got < 0 && yl_socket_error_interrupted(yl_socket_last_error())) continue;
    // A result of 0 means that the peer closed the connection before all the bytes arrived.
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

void qmd_secure_zero(void* data, size_t size) {
  // A plain memset just before a free may be dropped by the compiler as a dead store;
  // OPENSSL_cleanse is not.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool qmd_constant_time_equal(const void* left, const void* right, size_t size) {
  const auto* a = static_cast<const volatile uint8_t*>(left);
  const auto* b = static_cast<const volatile uint8_t*>(right);
  uint8_t difference = 0;
  // Differences are gathered over the full size with no early exit, so the time taken does not
  // tell where the first mismatch lies.
  for (size_t i = 0; i < size; ++i) difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

bool qmd_hmac_sha256(const void* key, size_t key_size, const void* data, size_t size, uint8_t out[32]) {
  // Gives HMAC a valid address to point at when the key or the data is empty.
  static const uint8_t kNothing = 0;
  if (key_size > INT_MAX || (data == nullptr && size != 0)) return false;
  unsigned int written = 0;
  const bool ok =
      HMAC(EVP_sha256(), key_size != 0 ? key : &kNothing, static_cast<int>(key_size),
           size != 0 ? static_cast<const uint8_t*>(data) : &kNothing, size, out, &written) != nullptr;
  return ok && written == 32;
}

bool qmd_hkdf_extract(const void* salt, size_t salt_size, const void* input, size_t input_size,
                      uint8_t prk[32]) {
  // The salt takes the place of the HMAC key and the secret input that of the data. The result is
  // the key for qmd_hkdf_expand.
  return qmd_hmac_sha256(salt, salt_size, input, input_size, prk);
}

bool qmd_hkdf_expand(const uint8_t prk[32], const void* info, size_t info_size, uint8_t* out, size_t size) {
  // The block counter is a single byte that starts at 1, so at most 255 blocks of 32 bytes, or
  // 8160 bytes, can be produced.
  if (size > 255 * 32 || (info == nullptr && info_size != 0) || (out == nullptr && size != 0)) return false;
  // T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty.
  SecretBytes block(32 + info_size + 1);
  if (block.data() == nullptr) return false;
  uint8_t previous[32];
  size_t previous_size = 0;
  bool ok = true;
  for (size_t done = 0, counter = 1; ok && done < size; ++counter) {
    uint8_t* at = block.data();
    // In the first round previous_size is 0 and the block starts with info. Later rounds put the
    // 32 bytes of the previous output in front.
    std::memcpy(at, previous, previous_size);
    if (info_size != 0) std::memcpy(at + previous_size, info, info_size);
    at[previous_size + info_size] = static_cast<uint8_t>(counter);
    ok = qmd_hmac_sha256(prk, 32, at, previous_size + info_size + 1, previous);
    previous_size = 32;
    // The last block is cut to fit: for 40 bytes, the first round writes 32 and the second writes
    // 8.
    const size_t chunk = size - done < 32 ? size - done : 32;
    if (ok) std::memcpy(out + done, previous, chunk);
    done += chunk;
  }
  qmd_secure_zero(previous, sizeof previous);
  // Rounds before the failed one may already have written output, so all of it is wiped.
  if (!ok) qmd_secure_zero(out, size);
  return ok;
}

// GCM adds no padding: out needs exactly size bytes, and the final call must write nothing. It
// only completes the tag, which can be fetched after it and not before.
bool qmd_aes_gcm_seal(const uint8_t key[32], const uint8_t nonce[12], const void* aad, size_t aad_size,
                      const void* plaintext, size_t size, uint8_t* out, uint8_t tag[16]) {
  CipherContext cipher;
  // Gives the final call a valid address when the message is empty and out may be null.
  uint8_t spare = 0;
  int written = 0;
  return prepare_gcm(cipher.context, true, key, nonce, aad, aad_size) &&
         cipher_update(cipher.context, plaintext, size, out) &&
         EVP_CipherFinal_ex(cipher.context, size != 0 ? out + size : &spare, &written) == 1 && written == 0 &&
         EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_GET_TAG, QMD_TAG_BYTES, tag) == 1;
}

bool qmd_aes_gcm_open(const uint8_t key[32], const uint8_t nonce[12], const void* aad, size_t aad_size,
                      const void* ciphertext, size_t size, const uint8_t tag[16], uint8_t* out) {
  CipherContext cipher;
  // The control call takes a non-const pointer, so the tag is passed as a local copy.
  uint8_t expected[QMD_TAG_BYTES];
  std::memcpy(expected, tag, sizeof expected);
  uint8_t spare = 0;
  int written = 0;
  // The tag has to be set before the final call, because that call does the comparison.
  const bool ok = prepare_gcm(cipher.context, false, key, nonce, aad, aad_size) &&
                  cipher_update(cipher.context, ciphertext, size, out) &&
                  EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_TAG, QMD_TAG_BYTES, expected) == 1 &&
                  EVP_CipherFinal_ex(cipher.context, size != 0 ? out + size : &spare, &written) == 1 &&
                  written == 0;
  // Decryption writes to out before the tag has been checked, so a failure wipes bytes that were
  // never authenticated.
  if (!ok) qmd_secure_zero(out, size);
  return ok;
}

int qmd_connect_tcp(const char* host, uint16_t port, uint32_t connect_timeout_ms, int* error_number) {
  int ignored = 0;
  if (error_number == nullptr) error_number = &ignored;
  *error_number = 0;
  char message[256];
  if (host == nullptr || host[0] == '\0' || port == 0 ||
      !yl_socket_runtime_initialize(message, sizeof message))
    return -1;
  if (connect_timeout_ms == 0) connect_timeout_ms = kDefaultConnectTimeoutMs;
  // The wait takes its timeout as an int, so larger values are lowered to INT_MAX.
  if (connect_timeout_ms > INT_MAX) connect_timeout_ms = INT_MAX;
  addrinfo hints{};
  // Accepts IPv4 and IPv6 addresses alike; they are tried in the order the resolver lists them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* addresses = nullptr;
  const int resolved = getaddrinfo(host, std::to_string(port).c_str(), &hints, &addresses);
  // In this case *error_number receives a getaddrinfo code, which is a different set of numbers
  // from the errno values that connect_one stores.
  if (resolved != 0) {
    *error_number = resolved;
    return -1;
  }
  int s = -1;
  // Stops at the first address that connects. Each address gets the full timeout, so two that do
  // not answer can take 10 seconds at 5000 ms.
  for (const addrinfo* address = addresses; address != nullptr && s < 0; address = address->ai_next)
    s = connect_one(address, connect_timeout_ms, error_number);
  freeaddrinfo(addresses);
  // Clears the error left by an earlier address when a later one connected.
  if (s >= 0) *error_number = 0;
  return s;
}

// Expects both nonces in the first 64 bytes of state and writes the server's proof at 64 and the
// client's at 96. Either end can therefore check the other's proof and send its own.
bool qmd_make_proofs(const uint8_t* key, size_t key_size, const char* key_name, const char* database,
                     uint8_t state[128]) {
  if (key == nullptr || key_name == nullptr || database == nullptr || state == nullptr) return false;
  const std::string name(key_name);
  const std::string base(database);
  if (name.size() >= QMD_NAME_LIMIT || base.size() >= QMD_NAME_LIMIT) return false;
  const uint8_t* nonces = state + kClientNonce;
  return make_proof(key, key_size, qmd_server_proof_label, nonces, name, base, state + kServerProof) &&
         make_proof(key, key_size, qmd_client_proof_label, nonces, name, base, state + kClientProof);
}

// Fills the session only when all five derivations succeed; on failure its fields stay as they
// were.
bool qmd_derive_session(const uint8_t* key, size_t key_size, const uint8_t client_nonce[32],
                        const uint8_t server_nonce[32], bool client_role, int socket,
                        uint32_t max_message_bytes, QarviMossDBSession* session) {
  if (key == nullptr || client_nonce == nullptr || server_nonce == nullptr || session == nullptr)
    return false;
  // The client's nonce comes first whatever the role, so both ends build the same salt and derive
  // the same keys.
  uint8_t salt[64];
  std::memcpy(salt, client_nonce, 32);
  std::memcpy(salt + 32, server_nonce, 32);
  uint8_t prk[32];
  uint8_t client_key[32], server_key[32], client_prefix[4], server_prefix[4];
  const bool ok = qmd_hkdf_extract(salt, sizeof salt, key, key_size, prk) &&
                  qmd_hkdf_expand(prk, qmd_client_key_label, 14, client_key, 32) &&
                  qmd_hkdf_expand(prk, qmd_server_key_label, 14, server_key, 32) &&
                  qmd_hkdf_expand(prk, qmd_client_nonce_label, 16, client_prefix, 4) &&
                  qmd_hkdf_expand(prk, qmd_server_nonce_label, 16, server_prefix, 4);
  if (ok) {
    // The role decides which key goes where: the client's send key is the server's receive key,
    // and the prefixes are crossed in the same way.
    std::memcpy(session->send_key, client_role ? client_key : server_key, 32);
    std::memcpy(session->receive_key, client_role ? server_key : client_key, 32);
    std::memcpy(session->send_prefix, client_role ? client_prefix : server_prefix, 4);
    std::memcpy(session->receive_prefix, client_role ? server_prefix : client_prefix, 4);
    // The counters hold the last number used, so the first frame in each direction carries 1.
    session->send_sequence = 0;
    session->receive_sequence = 0;
    session->max_message_bytes = max_message_bytes != 0 ? max_message_bytes : QMD_DEFAULT_MAX_MESSAGE_BYTES;
    session->socket = socket;
  }
  for (auto* secret : {prk, client_key, server_key}) qmd_secure_zero(secret, 32);
  qmd_secure_zero(client_prefix, 4);
  qmd_secure_zero(server_prefix, 4);
  qmd_secure_zero(salt, sizeof salt);
  return ok;
}

// Takes over any socket that is not negative: it is closed on failure and belongs to the returned
// session on success, so the caller must not close it.
QarviMossDBSession* qmd_client_handshake(int socket, const uint8_t* key, size_t key_size,
                                         const char* key_name, const char* database, const char* host,
                                         uint32_t max_message_bytes) {
  if (socket < 0) return nullptr;
  // The zeroed memory leaves host and database null, so qmd_client_connection_close can free them
  // however far the handshake got.
  auto* session = static_cast<QarviMossDBSession*>(std::calloc(1, sizeof(QarviMossDBSession)));
  if (session == nullptr) {
    yl_socket_shutdown(socket);
    yl_socket_close(socket);
    return nullptr;
  }
  session->socket = socket;  // closed with the session on every failure below
  HandshakeState state;
  uint8_t hello[QMD_SERVER_HELLO_BYTES];
  // The chain runs left to right and stops at the first failure: arguments and name lengths are
  // checked before anything is sent, and the hello must go out before the server's answer is
  // awaited.
  bool ok = key != nullptr && key_name != nullptr && database != nullptr && host != nullptr &&
            std::strlen(key_name) < QMD_NAME_LIMIT && std::strlen(database) < QMD_NAME_LIMIT &&
            yl_socket_random_bytes(state.bytes + kClientNonce, QMD_NONCE_BYTES) &&
            send_hello(socket, state.bytes + kClientNonce, key_name, database) &&
            qmd_receive_all(socket, hello, sizeof hello) && std::memcmp(hello, "QMS1", 4) == 0;
  if (ok) {
    std::memcpy(state.bytes + kServerNonce, hello + 4, QMD_NONCE_BYTES);
    // The answer holds a 4-byte tag, the nonce at 4 and the proof at 36. The server's proof must
    // match before the client's own proof is sent.
    ok = qmd_make_proofs(key, key_size, key_name, database, state.bytes) &&
         qmd_constant_time_equal(state.bytes + kServerProof, hello + 36, QMD_PROOF_BYTES);
  }
  if (ok) {
    uint8_t proof[QMD_CLIENT_PROOF_BYTES];
    std::memcpy(proof, "QMC1", 4);
    std::memcpy(proof + 4, state.bytes + kClientProof, QMD_PROOF_BYTES);
    ok = qmd_send_all(socket, proof, sizeof proof);
    qmd_secure_zero(proof, sizeof proof);
  }
  ok = ok && qmd_derive_session(key, key_size, state.bytes + kClientNonce, state.bytes + kServerNonce, true,
                                socket, max_message_bytes, session);
  // Only the derived session keys are needed from here on, so the nonces and proofs are wiped
  // before the wait for the ready frame.
  qmd_secure_zero(state.bytes, sizeof state.bytes);
  qmd_secure_zero(hello, sizeof hello);
  ok = ok && receive_ready(session);
  if (ok) {
    session->host = copy_text(host);
    session->database = copy_text(database);
    // Running out of memory for either text fails the handshake, so a returned session has both.
    ok = session->host != nullptr && session->database != nullptr;
  }
  if (ok) return session;
  qmd_client_connection_close(session);
  return nullptr;
}

bool qmd_session_send(QarviMossDBSession* session, const void* data, size_t size) {
  // Empty messages are allowed, with a null pointer if need be. The UINT64_MAX check keeps the
  // next sequence number from wrapping to 0.
  if (session == nullptr || session->socket < 0 || (data == nullptr && size != 0) ||
      size > session->max_message_bytes || size > UINT32_MAX - QMD_FRAME_OVERHEAD ||
      session->send_sequence == UINT64_MAX)
    return false;
  const uint64_t sequence = session->send_sequence + 1;
  uint8_t head[16];
  // The length field counts what follows it and not itself. For 5 bytes of data, 4 length bytes,
  // 12 header bytes, 5 of ciphertext and a 16-byte tag go out.
  qmd_put_u32(head, static_cast<uint32_t>(size + QMD_FRAME_OVERHEAD));
  qmd_put_u64(head + 4, sequence);
  qmd_put_u32(head + 12, static_cast<uint32_t>(size));
  uint8_t nonce[QMD_GCM_NONCE_BYTES];
  frame_nonce(session->send_prefix, sequence, nonce);
  SecretBytes ciphertext(size);
  uint8_t tag[QMD_TAG_BYTES];
  // The sequence and plaintext size (12 bytes from head + 4) are authenticated but travel
  // unencrypted. The leading length is not covered by the tag; the receiver checks it against the
  // plaintext size instead.
  const bool ok =
      ciphertext.data() != nullptr &&
      qmd_aes_gcm_seal(session->send_key, nonce, head + 4, 12, data, size, ciphertext.data(), tag) &&
      qmd_send_all(session->socket, head, 4) && qmd_send_all(session->socket, head + 4, 12) &&
      (size == 0 || qmd_send_all(session->socket, ciphertext.data(), size)) &&
      qmd_send_all(session->socket, tag, sizeof tag);
  if (ok) session->send_sequence = sequence;
  return ok;
}

bool qmd_session_receive(QarviMossDBSession* session, uint8_t** data, size_t* size) {
  if (data != nullptr) *data = nullptr;
  if (size != nullptr) *size = 0;
  if (session == nullptr || session->socket < 0 || data == nullptr || size == nullptr ||
      session->receive_sequence == UINT64_MAX)
    return false;
  uint8_t length_bytes[4];
  if (!qmd_receive_all(session->socket, length_bytes, sizeof length_bytes)) return false;
  const uint64_t length = qmd_get_u32(length_bytes);
  // The limit is applied before the frame is allocated, so a peer cannot demand more memory than
  // max_message_bytes allows. The sum is done in 64 bits so that it cannot wrap.
  if (length < QMD_FRAME_OVERHEAD || length > uint64_t{session->max_message_bytes} + QMD_FRAME_OVERHEAD)
    return false;
  SecretBytes frame(static_cast<size_t>(length));
  if (frame.data() == nullptr || !qmd_receive_all(session->socket, frame.data(), static_cast<size_t>(length)))
    return false;
  const uint64_t sequence = qmd_get_u64(frame.data());
  const uint32_t plain_size = qmd_get_u32(frame.data() + 8);
  // Only the next number is accepted: after frame 3 it must be 4, so a repeated, dropped or
  // reordered frame is refused. The two sizes must agree, or the tag position computed below could
  // lie outside the frame.
  if (sequence != session->receive_sequence + 1 || length != uint64_t{plain_size} + QMD_FRAME_OVERHEAD ||
      plain_size > session->max_message_bytes)
    return false;
  uint8_t nonce[QMD_GCM_NONCE_BYTES];
  frame_nonce(session->receive_prefix, sequence, nonce);
  SecretBytes plaintext(plain_size);
  const uint8_t* ciphertext = frame.data() + 12;
  if (plaintext.data() == nullptr ||
      !qmd_aes_gcm_open(session->receive_key, nonce, frame.data(), 12, ciphertext, plain_size,
                        ciphertext + plain_size, plaintext.data()))
    return false;
  // Advances only after the tag has been verified, so a rejected frame does not move the counter.
  session->receive_sequence = sequence;
  *size = plain_size;
  *data = plaintext.release();
  return true;
}

// Closes the socket and wipes the keys but frees nothing. host, database and the session itself
// remain for qmd_client_connection_close.
void qmd_session_close(QarviMossDBSession* session) {
  if (session == nullptr) return;
  if (session->socket >= 0) {
    yl_socket_shutdown(session->socket);
    yl_socket_close(session->socket);
  }
  qmd_secure_zero(session->send_key, sizeof session->send_key);
  qmd_secure_zero(session->receive_key, sizeof session->receive_key);
  qmd_secure_zero(session->send_prefix, sizeof session->send_prefix);
  qmd_secure_zero(session->receive_prefix, sizeof session->receive_prefix);
  qmd_secure_zero(&session->send_sequence, sizeof session->send_sequence);
  qmd_secure_zero(&session->receive_sequence, sizeof session->receive_sequence);
  qmd_secure_zero(&session->max_message_bytes, sizeof session->max_message_bytes);
  // Marks the session closed: sending and receiving now answer false, and a second close does not
  // touch a descriptor number that may have been reused.
  session->socket = -1;
}

void qmd_client_connection_close(QarviMossDBSession* session) {
  if (session == nullptr) return;
  // Must come before the frees, because it reads the socket and wipes the keys inside the session.
  qmd_session_close(session);
  std::free(session->host);
  std::free(session->database);
  std::free(session);
}

}  // extern "C"
