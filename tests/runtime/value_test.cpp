// Values: constructors, ownership on every failure path, containers, equality, text form, release.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/collector.h"
#include "runtime/decimal.h"
#include "runtime/metadata.h"
#include "runtime/native_resource.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "runtime/value_internal.h"
#include "support/runtime_fixture.h"

using qarvi_test::EnteredRuntime;
using qarvi_test::Held;
using qarvi_test::stats_of;

namespace {

using Maker = std::function<YLValue()>;

// A small deterministic generator for randomized cases: the high bits of a 64-bit LCG.
struct Lcg {
  // The tests seed this with fixed numbers (777, 99, 12345), so a failing round repeats with the
  // same keys and the same order of operations on the next run.
  uint64_t state;
  uint64_t operator()() {
    // Unsigned multiplication and addition wrap modulo 2^64, which is the generator's modulus, so
    // no separate reduction is needed.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // With a modulus that is a power of two, the low bits of the state repeat after very few
    // steps, and the lowest one merely alternates. Callers take small remainders such as `% 5` and
    // `% 64`, so the shift drops 33 low bits and hands out the upper 31.
    return state >> 33;
  }
};

// The returned value owns a reference to a new body. The caller either releases it (or gives it to
// a Held) or passes it to a store, which takes the reference over even when it refuses.
YLValue str(const char* text) {
  return yl_value_string(text);
}
// A NUMBER keeps its double inside the value itself, so the result needs no release and can be
// copied by plain assignment.
YLValue num(double d) {
  return yl_value_number(d);
}
YLValue integer(int64_t i) {
  return yl_value_integer(i);
}
// A text that does not parse marks the test as failed and prints the text, but the value is still
// returned and the calling test runs on.
YLValue dec(const char* text) {
  bool ok = false;
  YLValue v = yl_value_decimal(text, &ok);
  EXPECT_TRUE(ok) << text;
  return v;
}
// The vector holds plain copies that carry the callers' references. Each append takes one over, so
// neither the vector nor the caller may release the items afterwards.
YLValue array_of(std::vector<YLValue> items) {
  YLValue a = yl_value_array();
  for (YLValue& item : items) EXPECT_TRUE(yl_array_append(&a, item));
  return a;
}
// Pairs go in from left to right, which fixes the entry order seen in rendered text. Key and value
// references both pass to the map.
YLValue map_of(std::vector<std::pair<YLValue, YLValue>> pairs) {
  YLValue m = yl_value_map();
  for (auto& [k, v] : pairs) EXPECT_TRUE(yl_map_set(&m, k, v));
  return m;
}

// The runtime allocates the text, so it is copied into a std::string and then given back through
// the runtime's own free call. The copy stops at the first NUL, so this helper suits values whose
// text holds none.
std::string render(const YLValue* v) {
  char* text = yl_value_to_string(v);
  std::string result(text);
  yl_value_string_free(text);
  return result;
}

// The Held keeps the value alive until its text has been built, so table-driven cases can pass a
// maker and need no cleanup of their own.
std::string render_made(const Maker& make) {
  Held v(make());
  return render(v.ptr());
}

// Makers that take no runtime argument create their bodies in the runtime this fixture has
// entered, which is why most tests below can call them directly.
class ValueTest : public EnteredRuntime {};

TEST(ValueKindTest, NamesAndImmediateLayout) {
  // The kind number is the index into this table, so the test pins the order of the kinds as well
  // as their spelling. Inserting a kind in the middle shifts each later name and fails here.
  const char* names[] = {"NULL",      "LOGICAL", "INTEGER",         "NUMBER", "DECIMAL",
                         "STRING",    "DATE",    "DATETIME",        "ARRAY",  "MAP",
                         "CODEBLOCK", "OBJECT",  "NATIVE_RESOURCE", "ERROR"};
  for (uint32_t k = 0; k < 14; ++k) EXPECT_STREQ(yl_value_kind_name(k), names[k]);
  // 14 is the first number past the table and 0xFFFFFFFF the largest a kind can hold. Both must
  // give the placeholder instead of an element read out of bounds.
  EXPECT_STREQ(yl_value_kind_name(14), "<INVALID>");
  EXPECT_STREQ(yl_value_kind_name(0xFFFFFFFFu), "<INVALID>");

  // Immediate values carry their payload in the value and allocate nothing, so this test needs no
  // runtime to be entered. LOGICAL uses the whole payload word, 1 or 0, which lets two of them be
  // compared by bits.
  YLValue t = yl_value_logical(true);
  EXPECT_EQ(t.kind, YL_VALUE_LOGICAL);
  EXPECT_EQ(t.reserved, 0u);
  EXPECT_EQ(t.as.bits, 1u);
  EXPECT_EQ(yl_value_logical(false).as.bits, 0u);
  EXPECT_EQ(yl_value_null().as.bits, 0u);
  YLValue nan = yl_value_number(std::nan(""));
  // NaN compares unequal to itself, so an equality check could not confirm that it was stored.
  EXPECT_TRUE(std::isnan(nan.as.number));
  EXPECT_EQ(yl_value_integer(-5).as.integer, -5);
}

TEST_F(ValueTest, StringsKeepBytesAndCountCodePoints) {
  // The length is given as 3 because a length taken from the literal would stop at the embedded
  // NUL and keep only "a".
  Held s(yl_value_string_n("a\0b", 3));
  EXPECT_EQ(yl_value_string_length(s.ptr()), 3u);
  // Four bytes are compared for a text of three: the fourth is the terminating NUL that must
  // follow the text even when it contains NULs of its own.
  EXPECT_EQ(std::memcmp(yl_value_string_data(s.ptr()), "a\0b", 4), 0);
  // A null pointer is accepted as an empty text, so the data pointer is still readable and points
  // at a terminator.
  Held empty(yl_value_string(nullptr));
  EXPECT_STREQ(yl_value_string_data(empty.ptr()), "");
  Held date(yl_value_date("2024-01-02"));
  EXPECT_EQ(date.get().kind, YL_VALUE_DATE);
  EXPECT_STREQ(yl_value_string_data(date.ptr()), "2024-01-02");

  bool ok = false;
  // C3 B1 is one character of two bytes, so these four bytes count as 3 code points. The literal
  // is split before the "b" because a hex escape would otherwise take that letter as another
  // digit.
  Held utf8(
      yl_value_string("a\xC3\xB1"
                      "b"));
  EXPECT_EQ(yl_value_length(utf8.ptr(), &ok), 3u);
  EXPECT_TRUE(ok);
  YLValue i = yl_value_integer(7);
  // A length of 0 is also what an empty text gives, so `ok` is what tells a value without a
  // length, or a null pointer, from an empty one.
  EXPECT_EQ(yl_value_length(&i, &ok), 0u);
  EXPECT_FALSE(ok);
  EXPECT_EQ(yl_value_length(nullptr, &ok), 0u);
  EXPECT_FALSE(ok);
  EXPECT_EQ(yl_value_string_data(&i), nullptr);
}

// LEN counts every byte that is not a continuation byte, whatever the text's length and wherever its
// multi-byte characters and stray bytes fall against the sixteen- and eight-byte steps of the count, and
// on either side of the 255 sixteen-byte steps after which the count's byte lanes are summed.
TEST_F(ValueTest, CodePointsAreCountedAtEveryLengthAndOffset) {
  // The pieces are characters of one, two, three and four bytes, a lone continuation byte, a byte
  // that is not valid UTF-8 and a NUL. The last is built with a count because the literal alone
  // would give an empty string.
  const std::string pieces[] = {"a",    "\xC3\xB1", "\xE2\x82\xAC",      "\xF0\x9F\x98\x80",
                                "\x80", "\xFF",     std::string(1, '\0')};
  std::vector<size_t> counts;
  // Up to 24 pieces make texts of roughly 45 bytes, enough to end before, on and after the
  // sixteen- and eight-byte steps with differing remainders.
  for (size_t count = 0; count <= 24; ++count) counts.push_back(count);
  // Texts of about 4,080 and 8,160 bytes, a byte or a few on either side.
  for (size_t count = 2193; count <= 2200; ++count) counts.push_back(count);
  for (size_t count = 4390; count <= 4397; ++count) counts.push_back(count);
  counts.push_back(20000);
  for (size_t count : counts) {
    for (size_t first = 0; first < std::size(pieces); ++first) {
      std::string text;
      // The step of 3 shares no factor with the 7 pieces, so seven in a row use each piece once
      // and add 13 bytes. Since 13 is odd, characters drift across the step boundaries as the text
      // grows.
      for (size_t i = 0; i < count; ++i) text += pieces[(first + i * 3) % std::size(pieces)];
      size_t expected = 0;
      // This is the plain count the fast one must match. In C3 B1 the first byte masked with C0
      // gives C0 and counts, the second gives 80 and does not. FF and NUL count too, so a full
      // cycle of 13 bytes adds 6.
      for (unsigned char byte : text) expected += (byte & 0xC0) != 0x80 ? 1 : 0;
      // The size is passed along because the texts contain NUL pieces.
      Held held(yl_value_string_n(text.data(), text.size()));
      bool ok = false;
      ASSERT_EQ(yl_value_length(held.ptr(), &ok), expected) << count << " pieces from " << first;
      EXPECT_TRUE(ok);
    }
  }
  // Continuation bytes alone: every byte lane fills up to where it is summed, and past it.
  for (size_t bytes : {4080, 4096, 20000}) {
    // 4,080 bytes are 255 steps of sixteen, the most that a byte-wide counter can take before it
    // wraps. 4,096 bytes are one step more, and 20,000 bytes need several sums.
    const std::string stray(bytes, '\x80');
    Held held(yl_value_string_n(stray.data(), stray.size()));
    // The `ok` pointer may be null when the caller knows that the value has a length.
    EXPECT_EQ(yl_value_length(held.ptr(), nullptr), 0u) << bytes;
  }
}

// An append grows the text in its own block only when nobody else can see the body; every other case
// leaves the value as it was, for the caller to build a new one.
TEST_F(ValueTest, AppendGrowsOnlyATextNobodyElseSees) {
  YLValue text = yl_value_string("ab");
  // The body's address is kept so that growth in place can be told from a new body that happens to
  // hold the right text.
  const void* body = text.as.body;
  Held tail(yl_value_string("cd"));
  ASSERT_TRUE(yl_value_string_append(&text, tail.ptr()));
  EXPECT_EQ(text.as.body, body);
  EXPECT_STREQ(yl_value_string_data(&text), "abcd");
  EXPECT_EQ(yl_value_string_length(&text), 4u);
  // Source and destination are the same bytes here. The length to copy has to be fixed before the
  // text grows, or the copy would chase its own end: four bytes become eight.
  ASSERT_TRUE(yl_value_string_append(&text, &text)) << "the tail may be the text itself";
  EXPECT_STREQ(yl_value_string_data(&text), "abcdabcd");
  const YLValue number = yl_value_integer(5);
  ASSERT_TRUE(yl_value_string_append(&text, &number)) << "a value without text adds nothing";
  EXPECT_STREQ(yl_value_string_data(&text), "abcdabcd");

  // The copy shares the body and raises its reference count to two, which is the condition the
  // append must detect. Releasing the copy makes `text` the single holder again.
  YLValue shared = yl_value_copy(text);
  EXPECT_FALSE(yl_value_string_append(&text, tail.ptr())) << "another holder would see the change";
  EXPECT_STREQ(yl_value_string_data(&shared), "abcdabcd");
  yl_value_release(&shared);

  YLRuntimeStatus status = YL_RUNTIME_OK;
  // A weak reference does not hold the text alive but can still reach its body, so a reference
  // count of one is not enough to allow growth in place.
  YLWeakReference* watcher = yl_weak_reference_create(nullptr, &text, &status);
  ASSERT_NE(watcher, nullptr);
  EXPECT_FALSE(yl_value_string_append(&text, tail.ptr())) << "a weak reference would see the change";
  // With the watcher gone nobody else can reach the body, and the appends that follow are accepted
  // again.
  yl_weak_reference_release(watcher);

  const std::string long_tail(200, 'x');
  Held tail_value(yl_value_string(long_tail.c_str()));
  // The text grows from 8 to 208 bytes, too many for the block it started in, so the bytes move
  // while the value keeps its identity for its holder.
  EXPECT_TRUE(yl_value_string_append(&text, tail_value.ptr()))
      << "past the block's room, into storage of its own";
  EXPECT_EQ(yl_value_string_data(&text), "abcdabcd" + long_tail);
  // The source bytes now live in the storage that has to grow, and growing may move it. The append
  // must read them from the new place, giving 416 bytes.
  ASSERT_TRUE(yl_value_string_append(&text, &text)) << "the tail may be a text that has moved out";
  EXPECT_EQ(yl_value_string_data(&text), "abcdabcd" + long_tail + "abcdabcd" + long_tail);
  // The date has a single holder and text like a STRING's, so its kind is what causes the refusal.
  YLValue date = yl_value_date("2024-01-02");
  EXPECT_FALSE(yl_value_string_append(&date, tail.ptr())) << "only STRINGs grow";
  yl_value_release(&date);
  yl_value_release(&text);
}

// An ARRAY of octets is made in one pass; when the storage is refused, nothing is left behind.
TEST(ValueOctetsTest, AnArrayOfOctetsHoldsOneIntegerPerByte) {
  // Declared before the runtime is created and destroyed after it, because the runtime calls back
  // into this object until its last block is freed.
  qarvi_test::CountingAllocator counting;
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  config.allocator = counting.table();
  YLRuntime* runtime = yl_runtime_create(&config, nullptr);
  // The values around 127 and 128 tell unsigned bytes from signed ones: read as signed, 255 would
  // come out as -1.
  const uint8_t bytes[] = {0, 1, 127, 128, 255};
  // The output variable starts as an immediate, so the call can overwrite it without losing a
  // reference.
  YLValue array = yl_value_integer(7);
  // The runtime is passed by name, so this test works without entering an execution context.
  ASSERT_TRUE(yl_value_try_array_of_octets(runtime, bytes, sizeof bytes, &array));
  ASSERT_EQ(yl_array_count(&array), sizeof bytes);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    EXPECT_EQ(yl_array_at(&array, i)->kind, YLValueKind{YL_VALUE_INTEGER});
    EXPECT_EQ(yl_array_at(&array, i)->as.integer, bytes[i]);
  }
  ASSERT_TRUE(yl_array_append(&array, yl_value_integer(9))) << "an exact-size array still grows";
  yl_value_release(&array);
  for (int allowed = 0; allowed < 2; ++allowed) {
    counting.succeed_before_failing = allowed;  // the body, then its items
    YLValue refused = yl_value_integer(7);
    EXPECT_FALSE(yl_value_try_array_of_octets(runtime, bytes, sizeof bytes, &refused));
    // A refused call leaves NULL in the output, so a caller that releases it regardless does no
    // harm. The starting value of 7 shows that the NULL was really written.
    EXPECT_EQ(refused.kind, YLValueKind{YL_VALUE_NULL});
    // Both switches are put back before the next round, so that its requests, and those of the
    // checks after the loop, are not refused by what this round left behind.
    counting.succeed_before_failing = -1;
    counting.fail = false;
    EXPECT_EQ(stats_of(runtime).live_values, 0u);
  }
  YLValue empty;
  // A null data pointer together with a count of 3 gives an empty array; the count must not lead
  // to a read through the pointer.
  ASSERT_TRUE(yl_value_try_array_of_octets(runtime, nullptr, 3, &empty));
  EXPECT_EQ(yl_array_count(&empty), 0u);
  yl_value_release(&empty);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  // Checked after the runtime is gone, so its own blocks are part of the balance and not just
  // those of the values.
  EXPECT_EQ(counting.live_blocks, 0);
}

