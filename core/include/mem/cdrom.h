// CD-ROM drives and CD audio through MSCDEX (INT 2Fh, AH = 15h), reached
// through the extender's real-mode interrupt service and two 2048-byte
// buffers in conventional memory (a request buffer and a transfer buffer,
// allocated on first use and kept until the process ends).
//
// Drives and tracks are objects from the temporary heap owned by HClass
// handles; a track refers to its drive through the drive's handle, so the
// drive must outlive its tracks. In debugger mode there is no CD-ROM
// support: the factories answer the null handle. Requests are made one at a
// time from the game's main thread.
//
// Device requests (every use of 1510h) need MSCDEX 2.10 or later; an older
// (or silent) MSCDEX makes each of them print the version message and fail
// with status 0x8000. File names and sector reads use direct functions and
// work with any version.
#pragma once
#include "export.h"
#include "handles.h"
#include "types.h"

// Filled by IQPXCDROM::GetCapabilities: flag bytes, 1 = yes, 0 = no.
struct QPXCDROMCapabilities {
  dword user;  // left as the caller set it
  byte cookedAndRaw;   // device status bit 2
  byte readWrite;      // bit 3
  byte dataAndAudio;   // bit 4
  byte interleaving;   // bit 5
  byte prefetching;    // bit 7
  byte audioChannels;  // bit 8
  byte redBook;        // bit 9
  byte subChannels;    // bit 12
};

class IQPXCDTrack;

class MEM_QV9M_API IQPXCDROM : public QPXManaged {
 public:
  // A drive letter (either case), or -1 for the first CD-ROM drive.
  static HClass<IQPXCDROM> Create(char drive);
  // A new handle for the next CD-ROM drive after the given one (which is
  // left alone); the first drive for a null or dangling handle.
  static HClass<IQPXCDROM> Next(HClass<IQPXCDROM> drive);

  // Slot order is part of the interface. "Reported" requests print
  // "Error while MSCDEX command '<name>'" when they fail.
  virtual sbyte IsPresent() = 0;                                     // 0: always true
  // 1502h-1504h: the file names the disc's volume descriptor gives (up to
  // 38 bytes with the zero); the empty string on failure.
  virtual sbyte GetNoticeFileName(char* name) = 0;                   // 1
  virtual sbyte GetAbstractFileName(char* name) = 0;                 // 2
  virtual sbyte GetBibliographyFileName(char* name) = 0;             // 3
  virtual sbyte GetMSCDEXVersion(int& major, int& minor) = 0;        // 4: asks afresh
  virtual sbyte GetCapabilities(QPXCDROMCapabilities& caps) = 0;     // 5: reported
  virtual dword GetVolumeSize() = 0;                                 // 6: sectors, 0 on failure
  virtual char GetDriveLetter() = 0;                                 // 7
  virtual int GetDriveNumber() = 0;                                  // 8: 0 = A
  virtual sbyte GetTrackRange(int& first, int& last) = 0;            // 9: quiet
  virtual dword GetLeadOut() = 0;                                    // 10: Red Book, quiet
  virtual HClass<IQPXCDTrack> GetTrack(int track) = 0;               // 11
  // The channel operations report failed requests but answer true.
  virtual sbyte GetChannelVolumes(int& volume0, int& volume1, int& volume2, int& volume3) = 0;  // 12
  virtual sbyte GetVolume(int& left, int& right) = 0;                                          // 13
  virtual sbyte SetChannelVolumes(int volume0, int volume1, int volume2, int volume3) = 0;      // 14
  virtual sbyte SetVolume(int left, int right) = 0;  // 15: channels 2 and 3 get 0
  virtual sbyte GetChannelInputs(int& input0, int& input1, int& input2, int& input3) = 0;      // 16
  virtual sbyte SetChannelInputs(int input0, int input1, int input2, int input3) = 0;          // 17
  virtual sbyte IsBusy() = 0;                                        // 18: audio playing
  virtual sbyte IsDoorOpen() = 0;                                    // 19
  virtual sbyte IsDoorLocked() = 0;                                  // 20
  virtual sbyte HasDisc() = 0;                                       // 21
  virtual sbyte HasMediaChanged() = 0;                               // 22
  virtual sbyte Eject() = 0;                                         // 23
  virtual sbyte CloseTray() = 0;                                     // 24
  virtual sbyte LockDoor(sbyte lock) = 0;                            // 25
  virtual sbyte ResetDrive() = 0;                                    // 26
  virtual sbyte Seek(long sector, char mode) = 0;                    // 27: 0 High Sierra, 1 Red Book; quiet
  // One 2048-byte sector at a time (the transfer buffer holds one).
  virtual sbyte ReadSectors(void* buffer, long sector, int count) = 0;         // 28
  virtual sbyte WriteSectors(const void* buffer, long sector, int count) = 0;  // 29

  // After the slots, so that their order stays as it is: the objects hold no
  // resources, and this lets an HClass handle destroy one through the interface.
  virtual ~IQPXCDROM() = default;
};

class MEM_QV9M_API IQPXCDTrack : public QPXManaged {
 public:
  virtual sbyte IsDataTrack() = 0;          // 0
  virtual long GetLength() = 0;             // 1: sectors (1/75 s), 0 for an illegal track
  virtual sbyte Play() = 0;                 // 2: false for a data track, which sends nothing
  virtual sbyte Stop() = 0;                 // 3: stops (pauses) the drive's audio
  virtual sbyte Resume() = 0;               // 4
  // Plays from `seconds` after the start of the last play request (seconds
  // may be negative) to that request's end.
  virtual sbyte PlayFrom(int seconds) = 0;  // 5

  virtual ~IQPXCDTrack() = default;  // after the slots, as for IQPXCDROM
};
