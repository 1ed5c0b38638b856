// The sound kit of the virtual PC: the services a DOS game gets from its
// sound operating system — a timer service with 16 event slots, a digital
// service that mixes 8-bit samples on the virtual sound card, detection and
// settings checks of that card, error texts — and, in their own files, the
// MIDI service with its song sequencer.
//
// Results are 0 (kOk) or one of the kit's error codes below, unless a
// function says otherwise. Timer events and the digital service function run
// at interrupt time; everything else is called from the game's main line.
// Memory handed to the kit (sample bytes) is read at interrupt time and must
// stay in place, unmoved and undiscarded, until the kit is done with it.
//
// The card the kit finds is described by card.h (settings SOUND_*).
#pragma once
#include <cstddef>
#include <cstdint>

#include "../export.h"

namespace qpx::pc::sos {

// --- error codes -----------------------------------------------------------
enum Error : unsigned {
  kOk = 0,
  kErrNotInitialized = 1,    // the service (or timer) was not started
  kErrAlreadyInitialized = 2,
  kErrDriverNotFound = 3,    // no driver file in the directory given
  kErrNoDevice = 4,          // no card with that device id answers
  kErrNoHardware = 5,        // the card does not answer at that port
  kErrBadSettings = 6,       // IRQ or DMA the card does not use
  kErrNoFreeHandle = 7,      // every driver or voice handle is taken
  kErrInvalidHandle = 8,     // no such driver or sample handle
  kErrInvalidParameter = 9,  // null pointer, empty sample, rate out of range
  kErrInvalidEventId = 10,   // timer: the id names no registered event
  kErrNoFreeEventSlot = 11,  // timer: all 16 slots are taken
  kErrNotSupported = 12,     // a function this driver does not have
  kErrorCount
};

// A short text for a code ("no error", ...); codes outside the table give
// "unknown error".
QPX_PC_API const char* ErrorText(unsigned code);

// --- timer service -----------------------------------------------------------
constexpr unsigned kTimerSlots = 16;
constexpr unsigned kStandardTimerRate = 0xFF00;  // the PC clock's 18.2 Hz
using TimerFunction = void (*)();

// Installs the kit's timer. `rate` and `flags` are accepted as a game passes
// them (0xFF00 and 2); every event keeps its own deadline whatever the base
// rate.
QPX_PC_API unsigned TimerInitSystem(unsigned rate, unsigned flags);
// Removes the timer and every event registered with it.
QPX_PC_API unsigned TimerUninitSystem();
QPX_PC_API bool TimerInstalled();
// Calls `function` `calls_per_second` times a second at interrupt time. The
// id (0 to 15) goes to *id. Rate 0 registers the event held (never called)
// until a rate is set; rates above kMaxTimerRate are taken as that.
constexpr unsigned kMaxTimerRate = 1000;
QPX_PC_API unsigned TimerRegisterEvent(unsigned calls_per_second, TimerFunction function,
                                       unsigned* id);
// Removes an event; when it returns, a running call of the function has
// returned too.
QPX_PC_API unsigned TimerRemoveEvent(unsigned id);
QPX_PC_API unsigned TimerAlterEventRate(unsigned id, unsigned calls_per_second);
// The rate held for the id (0 for an unused slot or an id of 16 or more).
QPX_PC_API unsigned TimerGetEventRate(unsigned id);

// --- digital service -----------------------------------------------------------
// Card settings as a game writes them, in and out.
struct CardSettings {
  std::uint32_t port;
  std::uint32_t irq;
  std::uint32_t dma;
};

// Configuration of a digital driver: the buffer and sample rate a game asks
// for, and the service function the kit hands back, which the game registers
// with the timer at kServiceRate calls a second.
struct DigitalConfig {
  std::uint32_t buffer_size;  // 4096
  std::uint32_t channels;     // 1: the samples are mono
  std::uint32_t sample_rate;  // 11025: the rate of the sample bytes
  TimerFunction service;      // out
};
constexpr unsigned kServiceRate = 40;
constexpr unsigned kSampleRate = 11025;

// Flags of a sample request: which of its optional fields apply.
enum SampleFlags : std::uint32_t {
  kSampleLoopSection = 0x0040,  // loop_point and loop_length apply
  kSampleVolume = 0x0100,       // volume applies (else full volume)
  kSamplePitch = 0x0200,        // pitch applies (else 0x10000)
  kSamplePan = 0x0400,          // pan applies (else centre)
  kSampleLoopCount = 0x4000,    // loop_count applies (else play once)
};

// One sample to play: 8-bit unsigned mono bytes at kSampleRate. The kit copies
// the request; the bytes themselves are read while the sample plays.
//  - loop_count: repeats after the first pass; 0xFFFF repeats for ever.
//  - With kSampleLoopSection the repeats go back to loop_point and cover
//    loop_length bytes, then the rest of the sample plays out; a section
//    that starts past the sample's end is ignored and one that runs past it
//    is cut there. Without it the whole sample repeats.
//  - volume 0 to 0x7FFF; pitch 16.16 (0x10000 = as recorded); pan and aux
//    0 to 0xFFFF with 0x8000 the centre.
struct SampleRequest {
  const std::uint8_t* data;
  std::uint32_t length;
  std::uint32_t loop_count;
  std::uint32_t volume;
  std::uint32_t sample_id;
  std::int32_t tag;
  std::uint32_t loop_point;
  std::uint32_t loop_length;
  std::uint32_t pitch;
  std::uint32_t pan;
  std::uint32_t flags;
};
constexpr std::uint32_t kEndlessLoop = 0xFFFF;
constexpr unsigned kMaxVoices = 64;

// Starts the digital service; `driver_dir` is where the driver file lies
// (null or "" for the current directory). `flags` is reserved (0).
QPX_PC_API unsigned DigitalInitSystem(const char* driver_dir, unsigned flags);
QPX_PC_API unsigned DigitalUninitSystem();
// Opens the driver of `device_id` on the card of `settings`. On success the
// settings come back as the card took them (its own IRQ and DMA), the
// service function goes to config->service and the driver handle to *handle.
QPX_PC_API unsigned DigitalInitDriver(unsigned device_id, CardSettings* settings,
                                      DigitalConfig* config, unsigned* handle);
// Stops every sample of the driver and closes it; the flags are reserved.
QPX_PC_API unsigned DigitalUninitDriver(unsigned handle, unsigned flag1, unsigned flag2);
// A sample handle, or -1 (no such driver, bad request, no free voice).
QPX_PC_API int StartSample(unsigned driver, const SampleRequest* request);
QPX_PC_API unsigned StopSample(unsigned driver, int sample);
// Non-zero when the sample has finished (or was never one of this driver's).
QPX_PC_API unsigned SampleDone(unsigned driver, int sample);
// The handle of a playing sample with that id, or -1.
QPX_PC_API int FindSample(unsigned driver, unsigned sample_id);
// The id the sample was started with (0xFFFFFFFF when it is not playing).
QPX_PC_API unsigned GetSampleId(unsigned driver, int sample);
// Samples playing on the driver; 0 when none.
QPX_PC_API unsigned SamplesPlaying(unsigned driver);
QPX_PC_API unsigned SetSampleVolume(unsigned driver, int sample, unsigned volume);
QPX_PC_API unsigned GetSampleVolume(unsigned driver, int sample);
QPX_PC_API unsigned SetSamplePan(unsigned driver, int sample, unsigned pan);
QPX_PC_API unsigned GetSamplePan(unsigned driver, int sample);
QPX_PC_API unsigned SetSamplePitch(unsigned driver, int sample, unsigned pitch);
QPX_PC_API unsigned GetSamplePitch(unsigned driver, int sample);
// The further pan-like value: front/back placement. The virtual card has two
// front speakers, so it is kept and reported but does not change the sound.
QPX_PC_API unsigned SetSampleAux(unsigned driver, int sample, unsigned aux);
QPX_PC_API unsigned GetSampleAux(unsigned driver, int sample);

// --- detection -------------------------------------------------------------------
struct DeviceCapabilities {
  std::uint32_t device_id;
  char name[32];
  std::uint32_t mix_rate;  // the card's output rate
  std::uint32_t channels;  // 2: stereo
  std::uint32_t bits;      // 16
};
QPX_PC_API unsigned DetInitSystem(const char* driver_dir);
QPX_PC_API unsigned DetUninitSystem();
// 0 when a card of `device_id` is present; its capabilities and port go out
// (the port is written either way: 0 when absent).
QPX_PC_API unsigned DetDetectDevice(unsigned device_id, DeviceCapabilities* caps,
                                    std::uint32_t* port);
// 0 when the detected card works with these settings.
QPX_PC_API unsigned DetCheckSettings(const CardSettings* settings);

// --- MIDI service ------------------------------------------------------------------
// Its own header (midi.h) and files beside these: it uses the error codes,
// the timer service, the driver-file check and the card description
// (card.h: MIDI device id and port) above, and adds its codes after
// kErrNotSupported.

// --- driver files --------------------------------------------------------------------
// The driver files the kit looks for: small marker files made by the build
// and installed beside the game's data.
constexpr const char* kDigitalDriverFile = "HMIDRV.386";
constexpr const char* kMidiDriverFile = "HMIMDRV.386";
constexpr const char* kDetectionDriverFile = "HMIDET.386";
// True when `dir` (null or "" = current directory) holds the named driver
// file and it is one of ours.
QPX_PC_API bool DriverFilePresent(const char* dir, const char* file);

}  // namespace qpx::pc::sos
