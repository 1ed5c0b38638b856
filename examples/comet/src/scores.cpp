// The high-score table: section "Comet Scores" of "oxa.ini", keys "score1"
// to "score5", each "POINTS NAME" (a missing or unreadable line is an empty
// place).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mem_qv9m.h>

#include "comet.h"

namespace comet::scores {
namespace {

constexpr const char* kSection = "Comet Scores";
constexpr const char* kFile = "oxa.ini";

}  // namespace

void Load(Entry (&table)[kEntries]) {
  for (int i = 0; i < kEntries; ++i) {
    char key[16], line[64];
    std::snprintf(key, sizeof key, "score%d", i + 1);
    QPXSystem::GetRegistryString(kSection, key, "", line, sizeof line, kFile);
    Entry e;
    char* end = nullptr;
    const long points = std::strtol(line, &end, 10);
    // When no digits were read, end stays at line; the upper bound keeps the value within int.
    // "250 ANN" gives 250 with end at " ANN".
    if (end != line && points > 0 && points < 100000000) {
      e.score = int(points);
      while (*end == ' ') ++end;
      std::snprintf(e.name, sizeof e.name, "%s", end);
    }
    table[i] = e;
  }
  // Keep the table in order whatever the file says.
  for (int i = 1; i < kEntries; ++i)
    for (int j = i; j > 0 && table[j].score > table[j - 1].score; --j) {
      const Entry t = table[j];
      table[j] = table[j - 1];
      table[j - 1] = t;
    }
}

// Relies on the descending order Load leaves. A tie ranks below its equals: with 500, 300, 300, 0,
// 0 a score of 300 gets index 3.
int Place(const Entry (&table)[kEntries], int score) {
  if (score <= 0) return -1;
  for (int i = 0; i < kEntries; ++i)
    if (score > table[i].score) return i;
  return -1;
}

bool Insert(Entry (&table)[kEntries], int score, const char* name) {
  const int at = Place(table, score);
  // Nothing to store counts as success, since the caller reports false as a failed write.
  if (at < 0) return true;
  // Moves from the bottom up, so each entry is copied before it is overwritten; the last one drops
  // out.
  for (int i = kEntries - 1; i > at; --i) table[i] = table[i - 1];
  table[at].score = score;
  std::snprintf(table[at].name, sizeof table[at].name, "%s", name[0] ? name : "?");
  bool ok = true;
  for (int i = at; i < kEntries; ++i) {
    // In descending order, the first zero means the remaining places are empty too.
    if (!table[i].score) break;
    char key[16], line[64];
    std::snprintf(key, sizeof key, "score%d", i + 1);
    std::snprintf(line, sizeof line, "%d %s", table[i].score, table[i].name);
    // The write stands left of &&, so one failure doesn't keep later rows from being written.
    ok = QPXSystem::WriteRegistryString(kSection, key, line, kFile) && ok;
  }
  return ok;
}

}  // namespace comet::scores
