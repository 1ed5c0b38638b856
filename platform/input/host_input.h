// Host input that is not a PC device: the quit request, the window's
// mapping of its pixels to the card's picture, mouse capture, and input
// played from a file.
//
// Input file (setting INPUT, QPX_INPUT): a text file of timed host events
// that a run plays on the clock (under the virtual clock, the same run every
// time). One event a line; "#" starts a comment; blank lines are skipped:
//
//   <ms> key down|up <name>        a host key (names of keyboard.h)
//   <ms> key tap <name>            down, and up 50 ms later
//   <ms> mouse move <x> <y>        pointer to a pixel of the card's picture
//   <ms> mouse motion <dx> <dy>    relative motion (host pixels)
//   <ms> mouse down|up left|right|middle
//   <ms> quit                      as closing the window
//
// <ms> is milliseconds on the clock since the file started playing (when the
// platform library loads, or PlayInputFile), in order. A line that cannot be
// read stops the file from loading, with one message on standard error
// naming the line.
#pragma once
#include <string>

#include "../export.h"

namespace qpx::pc {

// Closing the window (or a "quit" line of the input file, or PostQuit) asks
// the program to end; the request stays until cleared.
QPX_PC_API bool QuitRequested();
QPX_PC_API void PostQuit();
QPX_PC_API void ClearQuitRequest();

}  // namespace qpx::pc

namespace qpx::pc::host {

// Where the card's picture lies in a window, as the presenter drew it.
struct Letterbox {
  int window_w = 0, window_h = 0;   // the window's drawable size in pixels
  double pic_x = 0, pic_y = 0;      // the picture's top left in window pixels
  double pic_w = 0, pic_h = 0;      // its size in window pixels
  int card_w = 0, card_h = 0;       // the card's picture in card pixels
};
// Maps a window pixel (its centre) to a point of the card's picture; false
// when it lies outside the picture (on the border or the bars), with the
// point clamped to the picture's edge.
QPX_PC_API bool WindowToPicture(const Letterbox& box, int window_x, int window_y, double* x,
                                double* y);

// Plays an input file now (replacing one that plays). False, with a message
// on standard error, when it cannot be read.
QPX_PC_API bool PlayInputFile(const std::string& path);
// Reads an input file's text without playing it: the number of events
// (a "tap" is two), or -1 with the line and the reason.
QPX_PC_API long CheckInputScript(const std::string& text, int* bad_line, std::string* why);
// Events of the file not yet played.
QPX_PC_API std::size_t InputEventsPending();

}  // namespace qpx::pc::host
