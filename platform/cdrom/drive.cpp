// The drive model and the device driver commands MSCDEX passes to it
// (INT 2Fh AX=1510h): IOCTL input (3) and output (12), SEEK (83h), PLAY
// AUDIO (84h), STOP AUDIO (85h), RESUME AUDIO (88h).
#include "cdrom/drive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/redbook.h"
#include "extender/extender.h"

namespace qpx::pc::cdrom {
namespace {

// DOS error codes of the direct MSCDEX functions.
constexpr std::uint16_t kDosNotReady = 21;
// ReadSectors returns this for a sector at or past the lead-out.
constexpr std::uint16_t kDosSectorNotFound = 27;
// Used for a sector inside the disc without readable data, such as an audio frame, and by FileName
// when the disc has no volume.
constexpr std::uint16_t kDosReadFault = 30;

// These helpers work byte by byte, so the request fields need no alignment and the host's byte
// order does not matter.
std::uint16_t Get16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// A failed request is still a finished one, so the done bit is set along with the error bit.
std::uint16_t Failed(std::uint8_t code) { return std::uint16_t(kStatusError | kStatusDone | code); }

constexpr std::int64_t kStreamRate = 44100;
// Marks a segment that is still playing. EndSegmentLocked replaces it with the stream frame where
// the sound stops.
constexpr std::int64_t kOpen = INT64_MAX;
constexpr std::size_t kMaxSegments = 8;

// The stream frame playing at clock time `ns`.
std::int64_t StreamFrame(std::int64_t ns) {
  // One second gives frame 44100. In 64 bits the product would overflow after about 58 hours of
  // clock time, hence the 128-bit step.
  return std::int64_t(static_cast<__int128>(ns) * kStreamRate / 1000000000);
}

std::int16_t Saturate(std::int32_t v) {
  return std::int16_t(std::clamp<std::int32_t>(v, -32768, 32767));
}

}  // namespace

Drive::Drive(int number, std::vector<std::string> images)
    : number_(number), images_(std::move(images)) {
  // The constructor takes the lock because LoadLocked, like the other methods with that ending,
  // expects it to be held.
  std::lock_guard<std::mutex> hold(lock_);
  if (!images_.empty()) LoadLocked(0);
  media_changed_ = false;  // the disc was in the drive when the machine started
}

// The caller holds lock_ and has checked index. If the image cannot be opened the drive is left
// empty, but current_ still names the chosen image and the media change is still reported.
bool Drive::LoadLocked(int index) {
  segments_.clear();  // what was still to be mixed came from the old disc
  audio_ = Audio::kIdle;
  disc_.reset();
  current_ = index;
  media_changed_ = true;
  std::string error;
  disc_ = Disc::Open(images_[std::size_t(index)], &error);
  if (!disc_) {
    std::fprintf(stderr, "qpx: CD-ROM %c: %s\n", char('A' + number_), error.c_str());
    return false;
  }
  return true;
}

int Drive::CurrentImage() {
  std::lock_guard<std::mutex> hold(lock_);
  return current_;
}

bool Drive::Change(int index) {
  std::lock_guard<std::mutex> hold(lock_);
  if (index < 0 || index >= int(images_.size())) return false;
  return LoadLocked(index);
}

// The caller gets its own share, so the disc stays valid even if Change replaces it right after
// the lock is released.
std::shared_ptr<const Disc> Drive::ReadyDisc() {
  std::lock_guard<std::mutex> hold(lock_);
  return door_open_ ? nullptr : disc_;
}

// The segment is closed, not removed: Mix may not yet have produced the sound up to this moment.
void Drive::StopAudio() {
  std::lock_guard<std::mutex> hold(lock_);
  EndSegmentLocked(ClockNanos());
  audio_ = Audio::kIdle;
}

// Records that the disc plays from lba up to request_end_, starting at this moment of the output
// stream. request_end_ must therefore be set before the call. Mix turns these records into sound
// later.
void Drive::StartSegmentLocked(std::int32_t lba, std::int64_t now) {
  EndSegmentLocked(now);
  // Drops the oldest segment when the list is full, so it stays bounded even if Mix is not being
  // called.
  if (segments_.size() >= kMaxSegments) segments_.erase(segments_.begin());
  segments_.push_back({std::int64_t(lba) * kSamplesPerFrame, std::int64_t(request_end_) * kSamplesPerFrame,
                       StreamFrame(now), kOpen});
}

void Drive::EndSegmentLocked(std::int64_t now) {
  // Only the last segment can be open, because StartSegmentLocked closes the previous one first.
  // Calling this again changes nothing.
  if (!segments_.empty() && segments_.back().to == kOpen) segments_.back().to = StreamFrame(now);
}

// The position is worked out from the clock, not from what Mix has read. At 75 frames a second, 2
// seconds after starting at LBA 1000 it is 1150, limited to request_end_. A clock reading before
// the start counts as 0 frames.
std::int32_t Drive::PositionLocked(std::int64_t now) const {
  if (audio_ == Audio::kPaused) return paused_at_;
  if (audio_ != Audio::kPlaying) return request_end_;
  const std::int64_t frames = (now - segment_clock_) * kFramesPerSecond / 1000000000;
  return std::int32_t(std::min<std::int64_t>(segment_start_ + std::max<std::int64_t>(frames, 0), request_end_));
}

// Nothing signals the end of a play request; the state turns idle when the next request looks. Mix
// does not depend on this, since each segment carries its own end.
void Drive::UpdateLocked(std::int64_t now) {
  if (audio_ == Audio::kPlaying && PositionLocked(now) >= request_end_) audio_ = Audio::kIdle;
}

// Holds the lock for the whole command, so the handlers called from here must not take it again.
std::uint16_t Drive::Request(const std::uint8_t* h, std::size_t size) {
  if (size < 13) return Failed(kErrBadLength);
  std::lock_guard<std::mutex> hold(lock_);
  const std::int64_t now = ClockNanos();
  // Must come before the switch, or a play request that has run out could still be paused and
  // reported as busy.
  UpdateLocked(now);
  std::uint16_t status = Failed(kErrUnknownCommand);
  switch (h[2]) {
    case 3:
    case 12: {
      const std::uint32_t transfer = Get32(h + 14);
      // Limited to the size of block; a longer transfer is handled as 64 bytes.
      const std::size_t length = std::min<std::size_t>(Get16(h + 18), 64);
      std::uint8_t block[64] = {};
      // Needed for input as well: the first byte selects the function, and for track info the
      // second gives the track number.
      CopyFromConventional(block, transfer, length);
      if (length == 0) {
        status = Failed(kErrBadLength);
      } else if (h[2] == 3) {
        status = IoctlInput(block, length);
        // The whole block goes back, so bytes that the function does not set return as the caller
        // sent them.
        CopyToConventional(transfer, block, length);
      } else {
        status = IoctlOutput(block, length);
      }
      break;
    }
    case 0x83: status = Seek(h[13], Get32(h + 20)); break;
    case 0x84: status = Play(h[13], Get32(h + 14), Get32(h + 18)); break;
    case 0x85:
      if (audio_ == Audio::kPlaying) {
        // Read before the state changes: once paused, PositionLocked would return the old
        // paused_at_.
        paused_at_ = PositionLocked(now);
        audio_ = Audio::kPaused;
        EndSegmentLocked(now);
      } else {
        audio_ = Audio::kIdle;  // a second stop forgets where to resume
      }
      status = kStatusDone;
      break;
    case 0x88:
      if (audio_ != Audio::kPaused) {
        status = Failed(kErrGeneralFailure);
      } else {
        audio_ = Audio::kPlaying;
        // Only the segment start moves. request_start_ and request_end_ keep the range of the
        // original request, so playback still stops where it was asked to.
        segment_start_ = paused_at_;
        segment_clock_ = now;
        StartSegmentLocked(paused_at_, now);
        status = kStatusDone;
      }
      break;
    default: break;
  }
  // Added after the command has run, so a successful play or resume already reports busy, as does
  // any other command during playback.
  if (audio_ == Audio::kPlaying) status |= kStatusBusy;
  return status;
}

std::uint16_t Drive::IoctlInput(std::uint8_t* b, std::size_t length) {
  // Only the functions that read the disc need this. Channel info, device status and media change
  // also answer with an empty drive or an open door.
  const bool ready = !door_open_ && disc_ != nullptr;
  auto need = [&](std::size_t n) { return length >= n; };
  switch (b[0]) {
    case 4:  // audio channel info
      if (!need(9)) return Failed(kErrBadLength);
      for (int i = 0; i < 4; ++i) {
        b[1 + 2 * i] = inputs_[i];
        b[2 + 2 * i] = volumes_[i];
      }
      return kStatusDone;
    case 6: {  // device status
      if (!need(5)) return Failed(kErrBadLength);
      std::uint32_t bits = kDevDataAndAudio | kDevAudioChannels | kDevRedBook;
      if (door_open_) bits |= kDevDoorOpen;
      if (!locked_) bits |= kDevDoorUnlocked;
      if (!ready) bits |= kDevNoDisc;
      Put32(b + 1, bits);
      return kStatusDone;
    }
    case 7:  // sector size (cooked)
      if (!need(4)) return Failed(kErrBadLength);
      // Little-endian 0x0800, which is 2048 bytes.
      b[2] = 0x00;
      b[3] = 0x08;
      return kStatusDone;
    case 8:  // volume size: the lead-out in sectors counted from 00:00:00
      if (!need(5)) return Failed(kErrBadLength);
      if (!ready) return Failed(kErrNotReady);
      Put32(b + 1, std::uint32_t(disc_->Layout().leadout + kLeadInFrames));
      return kStatusDone;
    case 9:  // media changed: 0xFF changed, 1 not; reading it clears it
      if (!need(2)) return Failed(kErrBadLength);
      b[1] = media_changed_ ? 0xFF : 0x01;
      media_changed_ = false;
      return kStatusDone;
    case 10:  // audio disk info
      if (!need(7)) return Failed(kErrBadLength);
      if (!ready) return Failed(kErrNotReady);
      b[1] = std::uint8_t(disc_->FirstTrack());
      b[2] = std::uint8_t(disc_->LastTrack());
      Put32(b + 3, LbaToRedBook(disc_->Layout().leadout));
      return kStatusDone;
    case 11: {  // audio track info
      if (!need(7)) return Failed(kErrBadLength);
      if (!ready) return Failed(kErrNotReady);
      const TrackEntry* t = disc_->Track(b[1]);
      if (!t) return Failed(kErrSectorNotFound);
      Put32(b + 2, LbaToRedBook(t->start));
      b[6] = t->mode == TrackMode::kAudio ? 0x01 : 0x41;  // control 4 = data track, ADR 1
      return kStatusDone;
    }
    case 15: {  // audio status info
      if (!need(11)) return Failed(kErrBadLength);
      // Only a pause that can be resumed counts; playing and idle both give 0.
      b[1] = audio_ == Audio::kPaused ? 1 : 0;
      b[2] = 0;
      Put32(b + 3, LbaToRedBook(request_start_));
      Put32(b + 7, LbaToRedBook(request_end_));
      return kStatusDone;
    }
    default: return Failed(kErrUnknownCommand);
  }
}

std::uint16_t Drive::IoctlOutput(const std::uint8_t* b, std::size_t length) {
  switch (b[0]) {
    case 0:  // eject
      // The lock only prevents opening the door. Playback goes on when the eject is refused.
      if (locked_) return Failed(kErrGeneralFailure);
      EndSegmentLocked(ClockNanos());
      audio_ = Audio::kIdle;
      door_open_ = true;
      return kStatusDone;
    case 1:  // lock / unlock the door
      if (length < 2) return Failed(kErrBadLength);
      locked_ = b[1] != 0;
      return kStatusDone;
    case 2:  // reset drive
      EndSegmentLocked(ClockNanos());
      audio_ = Audio::kIdle;
      return kStatusDone;
    case 3:  // audio channel control
      if (length < 9) return Failed(kErrBadLength);
      // The block holds pairs of input channel and volume, starting at byte 1. Mix reads them on
      // its next call, so a change also affects sound that is already playing.
      for (int i = 0; i < 4; ++i) {
        inputs_[i] = b[1 + 2 * i];
        volumes_[i] = b[2 + 2 * i];
      }
      return kStatusDone;
    case 5:  // close tray: whatever was put in counts as a new disc
      // Closing a tray that is already closed must not report a new disc.
      if (door_open_) media_changed_ = true;
      door_open_ = false;
      return kStatusDone;
    default: return Failed(kErrUnknownCommand);
  }
}

// All checks come before the first change of state, so a refused request leaves the current
// playback running.
std::uint16_t Drive::Play(std::uint8_t mode, std::uint32_t start, std::uint32_t count) {
  if (door_open_ || !disc_) return Failed(kErrNotReady);
  if (mode > 1) return Failed(kErrGeneralFailure);
  // Mode 1 gives the address in Red Book form, mode 0 as an LBA. A value of 2^31 or more turns
  // negative here and is refused by the range check.
  const std::int32_t lba = mode == 1 ? RedBookToLba(start) : std::int32_t(start);
  const std::int32_t leadout = disc_->Layout().leadout;
  if (lba < 0 || lba >= leadout) return Failed(kErrSectorNotFound);
  request_start_ = lba;
  // Added in 64 bits so that a huge count cannot wrap; it is cut at the lead-out instead.
  request_end_ = std::int32_t(std::min<std::int64_t>(std::int64_t(lba) + count, leadout));
  segment_start_ = lba;
  segment_clock_ = ClockNanos();
  // The old segment ends at the same clock time as the new one starts, so they neither overlap nor
  // leave a gap.
  EndSegmentLocked(segment_clock_);
  // A count of 0 is accepted and leaves the drive idle, though the requested range is still
  // recorded.
  audio_ = request_end_ > lba ? Audio::kPlaying : Audio::kIdle;
  if (audio_ == Audio::kPlaying) StartSegmentLocked(lba, segment_clock_);
  return kStatusDone;
}

std::uint16_t Drive::Seek(std::uint8_t mode, std::uint32_t start) {
  if (door_open_ || !disc_) return Failed(kErrNotReady);
  if (mode > 1) return Failed(kErrGeneralFailure);
  const std::int32_t lba = mode == 1 ? RedBookToLba(start) : std::int32_t(start);
  EndSegmentLocked(ClockNanos());
  audio_ = Audio::kIdle;  // the head moves: audio stops
  // Unlike in Play, this check comes after the audio is stopped: a seek to a bad address fails but
  // still ends playback.
  if (lba < 0 || lba >= disc_->Layout().leadout) return Failed(kErrSectorNotFound);
  return kStatusDone;
}

std::uint16_t Drive::FileName(int which, std::string* name) {
  std::lock_guard<std::mutex> hold(lock_);
  if (door_open_ || !disc_) return kDosNotReady;
  const IsoVolume* v = disc_->Volume();
  if (!v) return kDosReadFault;
  *name = which == 0 ? v->CopyrightFile() : which == 1 ? v->AbstractFile() : v->BibliographyFile();
  return 0;
}

std::uint16_t Drive::ReadSectors(std::uint32_t lba, std::uint16_t count, std::uint32_t buffer) {
  std::shared_ptr<Disc> disc;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (door_open_ || !disc_) return kDosNotReady;
    // The copy keeps this disc alive while the sectors are read without the lock, so Mix does not
    // have to wait for file access.
    disc = disc_;
  }
  std::uint8_t sector[kUserDataBytes];
  for (std::uint32_t i = 0; i < count; ++i) {
    // Checked for each sector, so those before the lead-out have already been copied when this
    // fails. The unsigned comparison also refuses addresses that would be negative after the cast
    // below.
    if (lba + i >= std::uint32_t(disc->Layout().leadout)) return kDosSectorNotFound;
    if (!disc->ReadData(std::int32_t(lba + i), sector)) return kDosReadFault;
    CopyToConventional(AdvanceRealPtr(buffer, i * kUserDataBytes), sector, kUserDataBytes);
  }
  return 0;
}

