// Runs a shell command for a test, standard error folded into the output:
// the tests that drive the tools and the demo as a user's shell would.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace qpx::test {

struct ShellResult {
  int status = -1;  // the exit status, -1 when the command did not exit
  std::string out;
};

inline ShellResult Shell(const std::string& cmd) {
  ShellResult r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace qpx::test
