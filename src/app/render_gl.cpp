/*
 * OpenGL implementation of RenderBackend: it asks GLFW for a 3.0 context, makes it current with
 * vsync, and draws each frame by clearing the whole framebuffer and swapping. init marks each
 * ImGui back end that started, so shutdown undoes only those, even after init threw halfway.
 */
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "app/render.hpp"

namespace qj {

namespace {

class OpenGlBackend final : public RenderBackend {
 public:
  void window_hints() override {
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  }

  void init(GLFWwindow* window) override {
    window_ = window;
    glfwMakeContextCurrent(window);
    // Interval 1 ties each swap to the display refresh, so render blocks instead of spinning.
    glfwSwapInterval(1);
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) throw WindowError("ImGui GLFW başlatılamadı");
    glfw_ready_ = true;
    if (!ImGui_ImplOpenGL3_Init("#version 130")) throw WindowError("OpenGL 3 başlatılamadı");
    gl_ready_ = true;
  }

  void new_frame() override { ImGui_ImplOpenGL3_NewFrame(); }

  bool render(ImDrawData* data, const float clear[4]) override {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(data);
    glfwSwapBuffers(window_);
    // Swapping never needs a rebuild here, so a frame always counts as shown.
    return true;
  }

  void shutdown() override {
    if (gl_ready_) ImGui_ImplOpenGL3_Shutdown();
    if (glfw_ready_) ImGui_ImplGlfw_Shutdown();
    gl_ready_ = glfw_ready_ = false;
  }

 private:
  GLFWwindow* window_ = nullptr;
  bool glfw_ready_ = false;
  bool gl_ready_ = false;
};

}  // namespace

std::unique_ptr<RenderBackend> make_opengl_backend() { return std::make_unique<OpenGlBackend>(); }

}  // namespace qj
