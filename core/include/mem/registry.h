// The registry: the INI-style settings file "oxa.ini" behind an interface.
//
// A registry object (QPXSystem::GetRegistry) loads the whole file into a
// memory file, answers lookups from that copy, rebuilds the copy on every
// write (every line written back with CR LF) and writes the file back when
// it is destroyed after a change. Section-less reads search the section
// named by QPXSystem::AppName first, then "System"; section-less writes go
// to the application's section.
//
// Reading rules: a header is a line starting with "[", named up to the
// first "]"; a key line has its key from the first character that is not
// "=" up to the next "=" (spaces belong to the key), its value from there to
// the line end; a section's key lines end at the next header or at the first
// line without a key (an empty line hides the keys after it). Names and keys
// compare without regard to case. Lines end in CR, LF or CR LF and are read
// in pieces of at most 119 characters while a section is searched and 511
// inside one.
//
// Writes that could not be read back as written are refused with 0 (a key
// that is empty, starts with "[" or holds "=", CR or LF; a value with CR or
// LF; a key line over 511 characters; a section name that holds "]", CR or
// LF or is over 117 characters), as are writes to a file that exists but
// cannot be read or written ("ERROR: " line).
//
// Only a regular file of at most 1 MB is read; anything else (a FIFO, a
// device, a larger file) is reported, reads as empty and is never replaced.
// A read-only file (no write bit) is never written, also by root.
#pragma once
#include "export.h"
#include "handles.h"
#include "types.h"

class IQPXRegistrySection;

class MEM_QV9M_API IQPXRegistry : public QPXManaged {
 public:
  IQPXRegistry() = default;
  IQPXRegistry(const IQPXRegistry&) = delete;
  IQPXRegistry& operator=(const IQPXRegistry&) = delete;

  // Slot order is part of the interface.
  virtual ~IQPXRegistry();                                                               // 0
  virtual float GetFloat(const char* key, float def) = 0;                                // 1
  virtual int GetInt(const char* key, int def) = 0;                                      // 2
  // Copies at most size - 1 characters and a zero byte; returns the length.
  virtual dword GetString(const char* key, const char* def, char* buffer, dword size) = 0;  // 3
  virtual dword WriteFloat(const char* key, float value) = 0;                            // 4
  virtual dword WriteInt(const char* key, sdword value) = 0;                             // 5
  virtual dword WriteString(const char* key, const char* value) = 0;                     // 6
  virtual dword DeleteKey(const char* key) = 0;                                          // 7
  // An accessor for one section; it must not outlive this object.
  virtual HClass<IQPXRegistrySection> GetSection(const char* section) = 0;               // 8
  virtual float GetFloat(const char* section, const char* key, float def) = 0;           // 9
  virtual int GetInt(const char* section, const char* key, int def) = 0;                 // 10
  virtual dword GetString(const char* section, const char* key, const char* def, char* buffer,
                          dword size) = 0;                                               // 11
  virtual dword WriteFloat(const char* section, const char* key, float value) = 0;       // 12
  virtual dword WriteInt(const char* section, const char* key, sdword value) = 0;        // 13
  virtual dword WriteString(const char* section, const char* key, const char* value) = 0;  // 14
  // Key null: the whole section goes.
  virtual dword DeleteKey(const char* section, const char* key) = 0;                     // 15
};

// One section of a registry object: each call forwards to the registry's
// form with the section name. Destroying it leaves the registry alone.
class MEM_QV9M_API IQPXRegistrySection : public QPXManaged {
 public:
  IQPXRegistrySection() = default;
  IQPXRegistrySection(const IQPXRegistrySection&) = delete;
  IQPXRegistrySection& operator=(const IQPXRegistrySection&) = delete;

  virtual ~IQPXRegistrySection();                                                        // 0
  virtual float GetFloat(const char* key, float def) = 0;                                // 1
  virtual int GetInt(const char* key, int def) = 0;                                      // 2
  virtual dword GetString(const char* key, const char* def, char* buffer, dword size) = 0;  // 3
  virtual dword WriteFloat(const char* key, float value) = 0;                            // 4
  virtual dword WriteInt(const char* key, sdword value) = 0;                             // 5
  virtual dword WriteString(const char* key, const char* value) = 0;                     // 6
  virtual dword DeleteKey(const char* key) = 0;                                          // 7
};
