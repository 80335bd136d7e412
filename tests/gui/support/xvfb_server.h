// A private Xvfb for tests that talk to X11 in their own process: started on a free display number with
// -displayfd as its ready signal, stopped by its pid. Every wait is bounded.
#ifndef QARVI_TESTS_GUI_SUPPORT_XVFB_SERVER_H
#define QARVI_TESTS_GUI_SUPPORT_XVFB_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace gui_test {

class XvfbServer {
 public:
  // Starts Xvfb with `options` (such as "-screen", "0", "800x600x24"); display() is empty when it did not
  // come up, with the reason in failure().
  explicit XvfbServer(const std::vector<std::string>& options);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Whether an Xvfb program is on PATH at all; tests skip without one.
  static bool installed();
  const std::string& display() const { return display_; }
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

}  // namespace gui_test

#endif
