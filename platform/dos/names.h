// DOS name helpers shared inside the virtual PC (the DOS layer and the
// library loader). Not part of the interface the deliverables see.
#pragma once
#include <string>
#include <string_view>

namespace qpx::pc::dos {

// DOS compares names in ASCII without regard to case.
bool EqualsNoCase(std::string_view a, std::string_view b);

// DOS wildcard match: "*" any run, "?" one character, no case. A pattern
// ending in ".*" also matches names without a dot ("*.*" matches every name,
// "README.*" matches "README"), and one ending in "." matches names without
// an extension ("*." lists "MAKEFILE" but not "A.TXT").
bool MatchPattern(std::string_view pattern, std::string_view name);

// The entry of host directory `dir` named `name` without regard to case:
// the name as written when it exists, else the first case-insensitive match
// in byte order (so the answer does not depend on readdir order).
bool FindEntryNoCase(const std::string& dir, std::string_view name, std::string* entry);

// Appends a component to a host path with one "/" between.
std::string JoinPath(const std::string& dir, std::string_view component);

}  // namespace qpx::pc::dos
