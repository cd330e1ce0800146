/*
 * Hands the queued key and character events to ImGui in per-frame batches, taken in order until
 * the release of a key pressed in the same batch. That release and everything after it stay queued
 * for the next frame.
 */
#include "app/input_queue.hpp"

#include <algorithm>

namespace qj {

std::vector<InputEvent> take_frame_events(std::deque<InputEvent>& queue) {
  std::vector<InputEvent> taken;
  std::vector<int> pressed;
  while (!queue.empty()) {
    const InputEvent& e = queue.front();
    if (e.kind == InputEvent::Kind::Key) {
      // A release with no press earlier in this batch is taken, so a queue starting with a release
      // still yields at least one event.
      if (e.action == kKeyRelease && std::find(pressed.begin(), pressed.end(), e.key) != pressed.end()) break;
      if (e.action == kKeyPress) pressed.push_back(e.key);
    }
    taken.push_back(e);
    queue.pop_front();
  }
  return taken;
}

}  // namespace qj
