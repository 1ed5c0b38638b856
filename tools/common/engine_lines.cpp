// The line filter of the engine console.
#include "engine_lines.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qpx::tool {

namespace {

// "File: <path>, Line: <n>" anywhere in a line; true when one was cut.
bool CutPosition(std::string* line) {
  const std::size_t file = line->find("File: ");
  if (file == std::string::npos) return false;
  const std::size_t comma = line->find(", Line: ", file);
  if (comma == std::string::npos) return false;
  // The marker is eight characters long, so this is where the number starts, with its minus sign
  // if it has one.
  std::size_t end = comma + 8;
  if (end < line->size() && line->at(end) == '-') ++end;
  while (end < line->size() && line->at(end) >= '0' && line->at(end) <= '9') ++end;
  // The spaces before the position go too: "Bad handle File: a.cpp, Line: 12" becomes "Bad
  // handle".
  std::size_t begin = file;
  while (begin > 0 && line->at(begin - 1) == ' ') --begin;
  line->erase(begin, end - begin);
  return true;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.' || s.back() == '\r')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// "file read ( end of file reached )" -> "file read (end of file reached)".
std::string Tidy(std::string s) {
  // Each pass removes one space and searches again, so several spaces after a bracket all go.
  for (std::size_t at; (at = s.find("( ")) != std::string::npos;) s.erase(at + 1, 1);
  for (std::size_t at; (at = s.find(" )")) != std::string::npos;) s.erase(at, 1);
  return Trim(s);
}

// Why "SWAP" could not be made in the current directory.
std::string SwapProblem() {
  char cwd[4096];
  const std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  const std::string what = "cannot create the swap directory " + here + "/SWAP";
  if (DIR* d = ::opendir(".")) {
    bool in_the_way = false;
    while (const dirent* e = ::readdir(d)) {
      struct stat st {};
      // Case is ignored, so a plain file named "swap" counts; stat follows links, so a link to a
      // directory does not.
      if (::strcasecmp(e->d_name, "SWAP") == 0 && ::stat(e->d_name, &st) == 0 && !S_ISDIR(st.st_mode))
        in_the_way = true;
    }
    ::closedir(d);
    if (in_the_way) return what + ": a file of that name is in the way";
  }
  // Tries the creation again just to get errno for the message; if it works this time, the
  // directory is removed and no reason is given.
  if (::mkdir("SWAP", 0777) == 0) {
    ::rmdir("SWAP");
    return what;
  }
  return what + ": " + std::strerror(errno);
}

}  // namespace

void EngineLines::write(const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') {
      line(partial_);
      partial_.clear();
    } else {
      partial_ += data[i];
    }
  }
}

void EngineLines::flush() {
  // The unfinished line is handled first, since it may be the trace that completes the held
  // report.
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  release();
  if (!report_.empty()) emit(report_);
  report_.clear();
}

std::string EngineLines::take() {
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  if (!held_.empty()) {  // a report whose trace never came
    report_ = summary();
    held_.clear();
  }
  std::string r = report_;
  report_.clear();
  return r;
}

// An "ERROR: " line opens a report in held_, later lines join it, and a line starting with "File:
// " closes it into report_. "ERROR: file read ( end )", "Cannot load x." and a trace give "Cannot
// load x: file read (end)".
void EngineLines::line(std::string text) {
  if (text.rfind("DEBUG: ", 0) == 0 || text.rfind("Expression: ", 0) == 0) return;
  // Has to be tested before CutPosition removes the very text it looks for.
  const bool trace = text.rfind("File: ", 0) == 0;
  CutPosition(&text);
  if (trace) {
    if (!held_.empty()) {
      // An earlier report nobody took is printed before the new one replaces it.
      if (!report_.empty()) emit(report_);
      report_ = summary();
      held_.clear();
    }
    return;
  }
  if (text == "Cannot create directory SWAP at destination.") {
    release();
    if (!report_.empty()) emit(report_);
    report_ = SwapProblem();
    return;
  }
  if (text.rfind("ERROR: ", 0) == 0) {
    // A new error before the trace of the last one: the held lines are printed as they came.
    release();
    held_.push_back(text);
    return;
  }
  if (!held_.empty()) {
    held_.push_back(text);
    return;
  }
  emit(text);
}

std::string EngineLines::summary() const {
  std::string message;
  for (std::size_t i = 1; i < held_.size(); ++i) {
    const std::string t = Trim(held_[i]);
    if (t.empty()) continue;
    if (!message.empty()) message += "; ";
    message += t;
  }
  // Callers make sure held_ is not empty, and its first line starts with "ERROR: ", the seven
  // characters skipped here.
  const std::string code = Tidy(held_[0].substr(7));
  return message.empty() ? code : message + ": " + code;
}

void EngineLines::release() {
  for (const std::string& t : held_) emit(t);
  held_.clear();
}

void EngineLines::emit(const std::string& text) const {
  // Trim only decides whether anything is left to print; the text itself goes out untrimmed.
  if (!Trim(text).empty()) print_(text);
}

}  // namespace qpx::tool
