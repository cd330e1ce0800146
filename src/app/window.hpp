#pragma once
// The desktop window: GLFW with Dear ImGui on Vulkan (the default) or OpenGL 3 (QJ_RENDERER=opengl), the
// guard around the whole run, and the fallback to OpenGL or to an error box.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/operations.hpp"

namespace qj {

// The QJ_RENDERER value that selects OpenGL, compared exactly.
inline constexpr std::string_view kOpenGlKeyword = "opengl";

enum class Renderer { Vulkan, OpenGl };

// OpenGL only when the value is exactly the keyword; anything else (unset, other case, spaces) is Vulkan.
Renderer renderer_from_env(const char* value);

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
