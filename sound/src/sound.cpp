// QPXSound: starting and stopping the card's driver, and the sound table.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "internal.h"
#include "ufs_qv9m.h"

namespace sos = qpx::pc::sos;
using namespace qpx::snd;

// Nonzero between TurnOn and Deinit. DriverHandle and ServiceEvent mean something only during that
// time.
sbyte QPXSound::On = 0;
word QPXSound::MasterVolume = QPXSound::kFullVolume;
HSimple<QPXSoundClass> QPXSound::Sounds;
dword QPXSound::NSounds = 0;
dword QPXSound::Port = 0;
dword QPXSound::IRQ = 0;
dword QPXSound::DMA = 0;
unsigned int QPXSound::DriverHandle = 0;
unsigned int QPXSound::ServiceEvent = 0;
// Kit handle of the latest play of caller-owned bytes, or -1; the one sample StopAll acts on.
int QPXSound::LastDirect = -1;
// The first NDelayed places are in use, ordered by delay. Each delay counts from the latest
// Process call, not from the time of queueing.
QPXSound QPXSound::DelayQueue[QPXSound::kMaxDelayed];
int QPXSound::NDelayed = 0;
// Index of the table entry Process examines next. It is reduced modulo NSounds before use, so a
// table that has shrunk does no harm.
dword QPXSound::RoundRobin = 0;
int QPXSound::DetectCursor = -1;

namespace qpx::snd {

void Print(const char* text) { std::cout << text << std::flush; }

// " 0x%p": blanks, then "0x", then hexadecimal digits. False (value
// untouched) when the text does not have that form.
bool ParseHex(const char* text, dword* value) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  // Only a lower-case "x" is accepted, though the digits may be in either case.
  if (text[0] != '0' || text[1] != 'x') return false;
  text += 2;
  dword v = 0;
  int digits = 0;
  // Reading ends at the first character that is no hexadecimal digit, so text after the number is
  // ignored. "0x220" runs through 2 and 34 to 544. Past eight digits the highest ones are shifted
  // out.
  for (;; ++text, ++digits) {
    const char c = *text;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = v * 16 + dword(d);
  }
  // A bare "0x" is refused, and the caller's value stays as it was.
  if (!digits) return false;
  *value = v;
  return true;
}

}  // namespace qpx::snd

