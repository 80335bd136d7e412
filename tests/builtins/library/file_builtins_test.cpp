// FILE built-ins through the dispatcher and through their own record call: argument checks, modes and
// their streams, reads, line reads, writes, closing, the UTF-8 rule, limits, task ownership, the FIND
// engine's position and line reads, and the out-of-memory paths.
#include "builtins/library/file_builtins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "builtins/support/file_fixture.h"
#include "runtime/native_resource.h"

namespace {

using builtins_test::FailingRuntime;
using builtins_test::FileTest;
using builtins_test::Result;

// 67108864 bytes, 64 MiB. The expected messages below spell the number out, so a changed limit
// needs changed messages too.
constexpr size_t kTextLimit = QARVI_FILE_TEXT_MAX_BYTES;

// A record-call outcome: the answer, the filled record and the result.
struct Invocation {
  // What the call returned; the fields below describe the failure when it is false.
  bool ok = false;
  uint32_t status = 0;
  // The errno value behind a failure of the operating system, such as ENOENT for a missing file.
  uint32_t system_error = 0;
  std::string code;
  std::string message;
  std::string result_text;
  // Failed calls must leave NULL here, whatever the slot held before.
  YLValueKind result_kind = YL_VALUE_NULL;
};

// Calls the record interface without the dispatcher, so that tests can see the status and system
// error. Everything is copied into the Invocation before the record and the result are released,
// so it stays valid after both.
Invocation invoke(YLExecutionContext* context, const char* name, std::vector<YLValue> arguments) {
  QarviFileError error;
  qarvi_file_error_init(&error);
  // Starts as an INTEGER, so a NULL seen after a failure was put there by the call.
  YLValue result = yl_value_integer(7);
  Invocation out;
  out.ok = qarvi_file_builtin_invoke(context, name, arguments.data(), arguments.size(), &result, &error);
  out.status = error.status;
  out.system_error = error.system_error;
  out.code = error.code;
  // The message can be null, and a std::string must not be built from a null pointer.
  out.message = error.message != nullptr ? error.message : "<none>";
  out.result_kind = result.kind;
  out.result_text.assign(yl_value_string_data(&result), yl_value_string_length(&result));
  yl_value_release(&result);
  qarvi_file_error_free(&error);
  return out;
}

class FileBuiltins : public FileTest {
 protected:
  YLValue open(const std::string& name, const char* mode) {
    return keep(call("OPEN", {path_value(name), str(mode)}));
  }
  // The record call in the fixture's own context, for tests that check the status or the system
  // error.
  Invocation run(const char* name, std::vector<YLValue> arguments) {
    return invoke(context_, name, std::move(arguments));
  }
  // The lines READLINE gives until NULL ("<NULL>" ends the list), or the first failure's code.
  std::vector<std::string> lines_of(YLValue file) {
    std::vector<std::string> lines;
    // The bound ends the loop even if READLINE never answers NULL; the list then lacks its
    // "<NULL>" entry and the comparison fails.
    for (int i = 0; i < 100; ++i) {
      Result line = call("READLINE", {file});
      // Lines read before the failure are dropped, so a list holding just the code means that some
      // line failed, not that the first one did.
      if (!line.ok()) return {line.code()};
      if (line.value().kind == YL_VALUE_NULL) {
        lines.push_back("<NULL>");
        return lines;
      }
      lines.push_back(line.text());
    }
    return lines;
  }
  uint64_t position_of(YLValue file) {
    QarviFileError error;
    qarvi_file_error_init(&error);
    // Starts at an odd value, so a call that reports success without setting the offset is
    // noticed.
    uint64_t offset = 99;
    EXPECT_TRUE(qarvi_file_position(context_, &file, &offset, &error))
        << (error.message ? error.message : "");
    qarvi_file_error_free(&error);
    return offset;
  }
  // Reaches the handle inside the FILE value, for tests that look at its mode text or change its
  // owner. The handle still belongs to the value.
  QarviFileHandle* handle_of(YLValue file) {
    return static_cast<QarviFileHandle*>(yl_native_resource_payload(&file));
  }
};

TEST_F(FileBuiltins, NamesAreTheSixInAnyLetterCase) {
  for (const char* name : {"OPEN", "read", "ReadLine", "WRITE", "append", "CloseFile"})
    EXPECT_TRUE(qarvi_file_is_builtin(name)) << name;
  // Near misses, among them READ with a trailing blank: the name is compared whole and not
  // trimmed.
  for (const char* name : {"CLOSE", "OPENFILE", "READ ", "", "BINOPEN"})
    EXPECT_FALSE(qarvi_file_is_builtin(name)) << name;
  EXPECT_FALSE(qarvi_file_is_builtin(nullptr));
}

TEST_F(FileBuiltins, RecordsStatusNamesAndVersion) {
  // The position in this list is the status number, so the order matters as much as the names. The
  // first number past the end, 12, is answered with UNKNOWN.
  const char* names[] = {"OK",
                         "INVALID_ARGUMENT",
                         "INVALID_MODE",
                         "OPEN_ERROR",
                         "NOT_OPEN",
                         "PERMISSION_ERROR",
                         "READ_ERROR",
                         "WRITE_ERROR",
                         "ENCODING_ERROR",
                         "LIMIT_EXCEEDED",
                         "RUNTIME_ERROR",
                         "OUT_OF_MEMORY"};
  for (uint32_t status = 0; status < 12; ++status)
    EXPECT_STREQ(qarvi_file_status_name(status), names[status]);
  EXPECT_STREQ(qarvi_file_status_name(12), "UNKNOWN");
  // The upper 16 bits hold the major version and the lower 16 the minor one. 0x10002 accepts its
  // own major version up to its own minor one: 0x10000 fits, while 0x10003 is newer and 0x20000
  // has another major version.
  EXPECT_EQ(qarvi_file_io_abi_version(), 0x10002u);
  EXPECT_TRUE(qarvi_file_io_abi_is_compatible(0x10000u));
  EXPECT_TRUE(qarvi_file_io_abi_is_compatible(0x10002u));
  EXPECT_FALSE(qarvi_file_io_abi_is_compatible(0x10003u));
  EXPECT_FALSE(qarvi_file_io_abi_is_compatible(0x20000u));

  QarviFileError error;
  qarvi_file_error_init(&error);
  EXPECT_EQ(error.struct_size, 40u);
  qarvi_file_error_free(&error);
  EXPECT_EQ(error.struct_size, 0u);  // freed records must be initialised again
  // The record was freed above and is not usable, so the call must fail, but it still sets the
  // result to NULL. The last call has no record at all and must fail as well.
  YLValue result = yl_value_integer(1);
  EXPECT_FALSE(qarvi_file_builtin_invoke(context_, "READ", nullptr, 0, &result, &error));
  EXPECT_EQ(result.kind, YLValueKind{YL_VALUE_NULL});
  EXPECT_FALSE(qarvi_file_builtin_invoke(context_, "READ", nullptr, 0, &result, nullptr));
}

TEST_F(FileBuiltins, InvocationsWithoutTheirPartsOrNamesFail) {
  const YLValue one = yl_value_null();
  // Every row has one thing wrong: no context, no name, a count of 2 without an array, no result
  // slot, or an unknown name.
  struct Case {
    YLExecutionContext* context;
    const char* name;
    const YLValue* arguments;
    size_t count;
    bool result_slot;
    const char* message;
  } cases[] = {
      {nullptr, "OPEN", nullptr, 0, true, "invalid file I/O invocation"},
      {context_, nullptr, nullptr, 0, true, "invalid file I/O invocation"},
      {context_, "OPEN", nullptr, 2, true, "invalid file I/O invocation"},
      {context_, "OPEN", &one, 1, false, "invalid file I/O invocation"},
      {context_, "Frobnicate", &one, 1, true, "unknown file I/O builtin 'Frobnicate'"},
  };
  for (const Case& c : cases) {
    QarviFileError error;
    // Set up anew for every row, because a freed record cannot be used again.
    qarvi_file_error_init(&error);
    YLValue result = yl_value_null();
    EXPECT_FALSE(qarvi_file_builtin_invoke(c.context, c.name, c.arguments, c.count,
                                           c.result_slot ? &result : nullptr, &error));
    // The rows share code and status, so the message alone tells an incomplete call from an
    // unknown name, which is repeated in the caller's spelling.
    EXPECT_STREQ(error.code, "QFI6000");
    EXPECT_EQ(error.status, QARVI_FILE_INVALID_ARGUMENT);
    EXPECT_STREQ(error.message, c.message);
    qarvi_file_error_free(&error);
  }
}

TEST_F(FileBuiltins, OpenRefusesBadArgumentsInOrder) {
  // The file exists, so the rows that pair it with a bad mode fail because of the mode and not
  // because of the path.
  write_file("data.txt", "x");
  // One byte above the longest path allowed.
  const std::string long_path(32769, 'p');
  // The explicit length of 5 keeps the NUL and the bytes behind it in the string.
  const std::string nul_path("da\0ta", 5);
  // A mode that is empty, no STRING, holds a NUL or is as long as "rw+b" gets the general message;
  // a shorter wrong one is quoted back. Modes are compared with their letter case, so "R" is
  // refused.
  struct Case {
    std::vector<YLValue> arguments;
    uint32_t status;
    const char* code;
    std::string message;
  } cases[] = {
      {{str("a")}, QARVI_FILE_INVALID_ARGUMENT, "QFI6000", "OPEN() expects path and mode"},
      {{integer(1), str("r")},
       QARVI_FILE_INVALID_ARGUMENT,
       "QFI6000",
       "OPEN() path must be a non-empty STRING of at most 32768 bytes"},
      {{str(""), str("r")},
       QARVI_FILE_INVALID_ARGUMENT,
       "QFI6000",
       "OPEN() path must be a non-empty STRING of at most 32768 bytes"},
      {{bytes_value(long_path), str("r")},
       QARVI_FILE_INVALID_ARGUMENT,
       "QFI6000",
       "OPEN() path must be a non-empty STRING of at most 32768 bytes"},
      {{bytes_value(nul_path), str("r")},
       QARVI_FILE_INVALID_ARGUMENT,
       "QFI6000",
       "OPEN() path must be a non-empty STRING of at most 32768 bytes"},
      {{bytes_value("bad\xC0\x80"), str("r")},
       QARVI_FILE_ENCODING_ERROR,
       "QFI6005",
       "OPEN() path must be valid UTF-8 text"},
      {{path_value("data.txt"), str("")},
       QARVI_FILE_INVALID_MODE,
       "QFI6000",
       "OPEN() mode must be r, w, rw, r+, w+, a, or a+"},
      {{path_value("data.txt"), str("rw+b")},
       QARVI_FILE_INVALID_MODE,
       "QFI6000",
       "OPEN() mode must be r, w, rw, r+, w+, a, or a+"},
      {{path_value("data.txt"), integer(1)},
       QARVI_FILE_INVALID_MODE,
       "QFI6000",
       "OPEN() mode must be r, w, rw, r+, w+, a, or a+"},
      {{path_value("data.txt"), bytes_value(std::string("r\0", 2))},
       QARVI_FILE_INVALID_MODE,
       "QFI6000",
       "OPEN() mode must be r, w, rw, r+, w+, a, or a+"},
      {{path_value("data.txt"), str("R")},
       QARVI_FILE_INVALID_MODE,
       "QFI6000",
       "OPEN() mode 'R' is invalid; expected r, w, rw, r+, w+, a, or a+"},
      {{path_value("data.txt"), str("rb")},
       QARVI_FILE_INVALID_MODE,
       "QFI6000",
       "OPEN() mode 'rb' is invalid; expected r, w, rw, r+, w+, a, or a+"},
      {{path_value("missing.txt"), str("r")},
       QARVI_FILE_OPEN_ERROR,
       "QFI6001",
       "cannot open '" + path("missing.txt") + "' with mode 'r': No such file or directory"},
      {{path_value("no/such/dir.txt"), str("w")},
       QARVI_FILE_OPEN_ERROR,
       "QFI6001",
       "cannot open '" + path("no/such/dir.txt") + "' with mode 'w': No such file or directory"},
      {{str(dir_.c_str()), str("r")},
       QARVI_FILE_OPEN_ERROR,
       "QFI6001",
       "cannot open '" + dir_ + "' with mode 'r': Is a directory"},
      {{str(dir_.c_str()), str("a+")},
       QARVI_FILE_OPEN_ERROR,
       "QFI6001",
       "cannot open '" + dir_ + "' with mode 'a+': Is a directory"},
  };
  for (const Case& c : cases) {
    Invocation r = run("OPEN", c.arguments);
    EXPECT_FALSE(r.ok) << c.message;
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.code, c.code) << c.message;
    EXPECT_EQ(r.message, c.message);
    // The slot held an INTEGER before, so this shows that a refused OPEN clears it.
    EXPECT_EQ(r.result_kind, YLValueKind{YL_VALUE_NULL});
  }
  // The text "No such file or directory" and the errno value are reported side by side.
  EXPECT_EQ(run("OPEN", {path_value("missing.txt"), str("r")}).system_error, static_cast<uint32_t>(ENOENT));
  Result through_dispatcher = call("open", {path_value("missing.txt"), str("r")});
  EXPECT_EQ(through_dispatcher.code(), "QFI6001");
  ASSERT_EQ(through_dispatcher.error()->frame_count, 2u);  // the caller's stack comes along
  EXPECT_STREQ(through_dispatcher.error()->frames[0].routine_name, "Report");
  // None of the refused calls truncated or changed the file.
  EXPECT_EQ(read_file("data.txt"), "x");
}

