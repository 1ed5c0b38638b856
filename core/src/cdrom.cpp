// CD-ROM drives and tracks over MSCDEX: device requests through the request
// buffer, control blocks, sector data and names through the transfer buffer,
// both in conventional memory.
#include <cctype>
#include <cstring>
#include <iostream>
#include <new>

#include "cdrom_internal.h"
#include "extender/extender.h"
#include "mem_qv9m.h"

namespace pc = qpx::pc;

namespace {

// 128 paragraphs of 16 bytes make 2048 bytes, exactly one kSectorBytes. The transfer buffer
// therefore holds a single sector, which is why ReadSectors and WriteSectors refuse a count above
// 1.
constexpr std::uint32_t kBufferParagraphs = 128;
constexpr dword kBufferBytes = kBufferParagraphs * 16;
constexpr dword kSectorBytes = 2048;
// Major version in the high byte, minor in the low byte, so 0x210 is 2.10 and versions compare as
// plain integers.
constexpr sdword kMinimumVersion = 0x210;

// Shared by every drive and track.
sdword g_version = 0;           // 0 = not yet asked
// Both buffers are allocated on first use by EnsureBuffers and start at offset 0 of their segment,
// so passing the segment in ES with BX = 0 addresses them completely.
dword g_request_buffer = 0;     // real-mode pointers, 0 until allocated
dword g_transfer_buffer = 0;

// Also returned by SendRequest and Ioctl when nothing could be sent, so callers need to test only
// this one bit for every kind of failure.
constexpr word kStatusError = 0x8000;
constexpr word kStatusBusy = 0x0200;

// Assembled byte by byte because the fields sit at odd offsets, such as the status word at header
// + 3 or the size at b + 1.
word Get16(const byte* p) { return word(p[0] | p[1] << 8); }
dword Get32(const byte* p) {
  return dword(p[0]) | dword(p[1]) << 8 | dword(p[2]) << 16 | dword(p[3]) << 24;
}
void Put16(byte* p, dword v) {
  p[0] = byte(v);
  p[1] = byte(v >> 8);
}
void Put32(byte* p, dword v) {
  for (int i = 0; i < 4; ++i) p[i] = byte(v >> (8 * i));
}

// Sector number of a packed Red Book address (byte 0 frame, 1 second, 2 minute).
sdword SectorOf(dword red_book) {
  // A Red Book address counts from two seconds before sector 0, at 75 frames a second. 01:00:10
  // gives (60 + 0 - 2) * 75 + 10 = 4360, and 00:02:00 gives 0.
  const sdword minute = sdword((red_book >> 16) & 0xFF);
  const sdword second = sdword((red_book >> 8) & 0xFF);
  const sdword frame = sdword(red_book & 0xFF);
  return (minute * 60 + second - 2) * 75 + frame;
}

// Inverse of SectorOf: 150 puts the two seconds back and 4500 is the frames in a minute. Sector
// 4360 becomes 4510, which splits into minute 1, second 0, frame 10, packed as 0x01000A.
dword RedBookOf(sdword sector) {
  const sdword f = sector + 150;
  const sdword minute = f / 4500;
  const sdword second = (f - minute * 4500) / 75;
  const sdword frame = f - minute * 4500 - second * 75;
  return (dword(byte(minute)) << 16) | (dword(byte(second)) << 8) | dword(byte(frame));
}

bool Carry(const pc::RealModeRegs& r) { return (r.eflags & pc::kCarryFlag) != 0; }

// Clears the whole register set first, so a register the caller did not pass goes in as 0 instead
// of leftover stack contents. The registers after the interrupt come back by value, with the carry
// flag for Carry to test.
pc::RealModeRegs Int2F(dword ax, dword bx = 0, dword cx = 0, word es = 0, dword dx = 0,
                       dword si = 0, dword di = 0) {
  pc::RealModeRegs r;
  std::memset(&r, 0, sizeof r);
  r.eax = ax;
  r.ebx = bx;
  r.ecx = cx;
  r.edx = dx;
  r.esi = si;
  r.edi = di;
  r.es = es;
  pc::IssueRealModeInterrupt(0x2F, &r);
  return r;
}

word SegmentOf(dword real_ptr) { return word(real_ptr >> 16); }

// 128 paragraphs; one give-back and one retry, then the fatal stop.
dword AllocateBuffer() {
  word segment = 0;
  dword largest = 0;
  // DosAllocate answers non-zero on failure and then leaves the available size in paragraphs in
  // largest, hence the * 16 in the message below.
  if (pc::DosAllocate(kBufferParagraphs, &segment, &largest) != 0) {
    pc::DosGiveBack(1, 1);
    if (pc::DosAllocate(kBufferParagraphs, &segment, &largest) != 0) {
      std::cout << "ERROR: unable to alloc DOS memory for CD-ROM operations.\n" << std::flush;
      std::cout << "       Asked for " << kBufferBytes << " bytes, but had only " << largest * 16
                << " bytes.\n"
                << std::flush;
      QPXMem::CallDebugger();
      // 0 keeps the buffer marked as not allocated, so a later EnsureBuffers call tries again.
      return 0;
    }
  }
  return pc::RealPtr(segment, 0);
}

// Must succeed before a buffer's segment is handed to an interrupt. After a partial failure the
// buffer already obtained is kept, and only the other one is tried again on the next call.
bool EnsureBuffers() {
  if (!g_request_buffer) g_request_buffer = AllocateBuffer();
  if (g_request_buffer && !g_transfer_buffer) g_transfer_buffer = AllocateBuffer();
  return g_request_buffer && g_transfer_buffer;
}

// 150Ch: -1 when the carry comes back, 1.00 for BX = 0.
sdword AskVersion() {
  const pc::RealModeRegs r = Int2F(0x150C);
  if (Carry(r)) return -1;
  const word bx = word(r.ebx);
  // BX = 0 is turned into 0x100 so that a stored version can never be 0, which g_version uses for
  // "not yet asked".
  return bx == 0 ? 0x100 : sdword(bx);
}

// Before every device request.
bool VersionOk() {
  // The answer is cached, a failure too: -1 is non-zero, so it is not asked again, and it fails
  // the comparison below on every later request.
  if (g_version == 0) g_version = AskVersion();
  if (g_version >= kMinimumVersion) return true;
  std::cout << "ERROR: MSCDEX is to old, please find a newer version.\n" << std::flush;
  std::cout << "       Current: " << std::hex << dword(g_version) << std::dec << ", Expected: 210\n"
            << std::flush;
  return false;
}

// Copies `size` header bytes in and back, issues 1510h; the status word.
word SendRequest(int drive, byte* header, dword size) {
  // Sends one device request, with the drive number in CX and the header in ES:BX. The caller's
  // header is overwritten with the driver's answer, whose status word lies at offset 3.
  if (!EnsureBuffers()) return kStatusError;
  if (!VersionOk()) return kStatusError;
  pc::CopyToConventional(g_request_buffer, header, size);
  Int2F(0x1510, 0, dword(drive), SegmentOf(g_request_buffer));
  pc::CopyFromConventional(header, g_request_buffer, size);
  return Get16(header + 3);
}

word SimpleRequest(int drive, byte command) {
  // A bare header: its own length in byte 0, the command in byte 2, and no data after it.
  byte h[13] = {13, 0, command};
  return SendRequest(drive, h, sizeof h);
}

const char* ControlName(byte code) {
  switch (code) {
    case 0: return "Eject Disk";
    case 1: return "Lock Door";
    case 2: return "Reset Drive";
    case 3: return "Set Audio Channel Info";
    case 4: return "Get Audio Channel Info";
    case 5: return "Close Tray";
    case 6: return "Get Device Status";
    case 8: return "Volume Size";
    case 9: return "Media Changed";
    case 10: return "Audio Disk Info";
    case 11: return "Audio Track Info";
    case 12: return "Audio Query Channel";
    case 15: return "Audio Status Info";
    default: return "";
  }
}

constexpr byte kIoctlInput = 3;
constexpr byte kIoctlOutput = 12;

// Runs a control command. The control block travels through the transfer buffer while the request
// header, in the request buffer, points at it, so the two buffers must stay separate. The block
// comes back in place: block[0] is the control code going in, and the answer follows it. With
// report false a failure prints nothing; the disk info queries (code 10) use that.
word Ioctl(int drive, byte command, byte* block, dword length, bool report) {
  if (!EnsureBuffers()) return kStatusError;
  pc::CopyToConventional(g_transfer_buffer, block, length);
  byte h[26] = {13, 0, command};
  // The driver runs in real mode, so the header carries the real-mode address of the copy, not the
  // address of block.
  Put32(h + 14, g_transfer_buffer);
  Put16(h + 18, length);
  word status = kStatusError;
  if (VersionOk()) {
    pc::CopyToConventional(g_request_buffer, h, sizeof h);
    Int2F(0x1510, 0, dword(drive), SegmentOf(g_request_buffer));
    pc::CopyFromConventional(h, g_request_buffer, sizeof h);
    status = Get16(h + 3);
  }
  pc::CopyFromConventional(block, g_transfer_buffer, length);
  if ((status & kStatusError) && report)
    std::cout << "Error while MSCDEX command '" << ControlName(block[0]) << "'\n" << std::flush;
  return status;
}

// Starts playing count sectors from a packed Red Book address. Callers clamp count to 0 or more,
// since a negative value would turn into a huge unsigned one in the header.
word PlayRequest(int drive, dword start_red_book, sdword count) {
  byte h[22] = {13, 0, 0x84};
  h[13] = 1;  // Red Book
  Put32(h + 14, start_red_book);
  Put32(h + 18, dword(count));
  return SendRequest(drive, h, sizeof h);
}

// Fetches one of the disc's file names through the transfer buffer. name may be null when only
// success matters; otherwise it must hold 38 characters, and it is set to an empty string on
// failure.
bool FileName(int drive, dword function, char* name) {
  if (!EnsureBuffers()) {
    if (name) name[0] = '\0';
    return false;
  }
  const pc::RealModeRegs r = Int2F(function, 0, dword(drive), SegmentOf(g_transfer_buffer));
  if (Carry(r)) {
    if (name) name[0] = '\0';
    return false;
  }
  // Volume descriptor file identifiers are 37 characters and a zero byte.
  if (name) pc::StringFromConventional(name, 38, g_transfer_buffer);
  return true;
}

// 150Bh: a CD-ROM drive answers BX = ADADh and AX != 0.
bool IsCdDrive(int number) {
  const pc::RealModeRegs r = Int2F(0x150B, 0, dword(word(number)));
  return word(r.ebx) == 0xADAD && word(r.eax) != 0;
}

class QPXCDROMDrive;

// One track of a disc. It stores only the track number and a handle to its drive, and asks the
// drive again on each call, so its answers follow the disc that is in the drive at that moment.
class QPXCDTrack final : public IQPXCDTrack {
 public:
  QPXCDTrack(HClass<IQPXCDROM> drive, int track) : drive_(drive), track_(track) {}

