// The first-run family through the dispatcher and its own record call: routing and argument counts,
// the argument store, the application-state directory and its base settings, the process lock, private
// files with their ownership, link and size rules, the atomic replace, and the checks PROMPT and
// POSTGRESOPEN make before they reach a terminal or a database.
#include "builtins/library/first_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "builtins/support/file_fixture.h"
#include "support/private_home.h"

namespace {

// A loopback port that nothing listens on: chosen by the kernel for a socket that is closed again.
int64_t unused_port() {
  // There is no listen call, so a connection to the number returned is refused once the socket is
  // closed.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero initialisation leaves sin_port at 0, which asks bind for a free port of the kernel's
  // choice. getsockname then has to read back the number, because bind does not write it into this
  // structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

using builtins_test::FailingRuntime;
using builtins_test::FileTest;
using builtins_test::Result;

// Holds its own copies of the two strings, so a test can compare them after the error record in
// invoke has gone out of scope.
struct Outcome {
  bool ok = false;
  std::string code;
  std::string message;
};

// Calls the record function directly instead of going through the dispatcher as call does. Null
// code and message pointers become empty strings, and `result` is passed on as given, so a test
// can hand in a null slot.
Outcome invoke(const char* name, std::vector<YLValue> arguments, YLValue* result) {
  // The record starts with old text on purpose: after a success both fields must be empty, which
  // shows that the callee clears the record and does not merely leave it alone.
  QarviBuiltinError error{"stale", "stale"};
  Outcome out;
  out.ok = qarvi_first_run_builtin_invoke(nullptr, name, arguments.data(), arguments.size(), result, &error);
  out.code = error.code != nullptr ? error.code : "";
  out.message = error.message != nullptr ? error.message : "";
  return out;
}

// lstat reports a symbolic link itself and not its target. The mask keeps the set-ID and sticky
// bits beside the permissions, so comparing with 0700 also fails if one of those is set.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets environment variables for one test and puts the previous values back afterwards.
class Environment {
 public:
  // Puts back one value for each name, the one found before the first change. A name that had no
  // value is unset again, since setting it to an empty string would leave a different environment.
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // A null value unsets the variable, whereas an empty string sets it to nothing; the
  // base-directory test relies on the two being distinct.
  void set(const std::string& name, const char* value) {
    // The old value is recorded at the first change of a name and not again. A test may therefore
    // set QARVI_APP_DATA_HOME in a loop after SetUp has already set it, and the destructor still
    // restores what was there before SetUp.
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value != nullptr) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  // An empty optional means that the variable was not set at all; an empty string inside it means
  // that it was set to nothing.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Gives each test its own data directory under the test's path and steers the built-ins to it
// through the environment. The argument store belongs to the process and not to the fixture, so it
// has to be emptied separately.
class FirstRun : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    // Must come before the two environment changes below, so that the values environment_ records
    // are those in force once home_ exists.
    home_.emplace(path("private"));
    data_ = path("data");
    environment_.set("QARVI_APP_DATA_HOME", data_.c_str());
    environment_.set("XDG_DATA_HOME", nullptr);
  }
  void TearDown() override {
    // The store would otherwise carry one test's arguments into the next, and the argument test
    // begins by expecting an empty list.
    EXPECT_TRUE(qarvi_first_run_set_arguments(0, nullptr));
    FileTest::TearDown();
  }

  // Goes through the dispatcher and compares both the code and the whole message. Several
  // different checks share a code, so the code alone would not tell which of them refused the
  // call.
  void expect_fails(const char* name, std::vector<YLValue> arguments, const char* code,
                    const std::string& message) {
    Result r = call(name, std::move(arguments));
    EXPECT_EQ(r.code(), code) << name << ": " << message;
    EXPECT_EQ(r.message(), message) << name;
  }
  // Renders the value as text, so that one string comparison covers kinds as different as "[]",
  // ".T.", "NULL" and a plain STRING.
  std::string text_of(const char* name, std::vector<YLValue> arguments) {
    Result r = call(name, std::move(arguments));
    EXPECT_TRUE(r.ok()) << name << ": " << r.code() << " " << r.message();
    // The qualification is needed: inside the class the plain name finds this member function and
    // not the helper.
    return fixture::text_of(r.value());
  }
  // The application-state directory of `id`, made by APPDATADIR.
  std::string state(const char* id) {
    // Besides returning the path this creates the directory, so tests can plant files in it
    // straight away. The check is an EXPECT because the fatal ASSERT form cannot be used in a
    // function that returns a value.
    Result r = call("APPDATADIR", {str(id)});
    EXPECT_TRUE(r.ok()) << r.message();
    return r.text();
  }
  // Passes the length explicitly, so NUL bytes inside the string survive and the size-limit cases
  // arrive at full length.
  YLValue text(const std::string& bytes) { return str_n(bytes.data(), bytes.size()); }
  // An options MAP in the order given (keys kept as written, so that letter-case twins stay apart).
  YLValue options(const std::vector<std::pair<const char*, YLValue>>& entries) {
    // Each value is copied into the map, so one YLValue such as `yes` or `database` can be used in
    // many maps.
    YLValue map = yl_value_map();
    for (const auto& [key, value] : entries)
      EXPECT_TRUE(yl_map_set(&map, yl_value_string(key), yl_value_copy(value)));
    return own(map);
  }
  // A file that cannot be opened also reads as an empty string, so an empty result alone does not
  // show that the file exists.
  std::string read(const std::string& file) const {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // Plants a file without PRIVATEWRITE, so tests can give it modes and contents which that
  // built-in would not produce.
  void write(const std::string& file, const std::string& bytes, mode_t mode = 0600) const {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    // The mode is set explicitly because the umask limits what the stream creates, and a file that
    // already exists keeps its old mode. The temporary stream is destroyed at the end of the
    // previous statement, so the bytes are written out by now.
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
  }

  std::optional<fixture::PrivateHome> home_;  // around every setting a test makes
  // Members are destroyed in reverse order of declaration: environment_ restores its variables
  // first, and home_ goes after it. Swapping the two declarations would let environment_ write
  // back stale values last.
  Environment environment_;
  std::string data_;
};

/* ---- Routing --------------------------------------------------------------------------------------- */

TEST_F(FirstRun, NamesRouteToThisGroupInAnyLetterCase) {
  for (const char* name :
       {"APPARGUMENTS", "AppDataDir", "applock", "PROMPT", "PrivateRead", "PRIVATEWRITE", "PostgresOpen"})
    EXPECT_TRUE(qarvi_first_run_is_builtin(name)) << name;
  // "APPDATA" is the beginning of a real name and "PRIVATEREADX" a real name with a tail, so a
  // prefix comparison in either direction would fail here.
  for (const char* name : {"APPDATA", "PRIVATEREADX", "", "OPEN", "TOTP"})
    EXPECT_FALSE(qarvi_first_run_is_builtin(name)) << name;
  EXPECT_FALSE(qarvi_first_run_is_builtin(nullptr));
}

// Three stages are told apart by their messages. No argument or three arguments draw the group's
// count message, a bad first argument comes next, and then the count of the single built-in.
// APPDATADIR with two good strings passes the first two stages and fails in the third.
// APPARGUMENTS and POSTGRESOPEN report a wrong count in words of their own.
TEST_F(FirstRun, CountsAndFirstArgumentsAreCheckedInRoutingOrder) {
  const std::string long_text(4097, 'a');
  const std::string invalid = "Invalid first-run builtin argument count.";
  const std::string first = "Application ID or path must be a nonempty bounded NUL-free STRING.";
  const std::string state_count = "Application-state builtin expects one application ID.";
  expect_fails("AppArguments", {str("x")}, "QFR1001", "APPARGUMENTS expects no arguments.");
  expect_fails("APPARGUMENTS", {str("x"), str("y"), str("z")}, "QFR1001",
               "APPARGUMENTS expects no arguments.");
  expect_fails("APPDATADIR", {}, "QFR1001", invalid);
  expect_fails("APPLOCK", {str("a"), str("b"), str("c")}, "QFR1001", invalid);
  expect_fails("PROMPT", {}, "QFR1001", invalid);
  expect_fails("POSTGRESOPEN", {own(yl_value_map()), yl_value_null()}, "QFR1001",
               "POSTGRESOPEN expects one options MAP.");
  expect_fails("APPDATADIR", {str("a"), str("b")}, "QFR1001", state_count);
  expect_fails("APPLOCK", {str("a"), str("b")}, "QFR1001", state_count);
  // The string with a NUL needs str_n with its length of 3. The last two entries show that a value
  // of another kind gets the same message as a STRING with bad content.
  for (YLValue bad : {str(""), str_n("a\0b", 3), text(long_text), yl_value_integer(1), yl_value_null()}) {
    expect_fails("APPDATADIR", {bad}, "QFR1002", first);
    expect_fails("PRIVATEREAD", {bad}, "QFR1002", first);
    expect_fails("PRIVATEWRITE", {bad, str("x")}, "QFR1002", first);
  }
  expect_fails("APPLOCK", {yl_value_null(), str("b")}, "QFR1002",
               first);  // the first argument before the count

  // The record call itself: the record is cleared, the slot needed and set to NULL.
  YLValue result = yl_value_integer(7);
  // An unknown name gets the group's count message and has none of its own. The slot held the
  // INTEGER 7 before the call, so finding NULL in it shows that a failed call overwrites it.
  Outcome unknown = invoke("FROBNICATE", {str("a")}, &result);
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.code, "QFR1001");
  EXPECT_EQ(unknown.message, invalid);
  EXPECT_EQ(result.kind, YLValueKind{YL_VALUE_NULL});
  EXPECT_EQ(invoke("APPDATADIR", {str("a")}, nullptr).message, "First-run builtin requires an output slot.");
  EXPECT_EQ(invoke("APPLOCK", {}, &result).message, invalid);
  QarviBuiltinError error{};
  // A count of 1 with a null argument pointer is refused as a bad count and the pointer is not
  // followed.
  EXPECT_FALSE(qarvi_first_run_builtin_invoke(nullptr, "APPLOCK", nullptr, 1, &result, &error));
  EXPECT_STREQ(error.message, invalid.c_str());
  // The same call succeeds just below when it is given an error record, so the missing record
  // alone is the reason for this failure.
  EXPECT_FALSE(qarvi_first_run_builtin_invoke(nullptr, "APPARGUMENTS", nullptr, 0, &result, nullptr));
  Outcome arguments = invoke("APPARGUMENTS", {}, &result);
  EXPECT_TRUE(arguments.ok);
  EXPECT_EQ(arguments.code, "");  // cleared
  // The last call succeeded and left an array in the slot, which the caller has to release.
  yl_value_release(&result);
}

/* ---- Program arguments ----------------------------------------------------------------------------- */

TEST_F(FirstRun, ArgumentsAreCopiedWithinTheirLimitsAndReplacedWhole) {
  EXPECT_EQ(text_of("APPARGUMENTS", {}), "[]");
  const char* two[] = {"one", "two words"};
  ASSERT_TRUE(qarvi_first_run_set_arguments(2, two));
  EXPECT_EQ(text_of("APPARGUMENTS", {}), "[\"one\", \"two words\"]");

  const std::string longest(4096, 'x');
  const std::string too_long(4097, 'x');
  const std::string piece(512, 'p');
  // This sits on two limits at once: 128 arguments, and 65,536 bytes in all.
  std::vector<const char*> many(128, piece.c_str());  // 128 * 512 = 65,536 bytes in all
  EXPECT_TRUE(qarvi_first_run_set_arguments(128, many.data()));
  // An empty argument adds no bytes to the total, so the refusal that follows can come from the
  // count of 129 alone.
  many.push_back("");
  EXPECT_FALSE(qarvi_first_run_set_arguments(129, many.data()));
  const std::string longer(513, 'p');
  many.pop_back();
  // The count is back at 128 and the total is now 127 * 512 + 513 = 65,537 bytes, so this refusal
  // comes from the total alone.
  many.back() = longer.c_str();  // one byte too many in all
  EXPECT_FALSE(qarvi_first_run_set_arguments(128, many.data()));
  const char* single_longest[] = {longest.c_str()};
  EXPECT_TRUE(qarvi_first_run_set_arguments(1, single_longest));
  // The second list has a good first entry and a null second one. Were entries stored as they are
  // checked, the "a" would already have replaced the old list.
  const char* refused[][2] = {{too_long.c_str(), "a"}, {"a", nullptr}};
  for (const auto& list : refused) EXPECT_FALSE(qarvi_first_run_set_arguments(2, list));
  EXPECT_FALSE(qarvi_first_run_set_arguments(-1, two));
  // A null list is refused when the count is 1 but accepted with a count of 0, which is how the
  // store is emptied.
  EXPECT_FALSE(qarvi_first_run_set_arguments(1, nullptr));
  // Every refusal kept the list in place.
  Result kept = call("APPARGUMENTS");
  // The last list accepted was the single 4,096-byte argument, so one element of that length
  // proves that the six later refusals changed nothing.
  ASSERT_EQ(yl_array_count(&kept.value()), 1u);
  EXPECT_EQ(yl_value_string_length(yl_array_at(&kept.value(), 0)), 4096u);
  EXPECT_TRUE(qarvi_first_run_set_arguments(0, nullptr));
  EXPECT_EQ(text_of("APPARGUMENTS", {}), "[]");
}

/* ---- Application-state directory ------------------------------------------------------------------- */

TEST_F(FirstRun, ApplicationIdsAreAsciiIdentifiersWithoutTraversal) {
  // The rows show a letter is needed at the start: "1app", ".app" and "_app" fail, though digits,
  // dots and underscores pass further on in "my.app-2_x". Two dots in a row fail even inside a
  // name, as in "a..b", and 128 bytes pass where 129 do not.
  struct Case {
    std::string id;
    bool accepted;
  } cases[] = {
      {"my.app-2_x", true},
      {"A", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"1app", false},
      {"a/b", false},
      {"a b", false},
      {"a..b", false},
      {".app", false},
      {"app..", false},
      {"_app", false},
      {"app\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    // Starts as null because a success must leave it untouched. After the call one of the two
    // pointers is set, and both can go to free, which accepts null.
    char* message = nullptr;
    char* directory = qarvi_first_run_app_data_dir(c.id.c_str(), &message);
    EXPECT_EQ(directory != nullptr, c.accepted) << c.id;
    if (c.accepted) {
      EXPECT_EQ(std::string(directory), data_ + "/" + c.id);
      EXPECT_EQ(message, nullptr);
    } else {
      EXPECT_STREQ(message,
                   "Application ID must be an ASCII identifier of 1..128 bytes without parent traversal.")
          << c.id;
    }
    std::free(directory);
    std::free(message);
  }
  // The message pointer is optional: with null for both arguments the call still just returns
  // null.
  EXPECT_EQ(qarvi_first_run_app_data_dir(nullptr, nullptr), nullptr);
}

// An empty setting counts as unset and the search moves on, but a relative one ends it with an
// error. In the fifth row "relative/data" is refused although both settings after it are absolute.
TEST_F(FirstRun, TheBaseComesFromTheFirstSetSettingAndMustBeAbsolute) {
  const std::string xdg = path("xdg");
  const std::string home = path("home");
  const char* no_base = "Application state requires an absolute OS user directory or QARVI_APP_DATA_HOME.";
  struct Case {
    const char* own;
    const char* xdg;
    const char* home;
    std::string expected;  // the directory, or the reason
  } cases[] = {
      {data_.c_str(), xdg.c_str(), home.c_str(), data_ + "/app"},
      {"", xdg.c_str(), home.c_str(), xdg + "/app"},
      {"", "", home.c_str(), home + "/.local/share/app"},
      {nullptr, nullptr, home.c_str(), home + "/.local/share/app"},
      {"relative/data", xdg.c_str(), home.c_str(), no_base},  // not a reason to try the next one
      {nullptr, "relative", home.c_str(), no_base},
      {nullptr, nullptr, "relative", no_base},
      {nullptr, nullptr, nullptr, no_base},
      {nullptr, nullptr, "", no_base},
  };
  environment_.set("YLANG_APP_DATA_HOME", path("legacy").c_str());  // never read
  // All three variables are set anew in each round, null meaning unset, so no row depends on the
  // one before it.
  for (const Case& c : cases) {
    environment_.set("QARVI_APP_DATA_HOME", c.own);
    environment_.set("XDG_DATA_HOME", c.xdg);
    environment_.set("HOME", c.home);
    char* message = nullptr;
    char* directory = qarvi_first_run_app_data_dir("app", &message);
    // One column serves both outcomes: if no directory comes back, the reason is compared with the
    // expected text.
    EXPECT_EQ(directory != nullptr ? std::string(directory) : std::string(message), c.expected);
    std::free(directory);
    std::free(message);
  }
  EXPECT_FALSE(std::filesystem::exists(path("legacy")));
}

TEST_F(FirstRun, TheStateDirectoryIsCreatedPrivateAlongAPathWithoutLinks) {
  // The doubled and the trailing slash stay in the result, because the path is joined as text: the
  // base ending in "b/", then "/", then "app" gives "b//app". The directories created are the same
  // as for single slashes.
  environment_.set("QARVI_APP_DATA_HOME", (data_ + "/a//b/").c_str());
  const std::string directory = state("app");
  EXPECT_EQ(directory, data_ + "/a//b//app");
  for (const std::string& created : {data_, data_ + "/a", data_ + "/a/b", data_ + "/a/b/app"})
    EXPECT_EQ(mode_of(created), 0700u) << created;
  EXPECT_EQ(state("app"), directory);  // found again as it is

  // The C function and the built-in word the same refusal differently. The built-in's text also
  // covers a bad application ID, and that is why "1app" further down gets it too.
  const char* unsafe =
      "Cannot create private application state; check ownership, permissions and "
      "symlink-free directories.";
  const char* refused =
      "Cannot create private application state; check application ID, ownership, "
      "permissions and symlink-free directories.";
  // A link anywhere on the way, a state directory open to others, a file in its place, a dot component.
  ASSERT_EQ(symlink((data_ + "/a").c_str(), path("link").c_str()), 0);
  mkdir(path("open").c_str(), 0700);
  mkdir(path("open/app").c_str(), 0755);
  // mkdir applies the umask, which could turn 0755 into 0700 and make this case pass as private;
  // chmod sets the mode regardless.
  chmod(path("open/app").c_str(), 0755);
  mkdir(path("file").c_str(), 0700);
  write(path("file/app"), "");
  // Each base goes through the C function, APPDATADIR and APPLOCK, as the lock needs the same
  // directory before it can open its file. APPLOCK reports the failure in its own words under the
  // same code.
  for (const std::string& base : {path("link/b"), path("open"), path("file"), data_ + "/a/../a/b"}) {
    environment_.set("QARVI_APP_DATA_HOME", base.c_str());
    char* message = nullptr;
    EXPECT_EQ(qarvi_first_run_app_data_dir("app", &message), nullptr) << base;
    EXPECT_STREQ(message, unsafe) << base;
    std::free(message);
    expect_fails("APPDATADIR", {str("app")}, "QFR1004", refused);
    expect_fails("APPLOCK", {str("app")}, "QFR1004",
                 "Cannot open private application-state directory for locking.");
  }
  expect_fails("APPDATADIR", {str("1app")}, "QFR1004", refused);

  // Too long: base "/" ID may hold 4094 bytes.
  std::string base = data_ + "/";
  // Fills the base to exactly 4,090 bytes. With the slash and the four bytes of "abcd" the path
  // comes to 4,095, one more than is allowed. The single component of d's is also far longer than
  // Linux file systems accept, so the length message shows that this check comes before any
  // directory is made.
  base += std::string(4094 - base.size() - 4, 'd');
  environment_.set("QARVI_APP_DATA_HOME", base.c_str());
  char* message = nullptr;
  EXPECT_EQ(qarvi_first_run_app_data_dir("abcd", &message), nullptr);
  EXPECT_STREQ(message, "Application-state path exceeds the supported length.");
  std::free(message);
}

/* ---- Process lock ---------------------------------------------------------------------------------- */

TEST_F(FirstRun, TheLockIsTakenOncePerProcessAndRefusedWhileAnotherFileHoldsIt) {
  EXPECT_EQ(text_of("APPLOCK", {str("solo")}), ".T.");
  EXPECT_EQ(text_of("AppLock", {str("solo")}), ".T.");  // the list answers, no second descriptor
  // The lock file stays in the state directory and stays empty; what counts is the lock on it, not
  // its content.
  const std::string lock_file = data_ + "/solo/.qarvi-app.lock";
  EXPECT_EQ(mode_of(lock_file), 0600u);
  EXPECT_EQ(std::filesystem::file_size(lock_file), 0u);

  // Another open file of the same lock holds it: as another process would.
  const std::string busy = state("busy") + "/.qarvi-app.lock";
  // An flock lock belongs to the open file description and not to the process. A second open of
  // the same file therefore conflicts with the built-in's own, even within this one process.
  const int other = open(busy.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  // A lock held elsewhere is an ordinary answer, .F., and not an error. Errors are kept for a
  // directory or lock file that cannot be used.
  EXPECT_EQ(text_of("APPLOCK", {str("busy")}), ".F.");
  // Closing the sole descriptor of that open file drops its lock. The .T. that follows shows that
  // the earlier refusal was not remembered.
  close(other);
  EXPECT_EQ(text_of("APPLOCK", {str("busy")}), ".T.");
}

// Threads locking one application at once, while others replace the argument store: every lock call
// answers TRUE and the process keeps a single descriptor of the lock file. (The ID is one STRING that
// the threads only read; APPLOCK's answer needs no runtime.)
TEST_F(FirstRun, LockThreadsShareOneDescriptorOfTheLockFile) {
  // Making the directory here keeps the dispatcher call on the main thread; the threads use the
  // record call with a null first argument.
  const std::string lock_file = state("threads") + "/.qarvi-app.lock";
  const YLValue id = str("threads");
  std::atomic<int> held{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const char* arguments[] = {"one", "two"};
      for (int i = 0; i < 50; ++i) {
        // Threads 1, 3, 5 and 7 replace the argument list, with counts of 1, 0, 2 and 1, while the
        // four even threads take the lock.
        if (t % 2 == 1) {
          EXPECT_TRUE(qarvi_first_run_set_arguments(t % 3, arguments));
          continue;
        }
        YLValue result = yl_value_null();
        QarviBuiltinError error{};
        if (qarvi_first_run_builtin_invoke(nullptr, "APPLOCK", &id, 1, &result, &error) &&
            result.kind == YL_VALUE_LOGICAL && result.as.logical)
          held.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(held.load(), 4 * 50);
  int descriptors = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code unreadable;
    // Each entry is a link to the open file. A descriptor may be gone between listing and reading,
    // and the overload with an error code then returns an empty path, which does not match, where
    // the other overload would throw.
    descriptors += std::filesystem::read_symlink(entry.path(), unreadable) == lock_file ? 1 : 0;
  }
  EXPECT_EQ(descriptors, 1);
}

TEST_F(FirstRun, TheLockFileMustBeAPrivateRegularFileOfTheUser) {
  const char* refused = "Cannot open a private regular process-lock file.";
  // Each ID gets a state directory of its own with one defect in the lock file: readable by
  // others, a symbolic link, a second hard link, a directory. The directories themselves are fine,
  // so the refusal is QFR1005 for the file and not QFR1004 for the directory.
  write(state("open") + "/.qarvi-app.lock", "", 0644);
  write(path("target"), "");
  ASSERT_EQ(symlink(path("target").c_str(), (state("linked") + "/.qarvi-app.lock").c_str()), 0);
  write(state("twice") + "/.qarvi-app.lock", "");
  // The second name lies outside the state directory; the link count of two on the file is what
  // gives it away.
  ASSERT_EQ(link((data_ + "/twice/.qarvi-app.lock").c_str(), path("second").c_str()), 0);
  ASSERT_EQ(mkdir((state("folder") + "/.qarvi-app.lock").c_str(), 0700), 0);
  for (const char* id : {"open", "linked", "twice", "folder"})
    expect_fails("APPLOCK", {str(id)}, "QFR1005", refused);
}

/* ---- Private files --------------------------------------------------------------------------------- */

TEST_F(FirstRun, PrivateFilesAreWrittenWholeAndReadBack) {
  const std::string directory = state("files");
  const std::string file = directory + "/settings.json";
  // The answer is the number of bytes, not characters: the text has ten characters, and the
  // accented one takes two bytes in UTF-8, which makes 11.
  EXPECT_EQ(text_of("PRIVATEWRITE", {text(file), str("{\"a\": \"\xC3\xA9\"}")}), "11");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(text_of("PRIVATEREAD", {text(file)}), "{\"a\": \"\xC3\xA9\"}");
  EXPECT_EQ(text_of("PRIVATEWRITE", {text(file), str("")}), "0");
  EXPECT_EQ(read(file), "");
  // An empty file reads as an empty STRING, which a caller can tell from the NULL of a missing
  // file.
  EXPECT_EQ(text_of("PRIVATEREAD", {text(file)}), "");

  // An existing target of the user is replaced by a new private file whatever its mode was.
  write(file, "old", 0644);
  // Writing is more lenient than reading here: PRIVATEREAD refuses a file of mode 0644, while
  // PRIVATEWRITE replaces it and the result has mode 0600.
  EXPECT_EQ(text_of("privatewrite", {text(file), str("new")}), "3");
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  // rfind with position 0 matches at the start of the name or not at all, so npos means that the
  // name does not begin with the prefix of the temporary files.
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    EXPECT_EQ(entry.path().filename().string().rfind(".qarvi-write-", 0), std::string::npos) << entry.path();

  // Limits: the default 65,536 bytes, a given one up to 1 MiB.
  const std::string big(1048576, 'b');
  EXPECT_EQ(text_of("PRIVATEWRITE", {text(file), text(big)}), "1048576");
  // The write limit is 1 MiB but the read limit defaults to 65,536 bytes, so a file just written
  // can be refused until the caller passes a larger limit. The limit is inclusive: 1,048,576 bytes
  // are read with a limit of 1,048,576.
  expect_fails("PRIVATEREAD", {text(file)}, "QFR1007",
               "Private configuration must be an owned private regular file within the size limit.");
  Result whole = call("PRIVATEREAD", {text(file), yl_value_integer(1048576)});
  ASSERT_TRUE(whole.ok()) << whole.message();
  EXPECT_EQ(whole.text(), big);
}

TEST_F(FirstRun, MissingFilesReadAsNull) {
  const std::string directory = state("missing");
  // NULL covers a missing file, a missing directory in the middle of the path and a missing
  // directory outside the application state. An existing file with a defect gives an error
  // instead, as the next test shows.
  EXPECT_EQ(text_of("PRIVATEREAD", {text(directory + "/none.txt")}), "NULL");
  EXPECT_EQ(text_of("PRIVATEREAD", {text(directory + "/no/such/dir/x.txt"), yl_value_integer(5)}), "NULL");
  EXPECT_EQ(text_of("PRIVATEREAD", {text(path("absent") + "/x")}), "NULL");
}

TEST_F(FirstRun, ReadsRefuseUnsafeFilesAndDirectories) {
  const std::string directory = state("unsafe");
  const std::string not_private =
      "Private configuration must be an owned private regular file within the size limit.";
  const std::string unsafe_file = "Private configuration file is inaccessible or unsafe.";
  const std::string unsafe_directory = "Private configuration directory is inaccessible or unsafe.";
  const std::string bad_text =
      "Private configuration read failed or exceeded bounded UTF-8 text requirements.";
  write(directory + "/open.txt", "x", 0644);
  write(directory + "/linked.txt", "x");
  // The file's mode and owner are fine; the second name alone, though it lies in another
  // directory, makes the read fail.
  ASSERT_EQ(link((directory + "/linked.txt").c_str(), path("second").c_str()), 0);
  write(directory + "/eleven.txt", "0123456789A");
  write(directory + "/ten.txt", "0123456789");
  // The byte C3 opens a two-byte UTF-8 sequence, and 28 cannot continue one.
  write(directory + "/invalid.txt", "ok\xC3\x28");
  write(directory + "/nul.txt", std::string("a\0b", 3));
  ASSERT_EQ(symlink((directory + "/ten.txt").c_str(), (directory + "/symlink.txt").c_str()), 0);
  // An ordinary open of a FIFO for reading blocks until a writer appears, so a read that did not
  // guard against this would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((directory + "/fifo").c_str(), 0600), 0);
  mkdir((directory + "/sub").c_str(), 0700);
  mkdir((directory + "/shared").c_str(), 0755);
  chmod((directory + "/shared").c_str(), 0755);
  write(directory + "/shared/x.txt", "x");
  // The target "sub" is private and holds a readable x.txt, so "via/x.txt" is refused for the link
  // in its path and nothing else.
  ASSERT_EQ(symlink((directory + "/sub").c_str(), (directory + "/via").c_str()), 0);
  write(directory + "/sub/x.txt", "x");
  // A limit of 0 means that no limit argument is passed, except in the rows expecting QFR1003,
  // where the 0 itself is the value under test.
  struct Case {
    std::string file;
    int64_t limit;
    const char* code;
    std::string message;
  } cases[] = {
      {"open.txt", 0, "QFR1007", not_private},
      {"linked.txt", 0, "QFR1007", not_private},
      {"eleven.txt", 10, "QFR1007", not_private},
      {"fifo", 0, "QFR1007", not_private},  // refused, never waited on
      {"sub", 0, "QFR1007", not_private},
      {"symlink.txt", 0, "QFR1007", unsafe_file},
      {"invalid.txt", 0, "QFR1007", bad_text},
      {"nul.txt", 0, "QFR1007", bad_text},
      {"shared/x.txt", 0, "QFR1007", unsafe_directory},
      {"via/x.txt", 0, "QFR1007", unsafe_directory},
      {"ten.txt/x", 0, "QFR1007", unsafe_directory},
      {"ten.txt", 0, "QFR1003", "PRIVATEREAD byte limit must be an INTEGER from 1 to 1048576."},
      {"ten.txt", 1048577, "QFR1003", "PRIVATEREAD byte limit must be an INTEGER from 1 to 1048576."},
  };
  for (const Case& c : cases) {
    std::vector<YLValue> arguments = {text(directory + "/" + c.file)};
    if (c.limit != 0 || c.code == std::string("QFR1003")) arguments.push_back(yl_value_integer(c.limit));
    expect_fails("PRIVATEREAD", arguments, c.code, c.message);
  }
  // Ten bytes under a limit of 10 are accepted, the counterpart to the eleven-byte file refused
  // above.
  EXPECT_EQ(text_of("PRIVATEREAD", {text(directory + "/ten.txt"), yl_value_integer(10)}), "0123456789");
  // A NUMBER is refused even when its value is whole and in range; the limit has to be an INTEGER.
  expect_fails("PRIVATEREAD", {text(directory + "/ten.txt"), yl_value_number(10)}, "QFR1003",
               "PRIVATEREAD byte limit must be an INTEGER from 1 to 1048576.");
  const std::string bad_path = "PRIVATEREAD requires an absolute filename in a private directory.";
  // The first path is absolute but has the root as its directory, and the last three do not end in
  // a usable filename.
  for (const char* file : {"/ten.txt", "relative/ten.txt", "/tmp/", "/tmp/.", "/tmp/.."})
    expect_fails("PRIVATEREAD", {str(file)}, "QFR1002", bad_path);
}

TEST_F(FirstRun, WritesRefuseUnsafeTargetsAndBadTexts) {
  const std::string directory = state("writes");
  const std::string target =
      "Private file target must be owned, regular and symlink-free within a private directory.";
  const std::string bad_text = "PRIVATEWRITE expects a filename and a NUL-free STRING of at most 1 MiB.";
  const std::string bad_path = "PRIVATEWRITE requires an absolute filename in a private existing directory.";
  // The victim lies outside the state directory, so a write that followed the link would show up
  // as a change to it.
  write(path("victim"), "keep");
  ASSERT_EQ(symlink(path("victim").c_str(), (directory + "/link").c_str()), 0);
  write(directory + "/twice", "keep");
  ASSERT_EQ(link((directory + "/twice").c_str(), path("second").c_str()), 0);
  mkdir((directory + "/folder").c_str(), 0700);
  mkdir((directory + "/shared").c_str(), 0755);
  chmod((directory + "/shared").c_str(), 0755);
  // The first three names have a defect in the target and the last one in its directory; both
  // kinds give the same code and message.
  for (const char* name : {"link", "twice", "folder", "shared/x"})
    expect_fails("PRIVATEWRITE", {text(directory + "/" + name), str("new")}, "QFR1006", target);
  EXPECT_EQ(read(path("victim")), "keep");
  EXPECT_EQ(read(directory + "/twice"), "keep");
  // Replacing the link with a regular file would leave the victim intact too, so the link itself
  // must still be there.
  EXPECT_TRUE(std::filesystem::is_symlink(directory + "/link"));

  const std::string file = directory + "/ok.txt";
  for (YLValue bad :
       {str_n("a\0b", 3), str("\xC3\x28"), text(std::string(1048577, 'x')), yl_value_integer(1)})
    expect_fails("PRIVATEWRITE", {text(file), bad}, "QFR1002", bad_text);
  // One argument passes the group's count check, so the missing text is reported as a bad text and
  // not as a bad count.
  expect_fails("PRIVATEWRITE", {text(file)}, "QFR1002", bad_text);
  // A missing parent directory is an error for a write, whereas PRIVATEREAD answers NULL for it;
  // the write does not create directories.
  for (const std::string& name : {std::string("/ok.txt"), std::string("ok.txt"), directory + "/",
                                  directory + "/..", directory + "/missing/ok.txt"})
    expect_fails("PRIVATEWRITE", {text(name), str("x")}, "QFR1002", bad_path);
  // The bad texts were all aimed at this file, and none of them may leave it behind, not even
  // empty.
  EXPECT_FALSE(std::filesystem::exists(file));
  // Giving a file to another user takes root rights, so the ownership rule is tested only when the
  // tests run as root.
  if (geteuid() == 0) {
    write(directory + "/foreign", "keep");
    ASSERT_EQ(chown((directory + "/foreign").c_str(), 65534, 65534), 0);
    expect_fails("PRIVATEWRITE", {text(directory + "/foreign"), str("x")}, "QFR1006", target);
    expect_fails("PRIVATEREAD", {text(directory + "/foreign")}, "QFR1007",
                 "Private configuration must be an owned private regular file within the size limit.");
  }
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    EXPECT_EQ(entry.path().filename().string().rfind(".qarvi-write-", 0), std::string::npos) << entry.path();
}

// A write that the file-size limit cuts short fails, leaves the old content and removes its temporary.
TEST_F(FirstRun, AFailedWriteLeavesTheTargetAndNoTemporary) {
  const std::string directory = state("full");
  const std::string file = directory + "/x.txt";
  write(file, "old");
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // Going over the file-size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, write returns an error that the built-in can report.
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  // Lowering the soft limit alone keeps the hard limit as it was, so the old value can be restored
  // without extra rights. The text has 22 bytes, so it cannot be written whole under a limit of 4.
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  YLValue result = yl_value_null();
  Outcome r = invoke("PRIVATEWRITE", {text(file), str("longer than four bytes")}, &result);
  // The limit applies to the whole process, including a test log written to a file, so the limit
  // and the signal action are restored before the first expectation can print.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(r.code, "QFR1006");
  EXPECT_EQ(r.message, "Private atomic file write failed; inspect storage availability and permissions.");
  EXPECT_EQ(read(file), "old");
  // The target was the directory's sole entry, so one other name here would be a temporary left
  // behind.
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    EXPECT_EQ(entry.path().filename(), "x.txt");
}

TEST_F(FirstRun, AnExhaustedAllocatorFailsTheReadCleanly) {
  const std::string file = state("memory") + "/x.txt";
  write(file, "secret");
  // The path STRING is made before the failing runtime is set up, so the failure expected is that
  // of the read and not of the test's own preparation.
  const YLValue name = text(file);
  FailingRuntime failing;
  failing.allocator().largest = 1024;
  YLValue result = yl_value_null();
  Outcome r = invoke("PRIVATEREAD", {name}, &result);
  EXPECT_EQ(r.code, "QFR1900");
  EXPECT_EQ(r.message, "Cannot allocate private configuration buffer.");
  EXPECT_EQ(result.kind, YLValueKind{YL_VALUE_NULL});
}

/* ---- PROMPT and POSTGRESOPEN before the terminal and the database ---------------------------------- */

// Standard input from /dev/null for the length of a scope.
class NoTerminal {
 public:
  // Keeps a duplicate of the real standard input, since dup2 closes descriptor 0 when it puts
  // /dev/null in its place.
  NoTerminal() : saved_(dup(STDIN_FILENO)) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    close(null);
  }
  ~NoTerminal() {
    // Descriptor 0 is restored before the duplicate is closed; the other way round there would be
    // nothing left to restore it from.
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST_F(FirstRun, PromptChecksLabelAndOptionsFirstAndNeedsATerminal) {
  const std::string label = "PROMPT label must be a bounded NUL-free STRING.";
  const std::string bad_key = "PROMPT options contain an unknown, duplicate or incorrectly typed key.";
  const std::string bad_default = "PROMPT default exceeds MaxBytes or is not valid UTF-8 text.";
  expect_fails("PROMPT", {yl_value_integer(1)}, "QFR1002", label);
  // The length of 2 includes the NUL, so a NUL at the very end of a label is refused like one in
  // the middle.
  expect_fails("PROMPT", {str_n("a\0", 2)}, "QFR1002", label);
  expect_fails("PROMPT", {text(std::string(4097, 'a'))}, "QFR1002", label);
  const YLValue yes = yl_value_logical(true);
  // One message covers all of these: not a MAP, an unknown or empty key, the same key in two
  // letter cases, a wrong kind, and a MaxBytes outside 1 to 16384. The MAP with "Other" shows that
  // three good keys do not excuse a fourth unknown one.
  const std::vector<YLValue> wrong_options = {
      yl_value_null(),
      array_of({}),
      options({{"Color", yes}}),
      options({{"Secret", yes}, {"SECRET", yes}}),
      options({{"Secret", yl_value_integer(1)}}),
      options({{"MaxBytes", yl_value_integer(0)}}),
      options({{"MaxBytes", yl_value_integer(16385)}}),
      options({{"MaxBytes", yl_value_number(4)}}),
      options({{"Default", yl_value_integer(4)}}),
      options({{"Default", text(std::string(16385, 'd'))}}),
      options({{"Secret", yes}, {"Default", str("")}, {"MaxBytes", yl_value_integer(4)}, {"Other", yes}}),
      options({{"", yes}}),
  };
  for (const YLValue& map : wrong_options) expect_fails("PROMPT", {str("?"), map}, "QFR1003", bad_key);
  // The keys are in lower case and still recognised, since the complaint is about the default's
  // content. "12345" is five bytes against a MaxBytes of 4; the other two values fit and fail as
  // text.
  for (const YLValue& value : {str("12345"), str("\xC3\x28"), str_n("a\0b", 3)})
    expect_fails("PROMPT", {str("?"), options({{"maxbytes", yl_value_integer(4)}, {"default", value}})},
                 "QFR1003", bad_default);
  // Set up this late because the checks above must fail whether or not the tests run at a
  // terminal. From here on the arguments are valid and the terminal is what is missing.
  NoTerminal redirected;
  const std::string no_terminal =
      "First-run setup requires an interactive terminal; piped or redirected input is refused.";
  expect_fails("PROMPT", {str("")}, "QFR1010", no_terminal);
  // Both sizes sit on their upper bound of 16,384 and the label has content; reaching the terminal
  // check proves that they were accepted.
  expect_fails("Prompt",
               {str("Name: "), options({{"Secret", yes},
                                        {"MaxBytes", yl_value_integer(16384)},
                                        {"Default", text(std::string(16384, 'd'))}})},
               "QFR1010", no_terminal);
}

TEST_F(FirstRun, PostgresOpenChecksItsOptionsAndFailsClearlyWithoutAServer) {
  const YLValue database = str("app");
  const YLValue user = str("owner");
  const std::string bad_map = "POSTGRESOPEN requires an allowlisted, correctly typed options MAP.";
  const std::string bad_option = "POSTGRESOPEN contains an unknown, duplicate or incorrectly typed option.";
  const std::string identifiers =
      "POSTGRESOPEN requires nonempty connection identifiers and a supported SSLMode.";
  // The three messages mark three stages. A value that is not a MAP, or a MAP with the same key in
  // two letter cases, fails as a whole; then come single options of the wrong kind or range; last,
  // missing or empty identifiers and an SSLMode that is not supported. Ports 0 and 65536 lie just
  // outside the valid range.
  struct Case {
    YLValue options;
    std::string message;
  } cases[] = {
      {str("host=x"), bad_map},
      {options({{"Host", str("a")}, {"HOST", str("b")}, {"Database", database}, {"Username", user}}),
       bad_map},
      {options({{"Database", database}, {"Username", user}, {"Port", yl_value_integer(0)}}), bad_option},
      {options({{"Database", database}, {"Username", user}, {"Port", yl_value_integer(65536)}}), bad_option},
      {options({{"Database", database}, {"Username", user}, {"ConnectTimeoutMs", yl_value_integer(600001)}}),
       bad_option},
      {options({{"Database", database}, {"Username", user}, {"ReadOnly", yl_value_integer(1)}}), bad_option},
      {options({{"Database", text(std::string(64, 'd'))}, {"Username", user}}), bad_option},
      {options({{"Database", database}, {"Username", user}, {"Password", str_n("p\0w", 3)}}), bad_option},
      {options({{"Database", database}, {"Username", user}, {"Colour", str("red")}}), bad_option},
      {options({{"Database", database}, {"Username", user}, {"SSLMode", str("VERIFY-FULL")}}), identifiers},
      {options({{"Database", database}}), identifiers},
      {options({{"Database", database}, {"Username", user}, {"Host", str("")}}), identifiers},
      {options({{"Database", database}, {"Username", user}, {"Schema", str("")}}), identifiers},
  };
  for (const Case& c : cases) expect_fails("POSTGRESOPEN", {c.options}, "QFR1003", c.message);
  const YLValue valid = options({{"Database", database}, {"Username", user}});
  // The fixture normally keeps the context entered, so it is left for this single call to reach
  // the check for it.
  ASSERT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
  YLValue result = yl_value_null();
  Outcome outside = invoke("POSTGRESOPEN", {valid}, &result);
  // Entered again before the expectations, because the calls below and the fixture's teardown
  // should find the context as they left it.
  ASSERT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
  EXPECT_EQ(outside.code, "QFR1004");
  EXPECT_EQ(outside.message, "POSTGRESOPEN requires an entered execution context.");
  // Nothing listens on the port: the connection fails, and only the built-in's own text is reported.
  const std::string unavailable =
      "PostgreSQL connection failed; check address, credentials, TLS settings and provider availability.";
  // Reserved just before use and shared by both calls below, which keeps short the time in which
  // something else could take the port.
  const int64_t closed_port = unused_port();
  expect_fails(
      "PostgresOpen",
      {options({{"database", database}, {"username", user}, {"port", yl_value_integer(closed_port)}})},
      "QFR1020", unavailable);
  // Passes the optional settings as well: the shortest query timeout and an empty password are
  // accepted, although an empty Host or Schema is not. The same text as above shows that the
  // options do not alter what is reported.
  expect_fails("POSTGRESOPEN",
               {options({{"Database", database},
                         {"Username", user},
                         {"SSLMode", str("disable")},
                         {"Port", yl_value_integer(closed_port)},
                         {"ReadOnly", yl_value_logical(true)},
                         {"QueryTimeoutMs", yl_value_integer(1)},
                         {"Password", str("")}})},
               "QFR1020", unavailable);
}

}  // namespace
