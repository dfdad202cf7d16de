// Textured primitives on the surface: every one reaches the renderer as
// one textured triangle or, for a sprite, two with UV bounds. Each becomes
// three TEXV vertices in the textured batch; what the program needs to
// rebuild the console's texel address (page, CLUT, depth, window, bounds,
// sampling) travels per vertex. Decided here, per primitive: the UV bounds
// of a triangle, its sampling mode, its blend class and whether it may
// share a batch at all (semi-transparent draws are drawn alone, so that
// their two passes keep the submission order), and the replacement image
// it is drawn with.
//
// Replacement images live in a GL cache of 256 textures within 128 MiB,
// keyed by the image's cache key and generation and replaced least recently
// used first.
#include <algorithm>

#include "enhance/hd_textures.h"
#include "mods/mod_runtime.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"

extern "C" {

// ---- texture LOD ----------------------------------------------------------------------------------
int s_tex_lod = 0;

}  // extern "C"

namespace {

// ---- the replacement-image cache ------------------------------------------------------------------
struct HdCacheEntry {
    uint64_t generation, key;
    uint64_t last_use;
    GLuint tex;  // 0: free
    uint64_t bytes;
    uint32_t width, height;
};
constexpr int k_hd_entries = 256;
constexpr uint64_t k_hd_budget = 128ull << 20;
HdCacheEntry s_hd_gl_cache[k_hd_entries];
uint64_t s_hd_gl_cache_bytes = 0;
uint64_t s_hd_gl_cache_clock = 0;

// ---- UV bounds -------------------------------------------------------------------------------------

// Bounds that span more than one 256-texel block (a flipped sprite may
// start below 0) fall back to the whole page's range.
void finish_axis(int lo, int hi, int* out_lo, int* out_hi)
{
    if ((lo ^ hi) & ~255) {
        *out_lo = 0;
        *out_hi = 255;
    } else {
        *out_lo = lo & 255;
        *out_hi = hi & 255;
    }
}

// A triangle's bounds on one texture axis, and the sign g of that axis's
// gradient when it runs along one screen axis only: the last texel the far
// edge reaches is excluded, as the console's span ends exclude it.
int tri_axis(const int* xs, const int* ys, const int* c, int* lo_out, int* hi_out)
{
    int lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
    if (s_pq_valid) {
        finish_axis(lo, hi, lo_out, hi_out);
        return 0;
    }
    const int64_t area = int64_t(xs[1] - xs[0]) * (ys[2] - ys[0]) - int64_t(xs[2] - xs[0]) * (ys[1] - ys[0]);
    const int64_t gx = int64_t(ys[2] - ys[0]) * (c[1] - c[0]) - int64_t(ys[1] - ys[0]) * (c[2] - c[0]);
    const int64_t gy = int64_t(xs[1] - xs[0]) * (c[2] - c[0]) - int64_t(xs[2] - xs[0]) * (c[1] - c[0]);
    int64_t g = 0;
    if (area != 0)
        g = (gx != 0) == (gy != 0) ? 0 : gx != 0 ? gx : gy;
    if (area < 0)
        g = -g;
    if (g > 0 && hi > lo)
        hi -= 1;
    if (g < 0 && hi > lo)
        lo += 1;
    finish_axis(lo, hi, lo_out, hi_out);
    return g > 0 ? 1 : g < 0 ? -1 : 0;
}

// The vertices' texture coordinates with the offsets added, and moved by
// the triangle's gradient over a 64th of a pixel in x and y.
void sample_coordinates(const int* xs, const int* ys, const int* us, const int* vs, float du, float dv, float* u,
                        float* v)
{
    double px[3], py[3];
    for (int i = 0; i < 3; i++) {
        px[i] = s_pc_valid ? s_pc_x[i] : xs[i];
        py[i] = s_pc_valid ? s_pc_y[i] : ys[i];
    }
    const double ax = px[1] - px[0], ay = py[1] - py[0], bx = px[2] - px[0], by = py[2] - py[0];
    const double area = ax * by - bx * ay;
    double bias_u = 0.0, bias_v = 0.0;
    if (area != 0.0 && !s_pq_valid) {
        const double u1 = us[1] - us[0], u2 = us[2] - us[0], v1 = vs[1] - vs[0], v2 = vs[2] - vs[0];
        bias_u = ((u1 * by - u2 * ay) + (u2 * ax - u1 * bx)) / area / 64.0;
        bias_v = ((v1 * by - v2 * ay) + (v2 * ax - v1 * bx)) / area / 64.0;
    }
    for (int i = 0; i < 3; i++) {
        u[i] = float(us[i] + du + bias_u);
        v[i] = float(vs[i] + dv + bias_v);
    }
}

// ---- replacement images ---------------------------------------------------------------------------------

void hd_evict(HdCacheEntry& e)
{
    flush_flat_at(GL_SITE_HD_EVICT);
    flush_tex_at(GL_SITE_HD_EVICT);
    glDeleteTextures(1, &e.tex);
    gpu_hd_textures_note_gl_cache(1);
    s_hd_gl_cache_bytes -= e.bytes;
    e = HdCacheEntry{};
}

// The live entry used least recently, or null.
HdCacheEntry* hd_oldest()
{
    HdCacheEntry* oldest = nullptr;
    for (HdCacheEntry& e : s_hd_gl_cache)
        if (e.tex && (!oldest || e.last_use < oldest->last_use))
            oldest = &e;
    return oldest;
}

bool hd_uploadable(const GpuHdTextureImage& im)
{
    if (!im.pixels || !im.width || !im.height || !im.span_u || !im.span_v)
        return false;
    if (uint64_t(im.stride) != uint64_t(im.width) * 4)
        return false;
    if (s_gl_max_dim > 0 && (im.width > uint32_t(s_gl_max_dim) || im.height > uint32_t(s_gl_max_dim)))
        return false;
    return uint64_t(im.height) * uint64_t(im.stride) <= k_hd_budget;
}

// The GL texture of the draw's replacement image, uploaded when it is not
// cached; 0 when none is used.
GLuint hd_texture_for(const GpuHdTextureImage& im)
{
    HdCacheEntry* free_slot = nullptr;
    for (HdCacheEntry& e : s_hd_gl_cache) {
        if (e.tex && e.key == im.key && e.generation == im.generation) {
            e.last_use = ++s_hd_gl_cache_clock;
            gpu_hd_textures_note_applied();
            return e.tex;
        }
        if (!e.tex && !free_slot)
            free_slot = &e;
    }
    if (!hd_uploadable(im))
        return 0;
    const uint64_t bytes = uint64_t(im.width) * uint64_t(im.height) * 4;
    while (!free_slot || s_hd_gl_cache_bytes + bytes > k_hd_budget) {
        HdCacheEntry* victim = hd_oldest();
        if (!victim)
            return 0;
        hd_evict(*victim);
        if (!free_slot)
            free_slot = victim;
    }
    gl_drain_errors();
    GLuint tex = gl_texture_new(GL_RGBA8, im.width, im.height, GL_RGBA, GL_UNSIGNED_BYTE);
    p_glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, tex);
    GLint row_length = 0, alignment = 0;
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, im.width, im.height, GL_RGBA, GL_UNSIGNED_BYTE, im.pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_2D, 0);
    p_glActiveTexture(GL_TEXTURE0);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &tex);
        gl_drain_errors();
        return 0;
    }
    *free_slot = HdCacheEntry{im.generation, im.key, ++s_hd_gl_cache_clock, tex, bytes, im.width, im.height};
    s_hd_gl_cache_bytes += bytes;
    gpu_hd_textures_note_gl_cache(0);
    gpu_hd_textures_note_applied();
    return tex;
}

