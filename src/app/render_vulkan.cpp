// The Vulkan back end: one instance, one device with one graphics queue, and ImGui's helper swapchain.

// Vulkan is reached only through function pointers taken at run time (below), so that the program starts
// where no Vulkan loader is installed and falls back to OpenGL there.
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#define GLFW_INCLUDE_NONE
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_vulkan.h>
#include <vulkan/vulkan.h>

#include <fmt/format.h>
#include <vector>

#include "app/render.hpp"

namespace qj {

namespace {

// ---- the Vulkan functions this back end calls, filled from GLFW's loader ----

#define QJ_VK_INSTANCE_FUNCTIONS(X)                                                                       \
  X(vkDestroyInstance) X(vkEnumeratePhysicalDevices) X(vkGetPhysicalDeviceProperties)                    \
  X(vkGetPhysicalDeviceQueueFamilyProperties) X(vkGetPhysicalDeviceSurfaceSupportKHR) X(vkCreateDevice)   \
  X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool)              \
  X(vkDestroySurfaceKHR) X(vkDeviceWaitIdle) X(vkAcquireNextImageKHR) X(vkWaitForFences) X(vkResetFences) \
  X(vkResetCommandPool) X(vkBeginCommandBuffer) X(vkEndCommandBuffer) X(vkCmdBeginRenderPass)            \
  X(vkCmdEndRenderPass) X(vkQueueSubmit) X(vkQueuePresentKHR)

// Each listed function becomes a namespace-scope pointer of the same name, so the calls below read
// as plain Vulkan calls; all stay null until loaded.
#define QJ_VK_POINTER(name) PFN_##name name = nullptr;
// Kept outside the list because it is loaded with a null instance before any instance exists,
// while the listed ones need the created instance.
PFN_vkCreateInstance vkCreateInstance = nullptr;
QJ_VK_INSTANCE_FUNCTIONS(QJ_VK_POINTER)
#undef QJ_VK_POINTER

template <typename Fn>
void load_function(Fn& fn, VkInstance instance, const char* name) {
  // GLFW resolves the name through the loader it found; a null result stops init with a
  // WindowError that names the missing function.
  fn = reinterpret_cast<Fn>(glfwGetInstanceProcAddress(instance, name));
  if (fn == nullptr) throw WindowError(fmt::format("Vulkan: {} bulunamadı", name));
}

void load_instance_functions(VkInstance instance) {
#define QJ_VK_LOAD(name) load_function(name, instance, #name);
  QJ_VK_INSTANCE_FUNCTIONS(QJ_VK_LOAD)
#undef QJ_VK_LOAD
  // ImGui's back end and its helpers take theirs from the same place.
  const bool loaded = ImGui_ImplVulkan_LoadFunctions(
      [](const char* name, void* user) {
        // ImGui calls this for each function it needs, with the instance passed back as `user`.
        return glfwGetInstanceProcAddress(static_cast<VkInstance>(user), name);
      },
      instance);
  if (!loaded) throw WindowError("Vulkan: ImGui işlevleri yüklenemedi");
}

void check(VkResult r, const char* what) {
  // Only negative VkResult values count as errors; positive ones such as VK_SUBOPTIMAL_KHR pass,
  // so callers that care about them test before calling check.
  if (r < 0) throw WindowError(fmt::format("Vulkan: {} başarısız (VkResult {})", what, static_cast<int>(r)));
}

// ImGui's back end reports through a plain function pointer.
void check_from_imgui(VkResult r) { check(r, "ImGui Vulkan"); }

class VulkanBackend final : public RenderBackend {
 public:
  // shutdown resets each handle and flag it releases, so running it here after an explicit
  // shutdown releases nothing a second time.
  ~VulkanBackend() override { shutdown(); }

  // No API: the window gets no OpenGL context, since Vulkan reaches it through a surface.
  void window_hints() override { glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); }

