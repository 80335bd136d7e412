// GRAPH and IMAGE values from Qarvi programs on the VM, the IR executor and the tree interpreter: the
// programs of tests/gui/programs/ print each method's result or error, and every engine prints the
// expected text beside them. The test factory family makes the values (no built-in makes one outside a
// form); the IMAGE program reads the pictures this test writes into its scratch directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cli/compile_driver.h"
#include "engines/support/driver_run.h"
#include "gui/support/gui_factory.h"
#include "support/process_runner.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string program_path(const std::string& name) {
  return std::string(QARVI_SOURCE_DIR) + "/tests/gui/programs/" + name;
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the program (with @DIR@ standing for `directory`) on all three engines against its .out file.
void expect_on_every_engine(const std::string& name, const std::string& directory) {
  guitest::register_gui_factory();
  std::string source = read_file(program_path(name + ".qarvi"));
  std::string expected = read_file(program_path(name + ".out"));
  ASSERT_FALSE(source.empty());
  replace_all(&source, "@DIR@", directory);
  replace_all(&expected, "@DIR@", directory);
  const std::string path = directory + "/" + name + ".qarvi";
  write_file(path, source);
  const struct {
    const char* name;
    int mode;
  } engines[] = {
      {"VM", YL_DRIVER_SOURCE_RUN_VM},
      {"IR executor", YL_DRIVER_SOURCE_RUN_IR},
      {"tree interpreter", YL_DRIVER_SOURCE_INTERPRET},
  };
  for (const auto& engine : engines) {
    SCOPED_TRACE(engine.name);
    const enginetest::DriverOutcome outcome = enginetest::run_driver(engine.mode, path);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, expected);
    EXPECT_EQ(outcome.status, 0);
  }
}

TEST(GuiPrograms, GraphMethodsPropertiesAndErrors) {
  expect_on_every_engine("graph_methods", fixture::scratch_directory());
}

TEST(GuiPrograms, ImageLoadsChecksAndClears) {
  const std::string dir = fixture::scratch_directory();
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);
  write_file(dir + "/dot.png", png);
  write_file(dir + "/dot", png);
  write_file(dir + "/photo.JPEG", jpeg);
  write_file(dir + "/fake.png", jpeg);
  write_file(dir + "/anim.gif", "GIF89a");
  write_file(dir + "/empty.png", "");
  ASSERT_EQ(mkdir((dir + "/folder.png").c_str(), 0700), 0);
  expect_on_every_engine("image_methods", dir);
}

}  // namespace
