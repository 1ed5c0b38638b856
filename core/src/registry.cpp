// The registry object over a memory file, its section accessor, and the
// QPXSystem statics that each make and destroy one.
//
// Reads scan the memory copy in place. A write builds the new content in a
// scratch memory file (in memory only: it never needs a disk name), copying
// the old content line by line with CR LF line ends, and then takes the
// scratch's data over. Where a write looks for its section and key it
// follows the reading rules piece by piece, so that what it finds is what a
// read finds; lines it does not touch are copied whole, however long, so a
// rewrite never splits them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dos/dos.h"
#include "internal.h"
#include "registry_rules.h"

namespace reg = qpx::core::registry;

namespace {

namespace dos = qpx::pc::dos;

// The longest section name whose header "[name]" fits the 119-character
// piece of the section search, and the longest key line a read takes whole.
constexpr std::size_t kMaxSectionName = reg::kHeaderPiece - 2;
constexpr std::size_t kMaxKeyLine = reg::kKeyPiece;
// The section-less integer and float reads take the application's value
// into this many characters.
constexpr dword kAppValueBuffer = 80;

bool HasAny(const char* text, const char* chars) { return std::strpbrk(text, chars) != nullptr; }

void Report(const char* what, const char* name) {
  std::printf("ERROR: registry '%s' %s\n", name, what);
  std::fflush(stdout);
}

// Builds the new content in a scratch memory file. The old content must
// stay where it is meanwhile (the caller guards it against swapping).
class Builder {
 public:
  Builder(const reg::Scanner& old, QPXMemFile& scratch) : old_(old), scratch_(scratch) {
    // Room for the old content with CR LF for every line end, mostly.
    reserve(old.size() + old.size() / 8 + 256);
  }

  void put(const char* p, dword n) {
    if (!ok_ || n == 0) return;
    const unsigned long long want = static_cast<unsigned long long>(length_) + n;
    if (want > room_) {
      if (want > 0x7FFFFFFFull) {
        ok_ = false;
        return;
      }
      const unsigned long long grown = want + want / 2;
      if (!reserve(dword(grown > 0x7FFFFFFFull ? want : grown))) return;
    }
    std::memcpy(base_ + length_, p, n);
    length_ += n;
  }
  void put(const char* text) { put(text, dword(std::strlen(text))); }
  void endLine() { put("\r\n", 2); }
  // Ends a line that was copied only in part.
  void endPartial() {
    if (partial_) endLine();
    partial_ = false;
  }
  void header(const char* name, dword n) {
    put("[", 1);
    put(name, n);
    put("]\r\n", 3);
  }
  void keyLine(const char* key, const char* value) {
    put(key);
    put("=", 1);
    put(value);
    endLine();
  }

  // Copies the old lines in [from, to), `from` taken as a line start: every
  // line end becomes CR LF, a header is rewritten as "[name]" (dropping what
  // follows its "]"), and a line that runs past `to` is copied up to there.
  void copy(dword from, dword to) {
    const char* data = old_.data();
    dword s = from;
    while (s < to && ok_) {
      const char* line = data + s;
      if (line[0] == '[') {
        // The header as the section search reads it, in its first piece:
        // named up to "]" or a zero byte, the rest of the piece dropped. What
        // a longer line holds past that piece the search reads as lines of
        // their own, and so they are written.
        reg::Piece p;
        old_.Next(s, reg::kHeaderPiece, &p);
        const char* name;
        dword n;
        old_.Header(p, &name, &n);
        header(name, n);
        partial_ = false;
        s = p.next;
        continue;
      }
      const dword e = old_.LineEnd(s);
      if (e > to) {
        put(line, to - s);
        partial_ = true;
        return;
      }
      put(line, e - s);
      endLine();
      s = old_.LineAfter(e);
    }
  }

  // Hands the content to the scratch file: false when memory ran out.
  bool finish() {
    if (!ok_) return false;
    if (length_ == 0) {
      scratch_.discardData();
      return true;
    }
    return scratch_.resizeData(length_) != nullptr;
  }

 private:
  bool reserve(dword n) {
    if (n == 0) return true;
    byte* p = scratch_.resizeData(n);
    if (!p) {
      ok_ = false;
      return false;
    }
    base_ = reinterpret_cast<char*>(p);
    room_ = n;
    return true;
  }

