#pragma once

namespace qj {

struct App;

// The one per-frame function: applies job results, announces finished jobs, hands copied text to the
// clipboard, schedules the next frames, draws the panels, the modal windows and the notices.
void draw_frame(App& app);

}  // namespace qj
