#pragma once
// ImGui without a window or a GPU: a context with the program's fonts and style, frames driven by hand,
// and mouse input set directly. Drawing code runs exactly as in the window; nothing is rendered.

#include <imgui.h>

#include <functional>

#include "ui/style.hpp"

namespace qj::testing {

struct ImGuiHarness {
  explicit ImGuiHarness(bool dark = false) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1240, 800);
    io.DeltaTime = 1.0f / 60.0f;
    io.KeyMap[ImGuiKey_Enter] = 257;
    io.KeyMap[ImGuiKey_KeyPadEnter] = 335;
    io.KeyMap[ImGuiKey_Escape] = 256;
    build_fonts();
    set_theme(dark);
  }
  ~ImGuiHarness() { ImGui::DestroyContext(); }

  // One frame; `draw` runs inside a full-screen window when `in_window`.
  void frame(const std::function<void()>& draw, bool in_window = true) {
    ImGui::NewFrame();
    if (in_window) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration);
      draw();
      ImGui::End();
    } else {
      draw();
    }
    ImGui::Render();
  }

  void mouse(float x, float y, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
  }
};

}  // namespace qj::testing
