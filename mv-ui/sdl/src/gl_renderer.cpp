#include "mv_ui/gl_renderer.hpp"

// The framebuffer objects are OpenGL 3.0 core; Linux's libGL exports them.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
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

// The backend scissors each command to its clip by truncating the corner
// and the size (x = (int)left, width = (int)(right − left), the same for
// rows from the bottom). A clip cut to a damaged rectangle truncates
// differently from the whole clip, one row or column off at the
// rectangle's edge, so a partial redraw would not match a whole one where a
// clip edge falls between pixels. Every clip is therefore first set to the
// whole pixels the backend would scissor it to: drawn whole, nothing
// changes, and cut to a rectangle it stays exact.
void snap_clips_to_scissors(ImDrawList& list, int height) {
    constexpr float kFar = 1 << 22;  // far outside any framebuffer, still exact as a float
    for (ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback) continue;
        ImVec4 c = cmd.ClipRect;
        if (!(c.z > c.x && c.w > c.y)) continue;  // not drawn, or not a number
        c = ImVec4(std::clamp(c.x, -kFar, kFar), std::clamp(c.y, -kFar, kFar), std::clamp(c.z, -kFar, kFar),
                   std::clamp(c.w, -kFar, kFar));
        const float left = float(int(c.x)), width = float(int(c.z - c.x));
        const float bottom = float(int(float(height) - c.w)), rows = float(int(c.w - c.y));
        cmd.ClipRect = ImVec4(left, float(height) - bottom - rows, left + width, float(height) - bottom);
    }
}

// RGBA pixels into the texture `name`, sampled smoothly and clamped.
void upload_smooth(GLuint name, int width, int height, const void* pixels) {
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

}  // namespace

mv_base::Result<std::unique_ptr<GlRenderer>> GlRenderer::create(FontRegistry& fonts) {
    std::unique_ptr<GlRenderer> r(new GlRenderer(fonts));
    ImGuiContext* saved = ImGui::GetCurrentContext();
    // The context shares our atlas: the backend uploads it as the font texture.
    r->m_context = ImGui::CreateContext(&fonts.atlas());
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().LogFilename = nullptr;
    const bool ok = ImGui_ImplOpenGL3_Init("#version 330 core") && ImGui_ImplOpenGL3_CreateDeviceObjects();
    if (ok) r->make_atlas_textures();
    ImGui::SetCurrentContext(saved);
    if (!ok) return Error::message("the OpenGL 3.3 renderer could not start (shaders or font texture)");
    r->m_atlas_generation = fonts.generation();
    return r;
}

// Text is drawn at the sizes the atlas was made at, on whole pixels, and
// fills sample the middle of its white texel: every texel lands on a pixel
// of its own, so sampling the nearest texel gives the pixels that blending
// four does, at a fraction of a software rasteriser's cost. Text at any
// other size draws from a copy sampled smoothly.
void GlRenderer::make_atlas_textures() {
    ImFontAtlas& atlas = m_fonts.atlas();
    const auto name = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(atlas.TexID));
    if (name) {
        glBindTexture(GL_TEXTURE_2D, name);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    if (!pixels || width <= 0 || height <= 0) return;
    if (!m_scaled_glyphs) glGenTextures(1, &m_scaled_glyphs);
    upload_smooth(m_scaled_glyphs, width, height, pixels);
    m_fonts.set_scaled_glyph_texture(reinterpret_cast<ImTextureID>(std::intptr_t(m_scaled_glyphs)));
}

GlRenderer::~GlRenderer() {
    if (m_fonts.scaled_glyph_texture() == reinterpret_cast<ImTextureID>(std::intptr_t(m_scaled_glyphs)))
        m_fonts.set_scaled_glyph_texture(nullptr);
    if (m_scaled_glyphs) glDeleteTextures(1, &m_scaled_glyphs);
    for (auto& [serial, t] : m_textures) glDeleteTextures(1, &t.name);
    if (m_framebuffer) glDeleteFramebuffers(1, &m_framebuffer);
    if (m_color) glDeleteTextures(1, &m_color);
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
    make_atlas_textures();
    m_atlas_generation = m_fonts.generation();
}

ImTextureID GlRenderer::texture_for(const RgbaImage& image) {
    auto it = m_textures.find(image.serial);
    if (it == m_textures.end()) {
        GLuint name = 0;
        glGenTextures(1, &name);
        upload_smooth(name, image.width, image.height, image.pixels.data());
        it = m_textures.emplace(image.serial, Texture{name, false}).first;
        m_serial_of[name] = image.serial;
    }
    it->second.used = true;
    return reinterpret_cast<ImTextureID>(std::intptr_t(it->second.name));
}

