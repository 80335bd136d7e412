// Binary files and streaming SHA-256 through the dispatcher and their own record call: the owner
// context rule, BINOPEN's modes and refusals, reads with their end flag, writes, seeks, sizes, durable
// flushes, closing, atomic replacement, digests, task and runtime ownership and the allocation failures.
#include "builtins/library/binary_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "builtins/support/file_fixture.h"
#include "runtime/native_resource.h"
#include "runtime/sha256.h"

namespace {

using builtins_test::FailingRuntime;
using builtins_test::FileTest;
using builtins_test::Result;

// Holds copies of the texts from one direct call, so it stays valid after the result and the error
// record are gone.
struct Outcome {
  bool ok = false;
  std::string code;
  std::string message;
  int32_t number = 0;
};

// Calls the group's record interface directly, with a context of the caller's choosing, and
// returns the error number as well. The result value is released here, so a test that needs the
// opened file or digest must get it another way.
Outcome invoke(YLExecutionContext* context, const char* name, std::vector<YLValue> arguments) {
  // Filled with leftovers so that a call which fails to reset the record shows up: a success must
  // not report "stale", and an argument failure must not keep the 99.
  QarviBinaryError error{"stale", "stale", 99};
  // A non-null start value, so the null demanded after a failure must have been written by the
  // call.
  YLValue result = yl_value_integer(5);
  Outcome out;
  out.ok = qarvi_binary_builtin_invoke(context, name, arguments.data(), arguments.size(), &result, &error);
  out.code = error.code != nullptr ? error.code : "";
  out.message = error.message != nullptr ? error.message : "";
  out.number = error.number;
  EXPECT_TRUE(out.ok || result.kind == YL_VALUE_NULL) << name;
  yl_value_release(&result);
  return out;
}

// The independent reference for the streaming digest: the whole message is hashed in one call. The
// 65 characters are two hex digits for each of 32 bytes and a terminator.
std::string sha256_hex(const std::string& bytes) {
  uint8_t digest[32];
  char hex[65];
  yl_sha256(bytes.data(), bytes.size(), digest);
  yl_hex_encode(digest, sizeof digest, hex, sizeof hex);
  return hex;
}

class BinaryFiles : public FileTest {
 protected:
  // Does not check for success, so a failed open shows up in the first use of the value.
  YLValue open(const std::string& name, const char* mode) {
    return keep(call("BINOPEN", {path_value(name), str(mode)}));
  }
  YLValue octets(const std::string& bytes) {
    YLValue array = yl_value_array();
    // Going through unsigned char makes 0xFF the octet 255; a signed char would give -1, which is
    // refused as an octet.
    for (unsigned char byte : bytes) EXPECT_TRUE(yl_array_append(&array, yl_value_integer(byte)));
    return own(array);
  }
  Outcome run(const char* name, std::vector<YLValue> arguments) {
    return invoke(context_, name, std::move(arguments));
  }
  // BINREAD's result as text: the octets as bytes, then "|" and the end flag.
  std::string read(YLValue file, int64_t count) {
    Result r = call("BINREAD", {file, yl_value_integer(count)});
    // A failed read returns its error code as text, so a comparison with the expected bytes fails
    // with a readable reason.
    if (!r.ok()) return r.code();
    // Keys must be values themselves for the lookup, so both are made here and released after the
    // last use.
    YLValue bytes_key = yl_value_string("Bytes");
    YLValue eof_key = yl_value_string("Eof");
    const YLValue* bytes = yl_map_get(&r.value(), &bytes_key);
    const YLValue* eof = yl_map_get(&r.value(), &eof_key);
    EXPECT_EQ(yl_map_entry_at(&r.value(), 0)->key.kind, YLValueKind{YL_VALUE_STRING});
    std::string text;
    for (size_t i = 0; i < yl_array_count(bytes); ++i)
      text += static_cast<char>(yl_array_at(bytes, i)->as.integer);
    text += eof->as.logical ? "|eof" : "|more";
    yl_value_release(&bytes_key);
    yl_value_release(&eof_key);
    return text;
  }
  int64_t integer_of(const char* name, std::vector<YLValue> arguments) {
    Result r = call(name, std::move(arguments));
    // An EXPECT, so the test goes on after a failure; the number returned then means nothing.
    EXPECT_TRUE(r.ok()) << name << ": " << r.message();
    return r.value().as.integer;
  }
  void expect_fails(const char* name, std::vector<YLValue> arguments, const char* code, const char* message) {
    Result r = call(name, std::move(arguments));
    EXPECT_EQ(r.code(), code) << name << " " << message;
    EXPECT_EQ(r.message(), message) << name;
  }
};

TEST_F(BinaryFiles, NamesRouteToThisGroupAndArityIsChecked) {
  for (const char* name :
       {"BINOPEN", "binread", "BinWrite", "BINSEEK", "BINTELL", "BINSIZE", "BINFLUSH", "BINCLOSE",
        "BINREPLACE", "Sha256Begin", "SHA256UPDATE", "SHA256FINAL", "SHA256CLOSE"})
    EXPECT_TRUE(qarvi_binary_is_builtin(name)) << name;
  // Whole names are compared, though without regard to case: "BINOPENX" begins like a known name
  // and is still refused, and so is the empty name.
  for (const char* name : {"SHA256", "BINOPENX", "", "OPEN"})
    EXPECT_FALSE(qarvi_binary_is_builtin(name)) << name;
  EXPECT_FALSE(qarvi_binary_is_builtin(nullptr));
  EXPECT_EQ(call("SHA256").code(), "QCRYPTO1000");  // the cryptography group's, not this one
  EXPECT_TRUE(call("sha256begin").ok());

  // An unknown name and a wrong argument count share this message, so the text alone does not tell
  // the two apart.
  const char* wrong = "Unknown binary operation or wrong argument count.";
  expect_fails("BINOPEN", {str("a")}, "QBY1000", wrong);
  expect_fails("SHA256BEGIN", {yl_value_null()}, "QBY1000", wrong);
  expect_fails("BINSEEK", {yl_value_null(), yl_value_null(), yl_value_null(), yl_value_null()}, "QBY1000",
               wrong);
  Outcome unknown = run("BINFROB", {});
  EXPECT_EQ(unknown.message, wrong);
  EXPECT_EQ(unknown.number, 0);
  EXPECT_EQ(run("BINOPEN", {}).message, wrong);

  YLValue result = yl_value_integer(1);
  // A null error record is allowed; the call still fails and still resets the result to null.
  EXPECT_FALSE(qarvi_binary_builtin_invoke(context_, "BINTELL", nullptr, 0, &result, nullptr));
  EXPECT_EQ(result.kind, YLValueKind{YL_VALUE_NULL});
  QarviBinaryError error{};
  // One argument is the right count for BINTELL, so what is refused here is the null array behind
  // it, with a message of its own.
  EXPECT_FALSE(qarvi_binary_builtin_invoke(context_, "BINTELL", nullptr, 1, &result, &error));
  EXPECT_STREQ(error.message, "Invalid binary operation arguments.");
  EXPECT_FALSE(qarvi_binary_builtin_invoke(context_, nullptr, nullptr, 0, &result, &error));
  EXPECT_STREQ(error.code, "QBY1000");
  EXPECT_TRUE(qarvi_binary_builtin_invoke(nullptr, "SHA256BEGIN", nullptr, 0, &result, &error));  // current
  // The last call succeeded and left a digest value in result, which belongs to this test.
  yl_value_release(&result);
}

TEST_F(BinaryFiles, CallsNeedTheCallersCurrentOwnerContext) {
  // Created but never entered, so it is a valid context that is not the current one.
  YLExecutionContext* idle = yl_execution_context_create(runtime_, nullptr);
  Outcome r = invoke(idle, "SHA256BEGIN", {});
  EXPECT_EQ(r.code, "QBY1008");
  EXPECT_EQ(r.message, "Binary operations require an entered owner execution context.");
  yl_execution_context_destroy(idle);
  ASSERT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
  EXPECT_EQ(invoke(nullptr, "SHA256BEGIN", {}).code, "QBY1008");  // no current context at all
  // Entered again so that the fixture gets its context back in the state it set up.
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
}

TEST_F(BinaryFiles, OpenChecksItsArgumentsAndModes) {
  write_file("data.bin", "0123456789");
  const char* arguments = "BINOPEN requires a nonempty UTF-8 path and supported mode.";
  const char* modes = "BINOPEN mode must be r, w, rw, x or x+.";
  expect_fails("BINOPEN", {str(""), str("r")}, "QBY1000", arguments);
  // One byte more than 32768. The argument code, and not the open failure of a missing file, shows
  // that the length is refused before the system is asked.
  expect_fails("BINOPEN", {bytes_value(std::string(32769, 'p')), str("r")}, "QBY1000", arguments);
  // A NUL would end the path early for the system call and open a different name than the program
  // gave; the byte 0xFF below cannot occur in UTF-8.
  expect_fails("BINOPEN", {bytes_value(std::string("a\0b", 3)), str("r")}, "QBY1000", arguments);
  expect_fails("BINOPEN", {bytes_value("\xFF"), str("r")}, "QBY1000", arguments);
  // Three characters are longer than any supported mode and get the general message, while a short
  // but unknown mode such as "w+" gets the one that lists the modes. "R" shows that case counts.
  expect_fails("BINOPEN", {path_value("data.bin"), str("rwx")}, "QBY1000", arguments);
  expect_fails("BINOPEN", {path_value("data.bin"), yl_value_integer(1)}, "QBY1000", arguments);
  for (const char* mode : {"R", "a", "w+", "rb", "r+"})
    expect_fails("BINOPEN", {path_value("data.bin"), str(mode)}, "QBY1000", modes);
  EXPECT_EQ(call("TYPEOF", {open("data.bin", "r")}).text(), "NATIVE_RESOURCE");
}

TEST_F(BinaryFiles, OpenRefusesWhatIsNoRegularFileAndLeavesItUntouched) {
  write_file("data.bin", "0123456789");
  // The link points to an ordinary file, so its refusal below concerns the link itself and not
  // what it leads to.
  ASSERT_EQ(symlink(path("data.bin").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  // Directories and pipes fail in two ways. Opened for writing they are refused by the system,
  // with EISDIR and with ENXIO for a pipe without a reader. Opened for reading they would open, so
  // the check for a regular file answers EINVAL. The pipe cases must also return at once instead
  // of waiting for the other end.
  struct Case {
    const char* name;
    const char* mode;
    int32_t number;
  } cases[] = {
      {"data.bin", "x", EEXIST}, {"data.bin", "x+", EEXIST}, {"link", "w", ELOOP},    {"link", "r", ELOOP},
      {"dir", "w", EISDIR},      {"dir", "r", EINVAL},       {"fifo", "w", ENXIO},    {"fifo", "r", EINVAL},
      {"missing", "rw", ENOENT}, {"missing", "r", ENOENT},   {"no/dir", "w", ENOENT},
  };
  for (const Case& c : cases) {
    Outcome r = run("BINOPEN", {path_value(c.name), str(c.mode)});
    EXPECT_EQ(r.code, "QBY1001") << c.name << " " << c.mode;
    EXPECT_EQ(r.message, "Cannot open a regular binary file with the requested mode.");
    EXPECT_EQ(r.number, c.number) << c.name << " " << c.mode;
  }
  // Opening the link with "w" would have emptied this file had the link been followed, and "rw"
  // must not create the missing one.
  EXPECT_EQ(read_file("data.bin"), "0123456789");
  EXPECT_FALSE(exists("missing"));

  // With no mask, the permission bits are exactly those asked for. Under a mask of 077 even a
  // request for 0666 would end as 0600 and prove nothing.
  const mode_t old_mask = umask(0);
  YLValue created = open("created.bin", "w");
  // The mask belongs to the whole process, so it is put back right after the one open that needs
  // it.
  umask(old_mask);
  struct stat info;
  ASSERT_EQ(stat(path("created.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(integer_of("BINWRITE", {created, octets("abc")}), 3);
  // Opened a second time while the first value is still open; "w" empties the existing file at
  // once, before any write.
  YLValue truncated = open("created.bin", "w");
  EXPECT_EQ(read_file("created.bin"), "");
  EXPECT_EQ(integer_of("BINSIZE", {truncated}), 0);
  YLValue exclusive = open("fresh.bin", "x+");
  EXPECT_EQ(integer_of("BINWRITE", {exclusive, octets("xy")}), 2);
  // The write left the position at 2, so without going back the read would find nothing.
  EXPECT_EQ(integer_of("BINSEEK", {exclusive, yl_value_integer(0)}), 0);
  EXPECT_EQ(read(exclusive, 5), "xy|eof");
}

TEST_F(BinaryFiles, ReadsReportTheEndOnlyWhenAReadCameUpShort) {
  // The length is given because the data begins with a NUL, which would make a plain string empty.
  write_file("ten.bin", std::string("\x00\x01\x02\xFF\x80xyz\n\r", 10));
  YLValue file = open("ten.bin", "r");
  // All ten bytes asked for came, so the flag stays false although nothing is left. Only the next
  // read, which gets none, reports the end. A loop that reads until the flag is set must therefore
  // accept an empty last piece.
  EXPECT_EQ(read(file, 10), std::string("\x00\x01\x02\xFF\x80xyz\n\r", 10) + "|more");
  EXPECT_EQ(read(file, 10), "|eof");
  // Seeking back after the end was reported makes the file readable again: three bytes remain from
  // 7, fewer than the ten asked for.
  EXPECT_EQ(integer_of("BINSEEK", {file, yl_value_integer(7)}), 7);
  EXPECT_EQ(read(file, 10), "z\n\r|eof");
  const char* bounds = "BINREAD requires a readable file and count within 1..1048576.";
  expect_fails("BINREAD", {file, yl_value_integer(0)}, "QBY1000", bounds);
  // One more than the largest count, 1048576. The same message also covers a count that is no
  // INTEGER and a file opened only for writing.
  expect_fails("BINREAD", {file, yl_value_integer(1048577)}, "QBY1000", bounds);
  expect_fails("BINREAD", {file, str("1")}, "QBY1000", bounds);
  expect_fails("BINREAD", {open("w.bin", "w"), yl_value_integer(1)}, "QBY1000", bounds);
  expect_fails("BINREAD", {str("ten.bin"), yl_value_integer(1)}, "QBY1000", "Wrong binary resource type.");

  // One byte longer than the largest read, so a full read leaves exactly one byte for the second.
  write_file("large.bin", std::string(1048576 + 1, 'q'));
  YLValue large = open("large.bin", "r");
  Result first = call("BINREAD", {large, yl_value_integer(1048576)});
  YLValue bytes_key = yl_value_string("Bytes");
  EXPECT_EQ(yl_array_count(yl_map_get(&first.value(), &bytes_key)), 1048576u);
  yl_value_release(&bytes_key);
  EXPECT_EQ(read(large, 1048576), "q|eof");
}

TEST_F(BinaryFiles, WritesTakeOnlyWholeOctetArrays) {
  YLValue file = open("out.bin", "w");
  // An empty array is a valid write of zero bytes.
  EXPECT_EQ(integer_of("BINWRITE", {file, octets("")}), 0);
  EXPECT_EQ(integer_of("BINWRITE", {file, octets(std::string("\x00\xFFok", 4))}), 4);
  const char* octet = "Binary input contains a non-INTEGER or out-of-range octet.";
  // The good octet 1 comes before the bad one, so writing while checking would leave it in the
  // file. The whole array has to be checked first.
  expect_fails("BINWRITE", {file, array_of({yl_value_integer(1), yl_value_integer(256)})}, "QBY1000", octet);
  expect_fails("BINWRITE", {file, array_of({yl_value_integer(1), yl_value_integer(-1)})}, "QBY1000", octet);
  expect_fails("BINWRITE", {file, array_of({yl_value_integer(1), str("2")})}, "QBY1000", octet);
  // A NUMBER is refused even when its value is whole.
  expect_fails("BINWRITE", {file, array_of({yl_value_number(1.0)})}, "QBY1000", octet);
  expect_fails("BINWRITE", {file, str("text")}, "QBY1000",
               "Binary input must be an ARRAY of INTEGER octets.");
  expect_fails("BINWRITE", {file, octets(std::string(1048577, 'a'))}, "QBY1000",
               "Binary input exceeds the per-operation byte limit.");
  EXPECT_EQ(read_file("out.bin"), std::string("\x00\xFFok", 4));  // nothing of a refused array was written
  write_file("in.bin", "x");
  expect_fails("BINWRITE", {open("in.bin", "r"), octets("a")}, "QBY1000",
               "BINWRITE requires a writable binary file.");

  // "rw" keeps the content, so the "x" is still there. Writing at offset 3 of a one-byte file
  // leaves a gap at 1 and 2, which reads as zero bytes.
  YLValue update = open("in.bin", "rw");
  EXPECT_EQ(integer_of("BINSEEK", {update, yl_value_integer(3)}), 3);  // past the end
  EXPECT_EQ(integer_of("BINWRITE", {update, octets("z")}), 1);
  EXPECT_EQ(read_file("in.bin"), std::string("x\0\0z", 4));
}

TEST_F(BinaryFiles, SeeksTellsAndSizesStayInTheSignedRange) {
  write_file("seek.bin", "0123456789");
  YLValue file = open("seek.bin", "r");
  // The origins are added up from the ten bytes: end + 0 is 10, and then current - 4 is 6.
  EXPECT_EQ(integer_of("BINSEEK", {file, yl_value_integer(0), str("end")}), 10);
  EXPECT_EQ(integer_of("BINSEEK", {file, yl_value_integer(-4), str("current")}), 6);
  EXPECT_EQ(integer_of("BINTELL", {file}), 6);
  EXPECT_EQ(integer_of("BINSEEK", {file, yl_value_integer(2), str("start")}), 2);
  EXPECT_EQ(integer_of("BINSIZE", {file}), 10);
  // Starts at 2, so BINSIZE did not move the position, and leaves it at 5, the value the last
  // check relies on.
  EXPECT_EQ(read(file, 3), "234|more");
  const char* range = "BINSEEK target is outside the signed 64-bit nonnegative range.";
  // Without an origin the offset counts from the start, so -1 is before the file. From the end, 10
  // - 11 is -1 too, and 10 + INT64_MAX overflows, which must be caught before adding.
  expect_fails("BINSEEK", {file, yl_value_integer(-1)}, "QBY1005", range);
  expect_fails("BINSEEK", {file, yl_value_integer(-11), str("end")}, "QBY1005", range);
  expect_fails("BINSEEK", {file, yl_value_integer(INT64_MAX), str("end")}, "QBY1005", range);
  const char* shape = "BINSEEK requires an INTEGER offset and start, current or end origin.";
  expect_fails("BINSEEK", {file, str("1")}, "QBY1000", shape);
  expect_fails("BINSEEK", {file, yl_value_integer(1), yl_value_integer(0)}, "QBY1000", shape);
  expect_fails("BINSEEK", {file, yl_value_integer(1), str("")}, "QBY1000", shape);
  // One character longer than "current", so it is refused by its form like the empty text. "START"
  // has a fitting length but the wrong case and gets the message about origins.
  expect_fails("BINSEEK", {file, yl_value_integer(1), str("current!")}, "QBY1000", shape);
  expect_fails("BINSEEK", {file, yl_value_integer(1), str("START")}, "QBY1000",
               "BINSEEK origin must be start, current or end.");
  EXPECT_EQ(integer_of("BINTELL", {file}), 5);  // refused seeks moved nothing
}

TEST_F(BinaryFiles, FlushesAreDurableOnlyOnRequest) {
  write_file("r.bin", "x");
  YLValue reader = open("r.bin", "r");
  YLValue writer = open("w.bin", "w");
  // A flush that is not durable is accepted for a read-only file as well; only the durable request
  // below demands a writable one.
  for (YLValue file : {reader, writer}) {
    EXPECT_EQ(call("BINFLUSH", {file}).value().as.logical, 1);
    EXPECT_EQ(call("BINFLUSH", {file, yl_value_logical(false)}).value().as.logical, 1);
    // An INTEGER 1 is not taken for true; the option must be a LOGICAL.
    expect_fails("BINFLUSH", {file, yl_value_integer(1)}, "QBY1000", "Durable option must be LOGICAL.");
  }
  expect_fails("BINFLUSH", {reader, yl_value_logical(true)}, "QBY1000",
               "Durable BINFLUSH requires a writable file.");
  EXPECT_EQ(call("BINFLUSH", {writer, yl_value_logical(true)}).value().as.logical, 1);
}

TEST_F(BinaryFiles, ClosingIsIdempotentAndChecksTheKind) {
  YLValue file = open("c.bin", "w");
  // The second close finds the file closed and still returns true. Null is accepted by both
  // closers too, so clean-up code need not check whether an open succeeded.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("BINCLOSE", {file}).value().as.logical, 1);
  EXPECT_EQ(call("BINCLOSE", {yl_value_null()}).value().as.logical, 1);
  EXPECT_EQ(call("SHA256CLOSE", {yl_value_null()}).value().as.logical, 1);
  expect_fails("BINTELL", {file}, "QBY1002", "Binary resource is closed.");
  // Closing checks the kind with its own message: a file cannot be closed as a digest, nor a
  // digest as a file. Using the wrong kind for another operation gives the shorter text seen in
  // the last case.
  expect_fails("SHA256CLOSE", {open("d.bin", "w")}, "QBY1000", "Wrong binary resource type for close.");
  expect_fails("BINCLOSE", {keep(call("SHA256BEGIN"))}, "QBY1000", "Wrong binary resource type for close.");
  expect_fails("BINCLOSE", {str("c.bin")}, "QBY1000", "Wrong binary resource type for close.");
  expect_fails("SHA256UPDATE", {open("e.bin", "w"), octets("a")}, "QBY1000", "Wrong binary resource type.");
}

TEST_F(BinaryFiles, ValuesOfAnotherTaskOrRuntimeAreRefused) {
  YLValue file = open("t.bin", "w");
  YLValue digest = keep(call("SHA256BEGIN"));
  // The payloads are changed in place through these pointers, so they are usable only while the
  // two values are open.
  auto* file_payload = static_cast<QarviBinaryFile*>(yl_native_resource_payload(&file));
  auto* digest_payload = static_cast<QarviSha256State*>(yl_native_resource_payload(&digest));
  file_payload->owner = 17;  // as if a task had made them
  digest_payload->owner = 17;
  const char* task = "Binary resource belongs to another Qarvi task.";
  expect_fails("BINWRITE", {file, octets("a")}, "QBY1008", task);
  // Closing is refused as well, so another task cannot end a file it does not own.
  expect_fails("BINCLOSE", {file}, "QBY1008", task);
  expect_fails("SHA256UPDATE", {digest, octets("a")}, "QBY1008", task);
  expect_fails("SHA256CLOSE", {digest}, "QBY1008", task);
  // The owner goes back to 0 first, so that the refusals in the block below come from the foreign
  // runtime and not from the task check.
  file_payload->owner = 0;
  digest_payload->owner = 0;
  {
    FailingRuntime other;
    Outcome use = invoke(other.context(), "BINTELL", {file});
    EXPECT_EQ(use.code, "QBY1008");
    EXPECT_EQ(use.message, "Binary resource is unavailable in this runtime or thread.");
    EXPECT_EQ(invoke(other.context(), "BINCLOSE", {file}).message,
              "Binary resource belongs to another runtime.");
  }
  // The refused uses and closes left the file open and usable for its owner.
  EXPECT_EQ(integer_of("BINWRITE", {file, octets("ok")}), 2);
}

TEST_F(BinaryFiles, ReplaceMovesOneNameOverAnotherInTheSameDirectory) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
  write_file("d/a.tmp", "new");
  // The target exists with other content, so the first call replaces it; the durable call further
  // down creates a name that was not there before.
  write_file("d/a", "old");
  EXPECT_EQ(call("BINREPLACE", {path_value("d/a.tmp"), path_value("d/a")}).value().as.logical, 1);
  EXPECT_EQ(read_file("d/a"), "new");
  EXPECT_FALSE(exists("d/a.tmp"));
  write_file("d/b.tmp", "durable");
  EXPECT_EQ(call("BINREPLACE", {path_value("d/b.tmp"), path_value("d/b"), yl_value_logical(true)})
                .value()
                .as.logical,
            1);
  EXPECT_EQ(read_file("d/b"), "durable");

  const char* shape = "BINREPLACE requires different names in the same parent directory.";
  expect_fails("BINREPLACE", {str("a"), path_value("d/a")}, "QBY1000", shape);
  expect_fails("BINREPLACE", {path_value("d/a"), path_value("d/a")}, "QBY1000", shape);
  // The parents are compared as text: "d/." and "d" are the same directory but different strings.
  // The cases after it have an empty last part, ".." or ".", none of which names a file.
  expect_fails("BINREPLACE", {path_value("d/./a"), path_value("d/b")}, "QBY1000",
               shape);  // parents as written
  expect_fails("BINREPLACE", {path_value("d/a"), path_value("d/")}, "QBY1000", shape);
  expect_fails("BINREPLACE", {path_value("d/a"), path_value("d/..")}, "QBY1000", shape);
  expect_fails("BINREPLACE", {path_value("d/."), path_value("d/a")}, "QBY1000", shape);
  const char* arguments = "BINREPLACE requires valid UTF-8 source/target paths and a LOGICAL durable option.";
  expect_fails("BINREPLACE", {path_value("d/a"), path_value("d/b"), yl_value_integer(1)}, "QBY1000",
               arguments);
  expect_fails("BINREPLACE", {path_value("d/a"), bytes_value("d/\xC0")}, "QBY1000", arguments);
  expect_fails("BINREPLACE", {yl_value_null(), path_value("d/b")}, "QBY1000", arguments);

  // The system's rename would answer EISDIR for a file moved onto a directory. The EINVAL expected
  // below means the target is refused before the rename is tried.
  ASSERT_EQ(mkdir(path("d/sub").c_str(), 0700), 0);
  Outcome into_directory = run("BINREPLACE", {path_value("d/a"), path_value("d/sub")});
  EXPECT_EQ(into_directory.code, "QBY1006");
  EXPECT_EQ(into_directory.message, "Atomic binary replacement failed before completion.");
  EXPECT_EQ(into_directory.number, EINVAL);
  EXPECT_EQ(run("BINREPLACE", {path_value("d/missing"), path_value("d/a")}).number, ENOENT);
  // After both failed replacements the file still has its content, once as the source and once as
  // the target.
  EXPECT_EQ(read_file("d/a"), "new");

  write_file("top.tmp", "top");  // names without a directory live in the working directory
  const std::filesystem::path before = std::filesystem::current_path();
  // Bare names are resolved against the working directory, which is shared by the whole process,
  // so the old one is restored right after the call.
  std::filesystem::current_path(dir_);
  EXPECT_EQ(call("BINREPLACE", {str("top.tmp"), str("top")}).value().as.logical, 1);
  std::filesystem::current_path(before);
  EXPECT_EQ(read_file("top"), "top");
}

TEST_F(BinaryFiles, DigestsEqualTheOneShotDigestOfTheWholeMessage) {
  YLValue empty = keep(call("SHA256BEGIN"));
  // The well-known SHA-256 of an empty message, reached without a single update.
  EXPECT_EQ(call("SHA256FINAL", {empty}).text(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(yl_native_resource_is_closed(&empty));

  std::string message;
  // The product wraps around in a byte, so the message contains NULs and bytes above 127 too.
  for (int i = 0; i < 300; ++i) message += static_cast<char>(i * 7);
  YLValue digest = keep(call("SHA256BEGIN"));
  // The pieces grow by 13: 1, 14, 27, 40, 53, 66, 79, and then the last 20 bytes. They start at
  // uneven places in SHA-256's 64-byte blocks, and some are longer than one, so both filling a
  // partial block and crossing into the next are covered.
  for (size_t start = 0, step = 1; start < message.size(); start += step, step += 13)
    EXPECT_EQ(call("SHA256UPDATE", {digest, octets(message.substr(start, step))}).value().as.logical, 1);
  EXPECT_EQ(call("SHA256UPDATE", {digest, octets("")}).value().as.logical, 1);
  EXPECT_EQ(static_cast<QarviSha256State*>(yl_native_resource_payload(&digest))->total, message.size());
  EXPECT_EQ(call("SHA256FINAL", {digest}).text(), sha256_hex(message));
  expect_fails("SHA256UPDATE", {digest, octets("a")}, "QBY1002", "Binary resource is closed.");
  expect_fails("SHA256FINAL", {digest}, "QBY1002", "Binary resource is closed.");
  // SHA256FINAL has already closed the digest, and closing it again is still accepted.
  EXPECT_EQ(call("SHA256CLOSE", {digest}).value().as.logical, 1);

  YLValue limited = keep(call("SHA256BEGIN"));
  // The counter is set by hand since so many bytes cannot be fed in. SHA-256 stores the length in
  // 64 bits: one more byte gives 2^61 - 1 bytes, or 2^64 - 8 bits, which fits; the next would
  // reach 2^64.
  static_cast<QarviSha256State*>(yl_native_resource_payload(&limited))->total = (uint64_t{1} << 61) - 2;
  EXPECT_EQ(call("SHA256UPDATE", {limited, octets("a")}).value().as.logical, 1);
  expect_fails("SHA256UPDATE", {limited, octets("b")}, "QBY1000",
               "Streaming digest exceeds its 64-bit bit-length limit.");
  // This piece is over the limit too, but the octets are checked first, so their message wins.
  expect_fails("SHA256UPDATE", {limited, array_of({yl_value_integer(300)})}, "QBY1000",
               "Binary input contains a non-INTEGER or out-of-range octet.");
  EXPECT_EQ(call("SHA256CLOSE", {limited}).value().as.logical, 1);
  expect_fails("SHA256FINAL", {open("x.bin", "w")}, "QBY1000", "Wrong binary resource type.");
}

TEST_F(BinaryFiles, ExhaustedMemoryFailsCleanly) {
  write_file("m.bin", "memory");
  const YLValue name = path_value("m.bin");  // made in the fixture's runtime, before the failing one
  const YLValue read_mode = str("r");
  FailingRuntime failing;
  // The number of allocations still granted: at 0 the first one fails, which is the state behind
  // the file.
  failing.allocator().remaining = 0;
  Outcome state = invoke(failing.context(), "BINOPEN", {name, read_mode});
  EXPECT_EQ(state.code, "QBY1900");
  EXPECT_EQ(state.message, "Cannot allocate binary file state.");
  EXPECT_EQ(invoke(failing.context(), "SHA256BEGIN", {}).message, "Cannot allocate streaming digest state.");
  failing.allocator().remaining = 1;  // the payload, then not the value
  Outcome value = invoke(failing.context(), "BINOPEN", {name, read_mode});
  EXPECT_EQ(value.message, "Cannot create binary native resource.");
  // Here the number is a runtime status and not a system error number, because creating the value
  // failed and not the open.
  EXPECT_EQ(value.number, static_cast<int32_t>(YL_RUNTIME_OUT_OF_MEMORY));
  // Set again because the call before used up the one allocation.
  failing.allocator().remaining = 1;
  EXPECT_EQ(invoke(failing.context(), "SHA256BEGIN", {}).message, "Cannot create binary native resource.");

  // Takes the limit off the count, so that a file can be opened for the read below.
  failing.allocator().remaining = -1;
  QarviBinaryError error{};
  YLValue file = yl_value_null();
  const YLValue arguments[] = {name, read_mode};
  // Called directly because invoke() would release the file it gets back.
  ASSERT_TRUE(qarvi_binary_builtin_invoke(failing.context(), "BINOPEN", arguments, 2, &file, &error));
  // Now the size of a single allocation is limited. The file has only six bytes, but the read
  // buffer is sized by the 1000 asked for and is refused.
  failing.allocator().largest = 100;
  EXPECT_EQ(invoke(failing.context(), "BINREAD", {file, yl_value_integer(1000)}).message,
            "Cannot allocate bounded binary read buffer.");
  failing.allocator().largest = SIZE_MAX;
  EXPECT_TRUE(invoke(failing.context(), "BINCLOSE", {file}).ok);
  // Released while the runtime that made it still exists; the failing runtime ends with this
  // function.
  yl_value_release(&file);
}

}  // namespace
