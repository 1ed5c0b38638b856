// Set-up of mem_qv9m when it is loaded: the one piece of dynamic
// initialisation in the core. Everything else is constant-initialised, so
// this may run before any other static initialiser of the library.
#include <ios>
#include <iostream>

#include "internal.h"

namespace {

__attribute__((constructor)) void LoadMemQv9m() {
  // The standard streams may not be constructed yet when a library
  // constructor runs; this makes sure they are, and keeps them alive.
  static std::ios_base::Init streams;
  std::ios::sync_with_stdio(true);
  qpx::core::ReserveHandleTable();
  qpx::core::EnsureHeap(true);
}

}  // namespace