  sbyte IsDataTrack() override {
    byte b[7];
    // The top two bits of the control byte tell the kind of track: 01 is data. A failed query
    // answers 0 as well.
    return TrackInfo(Drive(), track_, b) && (b[6] & 0xC0) == 0x40;
  }
  long GetLength() override { return Length(Drive()); }
  sbyte Play() override {
    const int drive = Drive();
    byte info[7];
    TrackInfo(drive, track_, info);
    if ((info[6] & 0xC0) == 0x40) return 0;  // a data track: nothing is sent
    const long length = Length(drive);
    // Stops whatever is playing before the new play request goes out.
    SimpleRequest(drive, 0x85);
    return (PlayRequest(drive, Get32(info + 2), length > 0 ? sdword(length) : 0) & kStatusError) ? 0 : 1;
  }
  sbyte Stop() override { return (SimpleRequest(Drive(), 0x85) & kStatusError) ? 0 : 1; }
  sbyte Resume() override { return (SimpleRequest(Drive(), 0x88) & kStatusError) ? 0 : 1; }
  sbyte PlayFrom(int seconds) override {
    const int drive = Drive();
    // Audio status: the start location is at offset 3 and the end location at offset 7. It is
    // asked for before the stop request, while it still describes the current play.
    byte b[11] = {15};
    Ioctl(drive, kIoctlInput, b, sizeof b, true);
    SimpleRequest(drive, 0x85);
    // Both locations are Red Book addresses of the same answer.
    const sdword start = SectorOf(Get32(b + 3)) + sdword(seconds) * 75;
    const sdword end = SectorOf(Get32(b + 7));
    const sdword count = end - start;
    // A start at or past the end gives a count of 0 rather than a negative one.
    return (PlayRequest(drive, RedBookOf(start), count > 0 ? count : 0) & kStatusError) ? 0 : 1;
  }