TEST_F(FileBuiltins, ModesOpenTheirStreams) {
  // The mask belongs to the whole process, so it is put back straight after the one open that
  // needs it.
  const mode_t old_mask = umask(027);
  YLValue created = open("created.txt", "w");
  umask(old_mask);
  struct stat info;
  ASSERT_EQ(stat(path("created.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // 0666 less the file-creation mask
  EXPECT_EQ(call("TYPEOF", {created}).text(), "FILE");

  write_file("keep.txt", "old text");
  YLValue rw = open("keep.txt", "rw");
  // The handle keeps the mode as the caller wrote it, "rw" and not "r+"; messages about the FILE
  // quote the mode.
  EXPECT_STREQ(handle_of(rw)->mode_text, "rw");
  EXPECT_EQ(call("READ", {rw, integer(3)}).text(), "old");
  // Reading three bytes left the offset at 3, so the one byte written replaces the blank there.
  EXPECT_EQ(call("WRITE", {rw, str("!")}).value().as.integer, 1);
  EXPECT_EQ(read_file("keep.txt"), "old!text");  // "rw" is "r+": no truncation, offset kept

  write_file("cut.txt", "gone");
  YLValue plus = open("cut.txt", "w+");
  // "w+" has emptied the file by the time OPEN returns, before anything is written.
  EXPECT_EQ(read_file("cut.txt"), "");
  EXPECT_EQ(call("WRITE", {plus, str("abc")}).value().as.integer, 3);
  EXPECT_EQ(call("READ", {plus}).text(), "");  // the offset stands after the write

  write_file("log.txt", "one\n");
  YLValue append_only = open("log.txt", "a");
  EXPECT_EQ(call("WRITE", {append_only, str("two\n")}).value().as.integer, 4);
  // "a" permits writing alone, and the message names the path and the mode.
  Result refused = call("READ", {append_only});
  EXPECT_EQ(refused.code(), "QFI6002");
  EXPECT_EQ(refused.message(), "FILE '" + path("log.txt") + "' opened with mode 'a' is not readable");

  // append_only is still open. Its line is in the file already, because writes are flushed at
  // once.
  YLValue both = open("log.txt", "a+");
  EXPECT_EQ(call("READLINE", {both}).text(), "one");  // reads from the start
  EXPECT_EQ(call("WRITE", {both, str("three\n")}).value().as.integer, 6);
  EXPECT_EQ(read_file("log.txt"), "one\ntwo\nthree\n");  // writes still go to the end

  YLValue reader = open("log.txt", "r");
  Result not_writable = call("APPEND", {reader, str("x")});
  EXPECT_EQ(not_writable.code(), "QFI6002");
  EXPECT_EQ(not_writable.message(), "FILE '" + path("log.txt") + "' opened with mode 'r' is not writable");
  // QFI6002 is shared by several refusals; the status tells that this one is about permission.
  EXPECT_EQ(run("APPEND", {reader, str("x")}).status, QARVI_FILE_PERMISSION_ERROR);
}

TEST_F(FileBuiltins, ReadLineSplitsLinesAndKeepsALoneFinalCarriageReturn) {
  // The line feed ends a line and takes one carriage return before it along. The last line has no
  // line feed, so its carriage return is text. Two line feeds in a row give an empty line, which
  // is not the end.
  write_file("lines.txt", "a\r\nb\n\nc\r");
  EXPECT_EQ(lines_of(open("lines.txt", "r")), (std::vector<std::string>{"a", "b", "", "c\r", "<NULL>"}));
  write_file("empty.txt", "");
  YLValue empty = open("empty.txt", "r");
  // An empty file has no lines, so the first READLINE already gives NULL. READ, by contrast,
  // answers an empty STRING at the end.
  EXPECT_EQ(lines_of(empty), (std::vector<std::string>{"<NULL>"}));
  EXPECT_EQ(call("READ", {empty}).text(), "");
  EXPECT_EQ(call("READ", {empty, integer(5)}).text(), "");
  write_file("middle.txt", "x\r\r\ny");  // only the carriage return right before the newline goes
  EXPECT_EQ(lines_of(open("middle.txt", "r")), (std::vector<std::string>{"x\r", "y", "<NULL>"}));
}

TEST_F(FileBuiltins, ReadTakesCountsOrTheRestAndChecksTheText) {
  // Seven bytes for six characters: the second character takes bytes 1 and 2, and the counts of
  // READ are bytes.
  write_file("text.txt", "h\xC3\xA9llo\n");
  YLValue file = open("text.txt", "r");
  Result cut = call("READ", {file, integer(2)});  // ends inside the two-byte character
  EXPECT_EQ(cut.code(), "QFI6005");
  EXPECT_EQ(cut.message(), "READ() supports UTF-8 text without embedded NUL bytes; '" + path("text.txt") +
                               "' contains binary or invalid UTF-8 data");
  EXPECT_EQ(position_of(file), 2u);                               // the bytes stay consumed
  EXPECT_EQ(call("READ", {file, integer(1)}).code(), "QFI6005");  // the second byte alone
  // The two refused reads consumed three bytes together, so the rest starts right after the
  // two-byte character.
  EXPECT_EQ(call("READ", {file}).text(), "llo\n");
  EXPECT_EQ(call("READ", {file}).text(), "");

  write_file("binary.bin", std::string("ab\0cd", 5));
  Invocation nul = run("READ", {open("binary.bin", "r")});
  EXPECT_EQ(nul.status, QARVI_FILE_ENCODING_ERROR);
  // ED A0 80 would encode the surrogate D800, which UTF-8 does not allow.
  write_file("invalid.txt", "ok\n\xED\xA0\x80\nok\n");
  EXPECT_EQ(lines_of(open("invalid.txt", "r")), (std::vector<std::string>{"QFI6005"}));
  // A second FILE on the same path has its own offset and starts at the first line again.
  YLValue invalid = open("invalid.txt", "r");
  EXPECT_EQ(call("READLINE", {invalid}).text(), "ok");
  Result bad_line = call("READLINE", {invalid});
  EXPECT_EQ(bad_line.message(), "READLINE() supports UTF-8 text without embedded NUL bytes; '" +
                                    path("invalid.txt") + "' contains binary or invalid UTF-8 data");
  EXPECT_EQ(call("READLINE", {invalid}).text(), "ok");  // the FILE stays usable
  // Lines end at the line feed, not at the NUL. The first line is refused as a whole, and the next
  // call reads "c".
  write_file("nul.txt", std::string("a\0b\nc\n", 6));
  YLValue nul_line = open("nul.txt", "r");
  EXPECT_EQ(call("READLINE", {nul_line}).code(), "QFI6005");
  EXPECT_EQ(call("READLINE", {nul_line}).text(), "c");

  // Wrong counts and kinds give QFI6000. A count above the limit is a proper INTEGER and gives
  // QFI6005, the code that limits and encoding share. The FILE stands at its end here, so the
  // count is checked whatever is left to read.
  struct Case {
    std::vector<YLValue> arguments;
    std::string code;
    std::string message;
  } cases[] = {
      {{}, "QFI6000", "READ() expects a FILE and optional byte count"},
      {{file, integer(1), integer(2)}, "QFI6000", "READ() expects a FILE and optional byte count"},
      {{str("text.txt")}, "QFI6000", "expected a FILE value"},
      {{file, integer(-1)}, "QFI6000", "READ() byte count must be a non-negative INTEGER"},
      {{file, str("3")}, "QFI6000", "READ() byte count must be a non-negative INTEGER"},
      {{file, integer(kTextLimit + 1)},
       "QFI6005",
       "READ() byte count exceeds the 67108864-byte per-call limit"},
  };
  for (const Case& c : cases) {
    Result r = call("READ", c.arguments);
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
}

TEST_F(FileBuiltins, ReadOfTheRestStopsAtTheLimit) {
  // Sparse, so the size costs no disk: only the measurement is asked for.
  const int descriptor = ::open(path("big.txt").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(descriptor, 0);
  // Extends the new file to one byte above the limit. The bytes never written read as NUL.
  ASSERT_EQ(ftruncate(descriptor, kTextLimit + 1), 0);
  close(descriptor);
  YLValue file = open("big.txt", "r");
  Result r = call("READ", {file});
  EXPECT_EQ(r.code(), "QFI6005");
  EXPECT_EQ(r.message(), "remaining data in '" + path("big.txt") +
                             "' exceeds the 67108864-byte READ() limit; read in chunks");
  // The size is measured before anything is read, so the refused call leaves the offset at 0 and
  // the caller can go on in chunks.
  EXPECT_EQ(position_of(file), 0u);
  EXPECT_EQ(call("READ", {file, integer(1)}).code(), "QFI6005");  // a NUL byte: chunks still checked
}

TEST_F(FileBuiltins, ReadLineKeepsLinesUpToTheLimitAndSkipsLongerOnes) {
  // The first line has exactly the limit in text, the second one byte more, and the third shows
  // where reading goes on.
  std::string content(kTextLimit, 'a');
  content += '\n';
  content.append(kTextLimit + 1, 'b');
  content += "\nnext\n";
  write_file("long.txt", content);
  // Asks to give back more than 128 MiB of test data, which is on disk by now, before the reads
  // need memory of their own.
  content.clear();
  content.shrink_to_fit();
  YLValue file = open("long.txt", "r");
  Result exact = call("READLINE", {file});
  ASSERT_TRUE(exact.ok()) << exact.message();
  // The limit counts the text without its line feed, so a line of exactly that size is still
  // whole.
  EXPECT_EQ(yl_value_string_length(&exact.value()), kTextLimit);
  Result longer = call("READLINE", {file});
  EXPECT_EQ(longer.code(), "QFI6005");
  EXPECT_EQ(longer.message(),
            "READLINE() line in '" + path("long.txt") + "' exceeds the 67108864-byte text limit");
  // The line that was too long was skipped up to its line feed; nothing of it is left over to
  // appear as a line.
  EXPECT_EQ(call("READLINE", {file}).text(), "next");
}

TEST_F(FileBuiltins, WriteAndAppendCheckTheirDataAndFlushAtOnce) {
  YLValue file = open("out.txt", "w");
  EXPECT_EQ(call("WRITE", {file, str("")}).value().as.integer, 0);
  // The result counts bytes: three letters, two for the accented one and the line feed make 6.
  EXPECT_EQ(call("WRITE", {file, str("caf\xC3\xA9\n")}).value().as.integer, 6);
  EXPECT_EQ(read_file("out.txt"), "caf\xC3\xA9\n");  // in the operating system already
  // Plain ASCII, so the length is the one thing wrong with it.
  const std::string too_long(kTextLimit + 1, 'z');
  // A NUL in data to be written is a bad argument (QFI6000), while READ reports one found in a
  // file as an encoding error (QFI6005). F4 90 80 80 lies above the highest code point. Messages
  // give the name in capitals even when the call wrote "Write".
  struct Case {
    const char* name;
    std::vector<YLValue> arguments;
    std::string code;
    std::string message;
  } cases[] = {
      {"WRITE", {file}, "QFI6000", "WRITE() expects a FILE and STRING"},
      {"APPEND", {file, str("a"), str("b")}, "QFI6000", "APPEND() expects a FILE and STRING"},
      {"Write", {file, integer(5)}, "QFI6000", "WRITE() data must be a STRING without embedded NUL bytes"},
      {"WRITE",
       {file, bytes_value(std::string("a\0b", 3))},
       "QFI6000",
       "WRITE() data must be a STRING without embedded NUL bytes"},
      {"APPEND",
       {file, bytes_value("\xF4\x90\x80\x80")},
       "QFI6005",
       "APPEND() data must be valid UTF-8 text"},
      {"WRITE",
       {file, bytes_value(too_long)},
       "QFI6005",
       "WRITE() data exceeds the 67108864-byte per-call limit"},
      {"WRITE", {integer(3), str("x")}, "QFI6000", "expected a FILE value"},
  };
  for (const Case& c : cases) {
    Result r = call(c.name, c.arguments);
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(read_file("out.txt"), "caf\xC3\xA9\n");  // nothing of the refused data was written

  write_file("data.txt", "first\nsecond\n");
  YLValue update = open("data.txt", "r+");
  EXPECT_EQ(call("READLINE", {update}).text(), "first");
  // READLINE left the offset at 6, but APPEND goes to the end at 13 first, so "second" is not
  // overwritten. Its six bytes bring the offset to 19, where the following READ and WRITE go on.
  EXPECT_EQ(call("APPEND", {update, str("third\n")}).value().as.integer, 6);
  EXPECT_EQ(read_file("data.txt"), "first\nsecond\nthird\n");
  EXPECT_EQ(call("READ", {update}).text(), "");  // reading continues from the end
  EXPECT_EQ(call("WRITE", {update, str("4")}).value().as.integer, 1);
  EXPECT_EQ(read_file("data.txt"), "first\nsecond\nthird\n4");
}

TEST_F(FileBuiltins, AFailedWriteReportsTheBytesAndTheSystemError) {
  // This Linux device opens normally and fails writes with ENOSPC, so the failure comes from WRITE
  // and not from OPEN.
  YLValue full = keep(call("OPEN", {str("/dev/full"), str("w")}));
  Invocation r = run("WRITE", {full, str("hello")});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, QARVI_FILE_WRITE_ERROR);
  EXPECT_EQ(r.code, "QFI6004");
  EXPECT_EQ(r.system_error, static_cast<uint32_t>(ENOSPC));
  // "5 of 5" counts what the stream took into its buffer. The failure came when that buffer was
  // flushed, so the count does not mean that five bytes were stored.
  EXPECT_EQ(r.message, "WRITE() failed for '/dev/full' after 5 of 5 bytes: No space left on device");
  // The unflushed bytes may make the close fail too; either way the FILE ends closed.
  Invocation closed = run("CLOSEFILE", {full});
  if (!closed.ok) {
    EXPECT_EQ(closed.code, "QFI6006");
  }
  EXPECT_TRUE(yl_native_resource_is_closed(&full));
}

TEST_F(FileBuiltins, CloseFileIsIdempotentAndRefusesOtherValues) {
  write_file("a.txt", "a");
  YLValue file = open("a.txt", "r");
  // The second round closes a FILE that is already closed; it too succeeds and gives NULL.
  for (int i = 0; i < 2; ++i) {
    Result r = call("CLOSEFILE", {file});
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value().kind, YLValueKind{YL_VALUE_NULL});
  }
  // NULL is accepted in place of a FILE, while other values, such as the path, are refused below.
  EXPECT_TRUE(call("CLOSEFILE", {yl_value_null()}).ok());
  EXPECT_TRUE(qarvi_file_value_is(&file));  // closed FILEs are FILEs still
  Result closed = call("READLINE", {file});
  EXPECT_EQ(closed.code(), "QFI6002");
  EXPECT_EQ(closed.message(), "FILE is already closed");
  // The code QFI6002 also stands for missing permission and for a foreign runtime; the status
  // NOT_OPEN tells this case apart.
  EXPECT_EQ(run("READ", {file}).status, QARVI_FILE_NOT_OPEN);
  EXPECT_EQ(call("CLOSEFILE", {}).message(), "CLOSEFILE() expects exactly one FILE or NULL");
  EXPECT_EQ(call("CLOSEFILE", {str("a.txt")}).message(), "CLOSEFILE() expects a FILE or NULL");
  // The FILE is closed here too, but the argument count is checked first.
  EXPECT_EQ(call("READLINE", {file, file}).message(), "READLINE() expects exactly one FILE");
}

TEST_F(FileBuiltins, AFileOfAnotherTaskOrRuntimeIsRefused) {
  write_file("a.txt", "line\n");
  YLValue file = open("a.txt", "r");
  // The owner is set by hand, so the test needs no second task. The fixture's own calls work with
  // owner 0.
  handle_of(file)->owner = 41;  // as if a task had opened it
  Result read = call("READLINE", {file});
  EXPECT_EQ(read.code(), "QFI6007");
  EXPECT_EQ(read.message(), "FILE belongs to another Qarvi task; pass the path or copied data instead");
  Result close = call("CLOSEFILE", {file});
  EXPECT_EQ(close.code(), "QFI6007");
  EXPECT_EQ(close.message(), "FILE belongs to another Qarvi task and cannot be closed here");
  // Put back so that the last READLINE below is allowed again.
  handle_of(file)->owner = 0;

  {
    // Serves as a second runtime here; no allocation limit is set.
    FailingRuntime other;
    Invocation r = invoke(other.context(), "READLINE", {file});
    EXPECT_EQ(r.code, "QFI6002");
    // The same code as for a closed FILE, but with the status RUNTIME_ERROR.
    EXPECT_EQ(r.status, QARVI_FILE_RUNTIME_ERROR);
    EXPECT_EQ(r.message, "FILE is unavailable in the current runtime or thread");
    EXPECT_EQ(invoke(other.context(), "CLOSEFILE", {file}).message,
              "FILE is unavailable in the current runtime or thread");
  }
  // The first line is still unread and the FILE still open, so none of the refused calls moved or
  // closed it.
  EXPECT_EQ(call("READLINE", {file}).text(), "line");
}

TEST_F(FileBuiltins, PositionAndExtendedLineReadsGiveTheOffsetsOfEachLine) {
  write_file("lines.txt", "ab\r\n\nlast");
  YLValue file = open("lines.txt", "r");
  // Offsets count bytes from the start of the file. For "ab" the text ends at 2 and the next line
  // starts at 4, since the carriage return and the line feed belong to neither. "last" has no line
  // feed, so both are 9, and at the end of the file all three offsets agree.
  struct Expected {
    bool at_end;
    const char* text;
    uint64_t start, text_end, next;
  } expected[] = {
      {false, "ab", 0, 2, 4},
      {false, "", 4, 4, 5},
      {false, "last", 5, 9, 9},
      {true, nullptr, 9, 9, 9},
  };
  for (const Expected& e : expected) {
    QarviFileError error;
    qarvi_file_error_init(&error);
    YLValue line = yl_value_integer(1);
    // Starts as the opposite of the expected answer, and the offsets start at 1, which no row
    // expects, so each of them has to be set by the call.
    bool at_end = !e.at_end;
    uint64_t start = 1, text_end = 1, next = 1;
    ASSERT_TRUE(qarvi_file_readline_ex(context_, &file, &line, &at_end, &start, &text_end, &next, &error));
    EXPECT_EQ(at_end, e.at_end);
    EXPECT_EQ(start, e.start);
    EXPECT_EQ(text_end, e.text_end);
    EXPECT_EQ(next, e.next);
    if (e.text != nullptr) {
      EXPECT_EQ(std::string(yl_value_string_data(&line)), e.text);
    } else {
      EXPECT_EQ(line.kind, YLValueKind{YL_VALUE_NULL});
    }
    yl_value_release(&line);
    qarvi_file_error_free(&error);
  }

  QarviFileError error;
  qarvi_file_error_init(&error);
  YLValue line = yl_value_integer(1);
  bool at_end = true;
  // Starting values that the failing call must replace. It lacks the slot for the next offset, but
  // the outputs it does have are still reset.
  uint64_t start = 5, text_end = 5;
  EXPECT_FALSE(qarvi_file_readline_ex(context_, &file, &line, &at_end, &start, &text_end, nullptr, &error));
  EXPECT_EQ(line.kind, YLValueKind{YL_VALUE_NULL});
  EXPECT_FALSE(at_end);
  EXPECT_EQ(start, 0u);
  EXPECT_STREQ(error.message, "invalid extended READLINE invocation");
  qarvi_file_error_free(&error);

  uint64_t offset = 5;
  // The record was freed above, and these calls must fail in any case: the first has no offset
  // slot, the second no record. The second still sets the offset to 0.
  EXPECT_FALSE(qarvi_file_position(context_, &file, nullptr, &error));
  EXPECT_FALSE(qarvi_file_position(context_, &file, &offset, nullptr));
  EXPECT_EQ(offset, 0u);
  qarvi_file_error_init(&error);
  YLValue text = str("x");
  EXPECT_FALSE(qarvi_file_position(context_, &text, &offset, &error));
  EXPECT_STREQ(error.message, "expected a FILE value");
  qarvi_file_error_free(&error);
}

// The line reader counts offsets instead of asking the stream: after every line, refused ones included,
// they must agree with the position the stream reports.
TEST_F(FileBuiltins, TheLineReaderCountsTheOffsetsTheStreamReports) {
  // refused counts the lines that must fail. In the last content these are the one with a NUL and
  // the one with FF. Its length, 18, is given because the text would otherwise end at the NUL.
  const struct {
    std::string content;
    int refused;
  } cases[] = {
      {"ab\r\n\nlast", 0},
      {"x\r\r\ny\r\n\r\n", 0},
      {std::string("ok\na\0b\n\xC3\xA9t\xC3\xA9\n\xFF\nend", 18), 2},
  };
  for (const auto& [content, expected_refused] : cases) {
    write_file("reader.txt", content);
    YLValue file = open("reader.txt", "r");
    ASSERT_TRUE(call("READLINE", {file}).ok());  // the reader starts where the FILE stands
    QarviFileError error;
    qarvi_file_error_init(&error);
    QarviFileLineReader reader;
    ASSERT_TRUE(qarvi_file_line_reader_start(context_, &file, &reader, &error));
    // One line has been read by now, so the reader has to start at that line's end, 4 in the first
    // content, and not at 0.
    EXPECT_EQ(reader.offset, position_of(file));
    int refused = 0;
    // More rounds than any of the contents has lines, so a reader that never reports the end still
    // stops.
    for (int lines = 0; lines < 10; ++lines) {
      YLValue line = yl_value_null();
      bool at_end = false;
      uint64_t start = 0, text_end = 0, next = 0, before = reader.offset;
      const bool read =
          qarvi_file_line_reader_next(&reader, &line, &at_end, &start, &text_end, &next, &error);
      const uint64_t stream = position_of(file);
      EXPECT_EQ(reader.offset, stream) << lines;
      // Offsets of a refused line are not checked here, but the comparison above still holds for
      // it: the reader must count the bytes it skipped.
      if (read && !at_end) {
        EXPECT_EQ(start, before);
        EXPECT_EQ(text_end, start + yl_value_string_length(&line));
        EXPECT_EQ(next, stream);
      }
      yl_value_release(&line);
      if (!read) ++refused;
      // Only the end of the file stops the loop. A refused line is counted, and reading goes on
      // with the next.
      if (read && at_end) break;
    }
    EXPECT_EQ(refused, expected_refused);
    qarvi_file_error_free(&error);
    call("CLOSEFILE", {file});
  }
}

TEST_F(FileBuiltins, ExhaustedMemoryFailsTheCallAndKeepsTheFileUsable) {
  // The first line is too long to be read once memory is capped; the short one shows whether the
  // FILE still works.
  write_file("a.txt", std::string(1000, 'x') + "\nshort\n");
  const YLValue name = path_value("a.txt");  // made in the fixture's runtime, before the failing one
  const YLValue mode = str("r");
  FailingRuntime failing;
  // Indexed by the number of allocations that succeed first: the handle is the first, its path the
  // second and the resource the third.
  const char* expected[] = {"out of memory creating FILE handle", "out of memory retaining FILE path",
                            "cannot create FILE resource: OUT_OF_MEMORY"};
  for (long allowed = 0; allowed < 3; ++allowed) {
    failing.allocator().remaining = allowed;
    Invocation r = invoke(failing.context(), "OPEN", {name, mode});
    // Failures for the handle and the path are reported as OUT_OF_MEMORY, but one while creating
    // the resource as RUNTIME_ERROR. The code is QFI6006 for all three.
    EXPECT_EQ(r.status, allowed < 2 ? QARVI_FILE_OUT_OF_MEMORY : QARVI_FILE_RUNTIME_ERROR);
    EXPECT_EQ(r.code, "QFI6006");
    EXPECT_EQ(r.message, expected[allowed]);
  }
  failing.allocator().remaining = -1;

  QarviFileError error;
  qarvi_file_error_init(&error);
  const YLValue arguments[] = {name, mode};
  YLValue file = yl_value_null();
  ASSERT_TRUE(qarvi_file_builtin_invoke(failing.context(), "OPEN", arguments, 2, &file, &error));
  failing.allocator().largest = 300;  // lines up to 256 bytes need no memory of their own
  EXPECT_EQ(invoke(failing.context(), "READLINE", {file}).message,
            "out of memory reading a line from '" + path("a.txt") + "'");
  // The failed call still went past the long line, so this one reads the line after it.
  EXPECT_EQ(invoke(failing.context(), "READLINE", {file}).result_text, "short");
  EXPECT_TRUE(invoke(failing.context(), "CLOSEFILE", {file}).ok);
  yl_value_release(&file);

  // The cap is lifted for OPEN and set again for the reads, so that opening cannot fail for lack
  // of memory. The path and the mode are the same values as before.
  failing.allocator().largest = SIZE_MAX;
  ASSERT_TRUE(qarvi_file_builtin_invoke(failing.context(), "OPEN", arguments, 2, &file, &error));
  failing.allocator().largest = 500;
  // 600 bytes do not fit in a block of at most 500, and the message names the count asked for.
  EXPECT_EQ(invoke(failing.context(), "READ", {file, integer(600)}).message,
            "out of memory reading 600 bytes");
  // The bytes at 0 and at 600 are both x, so this shows that the FILE still reads, not where it
  // stands.
  EXPECT_EQ(invoke(failing.context(), "READ", {file, integer(6)}).result_text, "xxxxxx");
  yl_value_release(&file);
  qarvi_file_error_free(&error);
}

// The UTF-8 rule on its own: RFC 3629's well-formed sequences and nothing else.
struct Utf8Case {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* label;
  std::string bytes;
  bool valid;
};

// Each Utf8Case runs as a test of its own, so one failure does not hide the others.
class Utf8Rule : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Rule, AcceptsExactlyWellFormedUtf8) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(qfile_utf8_valid(c.bytes.data(), c.bytes.size()), c.valid);
  // The same sequence behind a run of ASCII (the eight-byte fast path) and before more ASCII.
  const std::string framed = std::string(13, 'a') + c.bytes + "tail";
  // After 13 letters the sequence starts inside the second group of eight, and a four-byte one, at
  // 13 to 16, crosses into the third. With "tail" behind it, a sequence cut short meets a wrong
  // byte instead of the end of the data.
  EXPECT_EQ(qfile_utf8_valid(framed.data(), framed.size()), c.valid);
}

// Several rows stand on either side of a boundary: ED 9F BF is the last value before the
// surrogates and ED A0 80 the first of them, and F4 8F BF BF is the highest code point while F4 90
// 80 80 is past it. A NUL passes this rule; READ, READLINE and the writing calls refuse it by a
// check of their own.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Rule,
    testing::Values(
        Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "plain text", true},
        Utf8Case{"Nul", std::string("a\0b", 3), true}, Utf8Case{"Bom", "\xEF\xBB\xBF", true},
        Utf8Case{"TwoByte", "\xC2\x80\xDF\xBF", true}, Utf8Case{"Emoji", "\xF0\x9F\x98\x80", true},
        Utf8Case{"Highest", "\xF4\x8F\xBF\xBF", true}, Utf8Case{"LastBeforeSurrogates", "\xED\x9F\xBF", true},
        Utf8Case{"OverlongTwo", "\xC0\x80", false}, Utf8Case{"OverlongC1", "\xC1\xBF", false},
        Utf8Case{"OverlongThree", "\xE0\x9F\xBF", false}, Utf8Case{"OverlongFour", "\xF0\x8F\xBF\xBF", false},
        Utf8Case{"Surrogate", "\xED\xA0\x80", false}, Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", false},
        Utf8Case{"LeadF5", "\xF5\x80\x80\x80", false}, Utf8Case{"LoneContinuation", "\x80", false},
        Utf8Case{"ByteFF", "\xFF", false}, Utf8Case{"CutTwo", "\xC3", false},
        Utf8Case{"CutFour", "\xF0\x9F\x98", false}, Utf8Case{"BadContinuation", "\xE2\x82\x41", false}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.label); });

TEST(Utf8RuleEdges, NullBytesAreValidOnlyWhenEmpty) {
  EXPECT_TRUE(qfile_utf8_valid(nullptr, 0));
  // A null pointer with a length is answered with false and must not be read.
  EXPECT_FALSE(qfile_utf8_valid(nullptr, 3));
}

}  // namespace
