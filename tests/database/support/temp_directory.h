// A fresh directory under the system's temporary directory for one test, removed with everything in it
// when the test ends; and small helpers to write files there.
#ifndef QARVI_TESTS_DATABASE_SUPPORT_TEMP_DIRECTORY_H
#define QARVI_TESTS_DATABASE_SUPPORT_TEMP_DIRECTORY_H

#include <string>
#include <string_view>

namespace fixture {

class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string at(std::string_view name) const;
  // Writes `content` to `name` inside the directory and returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// Sets (or, with no value, unsets) an environment variable for the length of a scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

}  // namespace fixture

#endif
