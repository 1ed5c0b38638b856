// ufstool create: a disk tree packed straight into a new library image.
//
// The tree is walked and checked first (names, clashes, depth, the record
// cap, sizes); only a tree that can go in whole is written. The image is
// written beside its final name from the disk files in one forward pass,
// never holding more than a chunk of data in memory, synced, and only then
// put in place: a failed or killed create leaves no image, and --force
// replaces an old image only once the new one is complete.
#pragma once
#include <string>

namespace ufstool {

// 0 done, 1 failed (messages on the standard error say why).
int Pack(const std::string& image, const std::string& dir, bool force);

// Removes the half-written image of a create that is stopped (a fatal stop).
void DiscardPartialPack();

}  // namespace ufstool
