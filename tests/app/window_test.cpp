// Start-up decisions that need no display: the renderer choice, the start-failure text, the window's size
// on small screens; and the order in which queued key events reach the frames.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/input_queue.hpp"
#include "app/window.hpp"

namespace qj {
namespace {

TEST(RendererFromEnv, OnlyTheExactKeywordSelectsOpenGl) {
  EXPECT_EQ(renderer_from_env("opengl"), Renderer::OpenGl);
  for (const char* other : {"OpenGL", "OPENGL", " opengl", "opengl ", "opengl\n", "", "vulkan", "gl", "opengl3"})
    EXPECT_EQ(renderer_from_env(other), Renderer::Vulkan) << "'" << other << "'";
  EXPECT_EQ(renderer_from_env(nullptr), Renderer::Vulkan);
  EXPECT_EQ(renderer_from_env("\xff\xfe"), Renderer::Vulkan);  // not valid text: as unset
}

TEST(StartFailureText, FillsTheFailureAndGivesTheDriverAdvice) {
  EXPECT_EQ(start_failure_text("çizim altyapısı başlatılamadı"),
            "Program başlatılamadı: çizim altyapısı başlatılamadı\n\nEkran kartı sürücünüzü güncelleyin. Uzak "
            "masaüstünde (RDP) çalışıyorsanız sunucuda DirectX 12 ya da OpenGL 2 desteği gerekir.");
}

// The size and place the window opens at, from the work area and the frame around the inner area.
TEST(FitWindow, UsualSizeWhereItFitsElseTheWorkArea) {
  const FrameSize none{}, win10{8, 31, 8, 8};
  struct Case {
    std::optional<WorkArea> work;
    FrameSize frame;
    WindowFit want;
  } cases[] = {
      {WorkArea{0, 0, 1920, 1040}, win10, {}},  // a common monitor: as specified
      {WorkArea{0, 0, 1256, 839}, win10, {}},   // just fits with the frame
      {std::nullopt, win10, {}},                // no monitor known
      {WorkArea{0, 0, 0, 0}, win10, {}},
      // A 1366 × 768 laptop with a 40-point task bar: the height of the work area, at its top.
      {WorkArea{0, 0, 1366, 728}, win10, {1240, 689, 980, 620, std::pair{8 + 55, 31}}},
      // The whole screen without a frame (a virtual display without a window manager).
      {WorkArea{0, 0, 1366, 768}, none, {1240, 768, 980, 620, std::pair{63, 0}}},
      // Smaller than the minimum: the work area, and the minimum no larger than it.
      {WorkArea{0, 0, 980, 620}, none, {980, 620, 980, 620, std::pair{0, 0}}},
      {WorkArea{100, 50, 800, 600}, win10, {784, 561, 784, 561, std::pair{108, 81}}},
      // A task bar on the left: the work area starts right of it.
      {WorkArea{60, 0, 1306, 768}, none, {1240, 768, 980, 620, std::pair{60 + 33, 0}}},
      {WorkArea{0, 0, 10, 10}, FrameSize{8, 31, 8, 8}, {}},  // a frame larger than the screen: as specified
  };
  for (const Case& c : cases) {
    const WindowFit got = fit_window(c.work, c.frame);
    SCOPED_TRACE(c.work ? std::to_string(c.work->width) + "x" + std::to_string(c.work->height) : "none");
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.min_width, c.want.min_width);
    EXPECT_EQ(got.min_height, c.want.min_height);
    EXPECT_EQ(got.position, c.want.position);
    if (c.work && got.position) {  // the framed window lies inside the work area
      EXPECT_GE(got.position->first - c.frame.left, c.work->x);
      EXPECT_GE(got.position->second - c.frame.top, c.work->y);
      EXPECT_LE(got.position->first + got.width + c.frame.right, c.work->x + c.work->width);
      EXPECT_LE(got.position->second + got.height + c.frame.bottom, c.work->y + c.work->height);
    }
  }
}

// Key events go to ImGui frame by frame: a release never in the frame of its press.
TEST(FrameInput, ReleaseWaitsForTheFrameAfterItsPress) {
  using K = InputEvent::Kind;
  auto key = [](int code, int action) { return InputEvent{K::Key, code, 0, action, 0, 0}; };
  auto ch = [](unsigned int c) { return InputEvent{K::Char, 0, 0, 0, 0, c}; };
  constexpr int kEsc = 256, kA = 65, kB = 66, kCtrl = 341, kRepeat = 2;
  auto describe = [](const std::vector<InputEvent>& events) {
    std::string out;
    for (const InputEvent& e : events) {
      if (!out.empty()) out += " ";
      out += e.kind == K::Char ? "c" + std::to_string(e.codepoint)
                               : std::string(e.action == kKeyPress     ? "+"
                                             : e.action == kKeyRelease ? "-"
                                                                       : "r") +
                                     std::to_string(e.key);
    }
    return out;
  };
  struct Case {
    std::vector<InputEvent> queued;
    std::vector<std::string> frames;
  } cases[] = {
      {{key(kEsc, kKeyPress), key(kEsc, kKeyRelease)}, {"+256", "-256"}},  // a tap in one batch
      {{key(kEsc, kKeyRelease)}, {"-256"}},                                // a release pressed earlier
      // Typing: each key's release opens the next frame, characters stay in order with the keys.
      {{key(kA, kKeyPress), ch(97), key(kA, kKeyRelease), key(kB, kKeyPress), ch(98), key(kB, kKeyRelease)},
       {"+65 c97", "-65 +66 c98", "-66"}},
      // A chord: the modifier and the key in one frame, both releases in the next.
      {{key(kCtrl, kKeyPress), key(kA, kKeyPress), key(kA, kKeyRelease), key(kCtrl, kKeyRelease)},
       {"+341 +65", "-65 -341"}},
      {{key(kA, kKeyPress), key(kA, kRepeat), key(kA, kRepeat), key(kA, kKeyRelease)}, {"+65 r65 r65", "-65"}},
      {{}, {}},
  };
  for (Case& c : cases) {
    std::deque<InputEvent> queue(c.queued.begin(), c.queued.end());
    std::vector<std::string> frames;
    while (!queue.empty()) {
      const std::size_t before = queue.size();
      frames.push_back(describe(take_frame_events(queue)));
      ASSERT_LT(queue.size(), before);  // every frame takes something
    }
    EXPECT_EQ(frames, c.frames) << describe(c.queued);
  }
}

}  // namespace
}  // namespace qj