 private:
  int Drive() {
    IQPXCDROM* d = drive_.ptr();
    return d ? d->GetDriveNumber() : -1;
  }
  // Fills the seven bytes of b: code, track number, packed Red Book start at offset 2, control
  // byte at offset 6. They are cleared first, so b never holds uninitialised bytes when the query
  // fails.
  static bool TrackInfo(int drive, int track, byte* b) {
    std::memset(b, 0, 7);
    b[0] = 11;
    b[1] = byte(track);
    return !(Ioctl(drive, kIoctlInput, b, 7, true) & kStatusError);
  }
  long Length(int drive) {
    byte disk[7] = {10};
    Ioctl(drive, kIoctlInput, disk, sizeof disk, false);
    const int first = disk[1], last = disk[2];
    // The range is read afresh because the disc may have been changed since GetTrack checked the
    // number.
    if (track_ < first || track_ > last) {
      std::cout << "ERROR: illegal track " << track_ << ", must be [" << first << ".." << last
                << "]\n"
                << std::flush;
      return 0;
    }
    byte info[7];
    TrackInfo(drive, track_, info);
    const sdword start = SectorOf(Get32(info + 2));
    sdword end;
    // A track runs up to the start of the next one. The last track has no successor, so its end is
    // taken from the volume size less 150 sectors.
    if (track_ < last) {
      TrackInfo(drive, track_ + 1, info);
      end = SectorOf(Get32(info + 2));
    } else {
      byte size[5] = {8};
      Ioctl(drive, kIoctlInput, size, sizeof size, true);
      end = sdword(Get32(size + 1)) - 150;
    }
    return long(end - start);
  }