// Texts grown in a runtime entered on a counting allocator, which must end with every block freed.
class ValueGrowthTest : public testing::Test {
 protected:
  // The allocator has to be in the configuration before the runtime is created, since a block
  // taken from one allocator and given back to another would upset the count. Entering the context
  // lets the makers find this runtime.
  void SetUp() override {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    config.allocator = counting.table();
    runtime = yl_runtime_create(&config, nullptr);
    context = yl_execution_context_create(runtime, nullptr);
    ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  }
  // The context goes before its runtime, and the block count is read last, when both have given
  // back their memory. A test that keeps a value makes one of these checks fail.
  void TearDown() override {
    yl_execution_context_destroy(context);
    EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
    EXPECT_EQ(counting.live_blocks, 0);
  }

  // As a member of the fixture the allocator outlives the runtime, which is destroyed in TearDown
  // and still frees through it.
  qarvi_test::CountingAllocator counting;
  YLRuntime* runtime = nullptr;
  YLExecutionContext* context = nullptr;
};

// A text grown by appends moves into storage that doubles: 100,000 appends of 3 bytes take a few dozen
// reallocations, not one per append, in a runtime with an allocator of its own as in one on the heap.
TEST_F(ValueGrowthTest, AppendsToOneTextReallocateLogarithmicallyOften) {
  YLValue text = yl_value_string("");
  YLValue tail = yl_value_string("abc");
  // All three kinds of request are added up, so the limit holds whether growth is done by
  // reallocating or by allocating a new block and copying.
  const int before = counting.allocations + counting.reallocations + counting.callocations;
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(yl_value_string_append(&text, &tail));
  const int requests = counting.allocations + counting.reallocations + counting.callocations - before;
  // Doubling from one byte passes 300,000 after 19 steps (2^18 is 262,144 and 2^19 is 524,288), so
  // 20 leaves hardly any slack, while one request per append would give 100,000.
  EXPECT_LE(requests, 20);
  ASSERT_EQ(yl_value_string_length(&text), 300000u);
  const std::string grown(yl_value_string_data(&text), 300000);
  // The first check finds bytes that no append wrote, the second shows that the last three bytes
  // still line up with the end of a piece.
  EXPECT_EQ(grown.find_first_not_of("abc"), std::string::npos);
  EXPECT_EQ(grown.substr(299997), "abc");
  EXPECT_EQ(stats_of(runtime).tracked_bytes, 2 * sizeof(YLStringBody)) << "the record alone is counted";
  yl_value_release(&text);
  yl_value_release(&tail);
}

// Text storage filled in place becomes a STRING's text without a copy: its bytes survive growing, the
// STRING reads them and grows on by appends, storage refused leaves the old block valid, and storage never
// handed over is freed; nothing is left behind.
TEST_F(ValueGrowthTest, TextStorageFilledInPlaceBecomesTheStringsText) {
  // A null pointer asks for new storage, and an existing one asks for that storage to be enlarged.
  // The text belongs to the test until it is handed to a STRING or freed.
  char* text = yl_text_storage_reserve(nullptr, 4);
  ASSERT_NE(text, nullptr);
  std::memcpy(text, "abcd", 4);
  counting.fail = true;
  // The result is checked without being assigned to `text`: the old block is still owned by the
  // test, and storing the null would lose its address.
  EXPECT_EQ(yl_text_storage_reserve(text, 1 << 20), nullptr);
  counting.fail = false;
  EXPECT_EQ(std::string(text, 4), "abcd") << "a refused reserve keeps the old storage";
  EXPECT_EQ(yl_text_storage_reserve(text, SIZE_MAX), nullptr) << "no STRING holds that much";
  text = yl_text_storage_reserve(text, 100000);
  ASSERT_NE(text, nullptr);
  // The fill goes on from index 4 with 'a' + i % 4, so it continues the "abcd" already there and
  // the whole text has a period of four.
  for (size_t i = 4; i < 100000; ++i) text[i] = static_cast<char>('a' + i % 4);
  const int blocks_before = counting.live_blocks;
  // The STRING takes the storage over. From here the test must not free or enlarge `text` itself;
  // the pointer is used below just to show that the address did not change.
  YLValue value = yl_value_string_from_storage(text, 100000);
  EXPECT_EQ(counting.live_blocks, blocks_before + 1) << "only the record is allocated";
  ASSERT_EQ(yl_value_string_length(&value), 100000u);
  EXPECT_EQ(yl_value_string_data(&value), text);
  // The terminator sits one byte past the 100,000 that were asked for, so a reservation includes
  // room for it on top of the requested size.
  EXPECT_EQ(yl_value_string_data(&value)[100000], '\0');
  YLValue tail = yl_value_string("xyz");
  ASSERT_TRUE(yl_value_string_append(&value, &tail));
  yl_value_release(&tail);
  const std::string grown(yl_value_string_data(&value), yl_value_string_length(&value));
  EXPECT_EQ(grown.substr(0, 8), "abcdabcd");
  // 99,996 is a multiple of four, so the last whole "abcd" starts there and the three appended
  // letters follow it.
  EXPECT_EQ(grown.substr(99996), "abcdxyz");
  yl_value_release(&value);
  // No storage and a length of zero make a valid empty STRING, so a caller that produced no text
  // needs no special case.
  YLValue empty = yl_value_string_from_storage(nullptr, 0);
  EXPECT_EQ(yl_value_string_length(&empty), 0u);
  yl_value_release(&empty);
  yl_text_storage_free(yl_text_storage_reserve(nullptr, 64));
  // Freeing a null pointer does nothing.
  yl_text_storage_free(nullptr);
}

// Large text blocks of a runtime with an allocator of its own come from that allocator like any other.
TEST_F(ValueGrowthTest, LargeTextStorageComesFromTheRuntimesAllocator) {
  const int blocks_before = counting.live_blocks;
  char* text = yl_text_storage_reserve(nullptr, size_t{8} << 20);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(counting.live_blocks, blocks_before + 1);
  // The size is compared with "at least" because the block also has to hold what the storage needs
  // beyond the requested bytes, such as the terminator.
  EXPECT_GE(counting.last_size, size_t{8} << 20);
  // Writing the last requested byte shows that the block really reaches that far and leaves a mark
  // that must survive the growth to 20 MiB.
  text[(size_t{8} << 20) - 1] = 'z';
  const int reallocations_before = counting.reallocations;
  text = yl_text_storage_reserve(text, size_t{20} << 20);
  ASSERT_NE(text, nullptr);
  // Growth has to be a single reallocation, not a new block with a copy. The old pointer is dead
  // after the call, which is why `text` is overwritten by the result.
  EXPECT_EQ(counting.reallocations, reallocations_before + 1);
  EXPECT_EQ(text[(size_t{8} << 20) - 1], 'z');
  yl_text_storage_free(text);
  EXPECT_EQ(counting.live_blocks, blocks_before);
}

// A piece of text that tells positions apart: `count` bytes from position `start` of one long pattern.
std::string patterned(size_t start, size_t count) {
  std::string piece(count, '\0');
  // The period of 23 shares no factor with page or block sizes, so bytes moved by a whole page no
  // longer match. The second term changes the letters every 65,536 bytes: position 0 gives 'a',
  // position 65,536 gives 'a' + 9 + 1, which is 'k'.
  for (size_t i = 0; i < count; ++i)
    piece[i] = static_cast<char>('a' + (start + i) % 23 + (start + i) / 65536 % 3);
  return piece;
}

// Texts of several MiB leave the heap for blocks mapped on their own, which grow by moving pages: every
// byte survives the move out of the heap, each later growth (in place or moved), and storage filled in
// place and handed to a STRING; mapped storage never handed over is given back.
TEST_F(ValueTest, LargeTextsKeepEveryByteAsTheirStorageGrows) {
  constexpr size_t kPiece = 1 << 20;
  constexpr size_t kPieces = 21;  // past the mapped blocks' lower bound and several doublings beyond it
  YLValue text = yl_value_string("");
  std::string expected;
  for (size_t i = 0; i < kPieces; ++i) {
    // The temporary string lives until the end of this statement, long enough for its bytes to be
    // copied into the value.
    Held piece(yl_value_string_n(patterned(expected.size(), kPiece).data(), kPiece));
    // The append comes before `expected` grows, so the piece and the addition to `expected` are
    // both computed from the same start position.
    ASSERT_TRUE(yl_value_string_append(&text, piece.ptr()));
    expected += patterned(expected.size(), kPiece);
    ASSERT_EQ(yl_value_string_length(&text), expected.size());
    // Comparing to a bool keeps a failure message down to the piece number, where a direct
    // comparison would print megabytes of text. The whole text is checked after each append, so
    // the growth step that lost a byte is identified.
    ASSERT_TRUE(std::string_view(yl_value_string_data(&text), expected.size()) == expected) << "after " << i;
  }
  // This takes the text from 21 to 42 MiB with the source inside the storage being enlarged.
  ASSERT_TRUE(yl_value_string_append(&text, &text)) << "a large text appends itself";
  expected += expected;
  EXPECT_TRUE(std::string_view(yl_value_string_data(&text), yl_value_string_length(&text)) == expected);
  yl_value_release(&text);

  // The steps go from 1 to 6 MiB, then by a large factor to 30, then by a single MiB to 31, so
  // both big and small enlargements of an existing block are met.
  const size_t sizes[] = {kPiece, 6 * kPiece, 30 * kPiece, 31 * kPiece};
  char* storage = nullptr;
  size_t filled = 0;
  for (const size_t size : sizes) {
    storage = yl_text_storage_reserve(storage, size);
    ASSERT_NE(storage, nullptr) << size;
    // In the first round `filled` is 0 and two empty texts are compared. Later rounds check what
    // earlier ones wrote before anything new is added.
    ASSERT_TRUE(std::string_view(storage, filled) == patterned(0, filled)) << size;
    // Just the new part is written, so the older bytes compared in the next round are the ones
    // that came through the growth, not fresh copies.
    const std::string more = patterned(filled, size - filled);
    std::memcpy(storage + filled, more.data(), more.size());
    filled = size;
  }
  YLValue whole = yl_value_string_from_storage(storage, filled);
  Held tail(yl_value_string("end"));
  // The storage was filled to the size that was reserved, so appending three more bytes makes the
  // STRING enlarge storage it did not allocate itself.
  ASSERT_TRUE(yl_value_string_append(&whole, tail.ptr()));
  EXPECT_TRUE(std::string_view(yl_value_string_data(&whole), yl_value_string_length(&whole)) ==
              patterned(0, filled) + "end");
  yl_value_release(&whole);
  yl_text_storage_free(yl_text_storage_reserve(nullptr, 9 * kPiece));
}

// Containers of several MiB: enough elements or entries to pass the mapped blocks' lower bound and grow
// a few times beyond it, and a key for each position that keeps a MAP off its dense form and its index.
constexpr int64_t kLargeCount = 700000;
// Steps of 7,919 make the keys distinct and leave gaps between them. For i = 700,000 the key is
// 5,543,300,003, which no longer fits in 32 bits.
int64_t scattered_key(int64_t i) {
  return i * 7919 + 3;
}
// An address that is a multiple of 2 MiB (2,097,152) is taken as the sign that the storage was
// mapped in huge pages.
bool at_huge_page(const void* storage) {
  return reinterpret_cast<uintptr_t>(storage) % (uintptr_t{2} << 20) == 0;
}

// Element and entry storage of several MiB leaves the heap for blocks mapped in huge pages, which grow by
// moving their pages: every element, entry and index slot survives the move out of the heap and each
// growth after it, in an ARRAY grown by appends and inserts, one reserved and filled, one made of octets,
// a MAP grown key by key (its index too) and one reserved; releasing them frees each block the way it
// was made, which a sanitized build checks.
TEST_F(ValueTest, LargeArraysAndMapsKeepEveryEntryAsTheirStorageGrows) {
  Held array(yl_value_array());
  for (int64_t i = 0; i < kLargeCount; ++i) {
    // Every thousandth element is a STRING with a body, 700 of them in all, so the moves are tried
    // with reference-holding values as well as with immediates.
    const YLValue item = i % 1000 == 0 ? str(std::to_string(i).c_str()) : integer(i);
    ASSERT_TRUE(yl_array_append(array.ptr(), item)) << i;
  }
  // Inserting at the front shifts all 700,000 elements up by one, so element i is looked for at
  // index i + 1 below.
  ASSERT_TRUE(yl_array_insert(array.ptr(), 0, integer(-1)));
  EXPECT_TRUE(at_huge_page(yl_array_at(array.ptr(), 0))) << "large element storage is mapped";
  ASSERT_EQ(yl_array_count(array.ptr()), size_t(kLargeCount + 1));
  EXPECT_EQ(yl_array_at(array.ptr(), 0)->as.integer, -1);
  for (int64_t i = 0; i < kLargeCount; ++i) {
    const YLValue* item = yl_array_at(array.ptr(), size_t(i + 1));
    if (i % 1000 == 0) {
      ASSERT_EQ(render(item), std::to_string(i));
    } else {
      ASSERT_EQ(item->as.integer, i);
    }
  }

  Held reserved(yl_value_array());
  ASSERT_TRUE(yl_array_reserve(reserved.ptr(), uint64_t(kLargeCount)));
  // Twice the reserved number is appended, so the second half has to grow out of storage that was
  // sized exactly.
  for (int64_t i = 0; i < 2 * kLargeCount; ++i) ASSERT_TRUE(yl_array_append(reserved.ptr(), integer(-i)));
  for (int64_t i = 0; i < 2 * kLargeCount; ++i)
    ASSERT_EQ(yl_array_at(reserved.ptr(), size_t(i))->as.integer, -i);

  std::vector<uint8_t> octets(static_cast<size_t>(kLargeCount));
  // The product is cut to eight bits: i = 9 gives 279, stored as 23. As 31 is odd, all 256 byte
  // values occur before the pattern repeats.
  for (size_t i = 0; i < octets.size(); ++i) octets[i] = static_cast<uint8_t>(i * 31);
  YLValue bytes;
  ASSERT_TRUE(yl_value_try_array_of_octets(nullptr, octets.data(), octets.size(), &bytes));
  Held octet_array(bytes);
  // 256 cannot come from an octet, so this element is recognizable as the one added later, and
  // adding it forces the exactly sized storage to grow.
  ASSERT_TRUE(yl_array_append(octet_array.ptr(), integer(256)));
  for (size_t i = 0; i < octets.size(); ++i)
    ASSERT_EQ(yl_array_at(octet_array.ptr(), i)->as.integer, octets[i]);
  EXPECT_EQ(yl_array_at(octet_array.ptr(), octets.size())->as.integer, 256);

  Held map(yl_value_map());
  for (int64_t i = 0; i < kLargeCount; ++i)
    ASSERT_TRUE(yl_map_set(map.ptr(), integer(scattered_key(i)), integer(i)));
  EXPECT_TRUE(at_huge_page(yl_map_entry_at(map.ptr(), 0))) << "large entry storage is mapped";
  ASSERT_EQ(yl_map_count(map.ptr()), size_t(kLargeCount));
  for (int64_t i = 0; i < kLargeCount; ++i) {
    const YLValue key = integer(scattered_key(i));
    const YLValue* value = yl_map_get(map.ptr(), &key);
    // Comparing addresses checks two things at once: the lookup reached the right entry, and that
    // entry still has its place in insertion order.
    ASSERT_EQ(value, &yl_map_entry_at(map.ptr(), size_t(i))->value) << i;
    ASSERT_EQ(value->as.integer, i);
  }
  // This is the next key the pattern would have produced, so it looks like the stored ones but was
  // not inserted.
  const YLValue absent = integer(scattered_key(kLargeCount));
  EXPECT_EQ(yl_map_get(map.ptr(), &absent), nullptr);

  Held reserved_map(yl_value_map());
  // 175,000 entries are reserved and 350,000 set, so the map outgrows its reservation. The keys
  // are NUMBERs ending in .5, which equal no INTEGER and so cannot form a consecutive run.
  ASSERT_TRUE(yl_map_reserve(reserved_map.ptr(), uint64_t(kLargeCount / 4)));
  for (int64_t i = 0; i < kLargeCount / 2; ++i)
    ASSERT_TRUE(yl_map_set(reserved_map.ptr(), num(double(i) + 0.5), integer(i)));
  for (int64_t i = 0; i < kLargeCount / 2; ++i) {
    const YLValue key = num(double(i) + 0.5);
    ASSERT_NE(yl_map_get(reserved_map.ptr(), &key), nullptr) << i;
    ASSERT_EQ(yl_map_get(reserved_map.ptr(), &key)->as.integer, i);
  }
}