  const reg::Scanner& old_;
  QPXMemFile& scratch_;
  char* base_ = nullptr;
  dword room_ = 0;
  dword length_ = 0;
  bool ok_ = true;
  bool partial_ = false;
};

// --- the registry object ----------------------------------------------------------

class QPXRegistry final : public IQPXRegistry {
 public:
  explicit QPXRegistry(const char* file);
  ~QPXRegistry() override;

  float GetFloat(const char* key, float def) override;
  int GetInt(const char* key, int def) override;
  dword GetString(const char* key, const char* def, char* buffer, dword size) override;
  dword WriteFloat(const char* key, float value) override;
  dword WriteInt(const char* key, sdword value) override;
  dword WriteString(const char* key, const char* value) override;
  dword DeleteKey(const char* key) override;
  HClass<IQPXRegistrySection> GetSection(const char* section) override;
  float GetFloat(const char* section, const char* key, float def) override;
  int GetInt(const char* section, const char* key, int def) override;
  dword GetString(const char* section, const char* key, const char* def, char* buffer,
                  dword size) override;
  dword WriteFloat(const char* section, const char* key, float value) override;
  dword WriteInt(const char* section, const char* key, sdword value) override;
  dword WriteString(const char* section, const char* key, const char* value) override;
  dword DeleteKey(const char* section, const char* key) override;

  // Writes the file back if it changed; false when that failed.
  bool save();

  word self = QPX_NULL_HANDLE;  // the handle GetRegistry gave out

 private:
  reg::Scanner content();
  struct Lookup {
    bool app = false, system = false;
    const char* app_value = nullptr;
    const char* system_value = nullptr;
    dword app_length = 0, system_length = 0;
  };
  // The key in the application's section and in "System"; the values point
  // into the content.
  Lookup lookup(const char* key);
  bool lookupNumber(const char* key, char* text, dword size);
  bool find(const char* section, const char* key, const char** value, dword* length);
  // The value into buffer (size characters with the zero byte); false when missing.
  bool value(const char* section, const char* key, char* buffer, dword size);
  dword store(const char* section, const char* key, const char* value);
  bool writable();

  QPXMemFile file_;
  // The file's bytes read without the heap, when the heap refuses work
  // (after shut-down): reads still answer, writes are refused.
  char* direct_ = nullptr;
  dword direct_size_ = 0;
  bool modified_ = false;
  bool created_ = false;     // the file did not exist: it is written only when changed
  bool unreadable_ = false;  // it exists but could not be loaded
  bool heapless_ = false;    // the heap refused to hold it
  sbyte writable_ = -1;      // -1 until the first write asks
};

class QPXRegistrySection final : public IQPXRegistrySection {
 public:
  QPXRegistrySection(const char* section, word registry) : name_(section), registry_(registry) {}
  ~QPXRegistrySection() override = default;  // the registry is not ours

  float GetFloat(const char* key, float def) override {
    IQPXRegistry* r = target();
    return r ? r->GetFloat(name_.text(), key, def) : def;
  }
  int GetInt(const char* key, int def) override {
    IQPXRegistry* r = target();
    return r ? r->GetInt(name_.text(), key, def) : def;
  }
  dword GetString(const char* key, const char* def, char* buffer, dword size) override {
    if (IQPXRegistry* r = target()) return r->GetString(name_.text(), key, def, buffer, size);
    return reg::CopyBounded(buffer, size, def ? def : "", def ? std::strlen(def) : 0);
  }
  dword WriteFloat(const char* key, float value) override {
    IQPXRegistry* r = target();
    return r ? r->WriteFloat(name_.text(), key, value) : 0;
  }
  dword WriteInt(const char* key, sdword value) override {
    IQPXRegistry* r = target();
    return r ? r->WriteInt(name_.text(), key, value) : 0;
  }
  dword WriteString(const char* key, const char* value) override {
    IQPXRegistry* r = target();
    return r ? r->WriteString(name_.text(), key, value) : 0;
  }
  dword DeleteKey(const char* key) override {
    IQPXRegistry* r = target();
    return r ? r->DeleteKey(name_.text(), key) : 0;
  }

 private:
  // Null once the registry is gone.
  IQPXRegistry* target() const { return HClass<IQPXRegistry>(registry_).ptr(); }

