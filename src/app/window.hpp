#pragma once
// The desktop window: GLFW with Dear ImGui on Vulkan (the default) or OpenGL 3 (QJ_RENDERER=opengl), the
// guard around the whole run, and the fallback to OpenGL or to an error box.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/operations.hpp"

namespace qj {

// The QJ_RENDERER value that selects OpenGL, compared exactly.
inline constexpr std::string_view kOpenGlKeyword = "opengl";

enum class Renderer { Vulkan, OpenGl };

// OpenGL only when the value is exactly the keyword; anything else (unset, other case, spaces) is Vulkan.
Renderer renderer_from_env(const char* value);

// The window's title, which the error boxes carry too.
inline constexpr const char* kWindowTitle = "NERKO Rizur Azedaziz";

// The window's inner size and its smallest inner size, in screen points.
inline constexpr int kWindowWidth = 1240, kWindowHeight = 800;
inline constexpr int kMinWindowWidth = 980, kMinWindowHeight = 620;

// A monitor's work area: the screen without task bars and docks.
struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};
// What the frame (title bar and borders) adds around the inner area.
struct FrameSize {
  int left = 0, top = 0, right = 0, bottom = 0;
};
// The inner size the window opens at, its smallest inner size, and where its inner area goes (none: where
// the system puts it).
struct WindowFit {
  int width = kWindowWidth, height = kWindowHeight;
  int min_width = kMinWindowWidth, min_height = kMinWindowHeight;
  std::optional<std::pair<int, int>> position;
};
// The usual size where the framed window fits the work area; on a smaller one (a 1366 × 768 laptop with a
// task bar) the largest size that fits, never the larger minimum, placed inside the work area so that no
// button is below the screen's edge. None or an empty work area: the usual size.
WindowFit fit_window(std::optional<WorkArea> work, FrameSize frame);

// The text of the error box for a start-failure text.
std::string start_failure_text(std::string_view failure);

// Opens the window and runs it until it is closed. On failure with Vulkan the program runs itself again
// with QJ_RENDERER=opengl and gives the child's exit code; otherwise it shows the error box (standard
// error when no box can be shown) and gives 0. 0 after a normal close.
int run_window(int argc, char** argv, asio::any_io_executor executor, Operations operations = {});

struct App;

// One guarded run of the window with the given renderer: none when the user closed it, else the
// start-failure text. The benchmarks use the hooks: `prepare` runs once on the built state, and the run
// ends when `after_frame` (called after each presented frame) returns true.
struct WindowRunOptions {
  Renderer renderer = Renderer::Vulkan;
  std::function<void(App&)> prepare;
  std::function<bool(App&)> after_frame;
};
std::optional<std::string> run_window_once(asio::any_io_executor executor, Operations operations,
                                           WindowRunOptions options);

}  // namespace qj
