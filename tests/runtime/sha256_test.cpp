// SHA-256 and hex encoding: the FIPS 180-4 vectors on every engine, streaming in every split, padding
// block counts, sha256sum as an independent oracle, and the encoder's room rules.
#include "runtime/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/sha256_internal.h"

namespace {

// One entry of the parameter list. The name labels test instances and failures; the compress
// pointer is what selects the code under test.
struct Engine {
  const char* name;
  ylsha::CompressFn compress;
};

// GoogleTest finds this overload through the namespace of Engine, so it must stay in the same one.
// It prints the engine's name as the parameter value instead of a dump of the struct's bytes.
void PrintTo(const Engine& engine, std::ostream* out) {
  *out << engine.name;
}

// 65 is two digits for each of the 32 bytes plus the terminating NUL. With less room the encoder
// would write fewer bytes and comparisons would see a shortened digest.
std::string to_hex(const uint8_t digest[32]) {
  char text[65];
  yl_hex_encode(digest, 32, text, sizeof text);
  return text;
}

// Hashes `data` on `compress`, feeding it in updates whose sizes cycle through `chunks`.
std::string hash_in_chunks(ylsha::CompressFn compress, const std::string& data,
                           const std::vector<size_t>& chunks) {
  YLSha256 context;
  yl_sha256_init(&context);
  size_t at = 0;
  // `chunks` must not be empty, because its size is the divisor, and needs a non-zero entry or
  // `at` would never advance. With {7, 13} and 30 bytes the updates are 7, 13, 7 and 3, the last
  // trimmed by min. Empty data skips the loop, leaving only init and final.
  for (size_t i = 0; at < data.size(); ++i) {
    const size_t take = std::min(chunks[i % chunks.size()], data.size() - at);
    ylsha::update_with(&context, data.data() + at, take, compress);
    at += take;
  }
  uint8_t digest[32];
  ylsha::final_with(&context, digest, compress);
  return to_hex(digest);
}

std::string hash_once(ylsha::CompressFn compress, const std::string& data) {
  // A chunk one larger than the message is trimmed to its full length, so the data goes in as a
  // single update. The extra one also keeps the chunk from being zero.
  return hash_in_chunks(compress, data, {data.size() + 1});
}

// Takes one generator draw per byte. The callers seed with constants, so a failing input comes
// back on the next run.
std::string random_bytes(std::mt19937_64& rng, size_t length) {
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
  return bytes;
}

class Sha256EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all. The check compares the function
    // pointer, not the name, so it covers every parameter that holds the hardware engine.
    if (GetParam().compress == ylsha::compress_hardware && !ylsha::hardware_supported()) {
      GTEST_SKIP() << "this CPU has no SHA extensions";
    }
  }
  ylsha::CompressFn compress() const { return GetParam().compress; }
};

TEST_P(Sha256EngineTest, FipsVectors) {
  // The messages are 0, 3, 56 and 112 bytes long. The last two leave too little room in their
  // final block for the padding, so each needs one block more than its data alone.
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
       "opqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_once(compress(), c.message), c.digest) << "message of " << c.message.size() << " bytes";
    EXPECT_EQ(hash_in_chunks(compress(), c.message, {1}), c.digest) << "byte by byte";
  }
}

TEST_P(Sha256EngineTest, OneMillionA) {
  const std::string million(1000000, 'a');
  const char* expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(hash_once(compress(), million), expected);
  // The sizes are picked for where they land: 1 + 63 ends exactly on a block, 65 goes one byte
  // past the next, and 127 ends on a boundary again at 256. One cycle is 5356 bytes, 44 more than
  // a multiple of 64, so the next cycle starts at another fill level.
  EXPECT_EQ(hash_in_chunks(compress(), million, {1, 63, 65, 127, 3, 1000, 4097}), expected);
}

// Every split point of a message into two updates hits each buffer fill level, the buffer-full edge and
// the direct whole-block path.
TEST_P(Sha256EngineTest, EverySplitMatchesOneUpdate) {
  std::mt19937_64 rng(7);
  const std::string data = random_bytes(rng, 300);
  const std::string expected = hash_once(compress(), data);
  // Both ends are included, so a zero-length first or second update is tried too. At split 70, 6
  // bytes wait in the buffer; the second update's 230 bytes supply the missing 58, then two whole
  // blocks, and leave 44.
  for (size_t split = 0; split <= data.size(); ++split) {
    YLSha256 context;
    yl_sha256_init(&context);
    ylsha::update_with(&context, data.data(), split, compress());
    ylsha::update_with(&context, data.data() + split, data.size() - split, compress());
    uint8_t digest[32];
    ylsha::final_with(&context, digest, compress());
    ASSERT_EQ(to_hex(digest), expected) << "split at " << split;
  }
}

