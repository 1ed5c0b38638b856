// Input files (QPX_INPUT) on arbitrary bytes: checked, never played.
// Crashes, reads outside buffers and hangs are failures, and so is a text
// whose answer changes when it is read again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/input/host_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int line = 0, again_line = 0;
  std::string why, again_why;
  const long n = qpx::pc::host::CheckInputScript(text, &line, &why);
  const long again = qpx::pc::host::CheckInputScript(text, &again_line, &again_why);
  if (n != again || (n < 0 && (line != again_line || why != again_why || line <= 0 || why.empty())))
    std::abort();
  return 0;
}