// Large element, entry and index storage of a runtime with an allocator of its own comes from that
// allocator, grows through it and goes back to it; a growth it refuses leaves the container whole.
TEST_F(ValueGrowthTest, LargeContainerStorageComesFromTheRuntimesAllocator) {
  // Capacities start at 8 and double, and 8 times 2^17 is 2^20. With exactly that many elements
  // the array is full, so the next append has to ask for memory and can be refused.
  constexpr int64_t kFull = int64_t{1} << 20;  // a capacity of the doubling rule
  const int blocks_before = counting.live_blocks;
  YLValue array = yl_value_array();
  for (int64_t i = 0; i < kFull; ++i) ASSERT_TRUE(yl_array_append(&array, integer(i)));
  EXPECT_EQ(counting.last_size, size_t(kFull) * sizeof(YLValue)) << "the last growth asked the allocator";
  counting.fail = true;
  // The element is an immediate, so the refusal has nothing to release, and count and contents
  // must be as they were before the call.
  EXPECT_FALSE(yl_array_append(&array, integer(kFull)));
  counting.fail = false;
  ASSERT_EQ(yl_array_count(&array), size_t(kFull));
  EXPECT_EQ(yl_array_at(&array, size_t(kFull - 1))->as.integer, kFull - 1);
  YLValue map = yl_value_map();
  for (int64_t i = 0; i < kLargeCount; ++i)
    ASSERT_TRUE(yl_map_set(&map, integer(scattered_key(i)), integer(i)));
  EXPECT_EQ(counting.live_blocks, blocks_before + 5) << "two bodies, elements, entries and index";
  // The map has fewer entries than the array has elements, so one index serves both. The step of
  // 997 takes about 700 samples across the range.
  for (int64_t i = 0; i < kLargeCount; i += 997) {
    const YLValue key = integer(scattered_key(i));
    ASSERT_EQ(yl_array_at(&array, size_t(i))->as.integer, i);
    ASSERT_EQ(yl_map_get(&map, &key)->as.integer, i);
  }
  yl_value_release(&array);
  yl_value_release(&map);
  EXPECT_EQ(counting.live_blocks, blocks_before);
}

// Texts grown in place to every length of their block are freed into the right size class: a churn of
// appends and fresh texts must neither corrupt nor leak.
TEST_F(ValueTest, TextsGrownInPlaceAreFreedByTheirLength) {
  Held suffix(yl_value_string("xyz"));
  for (int round = 0; round < 200; ++round) {
    // Starting lengths run from 0 to 36 and the appends from 0 to 22, adding up to 66 bytes. The
    // two remainders repeat at different rates, so many pairs of block size and final length
    // occur.
    YLValue text = yl_value_string(std::string(static_cast<size_t>(round % 37), 'a').c_str());
    for (int i = 0; i < round % 23; ++i)
      if (!yl_value_string_append(&text, suffix.ptr())) {
        // A refused append leaves `text` whole, so the joined text can still be built from it. The
        // old value is released after that and not before, since the concatenation reads its
        // bytes.
        YLValue joined = yl_value_string_concat(&text, suffix.ptr());
        yl_value_release(&text);
        text = joined;
      }
    // The expected length is the same whichever route each append took.
    EXPECT_EQ(yl_value_string_length(&text), static_cast<size_t>(round % 37 + 3 * (round % 23)));
    yl_value_release(&text);
  }
}

std::string integer_case_name(const testing::TestParamInfo<int64_t>& info) {
  // Test names may contain just letters, digits and underscores, so the minus sign is spelled out.
  // The magnitude is computed unsigned because negating the lowest INTEGER would overflow;
  // unsigned it gives 9223372036854775808.
  const int64_t value = info.param;
  return (value < 0 ? "minus_" : "") +
         std::to_string(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
}

// Every digit count, the powers of ten on either side of it, both signs and both ends of the range.
std::vector<int64_t> integer_text_cases() {
  std::vector<int64_t> cases{0,
                             1,
                             -1,
                             std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::min() + 1};
  int64_t power = 1;
  // The loop ends at 10^18 because 10^19 does not fit in an int64_t. The first round adds 9, 10
  // and 11, so the values 0, 1 and -1 listed above are not repeated and the generated test names
  // stay unique.
  for (int digits = 1; digits <= 18; ++digits) {
    power *= 10;
    for (const int64_t value : {power - 1, power, power + 1}) {
      cases.push_back(value);
      cases.push_back(-value);
    }
  }
  return cases;
}

class IntegerTextTest : public EnteredRuntime, public testing::WithParamInterface<int64_t> {};

TEST_P(IntegerTextTest, DigitsAreThoseOfTheDecimalForm) {
  const int64_t value = GetParam();
  // The count is read before the conversion, so the later check shows that the digits were written
  // straight into one tracked body without a temporary one.
  const uint64_t allocations = stats_of(runtime_).allocations_since_collection;
  Held text(yl_value_string_of_integer(value));
  ASSERT_EQ(text.get().kind, YL_VALUE_STRING);
  const std::string expected = std::to_string(value);
  ASSERT_EQ(yl_value_string_length(text.ptr()), expected.size());
  EXPECT_EQ(std::string(yl_value_string_data(text.ptr())), expected);  // NUL right after the digits
  EXPECT_EQ(stats_of(runtime_).allocations_since_collection, allocations + 1);
  // The text built from digits must also equal a STRING made the ordinary way, which a wrong
  // length or stale cached data in the body would prevent.
  Held same(yl_value_string_n(expected.data(), expected.size()));
  EXPECT_TRUE(yl_value_equal(text.ptr(), same.ptr()));
  // Both texts are alive here and each counts with its record alone, whatever the number of
  // digits.
  EXPECT_EQ(stats_of(runtime_).tracked_bytes, 2 * sizeof(YLStringBody));
}

INSTANTIATE_TEST_SUITE_P(EveryDigitCount, IntegerTextTest, testing::ValuesIn(integer_text_cases()),
                         integer_case_name);

// What a runtime shows after a text and the digits of an INTEGER were joined: in one body, or as STR
// would make the digits, the concatenation would join them and the digits' text would go at once.
struct JoinedDigits {
  std::string text;
  // Taken while the left text and the joined one are alive and before any later body is made.
  YLRuntimeStats stats;
  uint64_t result_id;    // object ids past the left text's
  uint64_t next_id;      // the same for a body made afterwards
  uint64_t collections;  // after a safe point of a runtime whose threshold the two bodies' counts pass
  bool joined_at_once;
};

// Each call builds a runtime of its own, so counters and ids start equal and two calls can be
// compared field by field. With `at_once` false, or when the single-step join refuses, the result
// is built in two steps.
JoinedDigits join_digits(const std::string& left, int64_t value, bool at_once, uint32_t flags = 0,
                         const YLRuntimeAllocator* allocator = nullptr) {
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  // The flags are added to the defaults and do not replace them.
  config.flags |= flags | YL_RUNTIME_FLAG_AUTO_COLLECT;
  config.collection_threshold = 3;  // the left text, the digits and the sum reach it
  if (allocator != nullptr) config.allocator = *allocator;
  YLRuntime* runtime = yl_runtime_create(&config, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  EXPECT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  JoinedDigits seen{};
  YLValue text = yl_value_string_n(left.data(), left.size());
  YLValue joined = yl_value_null();
  // With `at_once` false the join is not attempted at all. When it returns false it leaves the
  // left text usable and the work to the code below.
  seen.joined_at_once = at_once && yl_value_string_join_integer(&text, value, &joined);
  if (!seen.joined_at_once) {
    // In two steps the digits exist as a body for a moment, which adds to the peak, the allocation
    // count and the ids. The single-step join is held to the same figures.
    YLValue digits = yl_value_string_of_integer(value);
    joined = yl_value_string_concat(&text, &digits);
    yl_value_release(&digits);
  }
  // The length is passed because the left text may contain a NUL.
  seen.text.assign(yl_value_string_data(&joined), yl_value_string_length(&joined));
  // The counters are read before `after` is created and before the collection below, both of which
  // would change them.
  seen.stats = stats_of(runtime);
  YLValue after = yl_value_string("");
  // Differences from the left text's id are kept, not the ids themselves, so whatever the runtime
  // numbered before it drops out.
  seen.result_id = yl_value_object_id(&joined) - yl_value_object_id(&text);
  seen.next_id = yl_value_object_id(&after) - yl_value_object_id(&text);
  yl_runtime_maybe_collect(runtime);
  seen.collections = stats_of(runtime).collections;
  // The values are released before the context and the runtime go, since a runtime with live
  // values does not end in a clean shutdown.
  for (YLValue* v : {&text, &joined, &after}) yl_value_release(v);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  return seen;
}

// Joined in one body, the text and every counter a program or host can read are those of the two steps.
TEST(ValueJoinTest, DigitsJoinedInOneBodyCountAsTheTwoStepsTheyStandFor) {
  // The cases cover an empty left text, one digit, a negative number, the longest form (20
  // characters for the lowest INTEGER), a sum of 250 + 19 = 269 bytes and a left text with a NUL
  // in it.
  const struct {
    std::string left;
    int64_t value;
  } cases[] = {
      {"item", 123456},
      {"", 0},
      {"k", -7},
      {"a longer prefix past a word", std::numeric_limits<int64_t>::min()},
      {std::string(250, 'x'), std::numeric_limits<int64_t>::max()},  // the sum leaves the size classes
      {std::string("n\0l", 3), 99},
  };
  for (const auto& c : cases) {
    const std::string expected = c.left + std::to_string(c.value);
    const JoinedDigits once = join_digits(c.left, c.value, true);
    const JoinedDigits steps = join_digits(c.left, c.value, false);
    // This has to stop the test: had the join refused, both runs would have taken the two steps
    // and the comparisons below would agree without proving anything.
    ASSERT_TRUE(once.joined_at_once) << expected;
    EXPECT_EQ(once.text, expected);
    EXPECT_EQ(steps.text, expected);
    EXPECT_EQ(once.stats.live_values, steps.stats.live_values) << expected;
    EXPECT_EQ(once.stats.tracked_bytes, steps.stats.tracked_bytes) << expected;
    EXPECT_EQ(once.stats.peak_tracked_bytes, steps.stats.peak_tracked_bytes) << expected;
    EXPECT_EQ(once.stats.allocations_since_collection, steps.stats.allocations_since_collection) << expected;
    EXPECT_EQ(once.result_id, steps.result_id) << expected;
    EXPECT_EQ(once.next_id, steps.next_id) << expected;
    // Both runs must collect exactly once, so a program sees its collections at the same points
    // whichever way the text was joined.
    EXPECT_EQ(once.collections, 1u) << expected;
    EXPECT_EQ(steps.collections, 1u) << expected;
  }
}

// Where the digits' own body could be seen, by trace lines or by an allocator of the host's, the join
// leaves the two steps to the caller.
TEST(ValueJoinTest, RuntimesThatWouldSeeTheDigitsBodyLeaveTheJoinToTwoSteps) {
  testing::internal::CaptureStderr();
  const JoinedDigits traced = join_digits("t", 5, true, YL_RUNTIME_FLAG_TRACE);
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(traced.joined_at_once);
  EXPECT_EQ(traced.text, "t5");
  // The trace text shows that tracing was really active during the run, so the refusal checked
  // above was made under it.
  EXPECT_NE(trace.find("untrack"), std::string::npos) << trace;
  qarvi_test::CountingAllocator counting;
  // join_digits copies this table into its configuration. The counting object behind it must
  // outlive the runtime, which is destroyed before the call returns.
  const YLRuntimeAllocator table = counting.table();
  const JoinedDigits counted = join_digits("c", 6, true, 0, &table);
  EXPECT_FALSE(counted.joined_at_once);
  EXPECT_EQ(counted.text, "c6");
  EXPECT_EQ(counting.live_blocks, 0);
}

TEST_F(ValueTest, ConcatenationJoinsTextsInPlace) {
  // The two operands are plain values that own their bodies; the loop below releases them after
  // each check because nothing else does.
  struct Case {
    YLValue left, right;
    std::string expected;
  };
  const std::string nul("x\0y", 3);
  Case cases[] = {
      {yl_value_string(""), yl_value_string(""), ""},
      {yl_value_string("ab"), yl_value_string(""), "ab"},
      {yl_value_string(""), yl_value_string("cd"), "cd"},
      {yl_value_string_n(nul.data(), nul.size()), yl_value_string("z"), nul + "z"},
      {yl_value_date("2024-01-02"), yl_value_string(" noon"), "2024-01-02 noon"},
      {yl_value_integer(5), yl_value_string("only"), "only"},
      /* long enough to leave the recycled size classes */
      {yl_value_string(std::string(300, 'a').c_str()), yl_value_string("b"), std::string(300, 'a') + "b"},
  };
  for (Case& c : cases) {
    Held joined(yl_value_string_concat(&c.left, &c.right));
    // The result is a STRING even when the left side is a DATE. An INTEGER has no text and counts
    // as empty, so 5 joined with "only" gives "only" and not "5only".
    EXPECT_EQ(joined.get().kind, YL_VALUE_STRING);
    ASSERT_EQ(yl_value_string_length(joined.ptr()), c.expected.size()) << c.expected;
    // One byte more than the text is compared, which takes in the terminating NUL.
    EXPECT_EQ(std::memcmp(yl_value_string_data(joined.ptr()), c.expected.c_str(), c.expected.size() + 1), 0)
        << c.expected;
    yl_value_release(&c.left);
    yl_value_release(&c.right);
  }
}

TEST_F(ValueTest, ReferenceCountingAndRepeatedRelease) {
  YLValue s = str("x");
  EXPECT_EQ(yl_value_runtime(&s), runtime_);
  EXPECT_NE(yl_value_object_id(&s), 0u);
  // The copy shares the body and adds a reference; no second body is made, as the live count of 1
  // after the first release shows.
  YLValue copy = yl_value_copy(s);
  yl_value_release(&s);
  // Releasing also resets the variable to NULL. That is what makes a second release of the same
  // variable harmless; the other copy is untouched and still counts.
  EXPECT_EQ(s.kind, YL_VALUE_NULL);
  EXPECT_EQ(live_values(), 1u);
  yl_value_release(&s);  // sees NULL: harmless
  yl_value_release(&copy);
  EXPECT_EQ(live_values(), 0u);
  yl_value_release(nullptr);
}

TEST_F(ValueTest, ErrorDefaultsCutsAndFrames) {
  YLSourceLocation where{nullptr, 3, 4, 5};
  // An empty code, a null message and a null path are each replaced by a default text, so readers
  // of an error need no null checks.
  Held e(yl_value_error("", nullptr, where));
  // The pointer is borrowed from the value and stays usable as long as `e` holds the error.
  YLRuntimeError* body = yl_value_as_error(e.ptr());
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body->code, "YLR3000");
  EXPECT_STREQ(body->message, "runtime error");
  EXPECT_STREQ(body->location.path, "<source>");
  Held cut(yl_value_error("ABCDEFGHIJKLMNOPQRST", "m", YLSourceLocation{"p.q", 0, 1, 1}));
  // The code field has room for 15 characters and a terminator, so the 20 letters are cut after
  // the O without any failure being reported.
  EXPECT_STREQ(yl_value_as_error(cut.ptr())->code, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(render(cut.ptr()), "ABCDEFGHIJKLMNO: m");

  yl_runtime_error_add_frame(body, "Inner", YLSourceLocation{"a.q", 10, 2, 3});
  // A frame without names is still recorded, with placeholders in their place, while adding a
  // frame to a null error is ignored. That is why the count below is 2 after three calls.
  yl_runtime_error_add_frame(body, nullptr, YLSourceLocation{nullptr, 0, 0, 0});
  yl_runtime_error_add_frame(nullptr, "ignored", where);
  ASSERT_EQ(body->frame_count, 2u);
  EXPECT_STREQ(body->frames[0].routine_name, "Inner");
  EXPECT_STREQ(body->frames[0].path, "a.q");
  EXPECT_EQ(body->frames[0].offset, 10u);
  EXPECT_EQ(body->frames[0].line, 2);
  EXPECT_STREQ(body->frames[1].routine_name, "<routine>");
  EXPECT_STREQ(body->frames[1].path, "<source>");
}

TEST_F(ValueTest, CodeblocksRetainCellsAndRefuseMissingOnes) {
  // The cell takes over the STRING's reference, and the test holds the cell's first reference
  // until the last line.
  YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, str("captured"));
  YLCodeblockCapture good[] = {{"x", cell}, {nullptr, cell}};
  // The good capture comes before the missing one, so a refusal has to undo a retain already made.
  // One left behind would show in the reference count checked below.
  YLCodeblockCapture missing[] = {{"x", cell}, {"y", nullptr}};
  const uint64_t before = live_values();
  YLValue refused = yl_value_codeblock_ir(1, nullptr, missing, 2);
  EXPECT_EQ(refused.kind, YL_VALUE_NULL);
  // A count of 1 with no capture array is refused like a missing cell.
  EXPECT_EQ(yl_value_codeblock(nullptr, nullptr, nullptr, 1).kind, YL_VALUE_NULL);
  EXPECT_EQ(live_values(), before);

  Held block(yl_value_codeblock_vm(7, 8, 3, nullptr, good, 2));
  YLCodeblock* body = yl_value_as_codeblock(block.ptr());
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->code_kind, YL_CODEBLOCK_VM);
  EXPECT_EQ(body->function_index, 3);
  EXPECT_EQ(body->module_id_high, 7u);
  EXPECT_STREQ(body->captures[0].name, "x");
  EXPECT_STREQ(body->captures[1].name, "");
  // One reference belongs to the test and one to each of the two captures. Both captures name the
  // same cell, and each of them counts.
  EXPECT_EQ(cell->node.ref_count, 3u);
  Held tree(yl_value_codeblock(nullptr, nullptr, nullptr, 0));
  // A codeblock that is not run from a compiled function has -1 as its index, because 0 is a valid
  // one.
  EXPECT_EQ(yl_value_as_codeblock(tree.ptr())->function_index, -1);
  EXPECT_EQ(render(block.ptr()), "<codeblock>");
  yl_runtime_cell_release(cell);
}