namespace {

constexpr const char* kDigital = "DIGITAL";
constexpr const char* kIni = "oxa.ini";
// Layout of an index record: 16 name bytes, three 32-bit values (size, loop point, loop length),
// three 16-bit values (loop count, volume, id) and two bytes written as zero. ReadIndex and
// WriteIndex must agree on these offsets.
constexpr std::size_t kRecordBytes = 36;


// The directory part of a path SearchPath found; "" for none.
void DirectoryOf(const char* path, char* dir, std::size_t size) {
  const char* file = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') file = p + 1;
  std::size_t n = std::size_t(file - path);
  // Drops the separator at the end but keeps a lone root: "D:\GAME\A.386" gives "D:\GAME", while
  // "\A.386" gives "\".
  if (n > 1 && (path[n - 1] == '\\' || path[n - 1] == '/')) --n;
  // A directory too long for the buffer is cut, leaving room for the terminator.
  if (n >= size) n = size - 1;
  std::memcpy(dir, path, n);
  dir[n] = '\0';
}

// Where the kit's driver file is: true and its directory, or false.
bool FindDriver(const char* file, char* dir, std::size_t size) {
  char found[1024 + 512];
  if (!QPXSystem::SearchPath(found, file)) return false;
  DirectoryOf(found, dir, size);
  return true;
}

void ReleaseTimer() { QPXCallBackTimer::Deinit(); }

// The step at which StartDriver gave up. Each of the two Init functions turns it into its own
// message.
enum class Start { kOk, kTimer, kDriverFile, kDriver, kSettings, kService };

// The common start: timer reference, driver file, system, driver, service.
// Undoes what it did on failure. The kit's code of a driver failure goes to
// *code, the settings the card took to *taken.
Start StartDriver(dword device, sos::CardSettings asked, unsigned* code,
                  sos::CardSettings* taken) {
  // This takes a reference on the timer, so each failure exit below has to give it back.
  if (!QPXCallBackTimer::Init()) return Start::kTimer;
  char dir[1024 + 512];
  if (!FindDriver(sos::kDigitalDriverFile, dir, sizeof dir)) {
    ReleaseTimer();
    return Start::kDriverFile;
  }
  sos::DigitalInitSystem(dir[0] ? dir : nullptr, 0);
  // The driver gets a copy to write into, so that the settings it took can be compared with those
  // asked for.
  sos::CardSettings settings = asked;
  sos::DigitalConfig config = {4096, 1, sos::kSampleRate, nullptr};
  unsigned handle = 0;
  *code = sos::DigitalInitDriver(device, &settings, &config, &handle);
  if (*code != sos::kOk) {
    ReleaseTimer();
    sos::DigitalUninitSystem();
    return Start::kDriver;
  }
  *taken = settings;
  // The port need only be nonzero, but IRQ and DMA must come back unchanged: asked for IRQ 5 and
  // answered with 7, the start is undone.
  if (settings.port == 0 || settings.irq != asked.irq || settings.dma != asked.dma) {
    sos::DigitalUninitDriver(handle, 1, 1);
    sos::DigitalUninitSystem();
    ReleaseTimer();
    return Start::kSettings;
  }
  unsigned event = 0;
  // The timer calls the driver's service routine at the kit's rate. The routine's address comes
  // from config, so this must follow the driver's start.
  if (!QPXCallBackTimer::Register(event, config.service, sos::kServiceRate)) {
    ReleaseTimer();
    sos::DigitalUninitDriver(handle, 1, 1);
    sos::DigitalUninitSystem();
    return Start::kService;
  }
  // The shared fields are written only after every step has succeeded, so a failed start leaves
  // them alone. Port, IRQ and DMA record what was asked for.
  QPXSound::DriverHandle = handle;
  QPXSound::ServiceEvent = event;
  QPXSound::Port = asked.port;
  QPXSound::IRQ = asked.irq;
  QPXSound::DMA = asked.dma;
  return Start::kOk;
}

// Call only after StartDriver returned kOk: once the hook is in place, a memory shortage can run
// FreeMem, which uses DriverHandle. The cast picks the overload that takes a request, and Deinit
// must remove the same one.
void TurnOn() {
  QPXSound::On = 1;
  QPXSound::LastDirect = -1;
  QPXSound::RoundRobin = 0;
  QPXSystem::AddCleanUpHook(static_cast<void (*)(unsigned int)>(&QPXSound::FreeMem));
}

void PrintService() {
  Print("QPX CallBackTimer: ");
  Print(QPXCallBackTimer::ErrorString);
  Print("\n");
}

// --- the sound table ------------------------------------------------------------

dword Le32(const byte* p) { return dword(p[0]) | dword(p[1]) << 8 | dword(p[2]) << 16 | dword(p[3]) << 24; }
// The index is little-endian. Values are put together byte by byte, so neither the host's byte
// order nor the alignment in the record buffer matters.
word Le16(const byte* p) { return word(p[0] | p[1] << 8); }
void Put32(byte* p, dword v) {
  for (int i = 0; i < 4; ++i) p[i] = byte(v >> (8 * i));
}
void Put16(byte* p, word v) {
  p[0] = byte(v);
  p[1] = byte(v >> 8);
}

// An AppName of "GAME" gives "GAME.SND".
void IndexName(char* out, std::size_t size) {
  std::snprintf(out, size, "%s.SND", QPXSystem::AppName);
}

// Replaces the table with a zeroed one. Sample bytes held by old entries are not released here, so
// LoadTable frees them first. A count of 0 is a success and leaves no table.
bool AllocateTable(dword count) {
  QPXSound::Sounds.release();
  QPXSound::NSounds = 0;
  if (count == 0) return true;
  if (!QPXSound::Sounds.resizeCount(count) || !QPXSound::Sounds.ptr()) return false;
  QPXMem::SetPtrData(QPXSound::Sounds.ptr(), "QPXSoundClass");
  std::memset(static_cast<void*>(QPXSound::Sounds.ptr()), 0, count * sizeof(QPXSoundClass));
  QPXSoundClass* t = QPXSound::Sounds.ptr();
  // Each handle gets the class's own empty value instead of being left as zero bytes.
  for (dword i = 0; i < count; ++i) t[i].data = HSimple<byte>();
  // Set last: after a failed allocation NSounds is still 0, and loops over the table do nothing.
  QPXSound::NSounds = count;
  return true;
}

// The index file: read whole, or refused whole. A count past the table's
// limit or past the file's length, a short read, or an id that is neither
// the entry's position range nor "missing" refuse it.
bool ReadIndex() {
  char name[96];
  IndexName(name, sizeof name);
  HClass<QPXFile> file;
  long limit = -1;
  bool own_disk = false;  // a disk file of ours, to close; never a view into the image
  // The copy in the library's image goes before a file on disk. The limit is taken from whichever
  // was opened.
  if (QPXUFSLib::Lib.isSet() &&
      QPXUFSLib::Lib->findEntry((std::string(kSoundDir) + "/" + name).c_str()).isSet()) {
    file = QPXUFSLib::Lib->openBin(name, kSoundDir);
    if (file.isSet()) limit = long(QPXUFSLib::Lib->getSize(name, kSoundDir));
  }
  if (!file.isSet()) {
    QPXDiskFile* disk = new QPXDiskFile;
    if (!disk) return false;
    file = HClass<QPXFile>::adopt(disk);
    if (!file->open(name, QPX_FILE_READ)) {
      file.destroy();
      return false;
    }
    own_disk = true;
    limit = file->size();
  }
  bool ok = false;
  byte head[4];
  if (file->read(head, 1, 4) == 4) {
    const dword count = Le32(head);
    // The product is taken in 64 bits so that it cannot wrap. Ten sounds need 10 * 36 + 4 = 364
    // bytes. The table is allocated only when the file is long enough.
    if (count <= QPXSound::kMaxSounds && limit >= 0 &&
        std::uint64_t(count) * kRecordBytes + 4 <= std::uint64_t(limit) && AllocateTable(count)) {
      ok = true;
      byte rec[kRecordBytes];
      for (dword i = 0; ok && i < count; ++i) {
        if (file->read(rec, 1, kRecordBytes) != kRecordBytes) {
          ok = false;
          break;
        }
        const word id = Le16(rec + 32);
        // An id is used as a table index elsewhere, so one at or past count would reach outside
        // the table.
        if (id != kMissing && id >= count) {
          ok = false;
          break;
        }
        QPXSoundClass* e = QPXSound::Sounds.ptr() + i;
        std::memcpy(e->name, rec, 16);
        // The file need not hold a terminated name, and later string calls depend on one.
        e->name[15] = '\0';
        e->size = Le32(rec + 16);
        e->loopPoint = Le32(rec + 20);
        e->loopLength = Le32(rec + 24);
        e->loopCount = Le16(rec + 28);
        e->volume = Le16(rec + 30);
        e->id = id;
        e->useCount = 0;
        e->data = HSimple<byte>();
      }
      // Drops the half-filled table, so that LoadTable can build a new one from the settings.
      if (!ok) AllocateTable(0);
    }
  }
  if (own_disk) file->close();
  file.destroy();
  return ok;
}

// One sound from its section of "oxa.ini".
void LoadEntry(dword i, const char* section) {
  char sample[128];
  char def[40];
  // Without a "sample" key the file name comes from the section: "FIRE" looks for "FIRE.RAW".
  std::snprintf(def, sizeof def, "%.15s.RAW", section);
  QPXSystem::GetRegistryString(section, "sample", def, sample, sizeof sample, kIni);
  const dword loop_point = dword(QPXSystem::GetRegistryInt(section, "looppoint", 0, kIni));
  const dword loop_length = dword(QPXSystem::GetRegistryInt(section, "looplength", 0, kIni));
  const word loop_count = word(QPXSystem::GetRegistryInt(section, "loopcount", 0, kIni));
  const word volume = word(QPXSystem::GetRegistryInt(section, "volume", 0x7FFF, kIni));
  dword size = 0;
  bool present = false;
  if (QPXUFSLib::Lib.isSet()) {
    const std::string path = std::string(kSoundDir) + "/" + sample;
    present = QPXUFSLib::Lib->findEntry(path.c_str()).isSet();
    if (present) size = QPXUFSLib::Lib->getSize(sample, kSoundDir);
  }
  QPXSoundClass* e = QPXSound::Sounds.ptr() + i;
  std::snprintf(e->name, sizeof e->name, "%.15s", section);
  e->useCount = 0;
  e->data = HSimple<byte>();
  e->volume = volume;
  // A sound whose sample is not in the library keeps its place and name, so the positions of later
  // sounds do not shift. LoadSample refuses it by its id.
  if (!present) {
    e->id = kMissing;
    e->size = e->loopPoint = e->loopLength = 0;
    e->loopCount = 0;
    return;
  }
  // The id of a present sound equals its position, which is why callers can use an id directly as
  // an index.
  e->id = word(i);
  e->size = size;
  e->loopPoint = loop_point;
  e->loopLength = loop_length;
  e->loopCount = loop_count;
}

// Saves the table for ReadIndex, which then spares a later start the walk through the settings. If
// the file cannot be opened nothing is written, and the table in memory remains usable.
void WriteIndex() {
  char name[96];
  IndexName(name, sizeof name);
  char path[1024 + 512];
  QPXSystem::SearchPath(path, name);  // not found: the name, in the current directory
  QPXMemFile* f = new QPXMemFile;
  if (!f) return;
  HClass<QPXFile> file = HClass<QPXFile>::adopt(f);
  if (!file->open(path, QPX_FILE_WRITE)) {
    file.destroy();
    return;
  }
  byte head[4];
  Put32(head, QPXSound::NSounds);
  file->write(head, 1, 4);
  for (dword i = 0; i < QPXSound::NSounds; ++i) {
    const QPXSoundClass e = QPXSound::Sounds.ptr()[i];
    byte rec[kRecordBytes] = {};
    std::memcpy(rec, e.name, 16);
    Put32(rec + 16, e.size);
    Put32(rec + 20, e.loopPoint);
    Put32(rec + 24, e.loopLength);
    Put16(rec + 28, e.loopCount);
    Put16(rec + 30, e.volume);
    Put16(rec + 32, e.id);
    file->write(rec, 1, kRecordBytes);  // may allocate: the table is read again each time
  }
  file->close();
  file.destroy();
}

// Returns 1 when the index was read or sound is off, and 0 when the table was built from the
// settings. Both Init functions pass this on, so a 0 from them can also come with sound running.
sbyte LoadTable() {
  if (!QPXSound::On) return 1;
  // Loaded again while on: the old table's samples are stopped and freed
  // first, or they would be lost with it.
  if (QPXSound::NSounds) QPXSound::FreeMem(0u);
  if (ReadIndex()) return 1;
  int count = QPXSystem::GetRegistryInt("sounds", 0);
  if (count < 0) count = 0;
  // The count is cut to kMaxSounds, the same limit ReadIndex applies, so the index written below
  // is not refused for its count.
  if (dword(count) > QPXSound::kMaxSounds) {
    std::cout << "ERROR: QPXSound: " << count << " sounds configured, the first "
              << QPXSound::kMaxSounds << " are used\n"
              << std::flush;
    count = int(QPXSound::kMaxSounds);
  }
  std::cerr << "Loading sounds" << std::flush;
  AllocateTable(dword(count));
  for (int i = 0; i < count; ++i) {
    char key[32];
    // Keys count from 1 and entries from 0: "sound1" fills entry 0.
    std::snprintf(key, sizeof key, "sound%ld", long(i + 1));
    char section[120];
    QPXSystem::GetRegistryString(key, "", section, sizeof section);
    LoadEntry(dword(i), section);
    if (i % 4 != 0) std::cerr << "." << std::flush;
  }
  std::cerr << "\n" << std::flush;
  WriteIndex();
  return 0;
}

// Stops the kit when the library goes, before anything it reads is gone.
struct Unload {
  ~Unload() {
    if (QPXSound::On) QPXSound::Deinit();
  }
} g_unload;

}  // namespace

