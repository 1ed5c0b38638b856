// The device list: plug-ins loaded by the names "oxa.ini" gives them, the
// calls fanned out to their devices, Override, and the stored settings.
// Main line only.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "Evt_qv9m.h"
#include "extender/extender.h"

// --- IQPXDevice: what a device need not implement -------------------------------

sbyte IQPXDevice::cmd(unsigned, unsigned, unsigned) { return 0; }
// Zero means not handled; WinEvent then answers true only if another device does.
sbyte IQPXDevice::winEvent(unsigned, unsigned, unsigned short, unsigned) { return 0; }
void IQPXDevice::poll() {}
void IQPXDevice::show() {}
void IQPXDevice::hide() {}
void IQPXDevice::reset() {}
sbyte IQPXDevice::isPresent() { return 1; }
const char* IQPXDevice::getVersion() { return nullptr; }
unsigned IQPXDevice::getStateSize() { return 0; }
void IQPXDevice::storeState(QPXFile&) {}
void IQPXDevice::restoreState(QPXFile&) {}


namespace {

using Entry = QPXDevice::Entry;

// Kept in load order, which decides who wins when two devices share an id: Find stops at the
// first.
constinit MArray<Entry> g_devices;

// More keys than the loader has module slots would only load the same
// plug-ins again; a huge count would read keys for hours.
constexpr int kMaxInputs = 256;
constexpr dword kNameSize = 120;  // "input%ld" values: up to 119 characters

// The loop ends with the shorter string, so the last comparison is true only when both have ended.
// The casts matter because tolower is undefined for negative char values.
bool SameNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

// Flushed at once, so a half-finished install line is visible while the plug-in is still loading
// or opening.
void Say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Keeps a device in place: its own operations may allocate, and an object
// that compaction moves cannot run code on itself.
HClass<IQPXDevice> Pinned(HClass<IQPXDevice> device) {
  if (device.isSet()) QPXMem::ClrMovable(HAny<void>(device.handle));
  return device;
}

// Frees the block without calling close() and resets the caller's handle, so it can't be used or
// freed again through that variable.
void Free(HClass<IQPXDevice>& device) {
  HAny<void> block(device.handle);
  block.release();
  device = HClass<IQPXDevice>();
}

const char* NameOf(IQPXDevice* device) {
  const char* name = device->getName();
  return name ? name : "";
}

// Answers false only when a required device fails; an optional one that fails leaves no output and
// counts as success.
bool Install(const char* file, bool optional) {
  char device_name[1024];
  QPXSystem::AsDeviceName(device_name, file);
  if (!optional) Say("Installing '");

  const std::uintptr_t library = qpx::pc::LoadLibraryA(device_name);
  QPXDeviceCreate create = nullptr;
  HClass<IQPXDevice> device;
  // Library values below 32 count as load failures, here and wherever a library is unloaded.
  bool ok = library >= 32;
  if (ok) create = reinterpret_cast<QPXDeviceCreate>(qpx::pc::GetProcAddress(library, "DeviceCreate"));
  if (create) device = Pinned(create());
  ok = create && device.isSet() && device->open() != 0;

  if (ok) {
    // The opening words of an optional device's line wait until it has opened, since a failure
    // must print nothing.
    if (optional) Say("Installing '");
    IQPXDevice* d = device.ptr();
    Say(NameOf(d));
    const char* version = d->getVersion();
    if (version && *version) {
      Say("' Ver. ");
      Say(version);
      Say(" : OK\n");
    } else {
      Say("': OK\n");
    }
    if (g_devices.add({library, create, device})) return true;
  }

  // Reached from every failed step, so each part is tested by itself. close() runs even when
  // open() answered false, so a device must cope with that. The library goes last because close()
  // is code inside it.
  if (device.isSet()) device->close();
  if (device.isValid()) Free(device);
  if (library >= 32) qpx::pc::FreeLibrary(library);
  if (optional) return true;
  Say(device_name);
  Say("': FAILED\n");
  return false;
}

// Works on a copy of each entry and reads the count again on every pass, so a call that changes
// the list leaves no dangling reference to an entry.
template <class F> void ForEachDevice(F&& f) {
  for (dword i = 0; i < g_devices.count(); ++i) {
    const Entry e = g_devices[i];
    if (e.device.isSet()) f(e.device.ptr());
  }
}

// The index of the first entry whose device has the id, or -1.
sdword Find(unsigned id) {
  for (dword i = 0; i < g_devices.count(); ++i) {
    const Entry e = g_devices[i];
    if (e.device.isSet() && e.device->getDeviceId() == id) return sdword(i);
  }
  return -1;
}

// Written byte by byte, lowest first, whatever the machine's own order: 0x10001 becomes 01 00 01
// 00.
void PutU32(QPXFile& file, dword v) {
  const byte b[4] = {byte(v), byte(v >> 8), byte(v >> 16), byte(v >> 24)};
  file.write(b, 1, 4);
}
bool GetU32(QPXFile& file, dword* v) {
  byte b[4];
  // A short read leaves *v as it was.
  if (file.read(b, 1, 4) != 4) return false;
  *v = dword(b[0]) | dword(b[1]) << 8 | dword(b[2]) << 16 | dword(b[3]) << 24;
  return true;
}

// Writes v over the four bytes at `at`. A memory file cuts itself at the
// position it writes, so its bytes are changed in place instead.
void PatchU32(QPXFile& file, sdword at, dword v) {
  if (auto* memory = dynamic_cast<QPXMemFile*>(&file)) {
    byte* data = memory->dataPtr();
    if (data && at >= 0 && long(at) + 4 <= memory->size()) {
      const byte b[4] = {byte(v), byte(v >> 8), byte(v >> 16), byte(v >> 24)};
      std::memcpy(data + at, b, 4);
    }
    return;
  }
  // The position is put back afterwards, so the next record follows the data already written
  // instead of overwriting it.
  const sdword end = file.position;
  file.position = at;
  PutU32(file, v);
  file.position = end;
}

}  // namespace

