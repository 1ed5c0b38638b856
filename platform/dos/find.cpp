// Directory listing by DOS pattern (findfirst / findnext / findclose).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "dos/dos.h"
#include "dos/mounts.h"
#include "dos/names.h"

namespace qpx::pc::dos {
namespace {

// Takes a full snapshot of the names matching a DOS pattern, sorts it, and hands it out one entry
// at a time through an integer handle. FindFirst has Collect fill the snapshot from a mounted
// drive or a host directory, then parks it in a table slot; FindNext only steps through it, so
// later changes to the directory do not show. One mutex guards the table, and a slot stays taken
// until FindClose, even after the last match.
struct Search {
  std::vector<FindData> matches;
  std::size_t next = 0;
};

// Open searches; a handle is an index. Fixed so the table needs no dynamic
// initialisation; a program that never closes its searches runs out here.
constexpr long kMaxSearches = 256;
constinit Search* g_searches[kMaxSearches] = {};
constinit std::mutex g_mutex;

bool CollectHost(std::string_view p, std::size_t split, std::string_view name_pattern,
                 std::vector<FindData>* out);

bool Collect(const char* pattern, std::vector<FindData>* out) {
  if (!pattern) return false;
  const std::string_view p(pattern);
  // Directory part: up to the last separator, or a bare drive ("C:*.*").
  std::size_t split = p.find_last_of("\\/");
  // For "DIR\*.SWP" the separator is at 3, so split is 4: directory "DIR\", name pattern "*.SWP".
  split = (split == std::string_view::npos) ? 0 : split + 1;
  if (split == 0 && p.size() >= 2 && p[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(p[0])))
    split = 2;
  const std::string_view name_pattern = p.substr(split);
  char letter;
  std::string_view mounted;
  const std::string head(p.substr(0, split));
  if (const MountedDrives* m = MountedDriveOf(head.c_str(), &letter, &mounted)) {
    std::vector<FindData> all;
    if (!m->list(letter, mounted, &all)) return false;
    for (const FindData& fd : all)
      if (MatchPattern(name_pattern, fd.name)) out->push_back(fd);
  } else {
    if (!CollectHost(p, split, name_pattern, out)) return false;
  }
  // Directory order on the host is arbitrary; a stable order keeps listings
  // (and anything derived from them) reproducible.
  std::sort(out->begin(), out->end(),
            [](const FindData& a, const FindData& b) { return std::strcmp(a.name, b.name) < 0; });
  // No match counts as failure, so FindFirst can take the first element unchecked.
  return !out->empty();
}

bool CollectHost(std::string_view p, std::size_t split, std::string_view name_pattern,
                 std::vector<FindData>* out) {
  std::string dir = ".";
  if (split > 0 && !ResolvePath(std::string(p.substr(0, split)).c_str(), &dir)) return false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!MatchPattern(name_pattern, e->d_name)) continue;
    // Zeroed first: the shortened strncpy stays terminated, and an entry whose stat fails, such as
    // a dangling link, is still listed with size 0.
    FindData fd{};
    std::strncpy(fd.name, e->d_name, sizeof fd.name - 1);
    struct stat st;
    if (::stat(JoinPath(dir, e->d_name).c_str(), &st) == 0) {
      fd.is_directory = S_ISDIR(st.st_mode);
      constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
      // Clamped rather than cut to 32 bits, where a 5 GiB file would show as 1 GiB.
      fd.size = st.st_size > off_t(kMax) ? kMax : std::uint32_t(st.st_size);
    }
    out->push_back(fd);
  }
  ::closedir(d);
  return true;
}

}  // namespace

long FindFirst(const char* pattern, FindData* data) {
  if (!data) return -1;
  auto* search = new Search;
  if (!Collect(pattern, &search->matches)) {
    delete search;
    return -1;
  }
  // Locked only after collecting, so a slow directory read does not hold up other searches.
  std::lock_guard<std::mutex> lock(g_mutex);
  for (long h = 0; h < kMaxSearches; ++h) {
    if (g_searches[h]) continue;
    g_searches[h] = search;
    *data = search->matches[search->next++];
    return h;
  }
  delete search;
  return -1;
}

int FindNext(long handle, FindData* data) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!data || handle < 0 || handle >= kMaxSearches || !g_searches[handle]) return -1;
  Search* s = g_searches[handle];
  if (s->next >= s->matches.size()) return -1;
  *data = s->matches[s->next++];
  return 0;
}

void FindClose(long handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (handle < 0 || handle >= kMaxSearches) return;
  // Closing a free slot is harmless, but the next FindFirst may reuse this index, so a closed
  // handle must not be used again.
  delete g_searches[handle];
  g_searches[handle] = nullptr;
}

}  // namespace qpx::pc::dos