TEST_P(Sha256EngineTest, OddChunkPatternsMatchOneUpdate) {
  std::mt19937_64 rng(11);
  const std::string data = random_bytes(rng, 5000);
  const std::string expected = hash_once(compress(), data);
  // 63 and 65 shift the fill level by one byte per update, 64 keeps it at zero, 55 + 9 fills a
  // block exactly before a single byte follows, and 129 carries two whole blocks and one byte
  // over.
  const std::vector<std::vector<size_t>> patterns = {{1},  {3},  {7, 13},    {63},
                                                     {64}, {65}, {55, 9, 1}, {129, 1}};
  for (const auto& pattern : patterns) {
    EXPECT_EQ(hash_in_chunks(compress(), data, pattern), expected) << "first chunk " << pattern[0];
  }
}

// The hardware engine loads unaligned; input at every alignment must hash alike.
TEST_P(Sha256EngineTest, InputAlignmentDoesNotMatter) {
  std::mt19937_64 rng(5);
  const std::string data = random_bytes(rng, 1024 + 16);
  // The expected digest comes from the portable engine, so this also checks the other engines
  // against it.
  const std::string expected = hash_once(ylsha::compress_portable, data.substr(0, 1024));
  for (size_t offset = 0; offset < 16; ++offset) {
    // The filler moves the message `offset` bytes into the string's storage. Only the 1024 message
    // bytes are hashed, so the digest must stay the same for all 16 offsets.
    std::string shifted(offset, 'x');
    shifted += data.substr(0, 1024);
    YLSha256 context;
    yl_sha256_init(&context);
    ylsha::update_with(&context, shifted.data() + offset, 1024, compress());
    uint8_t digest[32];
    ylsha::final_with(&context, digest, compress());
    EXPECT_EQ(to_hex(digest), expected) << "offset " << offset;
  }
}

