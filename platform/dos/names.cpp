// Case-insensitive DOS names on a case-sensitive host file system.
#include "names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

namespace qpx::pc::dos {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Classic wildcard walk with one backtrack point: linear in practice and
// never recursive, so hostile patterns cannot blow the stack.
bool Glob(std::string_view p, std::string_view n) {
  std::size_t pi = 0, ni = 0, star = std::string_view::npos, resume = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && Lower(p[pi]) == Lower(n[ni])))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = ni;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ni = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool MatchPattern(std::string_view pattern, std::string_view name) {
  if (pattern.empty() || name.empty()) return false;
  if (Glob(pattern, name)) return true;
  // A DOS name without a dot has an empty extension, which "*" and an empty
  // extension both match.
  if (name.find('.') != std::string_view::npos) return false;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
    return Glob(pattern.substr(0, pattern.size() - 2), name);
  if (pattern.back() == '.') return Glob(pattern.substr(0, pattern.size() - 1), name);
  return false;
}

bool FindEntryNoCase(const std::string& dir, std::string_view name, std::string* entry) {
  if (name.empty()) return false;
  const std::string exact = JoinPath(dir.empty() ? std::string(".") : dir, name);
  struct stat st;
  if (::lstat(exact.c_str(), &st) == 0) {
    entry->assign(name);
    return true;
  }
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!EqualsNoCase(e->d_name, name)) continue;
    if (!found || std::strcmp(e->d_name, entry->c_str()) < 0) entry->assign(e->d_name);
    found = true;
  }
  ::closedir(d);
  return found;
}

std::string JoinPath(const std::string& dir, std::string_view component) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
  return out;
}

}  // namespace qpx::pc::dos
