// Start-up decisions that need no display: the renderer choice and the start-failure text.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qj