  String name_;
  word registry_;
};

QPXRegistry::QPXRegistry(const char* file) {
  if (!file) {
    unreadable_ = true;
    return;
  }
  std::string tried = file;
  std::string existing;  // a name tried that is there but would not load
  // What is not a regular file of sensible size is not read at all (a FIFO
  // would hang, a link to /dev/zero never end), and never replaced.
  const auto refused = [this](const char* name) {
    const char* why = reg::Unreadable(name);
    if (!why) return false;
    if (qpx::core::HeapUsable()) Report(why, name);
    file_.name = name;
    unreadable_ = true;
    return true;
  };
  if (refused(file)) return;
  bool ok = file_.open(file, QPX_FILE_READ);
  if (!ok) {
    if (dos::Exists(file)) existing = file;
    std::string other;
    if (reg::DataDirectoryName(file, &other)) {
      tried = other;
      if (existing.empty() && refused(other.c_str())) return;
      ok = file_.open(other.c_str(), QPX_FILE_READ);
      if (!ok && existing.empty() && dos::Exists(other.c_str())) existing = other;
    }
  }
  if (ok) return;
  if (!qpx::core::HeapUsable()) {
    std::string bytes;
    if (reg::ReadWhole(file, "rb", &bytes) && !bytes.empty()) {
      direct_ = new (std::nothrow) char[bytes.size()];
      if (direct_) {
        std::memcpy(direct_, bytes.data(), bytes.size());
        direct_size_ = dword(bytes.size());
      }
    }
    heapless_ = true;
    unreadable_ = true;
    return;
  }
  if (!existing.empty()) {
    // There but not readable: creating it anew would throw its content away.
    file_.name = existing.c_str();  // for the report
    unreadable_ = true;
    return;
  }
  // Missing: an empty registry under the last name tried. Unlike a create
  // at once, reading a missing registry leaves the disk alone; the file is
  // made by the write-back of the first change.
  file_.name = tried.c_str();
  file_.mode = QPX_FILE_READ;
  file_.position = file_.start = 0;
  created_ = true;
}

QPXRegistry::~QPXRegistry() {
  if (modified_) save();
  delete[] direct_;
}

bool QPXRegistry::save() {
  if (!modified_) return true;
  modified_ = false;
  // Writing mode: close writes the whole file back under its name (beside
  // it first, then over it, so a failure leaves the old file whole).
  file_.mode = QPX_FILE_WRITE;
  const bool ok = file_.close();
  if (!ok) file_.discardData();
  return ok;
}

reg::Scanner QPXRegistry::content() {
  if (direct_) return reg::Scanner(direct_, direct_size_);
  return reg::Scanner(reinterpret_cast<const char*>(file_.dataPtr()), dword(file_.size()));
}

bool QPXRegistry::find(const char* section, const char* key, const char** value,
                       dword* length) {
  return content().FindValue(section, key, value, length);
}

bool QPXRegistry::value(const char* section, const char* key, char* buffer, dword size) {
  const char* v;
  dword n;
  if (!find(section, key, &v, &n)) return false;
  reg::CopyBounded(buffer, size, v, n);
  return true;
}

// --- reading -----------------------------------------------------------------------

dword QPXRegistry::GetString(const char* section, const char* key, const char* def,
                             char* buffer, dword size) {
  const char* v;
  dword n;
  if (find(section, key, &v, &n)) return reg::CopyBounded(buffer, size, v, n);
  if (!def) def = "";
  return reg::CopyBounded(buffer, size, def, std::strlen(def));
}

int QPXRegistry::GetInt(const char* section, const char* key, int def) {
  char text[reg::kKeyPiece + 1];
  return value(section, key, text, sizeof text) ? reg::ToInt(text) : def;
}

float QPXRegistry::GetFloat(const char* section, const char* key, float def) {
  char text[reg::kKeyPiece + 1];
  return value(section, key, text, sizeof text) ? float(std::strtod(text, nullptr)) : def;
}

// The section-less reads: the application's section, then "System". Both
// headers are found in one pass over the file.
QPXRegistry::Lookup QPXRegistry::lookup(const char* key) {
  Lookup l;
  const reg::Scanner scan = content();
  reg::Piece headers[2];
  bool found[2];
  if (!key) return l;
  scan.FindSections(QPXSystem::AppName, "System", headers, found);
  reg::Piece line;
  dword end;
  const char* k;
  dword k_length;
  if (found[0] && scan.FindKey(headers[0], key, &line, &end))
    l.app = scan.KeyLine(line, &k, &k_length, &l.app_value, &l.app_length);
  if (found[1] && scan.FindKey(headers[1], key, &line, &end))
    l.system = scan.KeyLine(line, &k, &k_length, &l.system_value, &l.system_length);
  return l;
}

dword QPXRegistry::GetString(const char* key, const char* def, char* buffer, dword size) {
  const Lookup l = lookup(key);
  dword n = l.app ? reg::CopyBounded(buffer, size, l.app_value, l.app_length)
                  : reg::CopyBounded(buffer, size, "", 0);
  if (n > 0) return n;
  if (l.system) return reg::CopyBounded(buffer, size, l.system_value, l.system_length);
  if (!def) def = "";
  return reg::CopyBounded(buffer, size, def, std::strlen(def));
}

// The application's value counts when it is not empty in its 80-character
// buffer; else the value in "System", else the default.
bool QPXRegistry::lookupNumber(const char* key, char* text, dword size) {
  const Lookup l = lookup(key);
  if (l.app && reg::CopyBounded(text, kAppValueBuffer < size ? kAppValueBuffer : size,
                                l.app_value, l.app_length) > 0)
    return true;
  if (!l.system) return false;
  reg::CopyBounded(text, size, l.system_value, l.system_length);
  return true;
}

int QPXRegistry::GetInt(const char* key, int def) {
  char text[reg::kKeyPiece + 1];
  return lookupNumber(key, text, sizeof text) ? reg::ToInt(text) : def;
}

float QPXRegistry::GetFloat(const char* key, float def) {
  char text[reg::kKeyPiece + 1];
  return lookupNumber(key, text, sizeof text) ? float(std::strtod(text, nullptr)) : def;
}

// --- writing -----------------------------------------------------------------------

dword QPXRegistry::WriteString(const char* section, const char* key, const char* value) {
  if (!key && value) return 0;  // only DeleteKey drops whole sections
  return store(section, key, value);
}

dword QPXRegistry::WriteInt(const char* section, const char* key, sdword value) {
  char text[16];
  std::snprintf(text, sizeof text, "%ld", long(value));
  return WriteString(section, key, text);
}

dword QPXRegistry::WriteFloat(const char* section, const char* key, float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", double(value));
  return WriteString(section, key, text);
}

dword QPXRegistry::DeleteKey(const char* section, const char* key) {
  return store(section, key, nullptr);
}

dword QPXRegistry::WriteString(const char* key, const char* value) {
  return WriteString(QPXSystem::AppName, key, value);
}
dword QPXRegistry::WriteInt(const char* key, sdword value) {
  return WriteInt(QPXSystem::AppName, key, value);
}
dword QPXRegistry::WriteFloat(const char* key, float value) {
  return WriteFloat(QPXSystem::AppName, key, value);
}
dword QPXRegistry::DeleteKey(const char* key) { return DeleteKey(QPXSystem::AppName, key); }

bool QPXRegistry::writable() {
  if (unreadable_) return false;
  if (created_) return true;  // the write-back will tell
  if (writable_ < 0) {
    // Opening for update changes nothing, but fails on a read-only file,
    // which the write-back (a rename beside it) would replace regardless;
    // for root it does not fail, so the write bits are asked as well.
    std::FILE* f = dos::Fopen(file_.name.text(), "r+b");
    writable_ = f && !dos::Inspect(file_.name.text()).read_only ? 1 : 0;
    if (f) std::fclose(f);
  }
  return writable_ == 1;
}

// The writing rules. Key null: the section goes; value null: the key goes.
dword QPXRegistry::store(const char* section_in, const char* key_in, const char* value_in) {
  if (!section_in) return 0;
  // What could not be read back as written is refused.
  if (std::strlen(section_in) > kMaxSectionName || HasAny(section_in, "]\r\n")) return 0;
  if (key_in && (!key_in[0] || key_in[0] == '[' || HasAny(key_in, "=\r\n"))) return 0;
  if (value_in && (!key_in || HasAny(value_in, "\r\n") ||
                   std::strlen(key_in) + 1 + std::strlen(value_in) > kMaxKeyLine))
    return 0;
  if (!writable()) {
    if (heapless_) {
      std::printf("ERROR: registry not written: the memory manager is shut down\n");
      std::fflush(stdout);
    } else {
      Report(unreadable_ ? "cannot be read, so it is not written" : "is read-only",
             file_.name.text());
    }
    return 0;
  }
  // The arguments may live in blocks that move while the content is built.
  const std::string section = section_in;
  const std::string key = key_in ? key_in : "";
  const std::string value = value_in ? value_in : "";
  const bool has_key = key_in != nullptr;
  const bool has_value = value_in != nullptr;

  QPXMemFile scratch;
  {
    // The old content is read in place while the scratch grows.
    HAny<void> old = file_.dataHandle();
    QPXSwapGuard guard(old.handle);
    const reg::Scanner scan = content();
    Builder out(scan, scratch);
    const dword size = scan.size();
    reg::Piece header;
    if (!scan.FindSection(section.c_str(), &header)) {
      out.copy(0, size);
      if (has_key) {
        out.put("\r\n\r\n");
        out.header(section.data(), dword(section.size()));
        if (has_value) out.keyLine(key.c_str(), value.c_str());
      }
    } else if (!has_key) {
      out.copy(0, header.begin);
      out.endPartial();
      // The whole section goes, up to the next header.
      reg::Piece p;
      dword next = size;
      const char* name;
      dword n;
      for (dword at = header.next; scan.Next(at, reg::kKeyPiece, &p); at = p.next) {
        if (scan.Header(p, &name, &n)) {
          next = p.begin;
          break;
        }
      }
      out.copy(next, size);
    } else {
      reg::Piece line;
      dword keys_end;
      const bool found = scan.FindKey(header, key.c_str(), &line, &keys_end);
      out.copy(0, header.begin);
      out.endPartial();
      out.header(section.data(), dword(section.size()));
      dword rest = header.next;
      if (found) {
        out.copy(rest, line.begin);
        out.endPartial();
        rest = scan.LineAfter(line.begin);  // the key's line goes whole
      }
      // Replaced where it was, or new at the top of the section.
      if (has_value) out.keyLine(key.c_str(), value.c_str());
      out.copy(rest, size);
    }
    if (!out.finish()) return 0;
  }
  file_.swapData(scratch);
  modified_ = true;
  return 1;
}

HClass<IQPXRegistrySection> QPXRegistry::GetSection(const char* section) {
  if (!section) return {};
  word handle = self;
  if (!QPXMemHandles::IsValid(handle)) handle = QPXMemHandles::AddCheckPtr(this);
  QPXRegistrySection* s = new QPXRegistrySection(section, handle);
  if (s) QPXMem::SetPtrData(s, "QPXRegistrySection");
  return HClass<IQPXRegistrySection>::adopt(s);
}

}  // namespace