// Starts the card from "oxa.ini". If sound is already on, the driver is left as it is and only the
// table is loaded again. Under NT it returns 1 with On still 0, so later plays do nothing.
sbyte QPXSound::Init() {
  if (QPXSystem::IsNT) return 1;
  if (!On) {
    char text[128];
    dword device = 0;
    QPXSystem::GetRegistryString(kDigital, "DeviceID    ", "", text, sizeof text, kIni);
    // A device id that cannot be read means no digital sound is set up, which counts as success,
    // unlike the zero port below.
    if (!ParseHex(text, &device)) return 1;  // no digital sound
    char device_name[80];
    QPXSystem::GetRegistryString(kDigital, "DeviceName  ", "", device_name, sizeof device_name,
                                 kIni);
    dword port = 0;
    QPXSystem::GetRegistryString(kDigital, "DevicePort  ", "0", text, sizeof text, kIni);
    // The result may be ignored: text without "0x", such as the default "0", leaves port at 0, and
    // the test below ends the start.
    ParseHex(text, &port);
    const dword irq = dword(QPXSystem::GetRegistryInt(kDigital, "DeviceIRQ   ", 5, kIni));
    const dword dma = dword(QPXSystem::GetRegistryInt(kDigital, "DeviceDMA   ", 1, kIni));
    if (port == 0) return 0;
    unsigned code = 0;
    sos::CardSettings taken = {};
    switch (StartDriver(device, {port, irq, dma}, &code, &taken)) {
      case Start::kOk:
        break;
      case Start::kTimer:
      case Start::kDriverFile:
        return 0;
      case Start::kDriver:
        Print("QPX Sound Init: ");
        Print(sos::ErrorText(code));
        Print("\n");
        return 0;
      case Start::kSettings:
        std::cout << "QPX Sound Init: Settings (Port: " << port << ", IRQ: " << irq
                  << ", DMA; " << dma << "),\n                for card '" << device_name
                  << "' not accepted from driver.\n"
                  << std::flush;
        return 0;
      case Start::kService:
        PrintService();
        return 0;
    }
    char line[160];
    std::snprintf(line, sizeof line, "Device: %s, Port: %xh, DMA: %u, IRQ: %u\n", device_name,
                  unsigned(port), unsigned(dma), unsigned(irq));
    std::cerr << line << std::flush;
    TurnOn();
  }
  return LoadTable();
}

