// DOS file semantics on the host file system. Every file the system opens
// goes through here:
//  - "\\" and "/" both separate components;
//  - "X:" drive letters map to host directories (setting QPX_DRIVE_X); a
//    drive with no mapping makes the name unresolvable;
//  - a name that does not exist as written is found component by component
//    without regard to case ("SWAP\\00000000.SWP" finds swap/00000000.swp);
//    components that do not exist at all keep the case they were given.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "../export.h"

namespace qpx::pc::dos {

// Host path for a DOS name; false when it names an unmapped drive.
QPX_PC_API bool ResolvePath(const char* dos_name, std::string* host_path);
// fopen with DOS name rules; modes as the C library's.
QPX_PC_API std::FILE* Fopen(const char* dos_name, const char* mode);
// 0 on success, -1 on failure (like the C library).
QPX_PC_API int Remove(const char* dos_name);
// Rename fails, as under DOS, when the new name exists already.
QPX_PC_API int Rename(const char* from_dos_name, const char* to_dos_name);
// Atomically puts a finished file in place of another (POSIX rename): the
// write-back of a file written beside its target. 0 on success.
QPX_PC_API int ReplaceFile(const char* from_dos_name, const char* to_dos_name);
// Writing a file whole (replace.cpp): CreateBeside, write, SyncFile, fclose,
// CommitBeside; on any failure DiscardBeside. The old file stays whole until
// the rename; the new one has its mode and owner; a symbolic link is written
// through (WriteTarget gives the end of the chain).
struct FileFacts {
  bool exists = false;
  bool regular = false;
  // Not a regular file, no write bit for anybody, or not writable by us:
  // never replaced, also when running as root.
  bool read_only = false;
  std::uint64_t size = 0;
};
QPX_PC_API FileFacts Inspect(const char* dos_name);
// Configuration files ("oxa.ini" and other registries) are read only when
// they are regular files of at most this many bytes.
constexpr std::uint64_t kMaxConfigBytes = 1u << 20;
QPX_PC_API bool WriteTarget(const char* dos_name, std::string* host_path);
// A new file beside host_path, created exclusively under an unguessable name;
// null (errno EACCES) when host_path exists and is read-only.
QPX_PC_API std::FILE* CreateBeside(const std::string& host_path, bool text,
                                   std::string* temp_path);
// Flushes and syncs: the bytes are on the disk.
QPX_PC_API bool SyncFile(std::FILE* f);
// Renames the finished file over host_path and syncs the directory.
QPX_PC_API bool CommitBeside(const std::string& temp_path, const std::string& host_path);
QPX_PC_API void DiscardBeside(const std::string& temp_path);

QPX_PC_API int Chdir(const char* dos_name);
QPX_PC_API int Mkdir(const char* dos_name);
QPX_PC_API int Rmdir(const char* dos_name);
QPX_PC_API bool Exists(const char* dos_name);
QPX_PC_API bool IsDirectory(const char* dos_name);
// Length of an open file (filelength by descriptor), -1 on failure.
QPX_PC_API long FileLength(std::FILE* f);
// Last modification time of an open file (the date and time DOS keeps for a
// handle), in nanoseconds since 1970; false on failure.
QPX_PC_API bool FileTime(std::FILE* f, std::int64_t* time_ns);

// Directory listing by pattern ("*.*", "*.SWP", "DIR\\A?C.*"), DOS style:
// matching ignores case; "*.*" matches every name, also names without a dot.
struct FindData {
  char name[260];
  std::uint32_t size;
  bool is_directory;
};
// Returns a search handle >= 0 and the first match, or -1 when nothing matches.
QPX_PC_API long FindFirst(const char* pattern, FindData* data);
QPX_PC_API int FindNext(long handle, FindData* data);  // 0 while matches remain
QPX_PC_API void FindClose(long handle);

// A new temporary file created safely (unique, exclusive, not guessable),
// opened "w+b"; its host path goes to *host_path. Null on failure.
QPX_PC_API std::FILE* CreateTempFile(std::string* host_path);
// A unique temporary name (the file is created empty to reserve it).
QPX_PC_API bool TempName(std::string* host_path);

QPX_PC_API const char* Getenv(const char* name);
// One key press without echo (terminal in raw mode; reads a byte from
// standard input when it is not a terminal; -1 at end of input).
QPX_PC_API int Getch();

}  // namespace qpx::pc::dos