IQPXRegistry::~IQPXRegistry() = default;
IQPXRegistrySection::~IQPXRegistrySection() = default;

// --- QPXSystem -----------------------------------------------------------------------

HClass<IQPXRegistry> QPXSystem::GetRegistry(const char* file) {
  QPXRegistry* r = new QPXRegistry(file);
  if (!r) return {};
  QPXMem::SetPtrData(r, "QPXRegistry");
  HClass<IQPXRegistry> h = HClass<IQPXRegistry>::adopt(r);
  r->self = h.handle;
  return h;
}

// The statics make their registry object on the stack: the cycle is the
// same, without a block for the object.

dword QPXSystem::GetRegistryString(const char* key, const char* def, char* buffer, dword size) {
  QPXRegistry r(reg::kFileName);
  return r.GetString(key, def, buffer, size);
}

dword QPXSystem::GetRegistryString(const char* section, const char* key, const char* def,
                                   char* buffer, dword size, const char* file) {
  QPXRegistry r(file);
  return r.GetString(section, key, def, buffer, size);
}

int QPXSystem::GetRegistryInt(const char* key, int def) {
  QPXRegistry r(reg::kFileName);
  return r.GetInt(key, def);
}

int QPXSystem::GetRegistryInt(const char* section, const char* key, int def, const char* file) {
  QPXRegistry r(file);
  return r.GetInt(section, key, def);
}

// 0 also when the change could not be written back: the caller must not
// think a setting stored that is not on disk.
dword QPXSystem::WriteRegistryString(const char* key, const char* value) {
  QPXRegistry r(reg::kFileName);
  if (!r.WriteString(key, value)) return 0;
  return r.save() ? 1 : 0;
}

dword QPXSystem::WriteRegistryString(const char* section, const char* key, const char* value,
                                     const char* file) {
  QPXRegistry r(file);
  if (!r.WriteString(section, key, value)) return 0;
  return r.save() ? 1 : 0;
}

sbyte QPXSystem::_FindSection(const char*, QPXFile*) { return 0; }
char* QPXSystem::_FindKey(const char*, QPXFile*) { return nullptr; }