// ---- the textured batch's keys ------------------------------------------------------------------

struct TexKeys {
    int cls, mask, filter, gate, twin[4], depth, b3d;
    GLuint bank_tex, hd_tex;
    int bank_live_clut;
    bool batchable;
};

// The reason an append must flush the batch first, -1 for none: checked in
// this order.
int flush_reason(const TexKeys& k)
{
    if (k.bank_tex != s_tb_bank_tex || k.bank_live_clut != s_tb_bank_live_clut || k.hd_tex != s_tb_hd_tex ||
        !k.batchable)
        return 0;
    if (k.cls != s_tb_semi)
        return 1;
    if (k.mask != s_tb_mask)
        return 2;
    if (s_mask_check && k.filter != s_tb_filter)
        return 3;
    if (k.gate != s_tb_gate)
        return 4;
    if ((s_mask_check || !s_twin_batching) && !std::equal(k.twin, k.twin + 4, s_tb_twin))
        return 5;
    if (k.depth != s_tb_depth || (s_bcls_on && k.b3d != s_tb_b3d))
        return 7;
    return -1;
}

void take_keys(const TexKeys& k)
{
    s_tb_semi = k.cls;
    s_tb_mask = k.mask;
    s_tb_filter = k.filter;
    s_tb_gate = k.gate;
    std::copy(k.twin, k.twin + 4, s_tb_twin);
    s_tb_depth = k.depth;
    s_tb_b3d = k.b3d;
    s_tb_bank_tex = k.bank_tex;
    s_tb_bank_live_clut = k.bank_live_clut;
    s_tb_hd_tex = k.hd_tex;
}