TEST_F(ValueTest, CellsBoxValuesAndFreeAtZero) {
  YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_STRING, str("v"));
  EXPECT_EQ(cell->declared_type, YL_TYPE_STRING);
  EXPECT_EQ(cell->node.node_kind, YL_NODE_KIND_CELL);
  EXPECT_EQ(live_cells(), 1u);
  // Retaining returns the same pointer, so it can be used inside an expression. It also means the
  // cell survives the first release below.
  EXPECT_EQ(yl_runtime_cell_retain(cell), cell);
  yl_runtime_cell_release(cell);
  EXPECT_EQ(live_cells(), 1u);
  // The last release frees the cell and drops its reference to the STRING, which takes the live
  // count of both cells and values to zero.
  yl_runtime_cell_release(cell);
  EXPECT_EQ(live_cells(), 0u);
  EXPECT_EQ(live_values(), 0u);
  yl_runtime_cell_release(nullptr);
  EXPECT_EQ(yl_runtime_cell_retain(nullptr), nullptr);
}

// ---- Ownership on failure ---------------------------------------------------------------------------

struct RefusedStore {
  const char* name;
  // The function returns what the store call returned. It receives a value it owns and must pass
  // it on to that call, since the test releases nothing afterwards.
  std::function<bool(YLValue* container, YLValue value)> store;
  // A maker and not a value, so each case works on a fresh container.
  Maker container;
};

TEST_F(ValueTest, RefusedStoresReleaseTheirValue) {
  const RefusedStore cases[] = {
      {"append to a non-array", [](YLValue* c, YLValue v) { return yl_array_append(c, v); },
       [] { return str("a"); }},
      {"set on an empty array", [](YLValue* c, YLValue v) { return yl_array_set(c, 0, v); }, yl_value_array},
      {"insert past the count", [](YLValue* c, YLValue v) { return yl_array_insert(c, 1, v); },
       yl_value_array},
      {"set on a map", [](YLValue* c, YLValue v) { return yl_array_set(c, 0, v); }, yl_value_map},
      {"map key and value into an array",
       [](YLValue* c, YLValue v) { return yl_map_set(c, yl_value_copy(v), v); }, yl_value_array},
      {"property of a non-object",
       [](YLValue* c, YLValue v) { return yl_object_define_property(c, "p", nullptr, v); }, yl_value_map},
      {"property without name",
       [](YLValue* c, YLValue v) { return yl_object_define_property(c, nullptr, nullptr, v); },
       [] { return yl_value_object(nullptr); }},
      {"duplicate property ignoring case",
       [](YLValue* c, YLValue v) {
         // The first property is an INTEGER and has no body, so it does not disturb the live count
         // that the test compares.
         EXPECT_TRUE(yl_object_define_property(c, "Name", "STRING", yl_value_integer(1)));
         return yl_object_define_property(c, "nAME", nullptr, v);
       },
       [] { return yl_value_object(nullptr); }},
  };
  for (const RefusedStore& c : cases) {
    SCOPED_TRACE(c.name);
    Held container(c.container());
    // Counted after the container exists and before the STRING is made. An equal count after the
    // refused store therefore means that the STRING has been freed by the call.
    const uint64_t before = live_values();
    EXPECT_FALSE(c.store(container.ptr(), str("stored")));
    EXPECT_EQ(live_values(), before);
  }
  YLValue not_a_container = yl_value_integer(3);
  EXPECT_FALSE(yl_array_append(&not_a_container, str("x")));
  // A null map is refused too, and both bodies passed to it are the call's to release.
  EXPECT_FALSE(yl_map_set(nullptr, str("k"), str("v")));
}

class CrossRuntimeTest : public EnteredRuntime {
 protected:
  // The second context is entered on top of the fixture's, used to make one STRING and left again.
  // Afterwards `foreign_` belongs to `other_`, while new values are made in `runtime_` once more.
  void SetUp() override {
    EnteredRuntime::SetUp();
    other_ = yl_runtime_create(nullptr, nullptr);
    other_context_ = yl_execution_context_create(other_, nullptr);
    ASSERT_EQ(yl_execution_context_enter(other_context_), YL_RUNTIME_OK);
    foreign_ = yl_value_string("foreign");
    ASSERT_EQ(yl_execution_context_leave(other_context_), YL_RUNTIME_OK);
  }
  void TearDown() override {
    // The other runtime has to be empty here, so each test using this fixture releases `foreign_`
    // itself before it ends.
    EXPECT_EQ(qarvi_test::stats_of(other_).live_values, 0u);
    yl_execution_context_destroy(other_context_);
    EXPECT_EQ(yl_runtime_destroy(other_), YL_RUNTIME_OK);
    EnteredRuntime::TearDown();
  }
  YLRuntime* other_ = nullptr;
  YLExecutionContext* other_context_ = nullptr;
  YLValue foreign_{};
};

TEST_F(CrossRuntimeTest, EveryStoreRefusesAForeignBodyAndReleasesIt) {
  // The array starts with one element so that setting index 0 is in range and the foreign body is
  // the one reason left for a refusal.
  Held array(array_of({integer(1)}));
  Held map(yl_value_map());
  Held object(yl_value_object(nullptr));
  // Each call gets a copy with a reference of its own, which it must consume. The reference count
  // of 1 checked below shows that all of them were given back.
  EXPECT_FALSE(yl_array_append(array.ptr(), yl_value_copy(foreign_)));
  EXPECT_FALSE(yl_array_set(array.ptr(), 0, yl_value_copy(foreign_)));
  EXPECT_FALSE(yl_array_insert(array.ptr(), 0, yl_value_copy(foreign_)));
  // The pair is refused as a whole: when one half is foreign, the local half has to be released as
  // well. The final live count of 3 covers just the array, the map and the object.
  EXPECT_FALSE(yl_map_set(map.ptr(), yl_value_copy(foreign_), str("local value")));
  EXPECT_FALSE(yl_map_set(map.ptr(), str("local key"), yl_value_copy(foreign_)));
  EXPECT_FALSE(yl_object_define_property(object.ptr(), "p", nullptr, yl_value_copy(foreign_)));
  EXPECT_EQ(foreign_.as.body->node.ref_count, 1u);
  EXPECT_EQ(yl_map_count(map.ptr()), 0u);
  EXPECT_TRUE(yl_array_append(array.ptr(), yl_value_integer(2)));  // immediates always fit
  EXPECT_EQ(live_values(), 3u);
  yl_value_release(&foreign_);
}

TEST_F(CrossRuntimeTest, CellsAndTryStringUseTheNamedRuntime) {
  YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, yl_value_copy(foreign_));
  // The cell belongs to the runtime of the value it holds and not to the one currently entered.
  EXPECT_EQ(cell->node.runtime, other_);
  yl_runtime_cell_release(cell);
  YLValue made{};
  // Here the runtime is named in the call and takes precedence over the one that is entered.
  ASSERT_TRUE(yl_value_try_string_n(other_, "abc", 3, &made));
  EXPECT_EQ(yl_value_runtime(&made), other_);
  EXPECT_STREQ(yl_value_string_data(&made), "abc");
  yl_value_release(&made);
  yl_value_release(&foreign_);
}

// ---- ARRAY ------------------------------------------------------------------------------------------

TEST_F(ValueTest, ArrayInsertRemoveAndBounds) {
  Held a(yl_value_array());
  EXPECT_TRUE(yl_array_insert(a.ptr(), 0, integer(2)));
  EXPECT_TRUE(yl_array_insert(a.ptr(), 0, integer(1)));
  EXPECT_TRUE(yl_array_insert(a.ptr(), 2, integer(4)));  // at the count: appends
  // Step by step the array is [2], [1, 2], [1, 2, 4] and then [1, 2, "3", 4]: an insert moves the
  // element at the index and those after it up by one.
  EXPECT_TRUE(yl_array_insert(a.ptr(), 2, str("3")));
  EXPECT_EQ(render(a.ptr()), "[1, 2, \"3\", 4]");
  EXPECT_TRUE(yl_array_set(a.ptr(), 2, integer(3)));
  EXPECT_EQ(render(a.ptr()), "[1, 2, 3, 4]");
  YLValue removed = str("placeholder");
  // A failed remove writes NULL to the output without releasing what was there. This plain copy
  // keeps hold of the body so that it can be released afterwards.
  YLValue keep = removed;
  EXPECT_FALSE(yl_array_remove(a.ptr(), 4, &removed));
  EXPECT_EQ(removed.kind, YL_VALUE_NULL);
  yl_value_release(&keep);
  EXPECT_TRUE(yl_array_remove(a.ptr(), 0, &removed));
  EXPECT_EQ(removed.as.integer, 1);
  // With no output given, the removed element is released by the call. Index 2 of [2, 3, 4] goes,
  // leaving [2, 3].
  EXPECT_TRUE(yl_array_remove(a.ptr(), 2, nullptr));
  EXPECT_EQ(render(a.ptr()), "[2, 3]");
  EXPECT_EQ(yl_array_count(a.ptr()), 2u);
  EXPECT_EQ(yl_array_at(a.ptr(), 2), nullptr);
  EXPECT_EQ(yl_array_at(a.ptr(), 1)->as.integer, 3);
  YLValue i = integer(1);
  EXPECT_EQ(yl_array_count(&i), 0u);
  EXPECT_EQ(yl_array_at(&i, 0), nullptr);
}