sbyte QPXDevice::Init() {
  HClass<IQPXRegistry> registry = QPXSystem::GetRegistry("oxa.ini");
  // Without a registry there is nothing to load, and so no required device that failed.
  if (!registry.isSet()) return 1;
  int inputs = registry->GetInt("inputs", 0);
  if (inputs > kMaxInputs) {
    std::printf("ERROR: QPXDevice, inputs=%d is more than %d; input1 to input%d are read\n",
                inputs, kMaxInputs, kMaxInputs);
    std::fflush(stdout);
    inputs = kMaxInputs;
  }
  bool all_required = true;
  // A zero or negative count loads nothing. A failed device doesn't end the loop; the others are
  // still tried.
  for (long i = 1; i <= inputs; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "input%ld", i);
    char value[kNameSize];
    registry->GetString(key, "(none)", value, kNameSize);
    if (SameNoCase(value, "(none)")) continue;
    bool optional = false;
    // Cuts the value at the first comma: "pad,optional" loads "pad" as optional. The rest must
    // match in full, so a blank after the comma makes the device required.
    if (char* comma = std::strchr(value, ',')) {
      *comma = 0;
      optional = SameNoCase(comma + 1, "OPTIONAL");
    }
    if (!Install(value, optional)) all_required = false;
  }
  registry.destroy();
  return sbyte(all_required);
}

void QPXDevice::Deinit() {
  for (dword i = 0; i < g_devices.count(); ++i) {
    Entry e = g_devices[i];
    // The create function points into the library, so the entry is emptied and written back before
    // that library is unloaded. Closing and freeing come earlier for the same reason: close() runs
    // plug-in code.
    e.create = nullptr;
    if (e.device.isSet()) e.device->close();
    if (e.device.isValid()) Free(e.device);
    g_devices[i] = e;
    if (e.library >= 32) qpx::pc::FreeLibrary(e.library);
  }
  g_devices.clear();
}

void QPXDevice::Poll() { ForEachDevice([](IQPXDevice* d) { d->poll(); }); }
void QPXDevice::Show() { ForEachDevice([](IQPXDevice* d) { d->show(); }); }
void QPXDevice::Hide() { ForEachDevice([](IQPXDevice* d) { d->hide(); }); }

sbyte QPXDevice::WinEvent(unsigned a, unsigned b, unsigned short c, unsigned d) {
  bool any = false;
  // The call stands left of the ||, so an earlier true answer can't short-circuit it and leave
  // later devices unasked.
  ForEachDevice([&](IQPXDevice* device) { any = device->winEvent(a, b, c, d) != 0 || any; });
  return sbyte(any);
}

sbyte QPXDevice::Cmd(unsigned id, unsigned a, unsigned b, unsigned c) {
  for (dword i = 0; i < g_devices.count(); ++i) {
    const Entry e = g_devices[i];
    if (!e.device.isSet() || e.device->getDeviceId() != id) continue;
    if (const sbyte answer = e.device->cmd(a, b, c)) return answer;
  }
  return 0;
}

