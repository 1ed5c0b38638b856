// What every tool shares: the exit statuses, output files written whole or
// not at all, and, for the tools that link the engine libraries, a console
// that keeps the libraries' reports off the standard output.
#pragma once
#include <cstdio>
#include <functional>
#include <string>

namespace qpx::tool {

// Exit statuses of every tool.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// The last line of every --help.
inline constexpr char kExitStatusHelp[] =
    "Exit status: 0 done, 1 failed (a message on the standard error says why),\n"
    "2 wrong usage.\n";

// --- output files ----------------------------------------------------------------
// A result is written to a new file beside its destination, synced, given
// the mode (and, where allowed, the owner) of the file it replaces (a new
// file gets 0666 less the umask) and renamed over it only when it is
// complete: a failure leaves the old file as it was, or no file at all.
// When the destination is a symbolic link, the file it points at is
// replaced and the link stays.

// Writes n bytes as the whole of path. On failure false, with a message
// naming the file and the reason in *error.
bool WriteWholeFile(const std::string& path, const void* data, std::size_t n, std::string* error);

// For writers that want a file name (libpng): fill(temp, error) writes the
// result into the file temp, which is then put in place as above.
bool WriteBeside(const std::string& path,
                 const std::function<bool(const std::string& temp, std::string* error)>& fill,
                 std::string* error);

// The same as a stream: write to stream(), then commit(). Destroyed
// without a commit, it removes what it wrote.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool open(const std::string& path, std::string* error);
  std::FILE* stream() const { return stream_; }
  const std::string& tempPath() const { return temp_; }
  // Flushes, syncs, closes and renames; false with a message on failure
  // (and then nothing is left behind).
  bool commit(std::string* error);
  // Removes what was written; the destination stays as it was.
  void discard();

 private:
  std::string target_;  // the file replaced (a link's target)
  std::string temp_;
  std::FILE* stream_ = nullptr;
};

// Removes the files every OutputFile has written but not committed: for
// the way out after a fatal stop, which runs no destructors. The engine
// console calls it at exit.
void DiscardUnfinishedOutputs();

// "path: reason" for the errno of a failed call.
std::string Problem(const std::string& path, int error_number);

// --- the console of tools that link the engine -----------------------------------------
// The memory manager prints its start-up report while the libraries load,
// before main: in a tool it is dropped (linking the console holds the
// standard output until StartEngineConsole, which main calls first of all).
// StartEngineConsole then sends what the libraries print (on either
// standard stream of C or C++) to the standard error, each line after
// "<tool>: ", without source positions of the build and without debug
// lines; the standard output carries only what the tool writes to Out(). It also sets the fatal stop's pause to 0 unless
// the user set one.
void StartEngineConsole(const char* tool);
std::FILE* Out();
// Prints what the libraries printed and is still held, then the tool's own
// message "<tool>: <text>" on the standard error.
void Say(const std::string& text);
// After a fatal stop: the engine error report it printed, as one line
// ("UFS File is corrupt: file read (end of file reached)"), or what the
// libraries said last; empty when nothing was said. Forgets it.
std::string TakeEngineReport();

}  // namespace qpx::tool