  HClass<IQPXCDROM> drive_;
  int track_;
};

class QPXCDROMDrive final : public IQPXCDROM {
 public:
  explicit QPXCDROMDrive(int number) : number_(number) {}

  // MakeDrive creates this object only after IsCdDrive has confirmed the number.
  sbyte IsPresent() override { return 1; }
  sbyte GetNoticeFileName(char* name) override { return FileName(number_, 0x1502, name); }
  sbyte GetAbstractFileName(char* name) override { return FileName(number_, 0x1503, name); }
  sbyte GetBibliographyFileName(char* name) override { return FileName(number_, 0x1504, name); }
  sbyte GetMSCDEXVersion(int& major, int& minor) override {
    // Asks directly instead of going through VersionOk, so versions below the minimum are reported
    // too. 0x217 gives major 2 and minor 23.
    const sdword v = AskVersion();
    if (v == -1) {
      major = minor = 0;
      return 0;
    }
    major = v >> 8;
    minor = v & 0xFF;
    return 1;
  }
  sbyte GetCapabilities(QPXCDROMCapabilities& caps) override {
    dword bits;
    if (!DeviceStatus(&bits)) return 0;
    auto bit = [&](int n) { return byte((bits >> n) & 1); };
    caps.cookedAndRaw = bit(2);
    caps.readWrite = bit(3);
    caps.dataAndAudio = bit(4);
    caps.interleaving = bit(5);
    caps.prefetching = bit(7);
    caps.audioChannels = bit(8);
    caps.redBook = bit(9);
    caps.subChannels = bit(12);
    return 1;
  }
  dword GetVolumeSize() override {
    byte b[5] = {8};
    if (Ioctl(number_, kIoctlInput, b, sizeof b, true) & kStatusError) return 0;
    return Get32(b + 1);
  }
  char GetDriveLetter() override { return char(number_ + 'A'); }
  int GetDriveNumber() override { return number_; }
  sbyte GetTrackRange(int& first, int& last) override {
    byte b[7] = {10};
    if (Ioctl(number_, kIoctlInput, b, sizeof b, false) & kStatusError) {
      first = last = 0;
      return 0;
    }
    first = b[1];
    last = b[2];
    return 1;
  }
  dword GetLeadOut() override {
    byte b[7] = {10};
    if (Ioctl(number_, kIoctlInput, b, sizeof b, false) & kStatusError) return 0;
    // A packed Red Book address, not a sector number; SectorOf converts it.
    return Get32(b + 3);
  }
  HClass<IQPXCDTrack> GetTrack(int track) override {
    int first, last;
    // GetTrackRange must run first, as it sets first and last for the comparisons.
    if (!GetTrackRange(first, last) || track < first || track > last) return HClass<IQPXCDTrack>();
    // The track gets a handle and not the this pointer, because a block owned by a handle can be
    // moved by compaction.
    const HClass<IQPXCDROM> self(QPXMemHandles::AddCheckPtr(this));
    return HClass<IQPXCDTrack>::adopt(new QPXCDTrack(self, track));
  }
  sbyte GetChannelVolumes(int& v0, int& v1, int& v2, int& v3) override {
    // After the code byte come four pairs, one per output channel: the input at offsets 1, 3, 5, 7
    // and the volume at 2, 4, 6, 8.
    byte b[9];
    ChannelInfo(b);
    v0 = b[2];
    v1 = b[4];
    v2 = b[6];
    v3 = b[8];
    return 1;
  }
  sbyte GetVolume(int& left, int& right) override {
    int v2, v3;
    return GetChannelVolumes(left, right, v2, v3);
  }
  sbyte SetChannelVolumes(int v0, int v1, int v2, int v3) override {
    byte b[9];
    // The current settings are read first because the block is written back whole; this keeps the
    // inputs while the volumes change. SetChannelInputs does the same the other way round.
    ChannelInfo(b);
    b[2] = byte(v0);
    b[4] = byte(v1);
    b[6] = byte(v2);
    b[8] = byte(v3);
    SetChannelInfo(b);
    return 1;
  }
  // Channels 2 and 3 are set to volume 0, not left as they were.
  sbyte SetVolume(int left, int right) override { return SetChannelVolumes(left, right, 0, 0); }
  sbyte GetChannelInputs(int& i0, int& i1, int& i2, int& i3) override {
    byte b[9];
    ChannelInfo(b);
    i0 = b[1];
    i1 = b[3];
    i2 = b[5];
    i3 = b[7];
    return 1;
  }
  sbyte SetChannelInputs(int i0, int i1, int i2, int i3) override {
    byte b[9];
    ChannelInfo(b);
    b[1] = byte(i0);
    b[3] = byte(i1);
    b[5] = byte(i2);
    b[7] = byte(i3);
    SetChannelInfo(b);
    return 1;
  }
  sbyte IsBusy() override {
    byte b[5] = {6};
    const word status = Ioctl(number_, kIoctlInput, b, sizeof b, true);
    // Busy is a bit of the request's status word, not part of the control block that comes back.
    return (status & kStatusBusy) ? 1 : 0;
  }
  sbyte IsDoorOpen() override {
    dword bits;
    return DeviceStatus(&bits) && (bits & (1u << 0));
  }
  sbyte IsDoorLocked() override {
    dword bits;
    // A set bit 1 means unlocked, so the test is inverted, as it is for bit 11 (no disc) in
    // HasDisc. DeviceStatus has to come first: bits is not set when it fails, and the answer is
    // then 0.
    return DeviceStatus(&bits) && !(bits & (1u << 1));
  }
  sbyte HasDisc() override {
    dword bits;
    return DeviceStatus(&bits) && !(bits & (1u << 11));
  }
  sbyte HasMediaChanged() override {
    byte b[2] = {9};
    // Only 0xFF counts as changed; an answer of "unknown" gives 0.
    return !(Ioctl(number_, kIoctlInput, b, sizeof b, true) & kStatusError) && b[1] == 0xFF;
  }
  sbyte Eject() override { return Output1(0); }
  sbyte CloseTray() override { return Output1(5); }
  sbyte LockDoor(sbyte lock) override {
    byte b[2] = {1, byte(lock ? 1 : 0)};
    return (Ioctl(number_, kIoctlOutput, b, sizeof b, true) & kStatusError) ? 0 : 1;
  }
  sbyte ResetDrive() override { return Output1(2); }
  sbyte Seek(long sector, char mode) override {
    byte h[24] = {13, 0, 0x83};
    // The mode says how the driver reads the address. The sector is sent unconverted, so it must
    // already be in the form that mode expects.
    h[13] = byte(mode);
    Put32(h + 20, dword(sector));
    return (SendRequest(number_, h, sizeof h) & kStatusError) ? 0 : 1;
  }
  sbyte ReadSectors(void* buffer, long sector, int count) override {
    if (count > 1) {
      std::cout << "CD-ERROR: only one sector can be read at once.\n" << std::flush;
      return 0;
    }
    // Transfer uses the buffer's segment without checking it, so the buffers must exist by now.
    if (!EnsureBuffers()) return 0;
    const pc::RealModeRegs r = Transfer(0x1508, sector, count);
    // For a count of 1 the caller's buffer must hold 2048 bytes. A count below 1 still issues the
    // call, but copies nothing.
    if (count > 0) pc::CopyFromConventional(buffer, g_transfer_buffer, dword(count) * kSectorBytes);
    return Carry(r) ? 0 : 1;
  }
  sbyte WriteSectors(const void* buffer, long sector, int count) override {
    if (count > 1) {
      std::cout << "CD-ERROR: only one sector can be written at once.\n" << std::flush;
      return 0;
    }
    if (!EnsureBuffers()) return 0;
    // The data has to be in the transfer buffer before the interrupt, as the driver reads it from
    // there.
    if (count > 0) pc::CopyToConventional(g_transfer_buffer, buffer, dword(count) * kSectorBytes);
    return Carry(Transfer(0x1509, sector, count)) ? 0 : 1;
  }