// Unlike the other Init, this one shuts down a running driver first, so that the new settings take
// effect.
sbyte QPXSound::Init(int deviceId, int port, int dma, int irq) {
  if (QPXSystem::IsNT) return 1;
  if (On) Deinit();
  unsigned code = 0;
  sos::CardSettings taken = {};
  // CardSettings takes port, IRQ, DMA, whereas the parameters come as port, dma, irq; hence the
  // changed order.
  switch (StartDriver(dword(deviceId), {dword(port), dword(irq), dword(dma)}, &code, &taken)) {
    case Start::kOk:
      break;
    case Start::kTimer:
      Print("ERROR: CallBackTimer\n");
      return 0;
    case Start::kDriverFile:
      Print("ERROR: HMIDRV.386\n");
      return 0;
    case Start::kDriver: {
      Print("ERROR: Init Driver\n");
      char line[96];
      std::snprintf(line, sizeof line, "card:%08X, dma:%ld, irq:%ld, port:%08X\n",
                    unsigned(deviceId), long(dma), long(irq), unsigned(port));
      Print(line);
      return 0;
    }
    case Start::kSettings:
      Print("ERROR: Driver Settings\n");
      return 0;
    case Start::kService:
      PrintService();
      return 0;
  }
  TurnOn();
  return LoadTable();
}