  void init(GLFWwindow* window) override {
    window_ = window;
    if (!glfwVulkanSupported()) throw WindowError("Vulkan desteklenmiyor");
    uint32_t ext_count = 0;
    const char** exts = glfwGetRequiredInstanceExtensions(&ext_count);
    // The instance extensions GLFW needs to make a window surface; the array belongs to GLFW and
    // goes straight into the create info.
    if (!exts) throw WindowError("Vulkan yüzey uzantıları yok");
    // With a null instance only global commands such as vkCreateInstance can be fetched.
    load_function(vkCreateInstance, VK_NULL_HANDLE, "vkCreateInstance");

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "NERKO Rizur Azedaziz";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = ext_count;
    ici.ppEnabledExtensionNames = exts;
    check(vkCreateInstance(&ici, nullptr, &instance_), "vkCreateInstance");
    load_instance_functions(instance_);

    uint32_t gpu_count = 0;
    check(vkEnumeratePhysicalDevices(instance_, &gpu_count, nullptr), "vkEnumeratePhysicalDevices");
    if (gpu_count == 0) throw WindowError("Vulkan: ekran kartı bulunamadı");
    std::vector<VkPhysicalDevice> gpus(gpu_count);
    check(vkEnumeratePhysicalDevices(instance_, &gpu_count, gpus.data()), "vkEnumeratePhysicalDevices");
    // Defaults to the first device; the loop replaces it with the first discrete GPU if there is
    // one. With an integrated GPU at index 0 and a discrete one at 1, device 1 is used.
    gpu_ = gpus[0];
    for (VkPhysicalDevice g : gpus) {
      VkPhysicalDeviceProperties p;
      vkGetPhysicalDeviceProperties(g, &p);
      if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) {
        gpu_ = g;
        break;
      }
    }

