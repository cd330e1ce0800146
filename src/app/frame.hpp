#pragma once

#include <cstdint>
#include <vector>

namespace qj {

struct App;

// The one per-frame function: applies job results, announces finished jobs, hands copied text to the
// clipboard, schedules the next frames, draws the panels, the modal windows and the notices.
void draw_frame(App& app);

// What a finished frame laid out: every shown window's place, size, content size and scroll range, the
// open popups, the hovered and active widgets and the modal backdrop's fade. ImGui settles a new or
// resized window over the following frames (an auto-sized window is measured hidden first, a popup is
// placed once its size is known, the backdrop fades in), so the window keeps drawing while two frames in
// a row differ and only then waits for input.
struct FrameLayout {
  std::vector<uint64_t> values;
  bool operator==(const FrameLayout&) const = default;
};
// Read after ImGui::Render (or EndFrame) of the current context.
FrameLayout frame_layout();

}  // namespace qj