void QPXSound::Deinit() {
  if (!On) return;
  // The timer event goes first, so that the service routine is not called on a driver that has
  // been shut down.
  QPXCallBackTimer::Unregister(ServiceEvent);
  QPXCallBackTimer::Deinit();
  // The driver stops every sample before the bytes below are freed.
  sos::DigitalUninitDriver(DriverHandle, 1, 1);
  sos::DigitalUninitSystem();
  On = 0;
  LastDirect = -1;
  // The bytes are released directly and not through FreeMem, which would ask a driver that is
  // already gone about its samples.
  for (dword i = 0; i < NSounds; ++i) {
    QPXSoundClass* e = Sounds.ptr() + i;
    HSimple<byte> data = e->data;
    e->data = HSimple<byte>();
    data.release();
  }
  Sounds.release();
  NSounds = 0;
  // From here on the memory manager no longer calls FreeMem.
  QPXSystem::RemoveCleanUpHook(static_cast<void (*)(unsigned int)>(&QPXSound::FreeMem));
}

// Larger values are cut to kFullVolume. Only the setting is stored; samples already on the card
// are not touched here.
sbyte QPXSound::SetVolume(unsigned short volume) {
  MasterVolume = volume < kFullVolume ? volume : kFullVolume;
  return 1;
}

unsigned short QPXSound::GetVolume() { return MasterVolume; }

// True while sound is off, so a loop that waits for silence comes to an end.
sbyte QPXSound::IsDone() { return !On || sos::SamplesPlaying(DriverHandle) == 0; }

// Stops only the sample in LastDirect. Sounds started from the table play on.
void QPXSound::StopAll() {
  if (!On || LastDirect < 0) return;
  sos::StopSample(DriverHandle, LastDirect);
  LastDirect = -1;
}

// Compares exactly, including case, and the first match wins. A name of 16 characters or more
// cannot match, because a stored name holds at most 15. For a sound without a sample the result is
// kMissing, not -1.
int QPXSound::GetSoundId(char* name) {
  if (!name) return -1;
  for (dword i = 0; i < NSounds; ++i) {
    const QPXSoundClass* e = Sounds.ptr() + i;
    if (std::strncmp(e->name, name, sizeof e->name) == 0 && std::strlen(name) < sizeof e->name)
      return e->id;
  }
  return -1;
}

// The text is in one static buffer that the next call overwrites, so a caller who needs it longer
// must copy it. An id outside the table gives "none".
char* QPXSound::GetSoundName(int id) {
  static char name[16];
  if (id < 0 || dword(id) >= NSounds) {
    std::strcpy(name, "none");
  } else {
    std::memcpy(name, Sounds.ptr()[id].name, sizeof name);
    name[15] = '\0';
  }
  return name;
}

sbyte QPXSound::WinEvent(unsigned int, unsigned int, unsigned short, unsigned int) { return 0; }
