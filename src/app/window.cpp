#include "app/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <stb_image.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <vector>

#include "app/app.hpp"
#include "app/frame.hpp"
#include "app/input_queue.hpp"
#include "app/render.hpp"
#include "platform/gui/dialogs.hpp"
#include "platform/gui/process.hpp"
#include "store/datafile.hpp"
#include "ui/assets.hpp"
#include "ui/style.hpp"

namespace qj {

namespace {

constexpr const char* kAbnormalEnd = "çizim altyapısı başlatılamadı";

// The last error GLFW described; the window's start-failure text when GLFW fails. GLFW may report from
// any thread that calls it (the repaint notifier's glfwPostEmptyEvent), hence the lock.
std::mutex g_error_mu;
std::string g_glfw_error;

std::string last_glfw_error(const char* otherwise) {
  std::lock_guard lock(g_error_mu);
  return g_glfw_error.empty() ? otherwise : g_glfw_error;
}

// Guards glfwPostEmptyEvent against a window that is gone: jobs call the notifier from any thread, also
// after the window has closed.
std::mutex g_wake_mu;
bool g_window_alive = false;

void on_glfw_error(int code, const char* description) {
  std::lock_guard lock(g_error_mu);
  g_glfw_error = fmt::format("{} (GLFW {})", description ? description : "", code);
}

void wake_window() {
  std::lock_guard lock(g_wake_mu);
  if (g_window_alive) glfwPostEmptyEvent();
}

struct GlfwSession {
  GlfwSession() {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) throw WindowError(last_glfw_error("GLFW başlatılamadı"));
  }
  ~GlfwSession() {
    {
      std::lock_guard lock(g_wake_mu);
      g_window_alive = false;
    }
    glfwTerminate();
  }
};

struct ImGuiSession {
  ImGuiSession() {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // nothing but veri.dat is written
  }
  ~ImGuiSession() { ImGui::DestroyContext(); }
};

void set_icon(GLFWwindow* window) {
  int w = 0, h = 0, n = 0;
  unsigned char* pixels = stbi_load_from_memory(kWindowIcon, static_cast<int>(kWindowIconSize), &w, &h, &n, 4);
  if (!pixels) return;  // no icon rather than no window
  GLFWimage image{w, h, pixels};
  glfwSetWindowIcon(window, 1, &image);
  stbi_image_free(pixels);
}

static_assert(kKeyPress == GLFW_PRESS && kKeyRelease == GLFW_RELEASE);

// Key and character events waiting for their frame (window thread only).
std::deque<InputEvent> g_input;

void queue_key(GLFWwindow*, int key, int scancode, int action, int mods) {
  g_input.push_back({InputEvent::Kind::Key, key, scancode, action, mods, 0});
}

void queue_char(GLFWwindow*, unsigned int codepoint) {
  g_input.push_back({InputEvent::Kind::Char, 0, 0, 0, 0, codepoint});
}

// Takes the keyboard from ImGui's back end (installed by the render back end's init) into the queue.
void queue_keyboard(GLFWwindow* window) {
  g_input.clear();
  glfwSetKeyCallback(window, queue_key);
  glfwSetCharCallback(window, queue_char);
}

// Hands this frame's share of the queued events to ImGui's back end, as if they had just arrived.
void feed_frame_input(GLFWwindow* window) {
  for (const InputEvent& e : take_frame_events(g_input)) {
    if (e.kind == InputEvent::Kind::Key) ImGui_ImplGlfw_KeyCallback(window, e.key, e.scancode, e.action, e.mods);
    else ImGui_ImplGlfw_CharCallback(window, e.codepoint);
  }
}

// The primary monitor's work area and the frame the window gets, then the size and place that fit. The
// window is still hidden: it is shown once it has them, so it never flashes up at a size that does not fit.
void fit_to_screen(GLFWwindow* window) {
  std::optional<WorkArea> work;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    WorkArea area;
    glfwGetMonitorWorkarea(monitor, &area.x, &area.y, &area.width, &area.height);
    work = area;  // fit_window keeps the usual size for an empty one
  }
  FrameSize frame;
  glfwGetWindowFrameSize(window, &frame.left, &frame.top, &frame.right, &frame.bottom);
  const WindowFit fit = fit_window(work, frame);
  glfwSetWindowSizeLimits(window, fit.min_width, fit.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (fit.width != kWindowWidth || fit.height != kWindowHeight) glfwSetWindowSize(window, fit.width, fit.height);
  if (fit.position) glfwSetWindowPos(window, fit.position->first, fit.position->second);
}

App build_app_state(asio::any_io_executor executor, Operations operations, GLFWwindow* window) {
  build_fonts();
  auto file_state = std::make_shared<DataFileState>();
  std::optional<std::string> banner;
  Store store;
  remove_save_leftovers();
  if (auto loaded = load_store(file_state.get())) store = std::move(*loaded);
  else {
    store = empty_store();
    banner = load_failure_banner(loaded.error());
  }
  set_theme(store.settings.dark);
  DesktopHooks hooks;
  hooks.save_dialog = [](const std::string& name, bool filter) { return platform::save_file_dialog(name, filter); };
  hooks.open_dialog = [] { return platform::open_file_dialog(); };
  hooks.set_clipboard = [window](const std::string& text) { glfwSetClipboardString(window, text.c_str()); };
  hooks.save_store = [file_state](const Store& s) { return save_store(s, file_state.get()); };
  hooks.data_dir = [] { return data_dir(); };
  App app = make_app(std::move(executor), wake_window, std::move(store), std::move(banner), std::move(operations),
                     std::move(hooks));
  // The data file is written on its own thread: sealing a store with large proxy lists takes tens of
  // milliseconds, which the window would show as a stall.
  start_background_saves(app);
  return app;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void window_loop(GLFWwindow* window, RenderBackend& backend, App& app, const WindowRunOptions& options) {
  using clock = std::chrono::steady_clock;
  // After input (or a wake-up) at least two frames are drawn: a click's press and release may arrive in
  // one batch, and ImGui sees the release a frame after the press. Then frames go on while the layout
  // still moves (frame_layout), up to a bound that keeps a layout that never rests from spinning the CPU.
  constexpr int kMinFrames = 2;
  constexpr auto kSettleLimit = std::chrono::seconds(2);
  int frames_left = kMinFrames;
  bool settling = true;
  clock::time_point settle_start = clock::now();
  FrameLayout last_layout;
  while (!glfwWindowShouldClose(window)) {
    if (frames_left > 0 || settling || !g_input.empty()) {
      glfwPollEvents();
    } else {
      const auto now = clock::now();
      double wait = 60.0;
      if (app.next_frame) wait = std::chrono::duration<double>(*app.next_frame - now).count();
      if (wait > 0.0) glfwWaitEventsTimeout(wait);
      else glfwPollEvents();
      frames_left = kMinFrames;
      settle_start = clock::now();
    }
    if (frames_left > 0) --frames_left;
    app.next_frame.reset();
    const auto build_start = clock::now();
    const double build_cpu_start = thread_cpu_ms();
    feed_frame_input(window);
    backend.new_frame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw_frame(app);
    // A text field's cursor blinks.
    if (ImGui::GetIO().WantTextInput) request_frame_after(app, std::chrono::milliseconds(530));
    ImGui::Render();
    FrameLayout layout = frame_layout();
    settling = layout != last_layout && clock::now() - settle_start < kSettleLimit;
    last_layout = std::move(layout);
    const auto render_start = clock::now();
    app.last_build_cpu_ms = thread_cpu_ms() - build_cpu_start;
    const ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
    const float clear[4] = {bg.x, bg.y, bg.z, 1.0f};
    if (!backend.render(ImGui::GetDrawData(), clear)) frames_left = std::max(frames_left, 1);
    app.last_build_ms = std::chrono::duration<double, std::milli>(render_start - build_start).count();
    app.last_render_ms = std::chrono::duration<double, std::milli>(clock::now() - render_start).count();
    if (options.after_frame && options.after_frame(app)) break;
  }
}

}  // namespace

WindowFit fit_window(std::optional<WorkArea> work, FrameSize frame) {
  WindowFit fit;
  if (!work || work->width <= 0 || work->height <= 0) return fit;
  const int room_w = work->width - frame.left - frame.right;
  const int room_h = work->height - frame.top - frame.bottom;
  if (room_w >= kWindowWidth && room_h >= kWindowHeight) return fit;
  if (room_w <= 0 || room_h <= 0) return fit;  // a frame larger than the screen: nothing sensible to fit
  fit.width = std::min(kWindowWidth, room_w);
  fit.height = std::min(kWindowHeight, room_h);
  fit.min_width = std::min(kMinWindowWidth, fit.width);
  fit.min_height = std::min(kMinWindowHeight, fit.height);
  // Centred across, at the top of the work area: the whole frame inside it.
  fit.position = std::make_pair(work->x + frame.left + (room_w - fit.width) / 2, work->y + frame.top);
  return fit;
}

Renderer renderer_from_env(const char* value) {
  return value && std::string_view(value) == kOpenGlKeyword ? Renderer::OpenGl : Renderer::Vulkan;
}

std::string start_failure_text(std::string_view failure) {
  return fmt::format(
      "Program başlatılamadı: {}\n\nEkran kartı sürücünüzü güncelleyin. Uzak masaüstünde (RDP) çalışıyorsanız "
      "sunucuda DirectX 12 ya da OpenGL 2 desteği gerekir.",
      failure);
}

std::optional<std::string> run_window_once(asio::any_io_executor executor, Operations operations,
                                           WindowRunOptions options) {
  try {
    GlfwSession glfw;
    std::unique_ptr<RenderBackend> backend =
        options.renderer == Renderer::OpenGl ? make_opengl_backend() : make_vulkan_backend();
    glfwDefaultWindowHints();
    backend->window_hints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(kWindowWidth, kWindowHeight, kWindowTitle, nullptr, nullptr);
    if (!window) throw WindowError(last_glfw_error("pencere açılamadı"));
    std::unique_ptr<GLFWwindow, void (*)(GLFWwindow*)> window_guard(window, glfwDestroyWindow);
    fit_to_screen(window);
    set_icon(window);
    glfwShowWindow(window);
    {
      std::lock_guard lock(g_wake_mu);
      g_window_alive = true;
    }
    ImGuiSession imgui;
    // Fonts are built before the back end uploads them.
    App app = build_app_state(std::move(executor), std::move(operations), window);
    struct BackendGuard {
      RenderBackend& b;
      ~BackendGuard() { b.shutdown(); }
    } backend_guard{*backend};
    backend->init(window);
    queue_keyboard(window);
    if (options.prepare) options.prepare(app);
    window_loop(window, *backend, app, options);
    // The last changes reach the file before the program can end. No frame follows to show a failure,
    // so it goes to the error output instead. (Should the loop throw, the writer's destructor still
    // writes what waits.)
    for (const std::string& error : finish_background_saves(app))
      std::fprintf(stderr, "Kaydedilemedi: %s\n", error.c_str());
    return std::nullopt;
  } catch (const WindowError& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string(kAbnormalEnd);
  }
}

int run_window(int argc, char** argv, asio::any_io_executor executor, Operations operations) {
  const Renderer renderer = renderer_from_env(std::getenv("QJ_RENDERER"));
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::optional<std::string> exe = platform::executable_path();
  // A crash inside a graphics driver throws nothing: with Vulkan it becomes the same relaunch.
  if (renderer == Renderer::Vulkan && exe)
    platform::arm_crash_relaunch(*exe, args, "QJ_RENDERER", std::string(kOpenGlKeyword));
  else platform::arm_crash_message(kWindowTitle, start_failure_text(kAbnormalEnd));
  std::optional<std::string> failure = run_window_once(std::move(executor), std::move(operations), {renderer, {}, {}});
  platform::disarm_crash_handlers();
  if (!failure) return 0;
  if (renderer == Renderer::Vulkan && exe) {
    if (auto code = platform::run_child_with_env(*exe, args, "QJ_RENDERER", std::string(kOpenGlKeyword))) return *code;
  }
  const std::string text = start_failure_text(*failure);
  if (!platform::show_error_box(kWindowTitle, text)) std::fprintf(stderr, "%s\n", text.c_str());
  return 0;
}

}  // namespace qj
