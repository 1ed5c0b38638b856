// Settings of the virtual PC: QPX_<NAME> from the environment, else the key of
// section [Host] of "oxa.ini" in the current directory.
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/dos.h"
#include "dos/names.h"

namespace qpx::pc {
namespace {

using HostKeys = std::vector<std::pair<std::string, std::string>>;

// Parsed [Host] keys (key without underscores as written, value). Allocated on
// first use and never destroyed, so exit hooks of other libraries may still
// read settings after this library's static destructors would have run.
constinit HostKeys* g_host = nullptr;
constinit std::mutex g_host_mutex;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Lines of the registry format: a line starting with "[" opens a section named
// up to "]"; inside [Host], "key=value" lines. Unlike the registry proper, keys
// and values are trimmed: these are hand-edited host settings, and a stray
// space must not silently disable "DriveC = /srv/game".
HostKeys* LoadHostKeys() {
  auto* keys = new HostKeys;
  std::string path;
  if (!dos::ResolvePath("oxa.ini", &path)) return keys;
  // Only a regular file of sensible size: a FIFO would hang the start, a
  // link to /dev/zero would never end. The registry reads it the same way.
  const dos::FileFacts facts = dos::Inspect(path.c_str());
  if (!facts.regular || facts.size > dos::kMaxConfigBytes) return keys;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return keys;
  std::string line;
  bool in_host = false;
  auto take_line = [&] {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty() && l.front() == '[') {
      l.remove_prefix(1);
      in_host = dos::EqualsNoCase(l.substr(0, l.find(']')), "Host");
    } else if (in_host) {
      const std::size_t eq = l.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view key = Trim(l.substr(0, eq));
        if (!key.empty()) keys->emplace_back(std::string(key), std::string(Trim(l.substr(eq + 1))));
      }
    }
    line.clear();
  };
  std::size_t read = 0;
  for (int c; ++read <= dos::kMaxConfigBytes && (c = std::fgetc(f)) != EOF;) {
    if (c == '\n')
      take_line();
    else
      line += char(c);
  }
  take_line();
  std::fclose(f);
  return keys;
}

// "FATAL_PAUSE_MS" and "FatalPauseMs" are the same key once the underscores
// are gone and case is ignored.
std::string HostKeyOf(std::string_view name) {
  std::string key;
  for (char c : name)
    if (c != '_') key += c;
  return key;
}

}  // namespace

bool GetSetting(const char* name, std::string* value) {
  if (!name || !*name) return false;
  // An empty variable counts as unset, the usual way to switch a setting off
  // from a script without editing oxa.ini.
  const std::string env_name = std::string("QPX_") + name;
  if (const char* env = std::getenv(env_name.c_str()); env && *env) {
    if (value) *value = env;
    return true;
  }
  const std::string key = HostKeyOf(name);
  std::lock_guard<std::mutex> lock(g_host_mutex);
  if (!g_host) g_host = LoadHostKeys();
  for (const auto& [k, v] : *g_host) {
    if (dos::EqualsNoCase(HostKeyOf(k), key)) {  // the first occurrence wins, as in the registry
      if (value) *value = v;
      return true;
    }
  }
  return false;
}

long GetSettingInt(const char* name, long default_value) {
  std::string text;
  if (!GetSetting(name, &text)) return default_value;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return default_value;
  while (*end == ' ' || *end == '\t') ++end;
  return *end ? default_value : v;
}

void ReloadSettings() {
  std::lock_guard<std::mutex> lock(g_host_mutex);
  delete g_host;
  g_host = nullptr;
}

}  // namespace qpx::pc