// A precise 3D triangle's depth codes: a depth-tested one grown against
// seams first, its texture coordinates, colours, weights and depths
// re-interpolated at the moved vertices.
void precise_depth_codes(TEXV* t, int depth)
{
    constexpr int stride = int(sizeof(TEXV) / sizeof(float));
    float z[3] = {s_pz[0], s_pz[1], s_pz[2]};
    const float q[3] = {t[0].q, t[1].q, t[2].q};
    const float inv[3] = {1.0f / z[0], 1.0f / z[1], 1.0f / z[2]};
    float b[9];
    if (depth && s_pgxp_seam && seam_grow(&t[0].x, stride, z, b)) {
        seam_attr(b, &t[0].u, stride, 2, s_pq_valid ? q : nullptr);
        seam_attr(b, &t[0].r, stride, 3, s_pq_valid ? q : s_pgxp_cpersp ? inv : nullptr);
        if (s_pq_valid)
            for (int j = 0; j < 3; j++) {
                const double sum = double(b[3 * j]) * q[0] + double(b[3 * j + 1]) * q[1] + double(b[3 * j + 2]) * q[2];
                if (sum > 1e-9)
                    t[j].q = float(sum);
            }
    }
    const float cp = s_pgxp_cpersp ? 65536.0f : 0.0f;
    for (int i = 0; i < 3; i++)
        if (z[i] > 0.0f)
            t[i].a = -(z[i] + cp);
}

}  // namespace