TEST_F(ValueTest, ContainerGrowthFollowsTheCapacityRule) {
  Held a(yl_value_array());
  // The body keeps its address while its element storage is replaced, so this pointer remains
  // usable through the growth below.
  auto* body = reinterpret_cast<YLArrayBody*>(a.get().as.body);
  EXPECT_EQ(body->capacity, 0u);
  EXPECT_TRUE(yl_array_append(a.ptr(), integer(0)));
  EXPECT_EQ(body->capacity, 8u);
  // Eight elements fill the first storage and the ninth doubles it to 16.
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(yl_array_append(a.ptr(), integer(i)));
  EXPECT_EQ(body->capacity, 16u);
  uint64_t capacity = 0;
  // Starting from nothing, the capacity goes 8, 16, 32 until 20 elements fit.
  EXPECT_TRUE(yl_value_detail::grow_capacity(0, 20, 16, &capacity));
  EXPECT_EQ(capacity, 32u);
  // Doubling 2^62 gives 2^63, one more than an int64_t can hold, so the rule falls back to exactly
  // the number needed.
  EXPECT_TRUE(yl_value_detail::grow_capacity(uint64_t{1} << 62, (uint64_t{1} << 62) + 1, 1, &capacity));
  EXPECT_EQ(capacity, (uint64_t{1} << 62) + 1);  // doubling would pass the signed range
  // 2^61 elements of 16 bytes each would be 2^65 bytes, which no 64-bit size can express, so the
  // request is refused before anything is allocated.
  EXPECT_FALSE(yl_value_detail::grow_capacity(8, uint64_t{1} << 61, 16, &capacity));
}

// ---- MAP --------------------------------------------------------------------------------------------

// Small maps scan, larger ones go through the hash index: every map rule must hold at both sizes.
class MapTest : public EnteredRuntime, public ::testing::WithParamInterface<int> {
 protected:
  // A map holding `GetParam()` filler STRING keys before the keys under test.
  YLValue filled_map() {
    // The filler keys are STRINGs and equal none of the keys the tests add, so the first key under
    // test lands at position GetParam().
    YLValue m = yl_value_map();
    for (int i = 0; i < GetParam(); ++i) {
      std::string key = "filler" + std::to_string(i);
      EXPECT_TRUE(yl_map_set(&m, str(key.c_str()), integer(i)));
    }
    return m;
  }
};

TEST_P(MapTest, NumericKeysFollowEquality) {
  Held m(filled_map());
  EXPECT_TRUE(yl_map_set(m.ptr(), num(1.0), str("number")));
  // Equality is not transitive across the numeric kinds: INTEGER 1 equals both NUMBER 1.0 and
  // DECIMAL 1.00, which differ from each other. Both are therefore kept, and a lookup with INTEGER
  // 1 must pick the earlier one.
  EXPECT_TRUE(yl_map_set(m.ptr(), dec("1.00"), str("decimal")));  // NUMBER never equals DECIMAL
  const size_t n = static_cast<size_t>(GetParam());
  EXPECT_EQ(yl_map_count(m.ptr()), n + 2);
  YLValue one = integer(1);
  EXPECT_STREQ(yl_value_string_data(yl_map_get(m.ptr(), &one)), "number");  // the first inserted
  // INTEGER 1 matches the NUMBER entry at position n, so that value is replaced and no third entry
  // appears.
  EXPECT_TRUE(yl_map_set(m.ptr(), integer(1), str("replaced")));
  EXPECT_EQ(yl_map_entry_at(m.ptr(), n)->key.kind, YL_VALUE_NUMBER);  // the stored key stays
  EXPECT_STREQ(yl_value_string_data(&yl_map_entry_at(m.ptr(), n)->value), "replaced");
  Held decimal_one(dec("1"));
  EXPECT_STREQ(yl_value_string_data(yl_map_get(m.ptr(), decimal_one.ptr())), "decimal");
  // Negative zero equals zero but has different bits, so a hash over the raw bits of the double
  // would miss the entry.
  YLValue minus_zero = num(-0.0);
  EXPECT_TRUE(yl_map_set(m.ptr(), integer(0), str("zero")));
  EXPECT_STREQ(yl_value_string_data(yl_map_get(m.ptr(), &minus_zero)), "zero");
  // This is 2^63, one more than the highest INTEGER. Converting that INTEGER to a double rounds it
  // up to the same number, so a comparison made in doubles would wrongly match.
  YLValue big = num(9223372036854775808.0);
  YLValue max = integer(std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(yl_map_set(m.ptr(), yl_value_copy(max), str("max")));
  EXPECT_EQ(yl_map_get(m.ptr(), &big), nullptr);
  // A DECIMAL holds these 19 digits exactly and so does find the INTEGER key.
  Held big_decimal(dec("9223372036854775807"));
  EXPECT_STREQ(yl_value_string_data(yl_map_get(m.ptr(), big_decimal.ptr())), "max");
  Held fraction(dec("0.5"));
  // 0.5 is exact in both forms, yet a NUMBER does not match a DECIMAL key. The DECIMAL written as
  // 0.50 does, so trailing zeros must not reach the hash.
  YLValue half = num(0.5);
  EXPECT_TRUE(yl_map_set(m.ptr(), yl_value_copy(fraction.get()), str("half")));
  EXPECT_EQ(yl_map_get(m.ptr(), &half), nullptr);
  Held same_fraction(dec("0.50"));
  EXPECT_STREQ(yl_value_string_data(yl_map_get(m.ptr(), same_fraction.ptr())), "half");
}

TEST_P(MapTest, DecimalInsertedFirstIsFoundFirst) {
  Held m(filled_map());
  // The insertion order is the reverse of the test above, so a lookup that prefers one numeric
  // kind over the other passes there and fails here.
  EXPECT_TRUE(yl_map_set(m.ptr(), dec("2"), str("decimal")));
  EXPECT_TRUE(yl_map_set(m.ptr(), num(2.0), str("number")));
  YLValue two = integer(2);
  EXPECT_STREQ(yl_value_string_data(yl_map_get(m.ptr(), &two)), "decimal");
}

TEST_P(MapTest, NaNKeysAreNeverFound) {
  Held m(filled_map());
  const size_t before = yl_map_count(m.ptr());
  EXPECT_TRUE(yl_map_set(m.ptr(), num(std::nan("")), integer(1)));
  // NaN equals nothing, itself included, so setting it again adds another entry. The same rule
  // means that such an entry cannot be read or removed by key.
  EXPECT_TRUE(yl_map_set(m.ptr(), num(std::nan("")), integer(2)));
  EXPECT_EQ(yl_map_count(m.ptr()), before + 2);
  YLValue nan = num(std::nan(""));
  EXPECT_EQ(yl_map_get(m.ptr(), &nan), nullptr);
  EXPECT_FALSE(yl_map_remove(m.ptr(), &nan, nullptr));
}

TEST_P(MapTest, EqualStringKeyKeepsTheFirstBody) {
  Held m(filled_map());
  YLValue first = str("key");
  // The id is read while the test still owns the STRING, because the map takes the reference over
  // in the next call.
  const uint64_t first_id = yl_value_object_id(&first);
  EXPECT_TRUE(yl_map_set(m.ptr(), first, integer(1)));
  const uint64_t before = live_values();
  EXPECT_TRUE(yl_map_set(m.ptr(), str("key"), integer(2)));
  EXPECT_EQ(live_values(), before);  // the new key body went
  const size_t n = static_cast<size_t>(GetParam());
  EXPECT_EQ(yl_value_object_id(&yl_map_entry_at(m.ptr(), n)->key), first_id);
  EXPECT_EQ(yl_map_entry_at(m.ptr(), n)->value.as.integer, 2);
  Held date_key(yl_value_date("key"));
  EXPECT_EQ(yl_map_get(m.ptr(), date_key.ptr()), nullptr);  // texts compare within one kind
}

TEST_P(MapTest, RemoveKeepsOrderAndLookups) {
  Held m(filled_map());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(yl_map_set(m.ptr(), integer(i), integer(i * 10)));
  YLValue missing = integer(99);
  YLValue out = str("occupied");
  YLValue keep = out;
  EXPECT_FALSE(yl_map_remove(m.ptr(), &missing, &out));
  EXPECT_EQ(out.kind, YL_VALUE_NULL);
  yl_value_release(&keep);
  // The key to remove is given as the NUMBER 5.0 while the map holds INTEGER 5; removal follows
  // the same equality as lookup.
  YLValue five = num(5.0);
  EXPECT_TRUE(yl_map_remove(m.ptr(), &five, &out));
  EXPECT_EQ(out.as.integer, 50);
  EXPECT_FALSE(yl_map_has(m.ptr(), &five));
  for (int i = 0; i < 20; ++i) {
    YLValue k = integer(i);
    YLValue* v = yl_map_get(m.ptr(), &k);
    if (i == 5) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(v->as.integer, i * 10);
    }
  }
  const size_t n = static_cast<size_t>(GetParam());
  // Key 5 stood at position n + 5, and key 6 has taken its place. With 19 of the 20 keys left, the
  // last is at n + 18 and position n + 19 is empty.
  EXPECT_EQ(yl_map_entry_at(m.ptr(), n + 5)->key.as.integer, 6);  // later entries moved down
  EXPECT_EQ(yl_map_entry_at(m.ptr(), n + 19), nullptr);
}

TEST_P(MapTest, ContainerKeysCompareByContent) {
  Held m(filled_map());
  EXPECT_TRUE(yl_map_set(m.ptr(), array_of({integer(1), str("a")}), str("array key")));
  // The probe holds 1.0 where the stored array holds INTEGER 1. The two arrays are equal, so the
  // hash of a container has to treat its elements as equality does.
  Held probe(array_of({num(1.0), str("a")}));
  EXPECT_STREQ(yl_value_string_data(yl_map_get(m.ptr(), probe.ptr())), "array key");
  EXPECT_TRUE(yl_map_set(m.ptr(), array_of({integer(1), str("a")}), str("again")));
  EXPECT_EQ(yl_map_count(m.ptr()), static_cast<size_t>(GetParam()) + 1);
  EXPECT_TRUE(yl_map_remove(m.ptr(), probe.ptr(), nullptr));
}

// With 40 fillers the map is large before the first key under test arrives. With 0 or 3 it is
// small at the start, and the removal test's 20 keys take it across the limit while it is being
// filled.
INSTANTIATE_TEST_SUITE_P(SmallAndIndexed, MapTest, ::testing::Values(0, 3, 40));

// The first entry whose key equals `key`, by comparing with every key in order.
const YLMapEntry* entry_by_scan(const YLValue* map, const YLValue* key) {
  for (size_t i = 0; i < yl_map_count(map); ++i)
    if (yl_value_equal(&yl_map_entry_at(map, i)->key, key)) return yl_map_entry_at(map, i);
  return nullptr;
}

// Every probe finds exactly the entry a scan finds (NULL for none).
void expect_lookups_match_a_scan(const YLValue* map, const char* stage) {
  // The probes fit a map with keys -3 to 46: -4 and 47 lie just outside. The highest INTEGER minus
  // the first key, -3, does not fit in 64 signed bits, so a position worked out by subtraction
  // must allow for that.
  const std::vector<std::pair<const char*, Maker>> probes = {
      {"first", [] { return integer(-3); }},
      {"inside", [] { return integer(20); }},
      {"last", [] { return integer(46); }},
      {"below", [] { return integer(-4); }},
      {"above", [] { return integer(47); }},
      {"far above", [] { return integer(1000); }},
      {"lowest INTEGER", [] { return integer(std::numeric_limits<int64_t>::min()); }},
      {"highest INTEGER", [] { return integer(std::numeric_limits<int64_t>::max()); }},
      {"whole NUMBER", [] { return num(7.0); }},
      {"minus zero", [] { return num(-0.0); }},
      {"fraction", [] { return num(7.5); }},
      {"NaN", [] { return num(std::nan("")); }},
      {"huge NUMBER", [] { return num(1e300); }},
      {"whole DECIMAL", [] { return dec("7"); }},
      {"DECIMAL with zeros", [] { return dec("-2.000"); }},
      {"DECIMAL fraction", [] { return dec("7.5"); }},
      {"DECIMAL below", [] { return dec("-100"); }},
      {"huge DECIMAL", [] { return dec("123456789012345678901234567890"); }},
      {"STRING", [] { return str("7"); }},
      {"LOGICAL", [] { return yl_value_logical(true); }},
      {"NULL", [] { return yl_value_null(); }},
  };
  for (const auto& [name, make] : probes) {
    Held probe(make());
    const YLMapEntry* expected = entry_by_scan(map, probe.ptr());
    // Addresses are compared, so finding an equal value in the wrong entry does not pass.
    EXPECT_EQ(yl_map_get(map, probe.ptr()), expected != nullptr ? &expected->value : nullptr)
        << stage << ": " << name;
  }
}

// A map filled like an array (consecutive INTEGER keys in order) is found by position; lookups of every
// kind must still follow key equality, also once the keys stop being consecutive.
TEST_F(ValueTest, MapsFilledLikeArraysFindWhatEqualityFinds) {
  Held m(yl_value_map());
  // Key k stands at position k + 3, which is how key 20 comes to be checked at position 23 below.
  for (int64_t k = -3; k <= 46; ++k) ASSERT_TRUE(yl_map_set(m.ptr(), integer(k), integer(k * 2)));
  expect_lookups_match_a_scan(m.ptr(), "consecutive");
  ASSERT_TRUE(yl_map_set(m.ptr(), num(20.0), str("replaced")));  // an equal key updates the entry
  EXPECT_EQ(yl_map_count(m.ptr()), 50u);
  EXPECT_EQ(yl_map_entry_at(m.ptr(), 23)->key.kind, YL_VALUE_INTEGER);

  ASSERT_TRUE(yl_map_set(m.ptr(), integer(100), integer(0)));  // a gap: no longer consecutive
  // 47 would have continued the run but now follows 100 and stands at position 51, where working
  // out its position from the first key gives 50.
  ASSERT_TRUE(yl_map_set(m.ptr(), integer(47), integer(0)));
  expect_lookups_match_a_scan(m.ptr(), "after a gap");

  Held removed_keys(yl_value_map());
  for (int64_t k = 0; k < 30; ++k) ASSERT_TRUE(yl_map_set(removed_keys.ptr(), integer(k), integer(k)));
  YLValue first = integer(0);
  // Removing the first key moves each remaining one down, so key k is now at position k - 1 and
  // the run starts at 1.
  ASSERT_TRUE(yl_map_remove(removed_keys.ptr(), &first, nullptr));
  for (int64_t k = 0; k < 30; ++k) {
    YLValue key = integer(k);
    EXPECT_EQ(yl_map_get(removed_keys.ptr(), &key) != nullptr, k != 0) << k;
  }
  while (yl_map_count(removed_keys.ptr()) > 0) {
    // The key is copied without a reference of its own. That works because it is an INTEGER and
    // stays readable after its entry is gone.
    YLValue key = yl_map_entry_at(removed_keys.ptr(), 0)->key;
    ASSERT_TRUE(yl_map_remove(removed_keys.ptr(), &key, nullptr));
  }
  // The emptied map is filled again from a different first key. If the old start were still
  // remembered, 510 would be looked for far beyond the entries and not at position 10.
  for (int64_t k = 500; k < 520; ++k) ASSERT_TRUE(yl_map_set(removed_keys.ptr(), integer(k), integer(k)));
  YLValue refilled = integer(510);
  ASSERT_NE(yl_map_get(removed_keys.ptr(), &refilled), nullptr);
  EXPECT_EQ(yl_map_get(removed_keys.ptr(), &refilled)->as.integer, 510);

  Held at_the_top(yl_value_map());  // the key after INT64_MAX does not exist
  ASSERT_TRUE(yl_map_set(at_the_top.ptr(), integer(std::numeric_limits<int64_t>::max()), integer(1)));
  // In wrapping arithmetic the lowest INTEGER is the successor of the highest, so these keys look
  // consecutive unless overflow is excluded. The order of insertion makes exactly that case.
  ASSERT_TRUE(yl_map_set(at_the_top.ptr(), integer(std::numeric_limits<int64_t>::min()), integer(2)));
  ASSERT_TRUE(yl_map_set(at_the_top.ptr(), integer(std::numeric_limits<int64_t>::min() + 1), integer(3)));
  Held highest_decimal(dec("9223372036854775807"));
  ASSERT_NE(yl_map_get(at_the_top.ptr(), highest_decimal.ptr()), nullptr);
  EXPECT_EQ(yl_map_get(at_the_top.ptr(), highest_decimal.ptr())->as.integer, 1);
  YLValue lowest = integer(std::numeric_limits<int64_t>::min());
  ASSERT_NE(yl_map_get(at_the_top.ptr(), &lowest), nullptr);
  EXPECT_EQ(yl_map_get(at_the_top.ptr(), &lowest)->as.integer, 2);
  Held lowest_decimal(dec("-9223372036854775808"));
  ASSERT_NE(yl_map_get(at_the_top.ptr(), lowest_decimal.ptr()), nullptr);
  EXPECT_EQ(yl_map_get(at_the_top.ptr(), lowest_decimal.ptr())->as.integer, 2);
  EXPECT_EQ(yl_map_count(at_the_top.ptr()), 3u);
}

