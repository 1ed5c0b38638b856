// ufs_qv9m: library images. Whole directory trees of game data packed into
// single image files, mounted together and read entry by entry through
// QPXUFSLib::Lib. A game includes this one header and links qpx::ufs_qv9m.
//
// Where to start: ufs/library.h (QPXUFSLib::Init mounts the images "oxa.ini"
// names; openBin and getData read entries). Images are made with ufstool;
// docs/data.md tells the fixed directories the libraries look in.
#pragma once
#include "mem_qv9m.h"
#include "ufs/export.h"
#include "ufs/entry.h"
#include "ufs/library.h"