 private:
  // DX = the count (0 for counts below 1: a negative count must not ask for
  // 65,535 sectors), SI:DI = the starting sector.
  pc::RealModeRegs Transfer(dword function, long sector, int count) {
    // The sector is split over two 16-bit registers: 0x12345 goes out as SI = 1 and DI = 0x2345.
    const dword s = dword(sector);
    return Int2F(function, 0, dword(number_), SegmentOf(g_transfer_buffer),
                 count > 0 ? dword(count) : 0, s >> 16, s & 0xFFFF);
  }
  bool DeviceStatus(dword* bits) {
    byte b[5] = {6};
    if (Ioctl(number_, kIoctlInput, b, sizeof b, true) & kStatusError) return false;
    *bits = Get32(b + 1);
    return true;
  }
  void ChannelInfo(byte* b) {
    std::memset(b, 0, 9);
    b[0] = 4;
    Ioctl(number_, kIoctlInput, b, 9, true);
  }
  void SetChannelInfo(byte* b) {
    b[0] = 3;
    Ioctl(number_, kIoctlOutput, b, 9, true);
  }
  // For control commands that consist of the code byte alone.
  sbyte Output1(byte code) {
    byte b[1] = {code};
    return (Ioctl(number_, kIoctlOutput, b, 1, true) & kStatusError) ? 0 : 1;
  }

