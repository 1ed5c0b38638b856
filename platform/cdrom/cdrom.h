// The CD-ROM stand-in: MSCDEX on INT 2Fh (AH = 15h) over disc images, one
// drive letter per setting QPX_CDROM_<L> (a cue sheet or an ISO file, or
// several separated by ";" to change discs while the program runs), the
// version MSCDEX answers (QPX_MSCDEX_VERSION), the data track as a read-only
// DOS drive, and CD audio mixed into the sound output.
//
// The interrupt handler is installed with the platform library; the drives
// are set up from the settings on the first INT 2Fh call that asks for them
// (or the first DOS name on a CD drive) and stay until ResetCdrom.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../export.h"

namespace qpx::pc::cdrom {

class Disc;

// Stops audio, closes every image and reads the settings again at next use.
QPX_PC_API void ResetCdrom();

// True when `letter` (either case) is a CD-ROM drive.
QPX_PC_API bool IsCdromDrive(char letter);
// The images a drive can hold and the one it holds (0-based); 0 and -1 for
// a letter that is not a CD-ROM drive.
QPX_PC_API int ImageCount(char letter);
QPX_PC_API int CurrentImage(char letter);
// Puts image `index` in the drive, as a user swapping discs: audio stops and
// the drive reports media changed. False for a bad letter or index, or an
// image that cannot be opened (the drive is then empty).
QPX_PC_API bool ChangeDisc(char letter, int index);
// The next image of every drive that has more than one (the host key F11).
QPX_PC_API void NextDiscEverywhere();
// The disc in the drive now (null: door open, no disc, or not a drive). The
// DOS drive reads files through it.
QPX_PC_API std::shared_ptr<const Disc> DiscInDrive(char letter);

// Adds the CD audio of every drive into `stereo` (n frames of 16-bit stereo
// at 44,100 Hz, saturating): the frames that end at the clock's present.
// The sound output's source "cd audio" (opened with the first play) calls
// it; a host without that output may call it itself.
QPX_PC_API void MixAudio(std::int16_t* stereo, std::size_t frames);

// The clock the play position follows (the platform's one clock), in
// nanoseconds.
QPX_PC_API std::int64_t ClockNanos();

}  // namespace qpx::pc::cdrom
