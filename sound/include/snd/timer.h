// QPXCallBackTimer: functions called periodically from the timer interrupt,
// over the sound kit's timer service. The kit's timer is installed by the
// first Init and removed by the last Deinit; every operation leaves the text
// of its outcome in ErrorString ("no error" on success).
#pragma once
#include "mem_qv9m.h"
#include "export.h"

class SND_QV9M_API QPXCallBackTimer {
 public:
  // Successful Init calls not yet matched by Deinit; the sound effects and
  // the music take their references through it too.
  static byte TimerOn;
  // The longest outcome text and its terminator.
  static char ErrorString[42];

  static sbyte Init();
  static sbyte Deinit();
  // Calls `function` `rate` times a second at interrupt time; the event id
  // (0 to 15) goes to `id`. The caller must have called Init.
  static sbyte Register(unsigned int& id, void (*function)(), unsigned int rate);
  static sbyte Unregister(unsigned int id);
  static sbyte SetRate(unsigned int id, unsigned int rate);
  // The rate held for an id below 16; sets no text.
  static unsigned int GetRate(unsigned int id);
};