unsigned QPXDevice::GetDeviceID(const char* name) {
  if (!name) return 0xFFFFFFFF;
  for (dword i = 0; i < g_devices.count(); ++i) {
    const Entry e = g_devices[i];
    // Unlike the values in the settings file, names are compared with case. A device without a
    // name matches "".
    if (e.device.isSet() && std::strcmp(NameOf(e.device.ptr()), name) == 0)
      return e.device->getDeviceId();
  }
  return 0xFFFFFFFF;
}

const char* QPXDevice::GetDeviceName(unsigned id) {
  const sdword i = Find(id);
  return i < 0 ? nullptr : g_devices[dword(i)].device->getName();
}

// The new object is neither opened nor added to the list, so Deinit won't close or free it.
HClass<IQPXDevice> QPXDevice::Create(unsigned id) {
  const sdword i = Find(id);
  if (i < 0) return HClass<IQPXDevice>();
  const QPXDeviceCreate create = g_devices[dword(i)].create;
  return create ? Pinned(create()) : HClass<IQPXDevice>();
}

sbyte QPXDevice::Override(unsigned id, QPXDeviceCreate create, QPXDeviceCreate& oldCreate,
                          HClass<IQPXDevice>& oldDevice) {
  const sdword i = Find(id);
  if (i >= 0) {
    // The entry keeps its library when the device is replaced, so Deinit still unloads the
    // plug-in. Nothing is unloaded here, because the function and device handed back still run its
    // code.
    Entry e = g_devices[dword(i)];
    Say("Overriding ");
    Say(NameOf(e.device.ptr()));
    Say("\n");
    oldCreate = e.create;
    oldDevice = e.device;
    if (create) {
      e.create = create;
      e.device = Pinned(create());
      g_devices[dword(i)] = e;
    } else {
      g_devices.removeAt(dword(i));
    }
    return 1;
  }
  if (!create) return 0;
  Say("Adding\n");
  const HClass<IQPXDevice> device = Pinned(create());
  // Library 0 is below 32, so Deinit frees the device but unloads nothing. The two old-value
  // outputs stay untouched on this path.
  return sbyte(g_devices.add({0, create, device}));
}

sbyte QPXDevice::StoreOn(QPXFile& file) {
  const dword count = g_devices.count();
  PutU32(file, count);
  for (dword i = 0; i < count; ++i) {
    const Entry e = g_devices[i];
    const sdword at = file.position;
    // Holds the place of the length, unknown until the device has written its bytes. For a record
    // at 4 that ends at 24, the patch stores 24 - 4 - 8 = 12, leaving out the length and id words.
    PutU32(file, 0);
    // An entry without a device still gets a record, so the number of records matches the count
    // written first.
    PutU32(file, e.device.isSet() ? e.device->getDeviceId() : 0xFFFFFFFF);
    if (e.device.isSet()) e.device->storeState(file);
    const sdword end = file.position;
    PatchU32(file, at, end >= at + 8 ? dword(end - at - 8) : 0);
  }
  return 1;
}

sbyte QPXDevice::RestoreFrom(QPXFile& file) {
  dword count = 0;
  // A file that ends before the count holds no settings, which is not an error.
  if (!GetU32(file, &count)) return 1;
  for (dword r = 0; r < count; ++r) {
    dword length = 0, id = 0;
    if (!GetU32(file, &length) || !GetU32(file, &id)) break;
    const sdword data = file.position;
    const sdword i = Find(id);
    if (i >= 0) {
      const QPXDeviceCreate create = g_devices[dword(i)].create;
      HClass<IQPXDevice> fresh = create ? Pinned(create()) : HClass<IQPXDevice>();
      if (fresh.isSet()) fresh->restoreState(file);
      // Freed without close(), as it was never opened. The listed device itself is not called
      // beyond its id.
      if (fresh.isValid()) Free(fresh);
    }
    // The next record is found from the stored length, not from what the device read, so unknown
    // ids and partial reads are stepped over. The sum is 64 bits wide: a length of 0xFFFFFFFF ends
    // the loop instead of wrapping to an earlier position.
    const long long next = (long long)data + length;
    if (data < 0 || next > 0x7FFFFFFF) break;  // past any file a position can reach
    file.position = sdword(next);
  }
  return 1;
}

dword QPXDevice::Count() { return g_devices.count(); }

QPXDevice::Entry QPXDevice::At(dword index) {
  // An index past the end gives an empty entry, so callers can test the device handle instead of
  // the range.
  return index < g_devices.count() ? g_devices[index] : Entry{0, nullptr, HClass<IQPXDevice>()};
}