TEST_F(ValueTest, LargeMapMatchesAScan) {
  Held m(yl_value_map());
  for (int i = 0; i < 5000; ++i) {
    std::string key = "k" + std::to_string(i);
    // Even numbers become STRING keys and odd ones INTEGER keys, so the two kinds share one index.
    EXPECT_TRUE(yl_map_set(m.ptr(), i % 2 == 0 ? str(key.c_str()) : integer(i), integer(i)));
  }
  for (int i = 0; i < 5000; i += 3) {
    std::string key = "k" + std::to_string(i);
    // The step of 3 visits even and odd numbers in turn. Odd ones are looked up as NUMBERs
    // although they were stored as INTEGERs.
    YLValue probe = i % 2 == 0 ? str(key.c_str()) : num(i);
    YLValue* v = yl_map_get(m.ptr(), &probe);
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(v->as.integer, i);
    yl_value_release(&probe);
  }
  for (int i = 0; i < 5000; i += 2) {
    std::string key = "k" + std::to_string(i);
    Held probe(str(key.c_str()));
    EXPECT_TRUE(yl_map_remove(m.ptr(), probe.ptr(), nullptr));
  }
  EXPECT_EQ(yl_map_count(m.ptr()), 2500u);
  // The 2,500 STRING keys are gone and the INTEGER keys have closed up, so position i holds key 2
  // * i + 1.
  for (size_t i = 0; i < 2500; ++i)
    EXPECT_EQ(yl_map_entry_at(m.ptr(), i)->key.as.integer, int64_t(2 * i + 1));
}

// Dense runs of INTEGER keys share index slots; removals in any order must leave every other key
// reachable and keep insertion order, through growth and re-insertion, against a plain model.
TEST_F(ValueTest, IndexSurvivesRemovalsInsideDenseRuns) {
  Held m(yl_value_map());
  std::vector<int64_t> model;  // keys in insertion order
  Lcg next{777};
  for (int round = 0; round < 4000; ++round) {
    // One draw in five gives a sparse key, a multiple of 1,024 shifted down by 30,000; the others
    // fall into the dense range 0 to 299. The map thus holds a run with scattered keys around it.
    const int64_t key = next() % 5 == 0 ? static_cast<int64_t>(next() % 64) * 1024 - 30000
                                        : static_cast<int64_t>(next() % 300);
    const auto at = std::find(model.begin(), model.end(), key);
    YLValue probe = integer(key);
    if (next() % 3 == 0) {
      // The call must report whether the key was there, as the model knows it.
      ASSERT_EQ(yl_map_remove(m.ptr(), &probe, nullptr), at != model.end()) << key;
      if (at != model.end()) model.erase(at);
    } else {
      ASSERT_TRUE(yl_map_set(m.ptr(), integer(key), integer(round)));
      // Setting a key that is present changes its value and not its place, so the model grows just
      // for new keys.
      if (at == model.end()) model.push_back(key);
    }
    if (round % 50 != 0) continue;
    ASSERT_EQ(yl_map_count(m.ptr()), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(yl_map_entry_at(m.ptr(), i)->key.as.integer, model[i]);
      // The lookup uses a NUMBER for a stored INTEGER. The keys are small enough for a double to
      // hold exactly.
      YLValue as_number = num(static_cast<double>(model[i]));
      ASSERT_EQ(yl_map_get(m.ptr(), &as_number), &yl_map_entry_at(m.ptr(), i)->value) << model[i];
    }
    // The dense keys end at 299 and the nearest sparse ones are -304 and 720, so none of these can
    // be in the map.
    for (int64_t absent = 300; absent < 340; ++absent) {
      YLValue k = integer(absent);
      ASSERT_EQ(yl_map_get(m.ptr(), &k), nullptr);
    }
  }
  EXPECT_GT(model.size(), 100u);  // the index was in use throughout
}

// Small indexes wrap their probes around the table all the time, and keys that share their low bits
// (multiples of 8 or 1024) or come in dense runs crowd the same lines: removals in any order must leave
// every other key reachable, against a plain model, for each pattern of keys.
TEST_F(ValueTest, SmallIndexesKeepEveryKeyReachableForEachKeyPattern) {
  const struct {
    const char* name;
    int64_t step;
    int64_t offset;
  } kPatterns[] = {{"dense", 1, 0},
                   {"negative dense", 1, -40},
                   {"multiples of 8", 8, 0},
                   {"multiples of 1024", 1024, 3},
                   {"odd", 2, 1}};
  for (const auto& pattern : kPatterns) {
    SCOPED_TRACE(pattern.name);
    Held m(yl_value_map());
    std::vector<int64_t> model;  // keys in insertion order
    // Each pattern starts from the same seed and so goes through the same sequence of inserts and
    // removals; what differs is the keys.
    Lcg next{99};
    for (int round = 0; round < 3000; ++round) {
      // There are 48 possible keys in each pattern, which keeps the map small, and keys come back
      // often after they were removed.
      const int64_t key = pattern.offset + pattern.step * static_cast<int64_t>(next() % 48);
      const auto at = std::find(model.begin(), model.end(), key);
      YLValue probe = integer(key);
      if (next() % 5 < 2) {
        ASSERT_EQ(yl_map_remove(m.ptr(), &probe, nullptr), at != model.end()) << key;
        if (at != model.end()) model.erase(at);
      } else {
        ASSERT_TRUE(yl_map_set(m.ptr(), integer(key), integer(round)));
        if (at == model.end()) model.push_back(key);
      }
      // With at most 48 entries the whole map can be checked after each round, so a lost key is
      // noticed at the step that lost it.
      ASSERT_EQ(yl_map_count(m.ptr()), model.size());
      for (size_t i = 0; i < model.size(); ++i) {
        YLValue k = integer(model[i]);
        ASSERT_EQ(yl_map_get(m.ptr(), &k), &yl_map_entry_at(m.ptr(), i)->value) << model[i];
      }
      // The draws give 0 to 47 steps, so 48 steps is the next key of the same pattern and is not
      // inserted: 48 for the dense keys, 49,155 for the multiples of 1,024.
      YLValue absent = integer(pattern.offset + pattern.step * 48);
      ASSERT_EQ(yl_map_get(m.ptr(), &absent), nullptr);
    }
    EXPECT_GT(model.size(), 8u);  // the index was in use
  }
}

// The smallest indexes have only a few lines, so among many small maps of text keys some put more keys on
// one place of the lines than there are lines: probes must go on to the other places.
TEST_F(ValueTest, CrowdedPlacesOfSmallIndexesSpillOver) {
  for (int map_number = 0; map_number < 200; ++map_number) {
    Held m(yl_value_map());
    std::vector<std::string> keys;
    // The map's number is part of each key, as in "12/5", so the 200 maps hash different texts and
    // crowd different places.
    for (int i = 0; i < 16; ++i) keys.push_back(std::to_string(map_number) + "/" + std::to_string(i));
    for (size_t i = 0; i < keys.size(); ++i)
      ASSERT_TRUE(yl_map_set(m.ptr(), str(keys[i].c_str()), integer(i)));
    for (size_t i = 0; i < keys.size(); ++i) {
      Held k(str(keys[i].c_str()));
      ASSERT_EQ(yl_map_get(m.ptr(), k.ptr()), &yl_map_entry_at(m.ptr(), i)->value) << keys[i];
    }
  }
}

// Emptying most of a large map shrinks its index on the way; what is left must still be found in order.
TEST_F(ValueTest, MapEmptiedDownToAFewKeysStillFindsThem) {
  Held m(yl_value_map());
  for (int64_t i = 0; i < 2000; ++i) ASSERT_TRUE(yl_map_set(m.ptr(), integer(i), integer(-i)));
  for (int64_t i = 0; i < 2000; ++i) {
    const int64_t key = (i * 7) % 2000;  // 7 is coprime to 2000: every key once, scattered
    YLValue k = integer(key);
    if (key % 97 != 0) {
      ASSERT_TRUE(yl_map_remove(m.ptr(), &k, nullptr));
    }
  }
  // The multiples of 97 below 2,000 run from 0 to 1,940, which makes 21 keys.
  ASSERT_EQ(yl_map_count(m.ptr()), 21u);
  for (int64_t i = 0; i < 2000; ++i) {
    YLValue k = integer(i);
    YLValue* v = yl_map_get(m.ptr(), &k);
    if (i % 97 != 0) {
      ASSERT_EQ(v, nullptr) << i;
    } else {
      // The survivors keep their order, so key i stands at position i / 97; 194, for example, is
      // at position 2.
      ASSERT_EQ(v, &yl_map_entry_at(m.ptr(), static_cast<size_t>(i / 97))->value) << i;
      EXPECT_EQ(v->as.integer, -i);
    }
  }
  EXPECT_TRUE(yl_map_set(m.ptr(), integer(5), integer(1)));  // and it grows again
  EXPECT_EQ(yl_map_entry_at(m.ptr(), 21)->key.as.integer, 5);
}

// The index must find exactly what a scan in insertion order with yl_value_equal finds.
TEST_F(ValueTest, IndexedLookupsAgreeWithAnEqualityScan) {
  std::vector<Maker> keys;
  // Each number from -20 to 20 is added in eight forms: INTEGER, NUMBER, the NUMBER half a step
  // up, three DECIMAL texts, STRING and DATE. Some of these are equal across kinds and others
  // merely look alike.
  for (int i = -20; i <= 20; ++i) {
    keys.push_back([i] { return integer(i); });
    keys.push_back([i] { return num(i); });
    keys.push_back([i] { return num(i + 0.5); });
    const std::string whole = std::to_string(i);
    keys.push_back([whole] { return dec(whole.c_str()); });
    const std::string padded = whole + ".000";
    keys.push_back([padded] { return dec(padded.c_str()); });
    char half[16];
    std::snprintf(half, sizeof half, "%.1f", i + 0.5);
    // The text is copied into the maker because the buffer is gone when the maker runs.
    keys.push_back([text = std::string(half)] { return dec(text.c_str()); });
    keys.push_back([whole] { return str(whole.c_str()); });
    keys.push_back([whole] { return yl_value_date(whole.c_str()); });
  }
  keys.push_back([] { return num(-0.0); });
  keys.push_back([] { return num(std::nan("")); });
  keys.push_back([] { return num(INFINITY); });
  keys.push_back([] { return integer(std::numeric_limits<int64_t>::min()); });
  keys.push_back([] { return num(-9223372036854775808.0); });
  keys.push_back([] { return dec("-9223372036854775808"); });
  // 2^63 as a DECIMAL is one past the highest INTEGER, so it must match no INTEGER key.
  keys.push_back([] { return dec("9223372036854775808"); });
  keys.push_back(yl_value_null);
  keys.push_back([] { return yl_value_logical(true); });
  keys.push_back([] { return yl_value_logical(false); });

  Lcg next{12345};
  Held m(yl_value_map());
  for (int round = 0; round < 600; ++round) {
    Held key(keys[next() % keys.size()]());
    const size_t count = yl_map_count(m.ptr());
    // The value `count` stands for "not found"; the loop stops at the first equal key, because
    // several stored keys may equal the probe.
    size_t expected = count;
    for (size_t i = 0; i < count && expected == count; ++i) {
      if (yl_value_equal(&yl_map_entry_at(m.ptr(), i)->key, key.ptr())) expected = i;
    }
    YLValue* found = yl_map_get(m.ptr(), key.ptr());
    if (expected == count) {
      ASSERT_EQ(found, nullptr) << render(key.ptr());
    } else {
      ASSERT_EQ(found, &yl_map_entry_at(m.ptr(), expected)->value) << render(key.ptr());
    }
    if (next() % 4 == 0) {
      EXPECT_EQ(yl_map_remove(m.ptr(), key.ptr(), nullptr), expected != count);
    } else {
      // The map takes over the reference it is given, so it gets a copy while `key` keeps its own.
      EXPECT_TRUE(yl_map_set(m.ptr(), yl_value_copy(key.get()), integer(round)));
    }
  }
  EXPECT_GT(yl_map_count(m.ptr()), 8u);  // the index was in use
}

// ---- OBJECT -------------------------------------------------------------------------------------------

TEST_F(ValueTest, ObjectPropertiesKeepOrderAndFindIgnoringCase) {
  // Without class metadata the object still has a class name, "Object". The two numbers are the
  // high and low halves of its module id.
  Held o(yl_value_object_vm(nullptr, 1, 2));
  YLObject* body = yl_value_as_object(o.ptr());
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body->class_name, "Object");
  EXPECT_EQ(body->module_id_low, 2u);
  EXPECT_TRUE(yl_object_define_property(o.ptr(), "Name", "STRING", str("n")));
  EXPECT_TRUE(yl_object_define_property(o.ptr(), "Age", nullptr, integer(3)));
  const YLObjectProperty* found = yl_object_find_property_const(o.ptr(), "NAME");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->type_name, "STRING");
  EXPECT_EQ(yl_object_find_property(o.ptr(), "age")->value.as.integer, 3);
  EXPECT_EQ(yl_object_find_property(o.ptr(), nullptr), nullptr);
  EXPECT_EQ(yl_object_find_property(o.ptr(), "missing"), nullptr);
  EXPECT_STREQ(body->properties[1].name, "Age");
  EXPECT_EQ(render(o.ptr()), "<Object object>");
}