extern "C" {

void gpu_textured_triangle(const int* xs, const int* ys, const int* us, const int* vs, const float* colours,
                           uint32_t texpage, int clut_x, int clut_y, int raw, int semi, const int* bounds)
{
    const bool bank = s_selected_bank_tex != 0;
    const bool is_2d = bounds ? !s_projected_uv_valid : !s_pq_valid && !s_pc_valid;
    int filter = 0;
    if (!bank)
        filter = (s_tex_filter == 2 && is_2d ? 0 : s_tex_filter) + (s_tex_lod && !is_2d ? GL_TB_MODE_LOD : 0);

    // Where the texture coordinates are taken: the fragments sample the
    // pixels' corners exactly, and a 64th of a pixel further along both
    // axes keeps the texel's floor off the interpolation's rounding. The
    // console rounds a triangle's plane value to the nearest texel (half a
    // texel added); filtered sampling takes the spot itself, one texel on
    // where the texture runs backwards along a screen axis, as a flipped
    // sprite does. A sprite's edge coordinates are its texels' own.
    int box[4];
    float du = 0.0f, dv = 0.0f;
    if (bounds) {
        std::copy(bounds, bounds + 4, box);
    } else {
        const int gu = tri_axis(xs, ys, us, &box[0], &box[2]);
        const int gv = tri_axis(xs, ys, vs, &box[1], &box[3]);
        if ((filter & 15) == 0 && !s_pq_valid) {
            du = dv = 0.5f;
        } else {
            du = gu < 0 ? 1.0f : 0.0f;
            dv = gv < 0 ? 1.0f : 0.0f;
        }
    }
    float u[3], v[3], rgb[9];
    std::copy(colours, colours + 9, rgb);
    const bool on_plane = !bounds && (filter & 15) == 0 && !s_pq_valid && !s_pc_valid;
    // At 1x the program steps u and v from the last vertex with the plane's
    // own integer gradients, as the console does, where the interpolated
    // value's float rounding could take the neighbouring texel on a steep
    // gradient; while the products stay inside 32 bits.
    int64_t plane_g[4] = {};
    bool exact = false;
    if (on_plane && s_hr_scale == 1 && s_out_scale == 1) {
        console_gradients(xs, ys, us, &plane_g[0], &plane_g[1]);
        console_gradients(xs, ys, vs, &plane_g[2], &plane_g[3]);
        exact = std::all_of(plane_g, plane_g + 4, [](int64_t g) { return g > -(1 << 19) && g < (1 << 19); });
    }
    if (on_plane) {
        console_plane(xs, ys, us, u);
        console_plane(xs, ys, vs, v);
        // A shaded triangle's colours come from the plane too.
        for (int ch = 0; ch < 3 && !raw; ch++) {
            int k[3];
            for (int i = 0; i < 3; i++)
                k[i] = int(colours[3 * i + ch] * 255.0f);
            if (k[0] == k[1] && k[1] == k[2])
                continue;
            float plane[3];
            console_plane(xs, ys, k, plane);
            for (int i = 0; i < 3; i++)
                rgb[3 * i + ch] = plane[i] * (1.0f / 255.0f);
        }
    } else if (s_projected_uv_valid) {
        // A projected triangle's texture coordinates are exact already.
        std::copy(s_pu, s_pu + 3, u);
        std::copy(s_pv, s_pv + 3, v);
    } else {
        sample_coordinates(xs, ys, us, vs, du, dv, u, v);
    }
    s_scene_prims_tex++;
    flush_cpu_upload();

    const int tx = int(texpage & 15u) * 64, ty = (texpage & 0x10u) ? 256 : 0;
    const int d = std::min(int((texpage >> 7) & 3u), 2);
    if (!bank)
        flush_pack_if_sampling(tx, ty, d, clut_x, clut_y);
    else if (s_selected_bank_live_clut)
        flush_pack_if_sampling(-1, 0, d, clut_x, clut_y);

    const uint32_t twin_word = uint32_t(s_tw_mask_x | s_tw_mask_y << 5 | s_tw_off_x << 10 | s_tw_off_y << 15);
    GpuHdTextureImage image{};
    GLuint hd_tex = 0;
    if (s_hd_native_authority && !bank &&
        gpu_hd_textures_acquire_gl_draw(uint16_t(texpage), uint16_t(clut_x), uint16_t(clut_y), box[0], box[1],
                                        box[2], box[3],
                                        uint32_t(s_tw_mask_x + s_tw_mask_y * 32 + s_tw_off_x * 1024 +
                                                 s_tw_off_y * 32768),
                                        semi >= 0, &image))
        hd_tex = hd_texture_for(image);

    // A background tile never reaches VRAM.
    if (s_tb_wide_tile < 0)
        mark_prim_dirty(xs, ys, 3);
    flush_flat_at(GL_SITE_TEX_FLAT);

    TexKeys k{};
    const int batchable_bank = mod_texture_bank_batchable(bank, s_mask_check, semi);
    const GlBatchClass c = gl_batch_classify(semi, s_mask_check, batchable_bank);
    k.cls = c.cls;
    k.batchable = !c.alone;
    k.mask = s_mask_set;
    k.filter = filter;
    k.gate = s_tb_wide_tile < 0 ? bd_prim_gate(xs, 3, 1) : 0;
    k.twin[0] = s_tw_mask_x, k.twin[1] = s_tw_mask_y, k.twin[2] = s_tw_off_x, k.twin[3] = s_tw_off_y;
    k.depth = 0;
    if (pgxp_depth_wanted(semi, s_pz)) {
        depth_before_tri();
        k.depth = 1;
    }
    const bool deep = s_pc_valid && s_pz_valid;
    k.b3d = s_bcls_on && deep;
    k.bank_tex = s_selected_bank_tex;
    k.bank_live_clut = s_selected_bank_live_clut;
    k.hd_tex = hd_tex;
    if (s_tb_n) {
        const int reason = flush_reason(k);
        if (reason >= 0) {
            s_batch_reason[reason]++;
            flush_tex_at(GL_SITE_TEX_KEY);
        }
    }
    if (s_tb_n >= GL_TB_VERTS - 2) {
        s_batch_reason[6]++;
        flush_tex_at(GL_SITE_TEX_FULL);
    }
    if (!s_tb_n)
        take_keys(k);

    const bool dithered = !raw && s_dither_mode != 0 && s_dither_bit && !s_prim_rect;
    const float semi_code = float(semi < 0 ? 0 : semi + 1) + (dithered ? 8.0f : 0.0f);
    s_tb_modes |= hd_tex ? GL_TB_MODE_HD : (1 << (filter & 15)) | (filter & GL_TB_MODE_LOD);
    for (int i = 0; i < 3; i++) {
        TEXV& t = s_tb[s_tb_n + i];
        t.x = s_pc_valid ? s_pc_x[i] : float(xs[i]);
        t.y = s_pc_valid ? s_pc_y[i] : float(ys[i]);
        t.u = u[i];
        t.v = v[i];
        t.r = rgb[3 * i], t.g = rgb[3 * i + 1], t.b = rgb[3 * i + 2];
        t.a = 1.0f;
        t.tpage_x = float(tx), t.tpage_y = float(ty);
        t.clut_x = float(clut_x), t.clut_y = float(clut_y);
        t.depth = float(d);
        t.raw = raw ? 1.0f : 0.0f;
        // The console's own plane values need no bounds: rounded half a
        // texel up, the last row or column may take the far edge's texel,
        // which the bounds leave out.
        for (int j = 0; j < 4; j++)
            t.limits[j] = float(exact ? (j < 2 ? 0 : 255) : box[j]);
        t.semi = semi_code;
        t.q = s_pq_valid ? s_pq[i] : 0.0f;
        t.twin = float(twin_word);
        if (hd_tex) {
            t.hd_source[0] = float(image.origin_u), t.hd_source[1] = float(image.origin_v);
            t.hd_source[2] = float(image.span_u), t.hd_source[3] = float(image.span_v);
            t.hd_mode = float(image.kind);
        } else if (exact) {
            for (int j = 0; j < 4; j++)
                t.hd_source[j] = float(plane_g[j]);
            t.hd_mode = -1.0f;
        } else {
            t.hd_source[0] = t.hd_source[1] = t.hd_source[2] = t.hd_source[3] = 0.0f;
            t.hd_mode = 0.0f;
        }
        t.filter = float(filter);
    }
    if (deep)
        precise_depth_codes(s_tb + s_tb_n, k.depth);
    pgxp_tri_log_tri('T', k.depth, semi, &s_tb[s_tb_n].x, 27);
    s_tb_n += 3;
    if (!k.batchable)
        flush_tex_at(GL_SITE_TEX_ALONE);
    gpu_hd_textures_release_image(&image);
}

void gpu_textured_rect(int x, int y, int w, int h, int ua, int va, int ub, int vb, int clut_x, int clut_y,
                       uint32_t texpage, int semi)
{
    if (w < 1 || h < 1)
        return;
    const float r = channel_value(s_mod_r), g = channel_value(s_mod_g), b = channel_value(s_mod_b);
    const float colours[9] = {r, g, b, r, g, b, r, g, b};
    // A sprite samples a..b-1 growing, b+1..a flipped: the software
    // rasteriser's box.
    int box[4];
    sw_rect_uv_limits(ua, va, ub, vb, box);
    const int ul = ua + (ub < ua ? 1 : 0), ur = ub + (ub < ua ? 1 : 0);
    const int vt = va + (vb < va ? 1 : 0), vbm = vb + (vb < va ? 1 : 0);
    const int x1[3] = {x, x + w, x}, y1[3] = {y, y, y + h};
    const int u1[3] = {ul, ur, ul}, v1[3] = {vt, vt, vbm};
    gpu_textured_triangle(x1, y1, u1, v1, colours, texpage, clut_x, clut_y, s_mod_raw, semi, box);
    const int x2[3] = {x + w, x, x + w}, y2[3] = {y, y + h, y + h};
    const int u2[3] = {ur, ul, ur}, v2[3] = {vt, vbm, vbm};
    gpu_textured_triangle(x2, y2, u2, v2, colours, texpage, clut_x, clut_y, s_mod_raw, semi, box);
}

// ---- settings and the replacement cache -----------------------------------------------------------------

int gl_renderer_set_texture_lod(int on, int anisotropy)
{
    anisotropy = std::clamp(anisotropy, 1, 16);
    if (s_ctx && s_tex_prog) {
        flush_batches_at(GL_SITE_TEXTURE_LOD, GL_SITE_TEXTURE_LOD);
        s_tex_lod = on != 0;
        s_tex_aniso = float(anisotropy);
        GLint current = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        p_glUseProgram(s_tex_prog);
        p_glUniform1f(s_uAniso, s_tex_aniso);
        p_glUseProgram(static_cast<GLuint>(current));
    } else {
        s_tex_lod = on != 0;
        s_tex_aniso = float(anisotropy);
    }
    return on != 0;
}

int gl_renderer_texture_lod(void) { return s_tex_lod; }
int gl_renderer_anisotropy(void) { return int(s_tex_aniso); }

int gl_renderer_hd_texture_cached(uint64_t key, uint64_t generation, uint32_t* width, uint32_t* height)
{
    for (const HdCacheEntry& e : s_hd_gl_cache)
        if (e.tex && e.key == key && e.generation == generation) {
            if (width)
                *width = e.width;
            if (height)
                *height = e.height;
            return 1;
        }
    return 0;
}

void gl_renderer_clear_hd_texture_cache(void)
{
    // Recorded draws may still sample the cached textures.
    gl_rth_acquire("clear_hd_texture_cache");
    flush_flat_at(GL_SITE_HD_CLEAR);
    flush_tex_at(GL_SITE_HD_CLEAR);
    for (HdCacheEntry& e : s_hd_gl_cache) {
        if (e.tex && s_ctx)
            glDeleteTextures(1, &e.tex);
        e = HdCacheEntry{};
    }
    s_hd_gl_cache_bytes = 0;
    s_tb_hd_tex = 0;
}

}  // extern "C"