    uint32_t qcount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu_, &qcount, nullptr);
    std::vector<VkQueueFamilyProperties> queues(qcount);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu_, &qcount, queues.data());
    // The first family with graphics support wins; family_ keeps its UINT32_MAX start value when
    // none has it, which the check below turns into an error.
    for (uint32_t i = 0; i < qcount; ++i)
      if (queues[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        family_ = i;
        break;
      }
    if (family_ == UINT32_MAX) throw WindowError("Vulkan: çizim kuyruğu yok");

    // The swapchain extension is what lets this device present to a window surface.
    const char* dev_exts[] = {"VK_KHR_swapchain"};
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qi.queueFamilyIndex = family_;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qi;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = dev_exts;
    check(vkCreateDevice(gpu_, &dci, nullptr, &device_), "vkCreateDevice");
    vkGetDeviceQueue(device_, family_, 0, &queue_);

    // Pool for ImGui's texture descriptors: up to 16 sets of combined image samplers, with
    // FREE_DESCRIPTOR_SET so sets can be returned one at a time.
    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16};
    VkDescriptorPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pci.maxSets = 16;
    pci.poolSizeCount = 1;
    pci.pPoolSizes = &pool_size;
    check(vkCreateDescriptorPool(device_, &pci, nullptr, &pool_), "vkCreateDescriptorPool");

    check(glfwCreateWindowSurface(instance_, window, nullptr, &surface_), "glfwCreateWindowSurface");
    VkBool32 supported = VK_FALSE;
    // Presentation is checked only for the graphics family chosen above; if that family cannot
    // present, init stops here rather than trying another family.
    vkGetPhysicalDeviceSurfaceSupportKHR(gpu_, family_, surface_, &supported);
    if (supported != VK_TRUE) throw WindowError("Vulkan: pencere yüzeyi desteklenmiyor");
    wd_.Surface = surface_;
    // Preferred formats in order; the helper picks one the surface offers in the sRGB nonlinear
    // colour space.
    const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8_UNORM,
                                VK_FORMAT_R8G8B8_UNORM};
    wd_.SurfaceFormat =
        ImGui_ImplVulkanH_SelectSurfaceFormat(gpu_, surface_, formats, 4, VK_COLORSPACE_SRGB_NONLINEAR_KHR);
    // FIFO only: it waits for vertical blank and is the one present mode every Vulkan
    // implementation must support.
    VkPresentModeKHR modes[] = {VK_PRESENT_MODE_FIFO_KHR};
    wd_.PresentMode = ImGui_ImplVulkanH_SelectPresentMode(gpu_, surface_, modes, 1);
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    // Builds the swapchain, render pass, framebuffers and the per-image frames and semaphores in
    // wd_ at the framebuffer's current size, with at least kMinImages images.
    ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, gpu_, device_, &wd_, family_, nullptr, w, h, kMinImages);
    // Set right away so that shutdown destroys all of this through the ImGui helper, which also
    // destroys the surface.
    window_made_ = true;

    // With true, ImGui's GLFW back end installs its own input callbacks; the key and character
    // ones are later redirected to the window's queue.
    if (!ImGui_ImplGlfw_InitForVulkan(window, true)) throw WindowError("ImGui GLFW başlatılamadı");
    glfw_ready_ = true;
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = instance_;
    info.PhysicalDevice = gpu_;
    info.Device = device_;
    info.QueueFamily = family_;
    info.Queue = queue_;
    info.DescriptorPool = pool_;
    info.MinImageCount = kMinImages;
    // The image count of the swapchain just built, which may exceed kMinImages.
    info.ImageCount = wd_.ImageCount;
    info.CheckVkResultFn = check_from_imgui;
    if (!ImGui_ImplVulkan_Init(&info, wd_.RenderPass)) throw WindowError("ImGui Vulkan başlatılamadı");
    vk_ready_ = true;
    // Fonts must be on the GPU before the first frame; the upload runs once, synchronously, on the
    // current frame's command buffer.
    upload_fonts();
  }

  void new_frame() override {
    // A pending rebuild waits while the framebuffer is 0 by 0 (minimised); rebuild_ stays set, and
    // render skips drawing until a size appears.
    if (rebuild_) {
      int w = 0, h = 0;
      glfwGetFramebufferSize(window_, &w, &h);
      if (w > 0 && h > 0) {
        ImGui_ImplVulkan_SetMinImageCount(kMinImages);
        ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, gpu_, device_, &wd_, family_, nullptr, w, h, kMinImages);
        // FrameIndex is overwritten by the next acquire anyway; resetting both keeps every index
        // into wd_'s arrays valid until then.
        wd_.FrameIndex = 0;
        wd_.SemaphoreIndex = 0;  // the new swapchain may hold fewer images
        rebuild_ = false;
      }
    }
    ImGui_ImplVulkan_NewFrame();
  }

  bool render(ImDrawData* data, const float clear[4]) override {
    // A minimised window has nothing to show until it comes back.
    if (data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0 || rebuild_) return true;
    // The clear colour goes into wd_ because the render pass begin below reads it from there.
    for (int i = 0; i < 4; ++i) wd_.ClearValue.color.float32[i] = clear[i];
    // Semaphores are chosen by SemaphoreIndex, not by image index, because the image index is only
    // known after the acquire that already needs the semaphore.
    VkSemaphore acquired = wd_.FrameSemaphores[wd_.SemaphoreIndex].ImageAcquiredSemaphore;
    VkSemaphore done = wd_.FrameSemaphores[wd_.SemaphoreIndex].RenderCompleteSemaphore;
    // Waits as long as it takes for an image; `acquired` is signalled when the image is ready, and
    // FrameIndex receives its index.
    VkResult r = vkAcquireNextImageKHR(device_, wd_.Swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &wd_.FrameIndex);
    // Nothing was drawn: rebuild_ makes the next new_frame recreate the swapchain, and false makes
    // the caller draw again.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
      rebuild_ = true;
      return false;
    }
    // Some drivers (lavapipe on X11 among them) call every image suboptimal; rebuilding the swapchain for
    // that on each frame would cost more than drawing it. Only a changed window size counts.
    if (r == VK_SUBOPTIMAL_KHR) {
      ++suboptimal_;
      // Compares the framebuffer size now with the size the swapchain was built for: 1280 by 800
      // against a swapchain still at 1200 by 800 rebuilds; an unchanged size just draws.
      if (size_changed()) {
        rebuild_ = true;
        return false;
      }
      r = VK_SUCCESS;
    }
    check(r, "vkAcquireNextImageKHR");
    ImGui_ImplVulkanH_Frame* fd = &wd_.Frames[wd_.FrameIndex];
    // Waits until this image's previous submission has finished before its pool and buffer are
    // reused, then resets the fence for the submit below to signal.
    check(vkWaitForFences(device_, 1, &fd->Fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    check(vkResetFences(device_, 1, &fd->Fence), "vkResetFences");
    // Resetting the pool resets the frame's command buffer, which is recorded afresh each frame.
    check(vkResetCommandPool(device_, fd->CommandPool, 0), "vkResetCommandPool");
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(fd->CommandBuffer, &bi), "vkBeginCommandBuffer");
    VkRenderPassBeginInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rp.renderPass = wd_.RenderPass;
    rp.framebuffer = fd->Framebuffer;
    // The render area is the swapchain's size, held in wd_.
    rp.renderArea.extent.width = static_cast<uint32_t>(wd_.Width);
    rp.renderArea.extent.height = static_cast<uint32_t>(wd_.Height);
    rp.clearValueCount = 1;
    rp.pClearValues = &wd_.ClearValue;
    vkCmdBeginRenderPass(fd->CommandBuffer, &rp, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(data, fd->CommandBuffer);
    vkCmdEndRenderPass(fd->CommandBuffer);
    check(vkEndCommandBuffer(fd->CommandBuffer), "vkEndCommandBuffer");
    // The submit waits on `acquired` only at colour output, so earlier pipeline stages may start
    // before the image is free.
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &acquired;
    si.pWaitDstStageMask = &stage;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &fd->CommandBuffer;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &done;
    // Signals `done` for the present below and fd->Fence for the next reuse of this frame.
    check(vkQueueSubmit(queue_, 1, &si, fd->Fence), "vkQueueSubmit");

    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &done;
    pi.swapchainCount = 1;
    pi.pSwapchains = &wd_.Swapchain;
    pi.pImageIndices = &wd_.FrameIndex;
    r = vkQueuePresentKHR(queue_, &pi);
    // The frame was submitted, but an out-of-date present, or a suboptimal one after a resize, may
    // not have shown it; false asks for another frame after the rebuild.
    if (r == VK_ERROR_OUT_OF_DATE_KHR || (r == VK_SUBOPTIMAL_KHR && size_changed())) {
      rebuild_ = true;
      return false;
    }
    if (r == VK_SUBOPTIMAL_KHR) r = VK_SUCCESS;
    check(r, "vkQueuePresentKHR");
    // Advances only once a frame went out, cycling through ImageCount pairs: with 2 images it runs
    // 0, 1, 0, 1.
    wd_.SemaphoreIndex = (wd_.SemaphoreIndex + 1) % wd_.ImageCount;
    return true;
  }

  void shutdown() override {
    // Nothing may be destroyed while the GPU still uses it.
    if (device_) vkDeviceWaitIdle(device_);
    // ImGui's back ends go first, while the device and pool they use still exist.
    if (vk_ready_) ImGui_ImplVulkan_Shutdown();
    if (glfw_ready_) ImGui_ImplGlfw_Shutdown();
    vk_ready_ = glfw_ready_ = false;
    if (window_made_) ImGui_ImplVulkanH_DestroyWindow(instance_, device_, &wd_, nullptr);  // surface too
    else if (surface_) vkDestroySurfaceKHR(instance_, surface_, nullptr);
    window_made_ = false;
    surface_ = VK_NULL_HANDLE;
    // The pool belongs to the device, so it goes before the device does.
    if (pool_) vkDestroyDescriptorPool(device_, pool_, nullptr);
    pool_ = VK_NULL_HANDLE;
    if (device_) vkDestroyDevice(device_, nullptr);
    device_ = VK_NULL_HANDLE;
    // Last, because the device and surface were made from it.
    if (instance_) vkDestroyInstance(instance_, nullptr);
    instance_ = VK_NULL_HANDLE;
  }

 private:
  // Double buffering as the minimum, passed both to the swapchain helper and to ImGui.
  static constexpr int kMinImages = 2;

  bool size_changed() const {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    return w != wd_.Width || h != wd_.Height;
  }

  void upload_fonts() {
    // Borrows the current frame's pool and buffer before any frame has used them.
    VkCommandPool pool = wd_.Frames[wd_.FrameIndex].CommandPool;
    VkCommandBuffer cmd = wd_.Frames[wd_.FrameIndex].CommandBuffer;
    check(vkResetCommandPool(device_, pool, 0), "vkResetCommandPool");
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(cmd, &bi), "vkBeginCommandBuffer");
    ImGui_ImplVulkan_CreateFontsTexture(cmd);
    check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    // No fence: vkDeviceWaitIdle below waits for the upload, after which the upload objects can be
    // freed.
    check(vkQueueSubmit(queue_, 1, &si, VK_NULL_HANDLE), "vkQueueSubmit");
    check(vkDeviceWaitIdle(device_), "vkDeviceWaitIdle");
    ImGui_ImplVulkan_DestroyFontUploadObjects();
  }

  GLFWwindow* window_ = nullptr;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice gpu_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  uint32_t family_ = UINT32_MAX;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  // ImGui's helper state for the window: swapchain, render pass, per-image frames and semaphores,
  // size and indices.
  ImGui_ImplVulkanH_Window wd_{};
  // Each flag records one finished init step, so shutdown undoes only what was done.
  bool window_made_ = false;
  bool glfw_ready_ = false;
  bool vk_ready_ = false;
  // Set by render when the swapchain must be recreated; cleared by new_frame once the window has a
  // non-zero size.
  bool rebuild_ = false;
  unsigned long suboptimal_ = 0;
};

}  // namespace

// Nothing Vulkan is touched here; loading and creation wait until init.
std::unique_ptr<RenderBackend> make_vulkan_backend() { return std::make_unique<VulkanBackend>(); }

}  // namespace qj