// The lambda's result becomes part of each test's name, so engine names must be unique and use
// only characters GoogleTest accepts there. The default entry may hold the same function as one of
// the other two.
INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest,
                         ::testing::Values(Engine{"portable", ylsha::compress_portable},
                                           Engine{"hardware", ylsha::compress_hardware},
                                           Engine{"default", ylsha::default_engine()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts the blocks that pass through the portable engine, to see where compression happens.
size_t g_blocks_compressed = 0;
// The engine signature has no room for a context pointer, so the count lives in a global that the
// test must reset before each case.
void counting_compress(uint32_t state[8], const uint8_t* blocks, size_t count) {
  g_blocks_compressed += count;
  ylsha::compress_portable(state, blocks, count);
}

TEST(Sha256Padding, BlocksCompressedDuringUpdateAndFinal) {
  // Padding adds at least 9 bytes: one marker byte and an 8-byte length. 55 + 9 = 64 fits one
  // block, while 56 + 9 = 65 needs two; 119 and 120 repeat that edge one block later.
  const struct {
    size_t length;
    size_t during_update;
    size_t in_total;
  } cases[] = {{0, 0, 1},  {55, 0, 1},  {56, 0, 2},  {63, 0, 2},
               {64, 1, 2}, {119, 1, 2}, {120, 1, 3}, {128, 2, 3}};
  for (const auto& c : cases) {
    const std::string data(c.length, 'q');
    YLSha256 context;
    yl_sha256_init(&context);
    g_blocks_compressed = 0;
    ylsha::update_with(&context, data.data(), data.size(), counting_compress);
    // A block is compressed as soon as it is full, not held back for final: 64 bytes give one
    // block here and an empty buffer.
    EXPECT_EQ(g_blocks_compressed, c.during_update) << c.length << " bytes";
    EXPECT_EQ(context.buffered, c.length % 64);
    EXPECT_EQ(context.bit_length, c.length * 8);
    uint8_t digest[32];
    ylsha::final_with(&context, digest, counting_compress);
    // The counter is not reset after the update, so this is the sum of both phases. For 120 bytes
    // that is 1 during update and 2 in final.
    EXPECT_EQ(g_blocks_compressed, c.in_total) << c.length << " bytes";
  }
}

TEST(Sha256Api, OneShotEqualsStreamingAndThreeOneByteUpdates) {
  uint8_t one_shot[32], streamed[32];
  yl_sha256("abc", 3, one_shot);
  YLSha256 context;
  yl_sha256_init(&context);
  yl_sha256_update(&context, "a", 1);
  yl_sha256_update(&context, "b", 1);
  yl_sha256_update(&context, "c", 1);
  yl_sha256_final(&context, streamed);
  EXPECT_EQ(to_hex(one_shot), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(streamed), to_hex(one_shot));
}

TEST(Sha256Api, MissingArgumentsChangeNothing) {
  // These calls have no result to compare; they pass by returning.
  yl_sha256_init(nullptr);
  yl_sha256_update(nullptr, "abc", 3);
  yl_sha256_final(nullptr, nullptr);

  YLSha256 context;
  yl_sha256_init(&context);
  yl_sha256_update(&context, "ab", 2);
  // The snapshot is compared byte for byte, so a change to the hash state, the buffered bytes or
  // the length would show.
  const YLSha256 before = context;
  yl_sha256_update(&context, nullptr, 5);
  yl_sha256_update(&context, "zzz", 0);
  EXPECT_EQ(std::memcmp(&before, &context, sizeof context), 0);

  yl_sha256_final(&context, nullptr);
  EXPECT_EQ(std::memcmp(&before, &context, sizeof context), 0) << "final without a digest does nothing";
  // The refused final must leave the context usable: adding "c" to the earlier "ab" has to give
  // the digest of "abc".
  yl_sha256_update(&context, "c", 1);
  uint8_t digest[32];
  yl_sha256_final(&context, digest);
  EXPECT_EQ(to_hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  uint8_t empty[32];
  // With null data the length of 10 is ignored, and the result is the digest of the empty message.
  yl_sha256(nullptr, 10, empty);
  EXPECT_EQ(to_hex(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  yl_sha256("abc", 3, nullptr);
}

// sha256sum is an implementation we did not write: hash random inputs of many lengths with both engines
// and compare with its answers for the same bytes, all files in one run of the tool.
TEST(Sha256Differential, MatchesSha256sumOnRandomInputs) {
  if (std::system("command -v sha256sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "sha256sum not installed";
  std::mt19937_64 rng(20261221);
  std::vector<size_t> lengths;
  // Every length from 0 to 200 crosses three block boundaries and the padding edges at 55/56,
  // 119/120 and 183/184. The larger sizes below sit on or next to powers of two, apart from 1000.
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {255u, 256u, 511u, 512u, 1000u, 4095u, 4096u, 4097u, 65535u, 65536u, 1u << 20}) {
    lengths.push_back(n);
  }
  // Lengths and contents draw from the same generator, so adding a draw here changes all the bytes
  // generated later.
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 300000);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qarvi-sha256-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::map<std::string, std::string> inputs;  // file name -> bytes
  // Changing into the directory first makes the tool print bare file names, which then match the
  // keys of `inputs`.
  std::string command = "cd '" + dir.string() + "' && sha256sum";
  for (size_t i = 0; i < lengths.size(); ++i) {
    const std::string name = "in" + std::to_string(i);
    inputs[name] = random_bytes(rng, lengths[i]);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(dir / name, std::ios::binary) << inputs[name];
    command += " " + name;
  }

  std::map<std::string, std::string> oracle;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    oracle[text.substr(66)] = text.substr(0, 64);  // "<64 hex>  <name>"
  }
  // pclose waits for the command and returns its status, so a file the tool could not read fails
  // here. The directory is removed only after that.
  EXPECT_EQ(pclose(pipe), 0);
  std::filesystem::remove_all(dir);

  // Stops on a missing answer, since oracle[name] below would otherwise insert an empty string and
  // report a misleading mismatch.
  ASSERT_EQ(oracle.size(), inputs.size());
  for (const auto& [name, bytes] : inputs) {
    uint8_t digest[32];
    yl_sha256(bytes.data(), bytes.size(), digest);
    EXPECT_EQ(to_hex(digest), oracle[name]) << bytes.size() << " bytes, default engine";
    // 777 is 12 blocks and 9 bytes, so the buffer's fill level moves on with each update.
    EXPECT_EQ(hash_in_chunks(ylsha::compress_portable, bytes, {777}), oracle[name])
        << bytes.size() << " bytes, portable engine";
  }
}

TEST(HexEncode, RoomDecidesHowManyBytesAreWritten) {
  uint8_t bytes[32];
  // Gives 7, 15, 23 up to 255, all different, so a dropped or swapped byte changes the text.
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i * 8 + 7);
  const std::string all = "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff";
  const struct {
    size_t out_size;
    std::string text;
  } cases[] = {{65, all}, {200, all}, {64, all.substr(0, 62)}, {3, "07"}, {2, ""}, {1, ""}};
  for (const auto& c : cases) {
    char out[256];
    std::memset(out, '#', sizeof out);
    yl_hex_encode(bytes, 32, out, c.out_size);
    EXPECT_EQ(std::string(out), c.text) << "room " << c.out_size;
    // The '#' fill makes a stray write visible. For room 200 it also shows that the rest of the
    // room is not cleared.
    EXPECT_EQ(out[c.text.size() + 1], '#') << "nothing written past the NUL, room " << c.out_size;
  }
}

TEST(HexEncode, DigitsAndMissingArguments) {
  // The values put 0, 9, a and f in both the high and the low digit, covering the step from
  // decimal digits to letters and the leading zeros.
  const uint8_t bytes[] = {0x00, 0x09, 0x0a, 0x0f, 0x10, 0x9f, 0xa0, 0xff};
  char out[17];
  yl_hex_encode(bytes, sizeof bytes, out, sizeof out);
  EXPECT_STREQ(out, "00090a0f109fa0ff");

  char untouched[4] = "xyz";
  // With no room at all not even the NUL may be written, so the old text stays.
  yl_hex_encode(bytes, sizeof bytes, untouched, 0);
  EXPECT_STREQ(untouched, "xyz");
  yl_hex_encode(bytes, sizeof bytes, nullptr, 10);
  // Null input still ends the output: `out` held 16 digits from the first call and must now read
  // as empty.
  yl_hex_encode(nullptr, 4, out, sizeof out);
  EXPECT_STREQ(out, "");
  yl_hex_encode(bytes, 0, out, sizeof out);
  EXPECT_STREQ(out, "");
}

}  // namespace