  int number_;
};

HClass<IQPXCDROM> MakeDrive(int number) {
  if (!IsCdDrive(number)) return HClass<IQPXCDROM>();
  return HClass<IQPXCDROM>::adopt(new QPXCDROMDrive(number));
}

}  // namespace

HClass<IQPXCDROM> IQPXCDROM::Create(char drive) {
  // Without the extender no real-mode interrupt may be issued, so this test comes before
  // everything else.
  if (QPXSystem::IsNT) return HClass<IQPXCDROM>();
  int number;
  if (drive == -1) {
    const pc::RealModeRegs r = Int2F(0x1500);
    // BX is the number of CD-ROM drives and CX the number of the first one, with 0 for A.
    if (Carry(r) || word(r.ebx) == 0) return HClass<IQPXCDROM>();
    number = int(word(r.ecx));
  } else {
    // 'd' and 'D' both give 3. The cast keeps characters above 127 from reaching toupper as
    // negative values. A number that is no CD-ROM drive is rejected by MakeDrive.
    number = std::toupper(static_cast<unsigned char>(drive)) - 'A';
  }
  return MakeDrive(number);
}

HClass<IQPXCDROM> IQPXCDROM::Next(HClass<IQPXCDROM> drive) {
  if (QPXSystem::IsNT) return HClass<IQPXCDROM>();
  IQPXCDROM* d = drive.isValid() ? drive.ptr() : nullptr;
  // An empty or invalid handle starts the enumeration at the first drive.
  if (!d) return Create(-1);
  const int number = d->GetDriveNumber();
  const pc::RealModeRegs count_regs = Int2F(0x1500);
  dword count = Carry(count_regs) ? 0 : word(count_regs.ebx);
  // Matches the size of list, so the loop below cannot read past its end.
  if (count > 26) count = 26;
  if (!EnsureBuffers()) return HClass<IQPXCDROM>();
  if (Carry(Int2F(0x150D, 0, 0, SegmentOf(g_transfer_buffer)))) return HClass<IQPXCDROM>();
  byte list[26];
  pc::CopyFromConventional(list, g_transfer_buffer, sizeof list);
  // Stops one short of the count because a match needs a successor. With drives 3 and 5, 3 leads
  // to 5, and 5 falls through to the empty handle that ends the enumeration.
  for (dword i = 0; i + 1 < count; ++i)
    if (list[i] == number) return MakeDrive(list[i + 1]);
  return HClass<IQPXCDROM>();
}

namespace qpx::core {

void ResetCdromForTests() {
  // 0 makes the next VersionOk ask again, so each test can present a different version.
  g_version = 0;
  // The buffers stay: conventional memory is never given back.
}

}  // namespace qpx::core
