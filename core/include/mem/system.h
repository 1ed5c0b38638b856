// System services: the application name, start-up and shutdown, exit and
// clean-up hooks, the recovery point, registry reads, search paths and
// device file names.
#pragma once
#include <csetjmp>

#include "export.h"
#include "types.h"

template <class T> class HClass;
class IQPXRegistry;
class QPXFile;

using QPXExitHook = void (*)(sbyte going_down);
using QPXCleanUpHook = void (*)(dword size_needed);

class MEM_QV9M_API QPXSystem {
 public:
  // --- recovery and errors ----------------------------------------------------
  static dword EngineErrors;                      // last engine error code
  static char EngineErrorCodeStrings[11][80];     // texts of codes 0..10
  // The game's recovery point: setjmp(QPXSystem::JumpBuf), then JumpSet = 1.
  // A fatal stop longjmps here with the new JumpCount (1, 2, ...).
  static std::jmp_buf JumpBuf;
  static sbyte JumpSet;
  static sdword JumpCount;
  static sbyte IsNT;  // 1 = not under the extender: debugger mode

  // --- application ---------------------------------------------------------------
  static char AppName[80];        // "System" at load; first registry section
  static char AppendPath[1024];   // ";"-separated search directories
  static sbyte AppendPathSet;
  static qword ApplSettings;      // the game's own; no library touches it

  // Runs QPXMem::InitMem (exit status 1 without a heap), stores the name
  // (cut at 79 characters), refreshes the append path from "append".
  static void InitSystem(const char* app_name);
  static void SetApplicationName(const char* app_name);
  // "C:\\GAMES\\demo.exe" names the application "DEMO".
  static void SetApplicationNameFromArg0(const char* program_path);
  // Drops the clean-up hooks, runs the exit hooks last-first with
  // QPXError::GoingDown, empties the volatile registry, removes "SWAP", and
  // shuts the memory manager down.
  static void DeinitSystem();

  // --- hooks ---------------------------------------------------------------------
  static sbyte AddExitHook(QPXExitHook hook);       // 0 when 63 are registered
  static sbyte RemoveExitHook(QPXExitHook hook);
  static sbyte ContainsExitHook(QPXExitHook hook);
  static sbyte AddCleanUpHook(QPXCleanUpHook hook);  // always 1
  static sbyte RemoveCleanUpHook(QPXCleanUpHook hook);
  static sbyte ContainsCleanUpHook(QPXCleanUpHook hook);
  // Set while a recovery request is in progress once a free made room.
  static sbyte IsMallocRequestDone();

  // --- registry (the file "oxa.ini", application section then "System") ----------
  // A registry object for the file (created empty in memory when the file is
  // missing); the caller destroys it, which writes it back if it changed.
  static HClass<IQPXRegistry> GetRegistry(const char* file);
  // Each of these makes its own registry object and destroys it again.
  static dword GetRegistryString(const char* key, const char* def, char* buffer, dword size);
  static dword GetRegistryString(const char* section, const char* key, const char* def,
                                 char* buffer, dword size, const char* file);
  static int GetRegistryInt(const char* key, int def);
  static int GetRegistryInt(const char* section, const char* key, int def, const char* file);
  // Written to disk before they return: 1 when stored, 0 when the write was
  // refused or the file could not be written back (an "ERROR: " line says so).
  static dword WriteRegistryString(const char* key, const char* value);
  static dword WriteRegistryString(const char* section, const char* key, const char* value,
                                   const char* file);
  // Kept for games that call them: always 0 and null.
  static sbyte _FindSection(const char* section, QPXFile* file);
  static char* _FindKey(const char* key, QPXFile* file);

  // Environment-variable expansion of "%NAME%" references ("%%" gives "%").
  // dest null: a new block of dest_size bytes (512 by default) from the
  // temporary heap. The result is cut at dest_size - 1 characters; source
  // and dest may be the same buffer.
  static char* ExpandEnvironment(char* dest, const char* source, sbyte warnings,
                                 dword dest_size = 512);

  // --- search paths and device names ---------------------------------------------
  // result must hold 1024 + 512 characters; longer names are cut there.
  // Returns result (found as named), a pointer into result at the file-name
  // part (found in an append directory), or null (not found; the name is
  // left in result).
  static char* SearchPath(char* result, const char* name);
  // "mcga.drv" -> "MCGAQV9M.DRV"; a name without an extension gets none.
  // out null: a new block of strlen + 8 bytes, or of the result's length + 1
  // when an expansion or a short base name makes it longer. Names expand
  // into at most 511 characters.
  static char* AsDeviceName(char* out, const char* name);
};
