#pragma once
// Key and character events kept between frames. The window library and ImGui's back end of this version
// hold only whether a key is down now: a press and its release that arrive in one batch of events (a
// quick tap on a loaded machine) leave the key up before any frame looked at it, and the press is lost.
// The events are therefore queued as they come and handed to ImGui frame by frame, a key's release never
// in the same frame as its press, so that every press is seen by at least one frame.

#include <deque>
#include <vector>

namespace qj {

struct InputEvent {
  enum class Kind { Key, Char };
  Kind kind = Kind::Key;
  int key = 0;  // Key: the window library's key code, scan code, action and modifiers
  int scancode = 0;
  int action = 0;
  int mods = 0;
  unsigned int codepoint = 0;  // Char: the typed character
};

// The window library's key actions.
inline constexpr int kKeyRelease = 0;
inline constexpr int kKeyPress = 1;

// Takes from the front of `queue` the events of one frame, in order: all of them up to the release of a
// key pressed earlier in this same frame, which waits (with everything after it) for the next frame.
// At least one event is taken when the queue is not empty.
std::vector<InputEvent> take_frame_events(std::deque<InputEvent>& queue);

}  // namespace qj
