// Input devices: the interface of a device object (IQPXDevice) and the
// device list (QPXDevice), which loads the plug-ins that "oxa.ini" names and
// fans the game's calls out to their devices.
//
// A plug-in is a shared library that exports "DeviceCreate", a function
// without arguments that returns a new device object in a handle (or the
// invalid handle 0xFFFF):
//
//   extern "C" EVT_QV9M_API HClass<IQPXDevice> DeviceCreate() {
//     return HClass<IQPXDevice>::adopt(new MyDevice);
//   }
//
// Device objects live in the managed heap (QPXManaged's operator new). The
// library keeps every block it gets from a create function in place (not
// movable), so a device may allocate inside its own operations. There is no
// virtual destructor: the library ends a device with close() and then frees
// its block, so a device keeps nothing that needs destroying beyond what
// close() releases. Settings restored with restoreState go to a fresh object
// that is freed right after (without close): keep them where all objects of
// the plug-in share them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mem/file.h"
#include "mem/handles.h"
#include "mem/types.h"
#include "export.h"

class EVT_QV9M_API IQPXDevice : public QPXManaged {
 public:
  IQPXDevice() = default;
  IQPXDevice(const IQPXDevice&) = delete;
  IQPXDevice& operator=(const IQPXDevice&) = delete;

  // Slot order is part of the interface.
  virtual sbyte open() = 0;                                       // 0: false = not usable
  virtual void close() = 0;                                       // 1: before the block is freed
  virtual sbyte cmd(unsigned a, unsigned b, unsigned c);          // 2: non-zero = handled
  virtual sbyte winEvent(unsigned a, unsigned b, unsigned short c, unsigned d);  // 3
  virtual void poll();                                            // 4
  virtual void show();                                            // 5
  virtual void hide();                                            // 6
  virtual void reset();                                           // 7: default settings again
  virtual sbyte isPresent();                                      // 8: the hardware answers
  virtual unsigned getDeviceId() = 0;                             // 9
  virtual const char* getName() = 0;                              // 10
  virtual const char* getVersion();                               // 11: null or "" = none
  virtual unsigned getStateSize();                                // 12: bytes storeState writes
  virtual void storeState(QPXFile& file);                         // 13
  virtual void restoreState(QPXFile& file);                       // 14

 protected:
  // Not virtual and not public: a device is never deleted, its block is freed.
  ~IQPXDevice() = default;
};

using QPXDeviceCreate = HClass<IQPXDevice> (*)();

class EVT_QV9M_API QPXDevice {
 public:
  // One entry of the list, in load order.
  struct Entry {
    std::uintptr_t library;   // the plug-in (0: added by Override)
    QPXDeviceCreate create;   // its create function
    HClass<IQPXDevice> device;
  };

  // Loads every device of "inputs" and "input1", "input2", ... (values
  // "file[,OPTIONAL]", "(none)" skipped) and prints one install line for
  // each. False when a required device failed. Appends to the list.
  static sbyte Init();
  // Closes and frees every device, unloads every plug-in, empties the list.
  static void Deinit();

  static void Poll();
  static void Show();
  static void Hide();
  // Every device is asked; true when any answered true.
  static sbyte WinEvent(unsigned a, unsigned b, unsigned short c, unsigned d);
  // cmd(a, b, c) on the devices with that id in list order until one answers
  // non-zero; that answer, or 0.
  static sbyte Cmd(unsigned id, unsigned a, unsigned b, unsigned c);
  static unsigned GetDeviceID(const char* name);  // 0xFFFFFFFF when none
  static const char* GetDeviceName(unsigned id);  // null when none
  // A further object from the create function of the first device with that
  // id; the caller owns it (free it with HAny<void>(h).release() after
  // close() if it opened it). The invalid handle when none.
  static HClass<IQPXDevice> Create(unsigned id);
  // Replaces (create given) or removes (create null) the first device with
  // that id, handing its create function and device to the caller; adds a
  // device when none has the id and create is given.
  static sbyte Override(unsigned id, QPXDeviceCreate create, QPXDeviceCreate& oldCreate,
                        HClass<IQPXDevice>& oldDevice);
  // Settings of every device at the file's position: u32 count, then per
  // device u32 length, u32 id, the device's bytes (little-endian). The file
  // must allow writing at an earlier position (not opened for appending).
  static sbyte StoreOn(QPXFile& file);
  static sbyte RestoreFrom(QPXFile& file);

  // The list (for tests and tools; changing it is for Init/Override only).
  static dword Count();
  static Entry At(dword index);
};