// Names are told apart by every byte up to the shorter one's end, ignoring ASCII case only.
TEST_F(ValueTest, ADefinedNameRefusesOnlyItsOwnSpellingsIgnoringCase) {
  const struct {
    const char* defined;
    const char* next;
    bool refused;
  } cases[] = {{"Name", "nAME", true}, {"Name", "Name", true},   {"Name", "Nam", false},
               {"Nam", "Name", false}, {"Name", "Names", false}, {"x1", "X1", true},
               {"A_B", "a_b", true},   {"a[", "A{", false},      {"\xc4x", "\xe4x", false}};
  // '[' and '{' differ by the same bit as 'A' and 'a', and so do the bytes C4 and E4. Ignoring
  // that bit for all bytes would merge them, so the cases expect these pairs to be accepted as
  // different names.
  for (const auto& c : cases) {
    Held o(yl_value_object(nullptr));
    // Another property comes first, so the check for duplicates has to look beyond the first name.
    ASSERT_TRUE(yl_object_define_property(o.ptr(), "Other", nullptr, yl_value_null()));
    ASSERT_TRUE(yl_object_define_property(o.ptr(), c.defined, nullptr, yl_value_null()));
    EXPECT_EQ(!yl_object_define_property(o.ptr(), c.next, nullptr, yl_value_null()), c.refused)
        << c.defined << " then " << c.next;
  }
}

// An object keeps its first properties in its own block (room for its class's own properties) and moves
// them out when more are defined; either way they keep order and values, only the record counts as
// tracked bytes, and nothing is left behind (ASan sees a wrong block size or a lost array).
TEST_F(ValueTest, ObjectPropertiesBeyondTheRoomOfTheirClassMoveOutIntact) {
  const struct {
    uint64_t declared;  // own properties of the class metadata; none: no metadata
    int defined;
  } cases[] = {{0, 0}, {0, 1}, {0, 3}, {2, 2}, {2, 3}, {5, 4}, {5, 17}, {12, 12}, {12, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.declared << " declared, " << c.defined << " defined");
    std::vector<std::string> names;
    std::vector<YLPropertyDescriptor> declared;
    for (int i = 0; i < std::max<int>(c.defined, static_cast<int>(c.declared)); ++i)
      names.push_back("P" + std::to_string(i));
    // The descriptors point into the strings in `names`, so all names are added before this loop
    // and the vector does not grow afterwards.
    for (uint64_t i = 0; i < c.declared; ++i)
      declared.push_back(YLPropertyDescriptor{sizeof(YLPropertyDescriptor), 0, names[i].c_str(), "ANY", 0});
    YLClassDescriptor cls{};
    cls.struct_size = sizeof cls;
    cls.name = "Shape";
    cls.property_count = declared.size();
    cls.properties = declared.data();
    YLClassMetadata* metadata = c.declared > 0 ? yl_class_metadata_create(runtime_, &cls, nullptr) : nullptr;
    const uint64_t bytes_before = stats_of(runtime_).tracked_bytes;
    YLValue object = yl_value_object(metadata);
    // The object holds its own reference to the metadata, so the test can drop its one at once.
    // For the cases without metadata the pointer is null and the call does nothing.
    yl_class_metadata_release(metadata);
    EXPECT_EQ(stats_of(runtime_).tracked_bytes, bytes_before + sizeof(YLObject));
    for (int i = 0; i < c.defined; ++i)
      ASSERT_TRUE(yl_object_define_property(&object, names[i].c_str(), nullptr, yl_value_integer(i)));
    // The lower-case "p0" collides with the first property, which by now may have moved out of the
    // object's block. With nothing defined the check is skipped, because the name would be
    // accepted.
    EXPECT_FALSE(c.defined > 0 && yl_object_define_property(&object, "p0", nullptr, yl_value_null()))
        << "a duplicate is still refused";
    const YLObject* body = yl_value_as_object(&object);
    ASSERT_EQ(body->property_count, static_cast<uint64_t>(c.defined));
    EXPECT_GE(body->property_capacity, body->property_count);
    for (int i = 0; i < c.defined; ++i) {
      EXPECT_STREQ(body->properties[i].name, names[i].c_str());
      EXPECT_EQ(yl_object_find_property(&object, names[i].c_str())->value.as.integer, i);
    }
    EXPECT_EQ(stats_of(runtime_).tracked_bytes, bytes_before + sizeof(YLObject));
    yl_value_release(&object);
    EXPECT_EQ(stats_of(runtime_).tracked_bytes, bytes_before);
  }
}

// A property array that cannot move out of the object's block leaves the object as it was.
TEST(ObjectStorageTest, ARefusedMoveOutKeepsThePropertiesAndFreesEverything) {
  qarvi_test::CountingAllocator counting;
  YLRuntimeConfig config;
  yl_runtime_config_init(&config);
  config.allocator = counting.table();
  YLRuntime* runtime = yl_runtime_create(&config, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  YLValue object = yl_value_object_with_class_name("Pair", 0, 0);
  ASSERT_TRUE(yl_object_define_property(&object, "Left", nullptr, yl_value_string("l")));
  ASSERT_TRUE(yl_object_define_property(&object, "Right", nullptr, yl_value_string("r")));
  // The room is read from the object and not written down as a number, so the test holds whatever
  // room a class without declared properties gets.
  const uint64_t room = yl_value_as_object(&object)->property_capacity;
  // Fillers are added until the room is used up, so the next property has to move the array out
  // and needs memory. Their names use the current count and are therefore distinct.
  while (yl_value_as_object(&object)->property_count < room) {
    const std::string name = "Filler" + std::to_string(yl_value_as_object(&object)->property_count);
    ASSERT_TRUE(yl_object_define_property(&object, name.c_str(), nullptr, yl_value_null()));
  }
  counting.fail = true;
  // The first attempt fails for lack of memory and must not leave a half-made property behind. The
  // same name is accepted once memory is available again.
  EXPECT_FALSE(yl_object_define_property(&object, "Third", nullptr, yl_value_integer(3)));
  counting.fail = false;
  // The body stays where it is when its property array moves, so the pointer is still used after
  // the growth below; `body->properties` is read afresh each time.
  const YLObject* body = yl_value_as_object(&object);
  EXPECT_EQ(body->property_count, room);
  EXPECT_STREQ(yl_value_string_data(&yl_object_find_property(&object, "Right")->value), "r");
  ASSERT_TRUE(yl_object_define_property(&object, "Third", nullptr, yl_value_string("t")));
  EXPECT_STREQ(body->properties[0].name, "Left");
  EXPECT_STREQ(yl_value_string_data(&body->properties[room].value), "t");
  yl_value_release(&object);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
  EXPECT_EQ(counting.live_blocks, 0);
}

TEST_F(ValueTest, ObjectsAndCodeblocksHoldTheirMetadata) {
  YLClassDescriptor cls{};
  cls.struct_size = sizeof cls;
  cls.name = "Customer";
  YLClassMetadata* class_metadata = yl_class_metadata_create(runtime_, &cls, nullptr);
  ASSERT_NE(class_metadata, nullptr);
  YLCallableDescriptor fn{};
  fn.struct_size = sizeof fn;
  fn.name = "Closure";
  YLCallableMetadata* callable = yl_callable_metadata_create(runtime_, &fn, nullptr);
  ASSERT_NE(callable, nullptr);
  YLValue object = yl_value_object(class_metadata);
  YLValue block = yl_value_codeblock_ir(2, callable, nullptr, 0);
  // The test gives up its references first, so what keeps the two metadata records alive is the
  // object and the codeblock. Releasing those brings the count to 0.
  yl_class_metadata_release(class_metadata);
  yl_callable_metadata_release(callable);
  EXPECT_EQ(qarvi_test::stats_of(runtime_).live_metadata, 2u);  // the bodies keep them
  EXPECT_EQ(render(&object), "<Customer object>");
  EXPECT_EQ(yl_value_as_object(&object)->class_metadata, class_metadata);
  EXPECT_EQ(yl_value_as_codeblock(&block)->metadata, callable);
  yl_value_release(&object);
  yl_value_release(&block);
  EXPECT_EQ(qarvi_test::stats_of(runtime_).live_metadata, 0u);
}

// The counter's address is passed both as payload and as user data, so one function can check that
// both arguments arrive and count the calls.
void count_finalizer(void* payload, void* user_data) {
  EXPECT_EQ(payload, user_data);
  ++*static_cast<int*>(payload);
}

// A NATIVE_RESOURCE body built the way the resource layer builds it.
YLValue make_resource(YLRuntime* runtime, int* finalized, bool closed) {
  YLValueHeader* header =
      yl_value_object_allocate_internal(sizeof(YLNativeResource), YL_VALUE_NATIVE_RESOURCE);
  auto* resource = reinterpret_cast<YLNativeResource*>(header);
  // The name is a copy made by the runtime, because the body owns it and gives it back when it is
  // freed.
  resource->type_name = yl_runtime_strdup(runtime, "qarvi.test");
  // The payload points at the caller's counter, which has to outlive the value since the finalizer
  // writes to it.
  resource->payload = finalized;
  resource->user_data = finalized;
  resource->finalizer = count_finalizer;
  resource->closed = closed ? 1 : 0;
  // Creating the body does not count it as a native resource, so this call adds it. Freeing the
  // body takes it off again, and the figure ends at 0.
  yl_runtime_note_native_resource(runtime, 1);
  return yl_value_from_body(header);
}

TEST_F(ValueTest, ReleasingAnOpenResourceRunsItsFinalizerOnce) {
  int finalized = 0;
  YLValue open = make_resource(runtime_, &finalized, false);
  EXPECT_EQ(render(&open), "<native-resource:qarvi.test>");
  // The array holds a second reference, so releasing `open` is not the last release and the
  // finalizer must wait for the array to go.
  YLValue holder = array_of({yl_value_copy(open)});
  yl_value_release(&open);
  EXPECT_EQ(finalized, 0);
  yl_value_release(&holder);
  EXPECT_EQ(finalized, 1);
  int untouched = 0;
  // A resource already marked closed has nothing left to finalize. Releasing it frees the body and
  // leaves the counter at 0.
  YLValue closed = make_resource(runtime_, &untouched, true);
  EXPECT_EQ(render(&closed), "<native-resource:qarvi.test:closed>");
  yl_value_release(&closed);
  EXPECT_EQ(untouched, 0);
  const YLRuntimeStats stats = qarvi_test::stats_of(runtime_);
  EXPECT_EQ(stats.finalizers_run, 1u);
  EXPECT_EQ(stats.live_native_resources, 0u);
}

// ---- Equality --------------------------------------------------------------------------------------

struct EqualityCase {
  const char* name;
  Maker a;
  Maker b;
  // The expected answer, tested with the operands in both orders.
  bool equal;
};

TEST_F(ValueTest, EqualityMatrix) {
  const double nan = std::nan("");
  const EqualityCase cases[] = {
      {"NULL = NULL", yl_value_null, yl_value_null, true},
      {"NULL != INTEGER 0", yl_value_null, [] { return integer(0); }, false},
      {"LOGICAL", [] { return yl_value_logical(true); }, [] { return yl_value_logical(true); }, true},
      {"LOGICAL differs", [] { return yl_value_logical(true); }, [] { return yl_value_logical(false); },
       false},
      {"INTEGER", [] { return integer(3); }, [] { return integer(3); }, true},
      {"NUMBER 3.0 = INTEGER 3", [] { return num(3.0); }, [] { return integer(3); }, true},
      {"INTEGER 3 = NUMBER 3.0", [] { return integer(3); }, [] { return num(3.0); }, true},
      {"NUMBER 3.5 != INTEGER 3", [] { return num(3.5); }, [] { return integer(3); }, false},
      {"NUMBER 2^63 != INTEGER max", [] { return num(9223372036854775808.0); },
       [] { return integer(std::numeric_limits<int64_t>::max()); }, false},
      {"NUMBER -2^63 = INTEGER min", [] { return num(-9223372036854775808.0); },
       [] { return integer(std::numeric_limits<int64_t>::min()); }, true},
      {"NaN != NaN", [nan] { return num(nan); }, [nan] { return num(nan); }, false},
      {"NaN != INTEGER", [nan] { return num(nan); }, [] { return integer(0); }, false},
      {"Infinity != INTEGER", [] { return num(INFINITY); }, [] { return integer(0); }, false},
      {"0.0 = -0.0", [] { return num(0.0); }, [] { return num(-0.0); }, true},
      {"DECIMAL 1.50 = DECIMAL 1.5", [] { return dec("1.50"); }, [] { return dec("1.5"); }, true},
      {"DECIMAL 2 = INTEGER 2", [] { return dec("2"); }, [] { return integer(2); }, true},
      {"INTEGER 2 = DECIMAL 2.0", [] { return integer(2); }, [] { return dec("2.0"); }, true},
      {"DECIMAL 1 != NUMBER 1", [] { return dec("1"); }, [] { return num(1.0); }, false},
      {"NUMBER 1 != DECIMAL 1", [] { return num(1.0); }, [] { return dec("1"); }, false},
      {"STRING bytes", [] { return str("ab"); }, [] { return str("ab"); }, true},
      {"STRING case matters", [] { return str("ab"); }, [] { return str("AB"); }, false},
      {"STRING with NUL", [] { return yl_value_string_n("a\0b", 3); },
       [] { return yl_value_string_n("a\0c", 3); }, false},
      {"STRING != DATE", [] { return str("2024-01-02"); }, [] { return yl_value_date("2024-01-02"); }, false},
      {"DATETIME", [] { return yl_value_datetime("x"); }, [] { return yl_value_datetime("x"); }, true},
      {"ARRAY elementwise",
       [] {
         return array_of({integer(1), str("a")});
       },
       [] {
         return array_of({num(1.0), str("a")});
       },
       true},
      {"ARRAY order",
       [] {
         return array_of({integer(1), integer(2)});
       },
       [] {
         return array_of({integer(2), integer(1)});
       },
       false},
      {"ARRAY count", [] { return array_of({integer(1)}); },
       [] {
         return array_of({integer(1), integer(1)});
       },
       false},
      {"MAP order does not matter",
       [] {
         return map_of({{str("a"), integer(1)}, {str("b"), integer(2)}});
       },
       [] {
         return map_of({{str("b"), integer(2)}, {str("a"), num(1.0)}});
       },
       true},
      {"MAP values differ",
       [] {
         return map_of({{str("a"), integer(1)}});
       },
       [] {
         return map_of({{str("a"), integer(2)}});
       },
       false},
      {"MAP keys differ",
       [] {
         return map_of({{str("a"), integer(1)}});
       },
       [] {
         return map_of({{str("b"), integer(1)}});
       },
       false},
      {"ERROR code and message",
       [] {
         return yl_value_error("E1", "m", YLSourceLocation{"a", 0, 1, 1});
       },
       [] {
         return yl_value_error("E1", "m", YLSourceLocation{"b", 9, 2, 2});
       },
       true},
      {"ERROR message differs", [] { return yl_value_error("E1", "m", YLSourceLocation{}); },
       [] { return yl_value_error("E1", "n", YLSourceLocation{}); }, false},
      {"OBJECT by identity", [] { return yl_value_object(nullptr); }, [] { return yl_value_object(nullptr); },
       false},
      {"ARRAY != MAP", yl_value_array, yl_value_map, false},
  };
  for (const EqualityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Held a(c.a());
    Held b(c.b());
    EXPECT_EQ(yl_value_equal(a.ptr(), b.ptr()), c.equal);
    // Mixed kinds may be handled by different code for each order of the operands, so the
    // comparison is repeated the other way round.
    EXPECT_EQ(yl_value_equal(b.ptr(), a.ptr()), c.equal);
  }
  Held object(yl_value_object(nullptr));
  // Two separate objects are unequal even when both are empty, so identity needs this check on one
  // and the same object. A null pointer equals another null pointer and no real value.
  EXPECT_TRUE(yl_value_equal(object.ptr(), object.ptr()));
  EXPECT_TRUE(yl_value_equal(nullptr, nullptr));
  EXPECT_FALSE(yl_value_equal(object.ptr(), nullptr));
}

// Nests `inner` inside `levels` single-element arrays.
YLValue nest(YLValue inner, int levels) {
  // Each round hands `inner` to a new array and continues with that array, so the caller ends up
  // owning the outermost one alone.
  for (int i = 0; i < levels; ++i) inner = array_of({inner});
  return inner;
}

TEST_F(ValueTest, EqualityPastTheDepthLimitComparesPayloads) {
  // Elements of arrays compared at depth 64 are compared by payload: two distinct STRING bodies differ
  // there, while one level higher they still compare by content.
  Held deep_a(nest(array_of({str("x")}), 64));
  // With the outermost array at depth 0, the 65th array is at depth 64 and its STRING falls under
  // the payload rule. With 63 extra levels the innermost array is at depth 63 and its text is
  // still read.
  Held deep_b(nest(array_of({str("x")}), 64));
  EXPECT_FALSE(yl_value_equal(deep_a.ptr(), deep_b.ptr()));
  Held shallow_a(nest(array_of({str("x")}), 63));
  Held shallow_b(nest(array_of({str("x")}), 63));
  EXPECT_TRUE(yl_value_equal(shallow_a.ptr(), shallow_b.ptr()));
}

// ---- Text form -------------------------------------------------------------------------------------

struct TextCase {
  const char* name;
  Maker make;
  const char* text;
};

TEST_F(ValueTest, TextForm) {
  // A text alone is written as it is, while a STRING inside a container is quoted and escaped;
  // DATEs stay unquoted in both places. Bytes from 7F upward pass through unchanged, so multi-byte
  // characters survive.
  const TextCase cases[] = {
      {"null", yl_value_null, "NULL"},
      {"true", [] { return yl_value_logical(true); }, ".T."},
      {"false", [] { return yl_value_logical(false); }, ".F."},
      {"integer", [] { return integer(-42); }, "-42"},
      {"integer min", [] { return integer(std::numeric_limits<int64_t>::min()); }, "-9223372036854775808"},
      {"0.1", [] { return num(0.1); }, "0.1"},
      {"1.5", [] { return num(1.5); }, "1.5"},
      {"1e300", [] { return num(1e300); }, "1e+300"},
      {"15 digits", [] { return num(1.0 / 3.0); }, "0.333333333333333"},
      {"negative zero", [] { return num(-0.0); }, "0"},
      {"NaN", [] { return num(std::nan("")); }, "NaN"},
      {"Infinity", [] { return num(INFINITY); }, "Infinity"},
      {"-Infinity", [] { return num(-INFINITY); }, "-Infinity"},
      {"decimal", [] { return dec("-0.005"); }, "-0.005"},
      {"top-level string unquoted", [] { return str("a\"b\n"); }, "a\"b\n"},
      {"date", [] { return yl_value_date("2024-01-02"); }, "2024-01-02"},
      {"mixed array",
       [] {
         return array_of({str("a\"b"), yl_value_date("2024-01-02"), num(1.5)});
       },
       "[\"a\\\"b\", 2024-01-02, 1.5]"},
      {"escapes", [] { return array_of({str("\t\n\r\\\x01\x1f\x7f\xc3\xb1")}); },
       "[\"\\t\\n\\r\\\\\\u0001\\u001f\x7f\xc3\xb1\"]"},
      {"empty containers",
       [] {
         return array_of({yl_value_array(), yl_value_map()});
       },
       "[[], {}]"},
      {"map",
       [] {
         return map_of({{str("k"), str("v")}, {integer(1), yl_value_null()}});
       },
       "{\"k\": \"v\", 1: NULL}"},
      {"nested",
       [] {
         return array_of({array_of({integer(1), array_of({})}), map_of({{str("a"), array_of({})}})});
       },
       "[[1, []], {\"a\": []}]"},
      {"object", [] { return yl_value_object(nullptr); }, "<Object object>"},
      {"error", [] { return yl_value_error("QDB4100", "no such table", YLSourceLocation{}); },
       "QDB4100: no such table"},
      {"codeblock", [] { return yl_value_codeblock_ir(0, nullptr, nullptr, 0); }, "<codeblock>"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_made(c.make), c.text);
  }
  EXPECT_EQ(render(nullptr), "NULL");
  YLValue invalid{};
  // No kind has the number 99. The text form must fall back to a placeholder for it and not read
  // the payload as a pointer.
  invalid.kind = 99;
  EXPECT_EQ(render(&invalid), "<invalid-value>");
}

TEST_F(ValueTest, TextFormStopsPastSixtyFourLevels) {
  Held deep(nest(integer(7), 70));
  // Arrays at depths 0 to 64 open 65 brackets. The next array, at depth 65, is replaced by the
  // marker, so the remaining levels and the 7 do not appear, yet each opened bracket is closed.
  std::string expected = std::string(65, '[') + "<depth-limit>" + std::string(65, ']');
  EXPECT_EQ(render(deep.ptr()), expected);
  // Quoted STRING elements are written without the depth test.
  Held strings(nest(str("s"), 65));
  EXPECT_EQ(render(strings.ptr()), std::string(65, '[') + "\"s\"" + std::string(65, ']'));
  // A DATE is written without quotes and does go through the depth test, so at the same depth it
  // is replaced by the marker.
  Held dates(nest(yl_value_date("d"), 65));
  EXPECT_EQ(render(dates.ptr()), std::string(65, '[') + "<depth-limit>" + std::string(65, ']'));
}

// ---- Self-reference and deep release -----------------------------------------------------------------

TEST_F(ValueTest, SelfReferencingArrayRendersAndComparesInBoundedTime) {
  YLValue a = yl_value_array();
  // The array now holds a reference to itself, so releasing `a` alone could not bring its count to
  // zero. That is why the cycles are taken apart at the end.
  ASSERT_TRUE(yl_array_append(&a, yl_value_copy(a)));
  EXPECT_EQ(render(&a), std::string(65, '[') + "<depth-limit>" + std::string(65, ']'));
  EXPECT_TRUE(yl_value_equal(&a, &a));

  // Two self-references per level: the full expansion would be 2^65 values.
  ASSERT_TRUE(yl_array_append(&a, yl_value_copy(a)));
  const auto start = std::chrono::steady_clock::now();
  std::string text = render(&a);
  EXPECT_TRUE(yl_value_equal(&a, &a));
  // The second array has the same shape as the first but a different body, so the answer cannot
  // come from a shortcut for identical operands.
  YLValue b = yl_value_array();
  ASSERT_TRUE(yl_array_append(&b, yl_value_copy(b)));
  ASSERT_TRUE(yl_array_append(&b, yl_value_copy(b)));
  EXPECT_FALSE(yl_value_equal(&a, &b));  // past the budget: identity of the two values
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 120.0);  // a sanity bound only: unbounded work would never finish
  EXPECT_EQ(text.rfind("[[[[", 0), 0u);
  EXPECT_NE(text.find("<depth-limit>"), std::string::npos);
  EXPECT_EQ(text.back(), ']');

  // Break the cycles so that reference counting can free them.
  EXPECT_TRUE(yl_array_remove(&a, 1, nullptr));
  // The last self-reference leaves the array here, so the release below is the final one.
  EXPECT_TRUE(yl_array_remove(&a, 0, nullptr));
  EXPECT_TRUE(yl_array_remove(&b, 1, nullptr));
  EXPECT_TRUE(yl_array_remove(&b, 0, nullptr));
  yl_value_release(&a);
  yl_value_release(&b);
}