// Adds the CD audio to what stereo already holds. stream_end is the stream frame just past the
// buffer; segments use the same count, which puts each start and stop at its exact sample.
void Drive::Mix(std::int16_t* stereo, std::size_t frames, std::int64_t stream_end) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::int64_t first = stream_end - std::int64_t(frames);
  std::int16_t in[2 * 1024];
  for (const Segment& seg : segments_) {
    // The part of this segment inside the output frames asked for.
    const std::int64_t from = std::max(seg.from, first);
    // The segment ends at the earliest of its stop time, the end of this buffer and the end of the
    // requested disc range. For one still open, the first of these is kOpen and has no effect.
    const std::int64_t to = std::min({seg.to, stream_end, seg.from + (seg.end_sample - seg.sample)});
    // Works in pieces of at most 1024 frames, the size of the buffer on the stack.
    for (std::int64_t f = from; f < to && disc_;) {
      const std::size_t k = std::size_t(std::min<std::int64_t>(to - f, 1024));
      // The distance from the segment's start in the stream is also the distance on the disc: a
      // segment that began at stream frame 1500 is 500 samples past seg.sample at frame 2000.
      disc_->ReadAudio(seg.sample + (f - seg.from), in, k);
      std::int16_t* out = stereo + 2 * (f - first);
      for (std::size_t i = 0; i < k; ++i) {
        // Output channels 0 and 1 are the host's left and right; each takes
        // the input channel it is assigned (0 left, 1 right, others silent).
        for (int c = 0; c < 2; ++c) {
          const std::uint8_t src = inputs_[c];
          const std::int32_t v = src < 2 ? in[2 * i + src] : 0;
          // A volume of 255 passes the sample unchanged; 128 turns 1000 into 501. The sum is
          // limited to 16 bits, so loud passages clip instead of wrapping.
          out[2 * i + std::size_t(c)] = Saturate(out[2 * i + std::size_t(c)] + v * volumes_[c] / 255);
        }
      }
      f += std::int64_t(k);
    }
  }
  // Segments wholly played by now are done with.
  std::erase_if(segments_, [&](const Segment& s) {
    // An open segment also goes once its disc range has been played, even if no request has
    // arrived to close it. Those that reach past stream_end stay for the next call.
    return std::min(s.to, s.from + (s.end_sample - s.sample)) <= stream_end;
  });
}

}  // namespace qpx::pc::cdrom
