/*
 * Keeps tests from leaving traces: one class owns a unique directory and deletes its tree, the
 * other changes an environment variable and puts the earlier state back. Both work from
 * constructor to destructor, so scopes that change the same variable must end in reverse order.
 */
#include "database/support/temp_directory.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace fixture {

TempDirectory::TempDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qarvi-db-XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDirectory::at(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string TempDirectory::write(std::string_view name, std::string_view content) const {
  const std::string file = at(name);
  // Lets `name` hold subdirectories: "a/b.txt" creates "a" first.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  // Copied before the change, since setenv may invalidate the pointer. had_value_ tells an empty
  // variable from an unset one.
  if (const char* old = getenv(name)) {
    had_value_ = true;
    old_value_ = old;
  }
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace fixture