TEST_F(ValueTest, SelfReferencingMapsCompareInBoundedTime) {
  YLValue m = yl_value_map();
  // Both entries refer back to the map, which makes comparing and rendering branch in two at each
  // level, as with the arrays above.
  ASSERT_TRUE(yl_map_set(&m, str("self"), yl_value_copy(m)));
  ASSERT_TRUE(yl_map_set(&m, str("again"), yl_value_copy(m)));
  EXPECT_TRUE(yl_value_equal(&m, &m));
  std::string text = render(&m);
  EXPECT_EQ(text.rfind("{\"self\": {\"self\": ", 0), 0u);
  YLValue key = str("self");
  // The key is only read by the removal and still belongs to the test. Both entries must go before
  // the map is released, or its self-references would keep it alive.
  EXPECT_TRUE(yl_map_remove(&m, &key, nullptr));
  yl_value_release(&key);
  key = str("again");
  EXPECT_TRUE(yl_map_remove(&m, &key, nullptr));
  yl_value_release(&key);
  yl_value_release(&m);
}

// Shared (acyclic) structure that doubles at every level: 2^(levels+1) - 1 arrays if expanded.
YLValue doubling(int levels) {
  YLValue v = yl_value_array();
  for (int i = 0; i < levels; ++i) {
    YLValue next = yl_value_array();
    EXPECT_TRUE(yl_array_append(&next, yl_value_copy(v)));
    // The existing reference moves into the second slot and the first gets a copy. Each level
    // therefore adds one body that is reached twice: 40 levels take 41 bodies but expand to 2^41 -
    // 1 arrays.
    EXPECT_TRUE(yl_array_append(&next, v));
    v = next;
  }
  return v;
}

TEST_F(ValueTest, ExponentiallySharedStructureRendersInBoundedTime) {
  Held huge(doubling(40));
  std::string text = render(huge.ptr());
  // Following the first element leads through 40 arrays to the empty one, which gives 41 opening
  // brackets and then the first closing one.
  EXPECT_EQ(text.rfind(std::string(41, '[') + "]", 0), 0u);
  EXPECT_EQ(text.back(), ']');
  // The full expansion would take terabytes, so a text below 1 GiB shows that the output was cut
  // off.
  EXPECT_LT(text.size(), size_t{1} << 30);
  Held small_a(doubling(10));
  Held small_b(doubling(10));
  EXPECT_TRUE(yl_value_equal(small_a.ptr(), small_b.ptr()));      // within budget: the exact answer
  // 2,047 arrays need two brackets each and the 1,023 that have elements need one separator of two
  // characters: 4,094 + 2,046 = 6,140.
  EXPECT_EQ(render(small_a.ptr()).size(), 2u * 2047 + 2 * 1023);  // 2047 arrays, 1023 separators
}

TEST_F(ValueTest, MillionDeepNestedArrayReleasesWithoutRecursion) {
  YLValue v = yl_value_array();
  // Each array takes over the previous one, so the chain hangs on the single reference in `v`: a
  // million wrappers plus the first array make the 1,000,001 bodies counted below.
  for (int i = 0; i < 1000000; ++i) v = array_of({v});
  EXPECT_EQ(live_values(), 1000001u);
  // Freeing each array lets go of the one inside it. Done by recursion this would need a million
  // nested calls and overflow the stack.
  yl_value_release(&v);
  EXPECT_EQ(live_values(), 0u);
}

TEST_F(ValueTest, DeepMixedNestingReleases) {
  YLValue v = str("leaf");
  for (int i = 0; i < 200000; ++i) {
    // Maps, objects and arrays alternate in threes, so the release has to pass from each kind of
    // container to another one on its way down.
    YLValue outer = i % 3 == 0 ? yl_value_map() : i % 3 == 1 ? yl_value_object(nullptr) : yl_value_array();
    if (outer.kind == YL_VALUE_MAP) {
      EXPECT_TRUE(yl_map_set(&outer, str("k"), v));
    } else if (outer.kind == YL_VALUE_OBJECT) {
      EXPECT_TRUE(yl_object_define_property(&outer, "p", nullptr, v));
    } else {
      EXPECT_TRUE(yl_array_append(&outer, v));
    }
    v = outer;
  }
  // A closure capturing a cell that holds the whole structure.
  YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_ANY, v);
  YLCodeblockCapture capture{"c", cell};
  YLValue block = yl_value_codeblock_ir(0, nullptr, &capture, 1);
  // The codeblock has taken its own reference to the cell. With this one dropped, releasing the
  // codeblock frees the cell, and the cell frees the 200,000 levels below it.
  yl_runtime_cell_release(cell);
  yl_value_release(&block);
  EXPECT_EQ(live_values(), 0u);
  EXPECT_EQ(live_cells(), 0u);
}

}  // namespace

namespace {

// Containers whose size is known up front get exactly that storage, refuse a second reservation, and
// grow past it as any other container does.
TEST_F(ValueTest, AReservedContainerHoldsExactlyWhatWasAskedAndGrowsPastIt) {
  Held array(yl_value_array());
  // Reserving nothing is refused and leaves the array without storage, so the real reservation
  // that follows is still accepted.
  EXPECT_FALSE(yl_array_reserve(array.ptr(), 0));
  ASSERT_TRUE(yl_array_reserve(array.ptr(), 2));
  EXPECT_EQ(yl_value_detail::array_body(array.ptr())->capacity, 2u);
  // The array is still empty here; what makes it refuse is that it already has storage.
  EXPECT_FALSE(yl_array_reserve(array.ptr(), 5));
  // The third element does not fit in the two reserved places, so it makes the array grow by the
  // ordinary rule.
  for (int64_t i = 1; i <= 3; ++i) ASSERT_TRUE(yl_array_append(array.ptr(), integer(i)));
  EXPECT_EQ(render(array.ptr()), "[1, 2, 3]");

  Held map(yl_value_map());
  ASSERT_TRUE(yl_map_reserve(map.ptr(), 1));
  EXPECT_EQ(yl_value_detail::map_body(map.ptr())->capacity, 1u);
  ASSERT_TRUE(yl_map_set(map.ptr(), str("a"), integer(1)));
  // Setting the same key replaces the value and needs no new place, so the map is full but does
  // not have to grow until "b" arrives.
  ASSERT_TRUE(yl_map_set(map.ptr(), str("a"), integer(2)));
  ASSERT_TRUE(yl_map_set(map.ptr(), str("b"), integer(3)));
  EXPECT_EQ(yl_map_count(map.ptr()), 2u);

  Held text(str("not a container"));
  EXPECT_FALSE(yl_array_reserve(text.ptr(), 1));
  // A reservation is refused when the container is of the wrong kind, here an array passed to the
  // map's call.
  EXPECT_FALSE(yl_map_reserve(array.ptr(), 1));
}

}  // namespace
