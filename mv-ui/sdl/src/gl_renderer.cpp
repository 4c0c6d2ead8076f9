#include "mv_ui/gl_renderer.hpp"

#include <GL/gl.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cstring>

#include "mv_ui/fonts.hpp"

namespace mv_ui {

using mv_base::Error;

namespace {

// The backend keeps its state in the current ImGui context.
struct ContextScope {
    ImGuiContext* saved;
    explicit ContextScope(ImGuiContext* c) : saved(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(c); }
    ~ContextScope() { ImGui::SetCurrentContext(saved); }
};

}  // namespace

mv_base::Result<std::unique_ptr<GlRenderer>> GlRenderer::create(FontRegistry& fonts) {
    std::unique_ptr<GlRenderer> r(new GlRenderer(fonts));
    ImGuiContext* saved = ImGui::GetCurrentContext();
    // The context shares our atlas: the backend uploads it as the font texture.
    r->m_context = ImGui::CreateContext(&fonts.atlas());
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().LogFilename = nullptr;
    const bool ok = ImGui_ImplOpenGL3_Init("#version 330 core") && ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui::SetCurrentContext(saved);
    if (!ok) return Error::message("the OpenGL 3.3 renderer could not start (shaders or font texture)");
    r->m_atlas_generation = fonts.generation();
    return r;
}

GlRenderer::~GlRenderer() {
    for (auto& [serial, t] : m_textures) glDeleteTextures(1, &t.name);
    if (m_context) {
        ContextScope scope(m_context);
        ImGui_ImplOpenGL3_Shutdown();
        ImGui::DestroyContext(m_context);
    }
}

void GlRenderer::prepare() {
    if (m_fonts.generation() == m_atlas_generation) return;
    ContextScope scope(m_context);
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    m_atlas_generation = m_fonts.generation();
}

ImTextureID GlRenderer::texture_for(const RgbaImage& image) {
    auto it = m_textures.find(image.serial);
    if (it == m_textures.end()) {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_2D, name);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     image.pixels.data());
        it = m_textures.emplace(image.serial, Texture{name, false}).first;
    }
    it->second.used = true;
    return reinterpret_cast<ImTextureID>(std::intptr_t(it->second.name));
}

void GlRenderer::render(ImDrawList& list, int width, int height, Rgba background) {
    ContextScope scope(m_context);
    glViewport(0, 0, width, height);
    glClearColor(background.r, background.g, background.b, background.a);
    glClear(GL_COLOR_BUFFER_BIT);
    list._PopUnusedDrawCmd();
    ImDrawList* lists[1] = {&list};
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.TotalVtxCount = list.VtxBuffer.Size;
    data.TotalIdxCount = list.IdxBuffer.Size;
    data.DisplayPos = ImVec2(0, 0);
    data.DisplaySize = ImVec2(float(width), float(height));
    data.FramebufferScale = ImVec2(1, 1);
    ImGui_ImplOpenGL3_RenderDrawData(&data);
}

void GlRenderer::end_frame() {
    for (auto it = m_textures.begin(); it != m_textures.end();) {
        if (!it->second.used) {
            glDeleteTextures(1, &it->second.name);
            it = m_textures.erase(it);
        } else {
            it->second.used = false;
            ++it;
        }
    }
}

RgbaImage GlRenderer::read_pixels(int width, int height) const {
    RgbaImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t(width) * std::size_t(height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out.pixels.data());
    // GL's rows run bottom up.
    const std::size_t row = std::size_t(width) * 4;
    for (int y = 0; y < height / 2; ++y) {
        std::swap_ranges(out.pixels.begin() + std::ptrdiff_t(std::size_t(y) * row),
                         out.pixels.begin() + std::ptrdiff_t(std::size_t(y + 1) * row),
                         out.pixels.begin() + std::ptrdiff_t(std::size_t(height - 1 - y) * row));
    }
    return out;
}

}  // namespace mv_ui
