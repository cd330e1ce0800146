#pragma once
// The two render back ends behind one small interface. Errors are thrown as WindowError with the
// framework's own description.

#include <memory>
#include <stdexcept>
#include <string>

struct GLFWwindow;
struct ImDrawData;

namespace qj {

class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RenderBackend {
 public:
  virtual ~RenderBackend() = default;
  // Sets the GLFW window hints the back end needs; called before the window is created.
  virtual void window_hints() = 0;
  // Creates the device objects for the window and initialises ImGui's platform and renderer back ends.
  virtual void init(GLFWwindow* window) = 0;
  virtual void new_frame() = 0;
  // Draws and presents one frame, clearing to `clear` first. False when the frame never reached the
  // screen (the swapchain had to be made anew first): the caller draws it again instead of going to sleep
  // with an older picture showing.
  virtual bool render(ImDrawData* data, const float clear[4]) = 0;
  // Releases everything made by init (ImGui's back ends included).
  virtual void shutdown() = 0;
};

std::unique_ptr<RenderBackend> make_vulkan_backend();
std::unique_ptr<RenderBackend> make_opengl_backend();

}  // namespace qj