std::uint64_t GlRenderer::texture_identity(ImTextureID id) const {
    // An image's serial names its pixels; anything else is the font atlas,
    // whose pixels change with its generation.
    const auto name = static_cast<unsigned int>(reinterpret_cast<std::intptr_t>(id));
    if (auto it = m_serial_of.find(name); it != m_serial_of.end()) return it->second * 2 + 1;
    // The smooth copy: the same pixels, drawn differently.
    if (name && name == m_scaled_glyphs) return m_atlas_generation * 2 + (std::uint64_t(1) << 63);
    return m_atlas_generation * 2;
}

void GlRenderer::draw_into_window() {
    if (m_framebuffer) glDeleteFramebuffers(1, &m_framebuffer);
    if (m_color) glDeleteTextures(1, &m_color);
    m_framebuffer = 0;
    m_color = 0;
    m_in_window = true;
    m_damage.invalidate();
}

void GlRenderer::ensure_target(int width, int height) {
    if (m_in_window) {
        // The window's back buffer is new, and holds nothing yet, at a new size.
        if (m_target_w != width || m_target_h != height) m_damage.invalidate();
        m_target_w = width;
        m_target_h = height;
        return;
    }
    if (m_target_w == width && m_target_h == height && (m_framebuffer || width <= 0 || height <= 0)) return;
    if (m_framebuffer) glDeleteFramebuffers(1, &m_framebuffer);
    if (m_color) glDeleteTextures(1, &m_color);
    m_framebuffer = 0;
    m_color = 0;
    m_target_w = width;
    m_target_h = height;
    m_damage.invalidate();  // a new target holds no pixels yet
    if (width <= 0 || height <= 0) return;
    glGenTextures(1, &m_color);
    glBindTexture(GL_TEXTURE_2D, m_color);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &m_framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_color, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!complete) {
        // Without a framebuffer of our own every frame is drawn whole,
        // straight into the window's.
        glDeleteFramebuffers(1, &m_framebuffer);
        glDeleteTextures(1, &m_color);
        m_framebuffer = 0;
        m_color = 0;
    }
}

bool GlRenderer::render(ImDrawList& list, int width, int height, Rgba background,
                        std::span<const OpaqueFill> opaque) {
    ContextScope scope(m_context);
    list._PopUnusedDrawCmd();
    snap_clips_to_scissors(list, height);
    ensure_target(width, height);
    if (!(background == m_background) || !keeps_frames()) {
        m_background = background;
        m_damage.invalidate();
    }
    const auto rects = m_damage.update(list, width, height, [this](ImTextureID id) { return texture_identity(id); });

    ImDrawList* lists[1] = {&list};
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.DisplayPos = ImVec2(0, 0);
    data.DisplaySize = ImVec2(float(width), float(height));
    data.FramebufferScale = ImVec2(1, 1);
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);  // 0: the window's back buffer
    glViewport(0, 0, width, height);
    glClearColor(background.r, background.g, background.b, background.a);
    if (rects.empty()) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return false;
    }
    // A software rasteriser clears a part of the framebuffer by drawing
    // over it: not where the list's own first rectangle (the window's
    // background) sets every pixel anyway.
    const ImVec2 white = m_fonts.atlas().TexUvWhitePixel;
    glEnable(GL_SCISSOR_TEST);
    for (const PixelRect& r : rects) {
        if (starts_opaque_over(list, r, white)) continue;
        // GL's rows run bottom up.
        glScissor(r.x0, height - r.y1, r.x1 - r.x0, r.y1 - r.y0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    // Every rectangle in one draw: the list's vertices go up once, and each
    // command's clip keeps the rasteriser inside its rectangle.
    const bool whole = rects.size() == 1 && rects[0] == PixelRect{0, 0, width, height};
    bool gathered = false;
    if (!whole) {
        clip_draw_list(list, rects, opaque, m_cut_commands, m_cut_indices, m_damage.triangle_boxes());
        gathered = gather_vertices(list, m_cut_commands, m_cut_indices, m_cut_vertices);
        list.CmdBuffer.swap(m_cut_commands);
        list.IdxBuffer.swap(m_cut_indices);
        if (gathered) list.VtxBuffer.swap(m_cut_vertices);
    }
    data.TotalVtxCount = list.VtxBuffer.Size;
    data.TotalIdxCount = list.IdxBuffer.Size;
    ImGui_ImplOpenGL3_RenderDrawData(&data);
    if (!whole) {
        list.CmdBuffer.swap(m_cut_commands);
        list.IdxBuffer.swap(m_cut_indices);
        if (gathered) list.VtxBuffer.swap(m_cut_vertices);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return !rects.empty();
}

void GlRenderer::present(int width, int height) {
    if (!m_framebuffer) return;  // drawn straight into the window's
    ContextScope scope(m_context);
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void GlRenderer::end_frame() {
    for (auto it = m_textures.begin(); it != m_textures.end();) {
        if (!it->second.used) {
            m_serial_of.erase(it->second.name);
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
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
    if (!m_framebuffer) glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out.pixels.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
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
