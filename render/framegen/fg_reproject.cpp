// Depth reprojection (fg_reproject.h). The class map holds camera-space
// inverse depth in float texels at twice the VRAM resolution, so the warp
// can unproject every grid corner without the depth buffer's precision
// loss; it is redrawn only when the flip or the size changes, since it
// does not depend on the phase. The warp needs no vertex buffer: each
// vertex finds its grid corner from its index. A cell whose corners are
// not all world geometry of one view, or that straddles a depth step, is
// not drawn, so the unmoved newer image shows through there instead of a
// surface stretched across the step.
#include "render/framegen/fg_reproject.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "render/framegen/fg_camfit.h"
#include "render/framegen/fg_place.h"
#include "render/framegen/fg_plan.h"
#include "render/framegen/fg_replay.h"
#include "render/framegen/fg_state.h"
#include "render/framegen/fg_throttle.h"
#include "render/gl/gl_rt.h"

extern "C" {

// Two slots hold the pictures of the last two kept real frames. s_rp_ls_li gives the ring index of
// the recorded frame each belongs to, -1 for unusable, and s_rp_ls_new the slot filled last.
GLuint s_rp_ls_fbo[2] = {0, 0}, s_rp_ls_tex[2] = {0, 0};
int32_t s_rp_ls_w[2] = {0, 0}, s_rp_ls_h[2] = {0, 0}, s_rp_ls_S[2] = {0, 0};
int32_t s_rp_ls_li[2] = {-1, -1}, s_rp_ls_new = 0;
GLuint s_rp_zfbo = 0, s_rp_ztex = 0;
int32_t s_rp_zw = 0, s_rp_zh = 0;
// Identifies what the class map was drawn for. 0 means none: a real key includes the width, which
// is at least 1.
uint64_t s_rp_key = 0;
// One byte per triangle of the frame in the class map, filled by fg_hud_match. draw_map writes it,
// build_list and fg_replay read it, and s_rp_needle_n tells how many entries count.
uint8_t* s_rp_needle = nullptr;
uint32_t s_rp_needle_n = 0, s_rp_needle_cap = 0;
int32_t s_rp_dbg = 0, s_rp_noprev = 0;
uint64_t s_rp_frames = 0, s_rp_fallback = 0;
// Vertices in the last class map; the two times below are milliseconds of CPU time spent on the
// map and the warp.
uint32_t s_rp_zn = 0;
double s_rp_t_z = 0, s_rp_t_w = 0;

}  // extern "C"

namespace {

// The class map's vertex list: x, y (map texels), inverse depth, class,
// view; capacity in floats.
float* s_rp_v = nullptr;
uint32_t s_rp_vcap = 0;
// At five floats a vertex this is room for 65536 vertices before the first growth.
constexpr uint32_t k_first_vcap = 327680;
// s_rp_vao describes the vertex list of the class map. s_rp_evao has no attributes: the warp and
// the resolve build their vertices from gl_VertexID, but core-profile GL still wants a vertex
// array bound to draw.
GLuint s_rp_vbo = 0, s_rp_vao = 0, s_rp_evao = 0;
GLuint s_rp_zprog = 0, s_rp_wprog = 0, s_rp_rprog = 0;
GLint s_zu_size = -1;
// Uniform locations, filled by position in rp_resources. Members and the lookups there must stay
// in the same order.
struct WarpUniforms {
    GLint z, zsize, zs, grid, size, ox, view, M, src, srcorg, S, dbg;
} s_wu;
struct ResolveUniforms {
    GLint src, z, zsize, org, srcorg, S, prev, has_prev, dbg;
} s_ru;

// With w at 1 the inverse depth is interpolated linearly over the screen, which is exact for a
// flat triangle where depth itself would not be. Halfway between depths 100 and 300 it gives
// 1/150, the depth really seen there. Class and view are flat, so they are not blended along a
// triangle.
const char* const k_zmap_vs = R"(#version 330
layout(location = 0) in vec4 a_p;  // x, y in map texels, inverse depth, class
layout(location = 1) in float a_view;
uniform vec2 u_size;
out float v_iz;
flat out vec2 v_cv;
void main() {
    v_iz = a_p.z;
    v_cv = vec2(a_p.w, a_view);
    gl_Position = vec4(a_p.xy / u_size * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Red holds the inverse depth, green the class, blue the view. The shaders that read the map
// depend on this order.
const char* const k_zmap_fs = R"(#version 330
in float v_iz;
flat in vec2 v_cv;
out vec4 frag;
void main() { frag = vec4(v_iz, v_cv, 1.0); }
)";

// One cell per VRAM pixel, six vertices a cell; u_view per view is the
// projection centre and distance (w 1 when valid), u_M three rows (matrix
// and translation) per view.
const char* const k_warp_vs = R"(#version 330
uniform sampler2D u_z;
uniform vec2 u_zsize;
uniform float u_zs;
uniform vec2 u_grid;
uniform vec2 u_size;
uniform vec2 u_ox;
uniform vec4 u_view[4];
uniform vec4 u_M[12];
out vec2 v_src;
out float v_bad;
const ivec2 k_corner[6] = ivec2[6](ivec2(0, 0), ivec2(1, 0), ivec2(0, 1), ivec2(1, 0), ivec2(1, 1), ivec2(0, 1));
vec4 map_at(ivec2 c) {
    return texelFetch(u_z, clamp(ivec2(vec2(c) * u_zs), ivec2(0), ivec2(u_zsize) - 1), 0);
}
void main() {
    int gw = int(u_grid.x) - 1;
    int cell = gl_VertexID / 6;
    ivec2 base = ivec2(cell % gw, cell / gw);
    ivec2 me = base + k_corner[gl_VertexID % 6];
    vec4 m[4] = vec4[4](map_at(base), map_at(base + ivec2(1, 0)), map_at(base + ivec2(0, 1)), map_at(base + ivec2(1, 1)));
    bool bad = false;
    float zmin = 3.0e38, zmax = 0.0;
    for (int i = 0; i < 4; i++) {
        if (abs(m[i].y - 1.0) > 0.5 || m[i].x <= 0.0 || abs(m[i].z - m[0].z) > 0.5) {
            bad = true;
        } else {
            float z = 1.0 / m[i].x;
            zmin = min(zmin, z);
            zmax = max(zmax, z);
        }
    }
    int v = int(m[0].z + 0.5);
    if (bad || zmax > zmin * 1.06 + 4.0 || v < 0 || v > 3 || u_view[v].w < 0.5) {
        v_bad = 1.0;
        v_src = vec2(0.0);
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
        return;
    }
    vec3 c = u_view[v].xyz;
    float Z = 1.0 / map_at(me).x;
    vec2 p = vec2(me) - u_ox;
    vec3 P = vec3((p.x - c.x) * Z / c.z, (p.y - c.y) * Z / c.z, Z);
    vec3 Q = vec3(dot(u_M[3 * v].xyz, P) + u_M[3 * v].w, dot(u_M[3 * v + 1].xyz, P) + u_M[3 * v + 1].w,
                  dot(u_M[3 * v + 2].xyz, P) + u_M[3 * v + 2].w);
    Q.z = max(Q.z, max(16.0, 0.25 * Z));
    vec2 s = vec2(c.z * Q.x / Q.z + c.x, c.z * Q.y / Q.z + c.y) + u_ox;
    v_bad = 0.0;
    v_src = vec2(me);
    gl_Position = vec4(s / u_size * 2.0 - 1.0, clamp(Q.z / 262144.0, 0.0, 1.0) * 2.0 - 1.0, 1.0);
}
)";

// All six vertices of a cell judge the same four corners, so a bad cell is rejected as a whole,
// outside the clip volume and again by the discard. The source texel is the interpolated pixel
// times the scale: with u_S 4, 10.3 reads texel 41. Debug mode 1 draws a pattern of 32-pixel
// squares instead of the picture.
const char* const k_warp_fs = R"(#version 330
uniform sampler2D u_src;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_dbg;
in vec2 v_src;
in float v_bad;
out vec4 frag;
void main() {
    if (v_bad > 0.5)
        discard;
    if (u_dbg == 1) {
        vec2 c = floor(v_src / 32.0);
        frag = vec4(fract(v_src / 32.0), mod(c.x + c.y, 2.0), 1.0);
        return;
    }
    ivec2 t = ivec2(floor((u_srcorg + v_src) * u_S));
    frag = texelFetch(u_src, clamp(t, ivec2(0), textureSize(u_src, 0) - 1), 0);
}
)";

// One triangle covers the viewport: indices 0, 1 and 2 give the clip positions (-1, -1), (3, -1)
// and (-1, 3). The parts beyond the edges are clipped.
const char* const k_resolve_vs = R"(#version 330
void main() {
    vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Runs after the warp and puts back what must not move with the camera. Classes 1 and 2 are
// discarded and keep what the target has; class 3 takes the older picture when there is one, and
// the rest takes the newer. This also covers warped world geometry that slid across a flat
// element. Debug mode 2 shows the classes as colours.
const char* const k_resolve_fs = R"(#version 330
uniform sampler2D u_src;
uniform sampler2D u_z;
uniform sampler2D u_prev;
uniform vec2 u_zsize;
uniform vec2 u_org;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_has_prev;
uniform int u_dbg;
out vec4 frag;
void main() {
    vec2 p = (gl_FragCoord.xy - u_org) / u_S;
    int cls = int(texelFetch(u_z, clamp(ivec2(p * 2.0), ivec2(0), ivec2(u_zsize) - 1), 0).y + 0.5);
    if (u_dbg == 2) {
        vec4 k[4] = vec4[4](vec4(0.0, 0.0, 0.0, 1.0), vec4(0.0, 1.0, 0.0, 1.0), vec4(1.0, 0.0, 0.0, 1.0),
                            vec4(0.0, 0.0, 1.0, 1.0));
        frag = k[clamp(cls, 0, 3)];
        return;
    }
    if (cls == 1 || cls == 2)
        discard;
    ivec2 t = ivec2(floor((u_srcorg + p) * u_S));
    if (cls == 3 && u_has_prev != 0)
        frag = texelFetch(u_prev, clamp(t, ivec2(0), textureSize(u_prev, 0) - 1), 0);
    else
        frag = texelFetch(u_src, clamp(t, ivec2(0), textureSize(u_src, 0) - 1), 0);
}
)";

// A framebuffer with tex as colour (and rb as depth-stencil); 0 with
// nothing made when it is not complete (the status is logged).
int make_fbo(GLuint* fbo, GLuint tex, GLuint rb)
{
    p_glGenFramebuffers(1, fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    if (rb)
        p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb);
    const int ok = gl_fbo_complete(GL_FRAMEBUFFER);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Only the framebuffer is deleted here. The texture stays with the caller, which releases it
    // through delete_image.
    if (!ok) {
        p_glDeleteFramebuffers(1, fbo);
        *fbo = 0;
    }
    return ok;
}

// Accepts a half-made pair: each name is deleted only when it is set, and both are 0 afterwards,
// so a repeated call does nothing.
void delete_image(GLuint* fbo, GLuint* tex)
{
    if (*fbo)
        p_glDeleteFramebuffers(1, fbo);
    if (*tex)
        glDeleteTextures(1, tex);
    *fbo = *tex = 0;
}

void delete_program(GLuint* prog)
{
    if (*prog && p_glDeleteProgram)
        p_glDeleteProgram(*prog);
    *prog = 0;
}

// An environment switch: set, not empty and not beginning with '0'.
int32_t env_on(const char* name)
{
    // By this rule "1" and "yes" switch on, while an empty value, "0" and "01" do not.
    const char* v = std::getenv(name);
    return v && v[0] && v[0] != '0' ? 1 : 0;
}

// One known vertex source is enough. Triangles with none are handled as flat elements.
bool has_source(const FgPrim& p) { return (p.src[0] | p.src[1] | p.src[2]) != 0; }

// The fit's index of the view a triangle was drawn in; 4 when it is none
// of them.
uint32_t view_index(uint32_t id)
{
    // Only the first four views count, because the shader's view array and the class map's
    // classification have room for four. Callers test for 4 before they index with the result.
    for (uint32_t v = 0; v < s_fg_fit.nviews && v < 4; v++)
        if (s_fg_fit.views[v].id == id)
            return v;
    return 4;
}

// The rectangle is held as two corners, x1, y1, x2, y2, not as a size.
float view_area(uint32_t v)
{
    const float* r = s_fg_fit.views[v].rect;
    return (r[2] - r[0]) * (r[3] - r[1]);
}

bool vertices_reserve(uint32_t n)
{
    // Computed in 64 bits, so that neither the product nor the doubling wraps before the limit is
    // checked. For 65537 vertices, 327685 floats are needed and the capacity goes from 327680 to
    // 655360.
    const uint64_t need = 5 * uint64_t(n);
    if (need <= s_rp_vcap)
        return true;
    uint64_t cap = s_rp_vcap ? s_rp_vcap : k_first_vcap;
    while (cap < need)
        cap *= 2;
    if (cap > UINT32_MAX)
        return false;
    void* p = std::realloc(s_rp_v, size_t(cap) * sizeof(float));
    // On failure the old block and its capacity stay valid; only the list being built is given up.
    if (!p)
        return false;
    s_rp_v = static_cast<float*>(p);
    s_rp_vcap = uint32_t(cap);
    return true;
}

// The count moves on only after the room is there, so a failed push leaves the list as it was. The
// five floats match the 20-byte stride set in rp_resources.
bool push_vertex(uint32_t* n, float x, float y, float iz, float cls, float view)
{
    if (!vertices_reserve(*n + 1))
        return false;
    float* v = s_rp_v + 5 * size_t(*n);
    v[0] = x, v[1] = y, v[2] = iz, v[3] = cls, v[4] = view;
    ++*n;
    return true;
}

// A triangle of a recorded frame into the list, its positions shifted by
// f and doubled; inverse depths only for world geometry.
bool push_triangle(uint32_t* n, const FgPrim& p, float f, int cls, int view)
{
    // The division relies on build_list, which gives the world class only to triangles whose
    // depths are all at least 1. Other classes store 0, which the warp takes as no geometry. A
    // vertex at x 10.5 with no shift lands on map texel 21.
    for (int k = 0; k < 3; k++) {
        const float z = p.pos[3 * k + 2];
        const float iz = cls == RP_CLASS_WORLD ? 1.0f / z : 0.0f;
        if (!push_vertex(n, (p.sx[k] + f) * 2, p.sy[k] * 2, iz, float(cls), float(view)))
            return false;
    }
    return true;
}

int32_t word(const uint8_t* p, uint32_t i)
{
    int32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
}

bool is_rect(uint16_t op) { return op == RTH_FLAT_RECT || op == RTH_TEX_RECT || op == RTH_TEX_RECT_SCALED; }

// The range test depends on the opcodes from RTH_FLAT_TRI to RTH_SHADED_TEX_TRI being consecutive.
bool is_triangle(uint16_t op)
{
    return (op >= RTH_FLAT_TRI && op <= RTH_SHADED_TEX_TRI) || op == RTH_PROJECTED_TRI;
}

// A recorded rectangle as a class-0 quad relative to its frame's display
// origin, shifted by f.
bool push_rect(uint32_t* n, const FgFrame& L, const uint8_t* p, float f)
{
    // Words 0 and 1 are x and y, words 2 and 3 the size, which is why callers ask for a payload of
    // at least 16 bytes.
    const float x = float(word(p, 0) - L.display[0]) + f, y = float(word(p, 1) - L.display[1]);
    return rp_push_quad(n, x * 2, y * 2, (x + float(word(p, 2))) * 2, (y + float(word(p, 3))) * 2);
}

// The class map's vertex list over q's commands in drawing order; later
// triangles overwrite earlier ones. Views (u_view, four floats each) and
// the smallest warped view area A as the caller found them.
bool build_list(const FgFrame& q, const FgFrame* r, const float* views, float A, float f, uint32_t* count)
{
    const FgPrimList& P = q.prims;
    uint32_t n = 0;
    // The order of the commands is the only depth order here: the map is drawn without a depth
    // test, so what comes later covers what came before, as in the frame itself.
    for (uint32_t i = 0; i < q.cmd_count; i++) {
        uint16_t op, tag;
        uint32_t bytes;
        const uint8_t* p = fg_frame_cmd(&q, i, &op, &tag, &bytes);
        if (is_rect(op) && bytes >= 16) {
            if (!push_rect(&n, q, p, f))
                return false;
            continue;
        }
        const int32_t t = is_triangle(op) && q.cmd_prim ? q.cmd_prim[i] : -1;
        if (t < 0 || uint32_t(t) >= P.count)
            continue;
        const FgPrim& pr = P.items[t];
        const FgVertexFit* vf = s_fg_verts + 3 * size_t(t);
        const bool car = rp_is_car(&P, uint32_t(t));
        bool world = true;
        for (int k = 0; k < 3 && world; k++) {
            // A vertex fitted with its own motion still counts as world when rp_is_car finds the
            // triangle close to where the camera alone would take it. All three vertices must also
            // have a usable depth and share one view, since a triangle is warped by one matrix.
            const bool moved = vf[k].kind == FG_VERT_CAMERA || (vf[k].kind == FG_VERT_OWN && !car);
            world = moved && pr.pos[3 * k + 2] >= 1 && vf[k].view == vf[0].view;
        }
        const int v0 = vf[0].view;
        int cls, view = 0;
        // The world class needs a view the warp can really use: a projection centre found (fourth
        // float above 0), a good fit and an area of at least A.
        if (world && v0 >= 0 && v0 < 4 && views[4 * v0 + 3] > 0 && s_fg_fit.views[v0].ok && view_area(uint32_t(v0)) >= A) {
            cls = RP_CLASS_WORLD, view = v0;
        } else {
            const uint32_t tv = view_index(pr.view);
            // tv is tested before view_area, because 4 is not a valid index. Flat elements and
            // small views show a single picture, the older one when fg_hud_match marked the
            // triangle; what is left has sources in a large view and counts as an object.
            if (!has_source(pr) || tv > 3 || view_area(tv) < A)
                cls = s_rp_needle[t] ? RP_CLASS_OLDER : RP_CLASS_NEWER;
            else
                cls = RP_CLASS_OBJECT;
        }
        if (!push_triangle(&n, pr, f, cls, view))
            return false;
    }
    // What is small or flat in either frame, and views too small to warp,
    // show the newer image: a HUD element or a mirror is never stretched
    // by the camera's motion.
    const auto extras = [&](const FgFrame& L, float shift, bool own) {
        // A second pass, so these quads and triangles lie over the world drawn by the first. Large
        // rectangles are skipped here, because they may be backgrounds that belong under the
        // geometry.
        for (uint32_t i = 0; i < L.cmd_count; i++) {
            uint16_t op, tag;
            uint32_t bytes;
            const uint8_t* p = fg_frame_cmd(&L, i, &op, &tag, &bytes);
            if (is_rect(op) && bytes >= 16) {
                if (word(p, 2) <= 160 && word(p, 3) <= 120 && !push_rect(&n, L, p, shift))
                    return false;
                continue;
            }
            const int32_t t = is_triangle(op) && L.cmd_prim ? L.cmd_prim[i] : -1;
            if (t < 0 || uint32_t(t) >= L.prims.count)
                continue;
            const FgPrim& pr = L.prims.items[t];
            const bool src = has_source(pr);
            const float bw = std::fmax(std::fmax(pr.sx[0], pr.sx[1]), pr.sx[2]) - std::fmin(std::fmin(pr.sx[0], pr.sx[1]), pr.sx[2]);
            const float bh = std::fmax(std::fmax(pr.sy[0], pr.sy[1]), pr.sy[2]) - std::fmin(std::fmin(pr.sy[0], pr.sy[1]), pr.sy[2]);
            const uint32_t tv = view_index(pr.view);
            const bool small_flat = !src && bw <= 160 && bh <= 120;
            const bool small_view = tv < 4 && view_area(tv) < A;
            // In q itself a marked flat triangle is passed over, so that the older class given by
            // the first pass is not overwritten.
            if (!(small_flat || small_view) || (own && !src && s_rp_needle[t]))
                continue;
            if (!push_triangle(&n, pr, shift, RP_CLASS_NEWER, 0))
                return false;
        }
        return true;
    };
    if (!extras(q, f, true))
        return false;
    // Positions in r are relative to its own display buffer. Where the two frames have different
    // wide offsets, the difference lines them up: 54 in r against 0 in q shifts r by 54 pixels.
    if (r && !extras(*r, float(r->wide_off - q.wide_off) + f, false))
        return false;
    *count = n;
    return true;
}

// The class map of q at 2w x 2h; false when it could not be made.
bool draw_map(const FgFrame& q, const FgFrame* r, const float* views, float A, float f, int w, int h)
{
    const uint64_t t0 = host_now_ns_rthf();
    if (s_rp_zw != 2 * w || s_rp_zh != 2 * h || !s_rp_zfbo) {
        delete_image(&s_rp_zfbo, &s_rp_ztex);
        // Cleared before the new map is made, so that a failure leaves no size for a later call to
        // match.
        s_rp_zw = s_rp_zh = 0;
        fg_gen_cost_cold(3);
        s_rp_ztex = gl_texture_new(GL_RGBA32F, 2 * w, 2 * h, GL_RGBA, GL_FLOAT);
        if (!make_fbo(&s_rp_zfbo, s_rp_ztex, 0)) {
            delete_image(&s_rp_zfbo, &s_rp_ztex);
            return false;
        }
        s_rp_zw = 2 * w, s_rp_zh = 2 * h;
    }
    // From here on the map is being replaced. The caller stores the new key only after success, so
    // a map abandoned halfway is not reused.
    s_rp_key = 0;
    const FgPrimList& P = q.prims;
    // The marks need one byte per triangle and are only grown. A failed realloc leaves the old
    // array in place.
    if (P.count > s_rp_needle_cap) {
        void* p = std::realloc(s_rp_needle, P.count);
        if (!p)
            return false;
        s_rp_needle = static_cast<uint8_t*>(p);
        s_rp_needle_cap = P.count;
    }
    s_rp_needle_n = P.count;
    // Must run before build_list, which reads the marks to choose between the older and the newer
    // class.
    if (P.count)
        fg_hud_match(&P, r ? &r->prims : nullptr, 24.0f, s_rp_needle);
    uint32_t n = 0;
    if (!build_list(q, r, views, A, f, &n))
        return false;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_rp_zfbo);
    glViewport(0, 0, 2 * w, 2 * h);
    // Drawing order decides, as build_list relies on. Texels nothing covers keep the clear value
    // 0: the newer class with no depth, so the warp rejects their cells and the resolve shows the
    // newer picture.
    glDisable(GL_DEPTH_TEST);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    if (n) {
        p_glUseProgram(s_rp_zprog);
        p_glUniform2f(s_zu_size, float(2 * w), float(2 * h));
        p_glBindVertexArray(s_rp_vao);
        p_glBindBuffer(GL_ARRAY_BUFFER, s_rp_vbo);
        // Buffer storage is replaced as a whole on each redraw, 20 bytes a vertex. The attribute
        // pointers in s_rp_vao refer to the buffer name and stay valid.
        p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(n) * 20, s_rp_v, GL_STREAM_DRAW);
        glDrawArrays(GL_TRIANGLES, 0, GLsizei(n));
        p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    s_rp_zn = n;
    s_rp_t_z = double(host_now_ns_rthf() - t0) * 1e-6;
    return true;
}

struct SavedGl {
    GLint viewport[4], scissor_box[4];
    GLboolean scissor, blend, stencil;
};

// Besides saving, this turns off what would spoil the passes: a scissor or stencil test would cut
// the map, and blending would mix its inverse depths and class numbers with what lies beneath.
SavedGl save_gl()
{
    SavedGl s;
    glGetIntegerv(GL_VIEWPORT, s.viewport);
    glGetIntegerv(GL_SCISSOR_BOX, s.scissor_box);
    s.scissor = glIsEnabled(GL_SCISSOR_TEST);
    s.blend = glIsEnabled(GL_BLEND);
    s.stencil = glIsEnabled(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    return s;
}

// Only what save_gl read comes back as it was. Bindings go to 0 and the depth state to fixed
// values, so a caller must bind its own again. The units are counted down so that unit 0 is the
// active one at the end.
void restore_gl(const SavedGl& s)
{
    for (int unit = 2; unit >= 0; unit--) {
        p_glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_TRUE);
    glViewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
    glScissor(s.scissor_box[0], s.scissor_box[1], s.scissor_box[2], s.scissor_box[3]);
    (s.scissor ? glEnable : glDisable)(GL_SCISSOR_TEST);
    (s.blend ? glEnable : glDisable)(GL_BLEND);
    (s.stencil ? glEnable : glDisable)(GL_STENCIL_TEST);
}

void bind_texture(int unit, GLuint tex)
{
    p_glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, tex);
}

}  // namespace

extern "C" {

int32_t rp_resources(void)
{
    // The warp program stands for the whole set: when linking any of the three fails, rp_free
    // clears them all.
    if (s_rp_wprog)
        return 1;
    fg_gen_cost_cold(4);
    s_rp_rprog = build_program_ex(k_resolve_vs, k_resolve_fs, 0);
    s_rp_zprog = build_program_ex(k_zmap_vs, k_zmap_fs, 0);
    s_rp_wprog = build_program_ex(k_warp_vs, k_warp_fs, 0);
    if (!s_rp_rprog || !s_rp_zprog || !s_rp_wprog) {
        rp_free();
        // Reprojection is switched off at the first failure, so the same shaders are not built
        // again for each frame.
        s_fg_reproject = 0;
        return 0;
    }
    s_zu_size = p_glGetUniformLocation(s_rp_zprog, "u_size");
    const auto w = [](const char* name) { return p_glGetUniformLocation(s_rp_wprog, name); };
    // WarpUniforms is filled by position: the lookups follow the order of its members.
    s_wu = WarpUniforms{w("u_z"),  w("u_zsize"), w("u_zs"),  w("u_grid"),   w("u_size"), w("u_ox"),
                        w("u_view"), w("u_M"),   w("u_src"), w("u_srcorg"), w("u_S"),    w("u_dbg")};
    const auto r = [](const char* name) { return p_glGetUniformLocation(s_rp_rprog, name); };
    s_ru = ResolveUniforms{r("u_src"),    r("u_z"), r("u_zsize"), r("u_org"),  r("u_srcorg"),
                           r("u_S"),      r("u_prev"), r("u_has_prev"), r("u_dbg")};
    // Both switches are read when the resources are made, so a change takes effect only after
    // rp_free and a new start.
    const char* dbg = std::getenv("PSX_RP_DEBUG");
    s_rp_dbg = dbg ? int32_t(std::strtol(dbg, nullptr, 10)) : 0;
    s_rp_noprev = env_on("PSX_RP_NOPREV");
    p_glGenVertexArrays(1, &s_rp_vao);
    p_glGenBuffers(1, &s_rp_vbo);
    p_glBindVertexArray(s_rp_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_rp_vbo);
    // The vertex array remembers the buffer bound at this moment, so the buffer has to be bound
    // before the pointers are set. Attribute 0 is the first four floats, attribute 1 the view at
    // byte 16.
    p_glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 20, nullptr);
    p_glEnableVertexAttribArray(0);
    p_glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(16));
    p_glEnableVertexAttribArray(1);
    p_glBindVertexArray(0);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    p_glGenVertexArrays(1, &s_rp_evao);
    return 1;
}

void rp_free(void)
{
    // GL deletes need the context; the rest of the function runs either way and returns each field
    // to its starting value. That makes a second call harmless and lets rp_resources begin again.
    if (s_ctx) {
        for (int i = 0; i < 2; i++)
            delete_image(&s_rp_ls_fbo[i], &s_rp_ls_tex[i]);
        delete_image(&s_rp_zfbo, &s_rp_ztex);
        if (s_rp_vbo)
            p_glDeleteBuffers(1, &s_rp_vbo);
        if (s_rp_vao)
            p_glDeleteVertexArrays(1, &s_rp_vao);
        if (s_rp_evao)
            p_glDeleteVertexArrays(1, &s_rp_evao);
        delete_program(&s_rp_zprog);
        delete_program(&s_rp_wprog);
        delete_program(&s_rp_rprog);
    }
    // Without a context its names are gone with it.
    for (int i = 0; i < 2; i++) {
        s_rp_ls_fbo[i] = s_rp_ls_tex[i] = 0;
        s_rp_ls_w[i] = s_rp_ls_h[i] = s_rp_ls_S[i] = 0;
        s_rp_ls_li[i] = -1;
    }
    s_rp_zfbo = s_rp_ztex = 0;
    s_rp_zw = s_rp_zh = 0;
    s_rp_key = 0;
    s_rp_vbo = s_rp_vao = s_rp_evao = 0;
    s_rp_zprog = s_rp_wprog = s_rp_rprog = 0;
    std::free(s_rp_v);
    s_rp_v = nullptr;
    s_rp_vcap = 0;
    // The pointer and the count are reset together, because fg_replay tests both before it reads a
    // mark.
    std::free(s_rp_needle);
    s_rp_needle = nullptr;
    s_rp_needle_n = s_rp_needle_cap = 0;
}

int32_t rp_push_quad(uint32_t* n, float x1, float y1, float x2, float y2)
{
    // Room for all six vertices is taken first, so the pushes below cannot fail halfway and leave
    // part of a quad.
    if (!vertices_reserve(*n + 6))
        return 0;
    const float xy[12] = {x1, y1, x2, y1, x1, y2, x2, y1, x2, y2, x1, y2};
    for (int k = 0; k < 6; k++)
        push_vertex(n, xy[2 * k], xy[2 * k + 1], 0, RP_CLASS_NEWER, 0);
    return 1;
}

int32_t rp_is_car(const FgPrimList* prims, uint32_t i)
{
    // Without a fit that covers the whole list nothing counts as moving on its own.
    if (!prims || i >= prims->count || !s_fg_verts || 3 * uint64_t(prims->count) > s_fg_verts_cap)
        return 0;
    const FgVertexFit* vf = s_fg_verts + 3 * size_t(i);
    // One vertex that is not fitted with its own motion, or has no view, rules the triangle out.
    for (int k = 0; k < 3; k++)
        if (vf[k].kind != FG_VERT_OWN || vf[k].view < 0)
            return 0;
    const FgPrim& p = prims->items[i];
    for (int k = 0; k < 3; k++) {
        float m[9], t[3];
        // Phase 0 is the older frame's end. The vertex is carried there by the camera's motion
        // alone and compared with where it was really found; the distance left over is its own
        // movement.
        if (!fg_view_affine(&s_fg_fit, uint32_t(vf[k].view), 0.0, m, t))
            continue;
        const float* pos = p.pos + 3 * k;
        double d2 = 0;
        for (int r = 0; r < 3; r++) {
            const double back = double(m[3 * r]) * pos[0] + double(m[3 * r + 1]) * pos[1] + double(m[3 * r + 2]) * pos[2] + t[r];
            d2 += (back - vf[k].old_pos[r]) * (back - vf[k].old_pos[r]);
        }
        // The tolerance grows with depth, since errors of the fit do too: at depth 999 a vertex
        // must be more than 40 units off. One such vertex is enough.
        if (std::sqrt(d2) > (std::fabs(double(pos[2])) + 1) * 0.04)
            return 1;
    }
    return 0;
}

void rp_keep_real(const FgFrame* newer, int32_t li)
{
    if (li < 0 || li > 3 || !s_raster_ok || !s_fg_on)
        return;
    // The slot not written last is reused, so the previous real picture survives as the older one
    // of the pair.
    const int slot = s_rp_ls_new ^ 1;
    // Marked unusable first; each early return below then leaves a slot that fg_reproject will not
    // pick.
    s_rp_ls_li[slot] = -1;
    const int32_t* d = newer->display;
    // A frame presented native-wide is copied from the wide surface whose base is its display x.
    // If none matches, the 4:3 picture is kept instead.
    int wide_slot = -1;
    if (newer->wide_present && g_wide_w > 0)
        for (int i = 0; i < GL_WIDE_SLOTS && wide_slot < 0; i++)
            if (s_wide_fbo[i] && s_wide_base[i] == d[0])
                wide_slot = i;
    const bool wide = wide_slot >= 0;
    // Window mode keeps no full-scale wide picture to warp.
    if (wide && s_hiw)
        return;
    const int S = s_hr_scale;
    // Rows are clipped to the 512 of VRAM. The kept picture begins at y0, and a frame that is
    // clipped away entirely is not kept.
    const int y0 = std::max(d[1], 0), y1 = std::min(d[1] + d[3], 512);
    const int w = wide ? g_wide_w : d[2];
    if (w < 1 || y1 <= y0 || S < 1)
        return;
    const int pw = w * S, ph = (y1 - y0) * S;
    if (!s_rp_ls_fbo[slot] || s_rp_ls_w[slot] != pw || s_rp_ls_h[slot] != ph) {
        delete_image(&s_rp_ls_fbo[slot], &s_rp_ls_tex[slot]);
        s_rp_ls_w[slot] = s_rp_ls_h[slot] = 0;
        fg_gen_cost_cold(3);
        s_rp_ls_tex[slot] = gl_texture_rgba8(pw, ph);
        if (!make_fbo(&s_rp_ls_fbo[slot], s_rp_ls_tex[slot], 0)) {
            delete_image(&s_rp_ls_fbo[slot], &s_rp_ls_tex[slot]);
            return;
        }
        s_rp_ls_w[slot] = pw, s_rp_ls_h[slot] = ph;
    }
    // Triangles still batched belong to this frame and have to reach the surfaces before they are
    // copied.
    flush_batches_at(GL_SITE_RP_KEEP_FLAT, GL_SITE_RP_KEEP_TEX);
    if (wide) {
        fg_blit2(s_wide_fbo[wide_slot], s_rp_ls_fbo[slot], 0, y0 * S, 0, 0, pw, ph);
        // The fast native-wide path draws the 4:3 centre only into the
        // full-VRAM surface; the present composes it in.
        const int inner = g_wide_w - 2 * g_wide_off;
        if (s_wide_fast && ws_view_local_width() <= 0 && !ws_view_full_composite() && !view_enabled && inner > 0)
            fg_blit2(s_hr_fbo, s_rp_ls_fbo[slot], d[0] * S, y0 * S, g_wide_off * S, 0, inner * S, ph);
    } else {
        fg_blit2(s_hr_fbo, s_rp_ls_fbo[slot], d[0] * S, y0 * S, 0, 0, pw, ph);
    }
    s_rp_ls_S[slot] = S;
    // Published last, when the picture is complete, and with the scale it was made at.
    s_rp_ls_li[slot] = li;
    s_rp_ls_new = slot;
}

int32_t fg_reproject(const FgFrame* q, const FgFrame* r, double x, GLuint target, int dx, int dy, int w, int h, float f,
                     int S)
{
    if (!rp_resources() || w < 1 || h < 1 || !q) {
        s_rp_fallback++;
        return 0;
    }
    // The ring index comes from the pointer's distance to s_fg_l, so q and r must be entries of
    // that ring. It is matched against the index rp_keep_real stored.
    const int32_t qi = int32_t(q - s_fg_l), ri = r ? int32_t(r - s_fg_l) : -1;
    const FgPrimList& P = q->prims;
    if (qi < 0 || qi > 3 || !s_fg_verts || 3 * uint64_t(P.count) > s_fg_verts_cap) {
        s_rp_fallback++;
        return 0;
    }
    // Each view's projection centre and distance, from its camera-moved
    // vertices: the warp unprojects with them.
    double acc[4][4] = {};
    for (uint32_t t = 0; t < P.count; t++)
        for (int k = 0; k < 3; k++) {
            // A projected x is X * H / z plus the centre, so subtracting that term gives the
            // centre back. With X 100, z 400, H 200 and a screen x of 210, the centre is 160.
            const FgVertexFit& vf = s_fg_verts[3 * t + k];
            const FgPrim& p = P.items[t];
            const float z = p.pos[3 * k + 2], H = p.proj[k];
            // The comparisons are written negated so that a depth or distance that is not a number
            // is refused as well.
            if (vf.kind != FG_VERT_CAMERA || vf.view < 0 || vf.view > 3 || !(z >= 1) || !(H > 0))
                continue;
            double* a = acc[vf.view];
            a[0] += p.sx[k] - double(p.pos[3 * k]) * H / z;
            a[1] += p.sy[k] - double(p.pos[3 * k + 1]) * H / z;
            a[2] += H;
            a[3] += 1;
        }
    float views[16];
    for (int v = 0; v < 4; v++) {
        const double n = acc[v][3];
        float* o = views + 4 * v;
        // Averaged over its vertices. A view without any gets 0 in the fourth float, which the
        // shader reads as invalid, and a distance of 1 to divide by.
        if (n > 0)
            o[0] = float(acc[v][0] / n), o[1] = float(acc[v][1] / n), o[2] = float(acc[v][2] / n), o[3] = 1;
        else
            o[0] = 0, o[1] = 0, o[2] = 1, o[3] = 0;
    }
    float largest = 0;
    for (uint32_t v = 0; v < s_fg_fit.nviews && v < 4; v++)
        largest = std::fmax(largest, view_area(v));
    // Views under 15 percent of the largest are not warped. Beside a 320 x 240 view, that is
    // anything below 11520 square pixels, such as a mirror of 100 x 40.
    const float A = 0.15f * largest;

    // From here on every way out has to restore the saved state; the early ones do it through
    // fail, which also counts the fallback.
    const SavedGl saved = save_gl();
    const auto fail = [&] {
        restore_gl(saved);
        s_rp_fallback++;
        return 0;
    };
    int m = -1;
    // The kept picture must be that of q, at the same scale and pixel size, since the shaders
    // address it by texel. Without one there is nothing to warp.
    for (int i = 0; i < 2 && m < 0; i++)
        if (s_rp_ls_fbo[i] && s_rp_ls_li[i] == qi && s_rp_ls_S[i] == S && s_rp_ls_w[i] == w * S && s_rp_ls_h[i] == h * S)
            m = i;
    if (m < 0)
        return fail();
    const int o = m ^ 1;
    // The other slot serves as the older picture only when it holds r at the same size. Otherwise
    // the older class falls back to the newer picture.
    const int prev = ri >= 0 && s_rp_ls_fbo[o] && s_rp_ls_li[o] == ri && s_rp_ls_w[o] == s_rp_ls_w[m] &&
                             s_rp_ls_h[o] == s_rp_ls_h[m]
                         ? o
                         : -1;
    // The newer picture goes in first, unmoved. Wherever the warp leaves out a cell, this is what
    // remains visible.
    fg_blit2(s_rp_ls_fbo[m], target, 0, 0, dx * S, dy * S, w * S, h * S);

    // The flip count takes the steps of 4096, the ring index those of 1024 and the width the rest:
    // flip 5, index 2, width 320 give 22848. The height is compared through s_rp_zh, and x is left
    // out because the map serves all phases of a pair.
    const uint64_t key = s_fg_flips * 4096 + uint64_t(w) + uint64_t(qi) * 1024;
    if (s_rp_zw != 2 * w || s_rp_zh != 2 * h || s_rp_key != key) {
        if (!draw_map(*q, r, views, A, f, w, h))
            return fail();
        s_rp_key = key;
    }

    const uint64_t t1 = host_now_ns_rthf();
    p_glBindFramebuffer(GL_FRAMEBUFFER, target);
    glViewport(dx * S, dy * S, w * S, h * S);
    // glClear ignores the viewport but obeys the scissor, so this keeps the depth clears and the
    // drawing inside the frame's rectangle. The depth mask must be on for the clear to write.
    glScissor(dx * S, dy * S, w * S, h * S);
    glEnable(GL_SCISSOR_TEST);
    glDepthMask(GL_TRUE);
    glClearDepth(1.0);
    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    // Warped cells can fold over each other. Each writes its moved depth, so the nearest surface
    // wins whatever the order of the cells.
    glDepthFunc(GL_LESS);
    float rows[48];
    for (uint32_t v = 0; v < 4; v++) {
        // Starts as the identity with no translation, so that the rows are defined before the fit
        // is asked. Each row holds three matrix entries and the translation, as the shader's dot
        // products expect.
        float mm[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, t[3] = {0, 0, 0};
        fg_view_affine(&s_fg_fit, v, x, mm, t);
        for (int k = 0; k < 3; k++) {
            float* row = rows + 4 * (3 * v + k);
            row[0] = mm[3 * k], row[1] = mm[3 * k + 1], row[2] = mm[3 * k + 2], row[3] = t[k];
        }
    }
    p_glUseProgram(s_rp_wprog);
    bind_texture(1, s_rp_ztex);
    bind_texture(0, s_rp_ls_tex[m]);
    p_glUniform1i(s_wu.src, 0);
    p_glUniform1i(s_wu.z, 1);
    p_glUniform2f(s_wu.zsize, float(s_rp_zw), float(s_rp_zh));
    // Two map texels per VRAM pixel, matching the doubled positions in push_triangle.
    p_glUniform1f(s_wu.zs, 2.0f);
    // Corners, not cells: w cells in a row have w + 1 of them, and the shader takes the 1 off
    // again.
    p_glUniform2f(s_wu.grid, float(w + 1), float(h + 1));
    p_glUniform2f(s_wu.size, float(w), float(h));
    // The map was drawn with positions shifted by f, while the projection centres come from
    // unshifted ones. The shader subtracts f before it unprojects and adds it after the
    // projection.
    p_glUniform2f(s_wu.ox, f, 0.0f);
    p_glUniform4fv(s_wu.view, 4, views);
    p_glUniform4fv(s_wu.M, 12, rows);
    p_glUniform2f(s_wu.srcorg, 0.0f, 0.0f);
    p_glUniform1f(s_wu.S, float(S));
    p_glUniform1i(s_wu.dbg, s_rp_dbg);
    p_glBindVertexArray(s_rp_evao);
    // Six vertices for each pixel's cell, 460800 for 320 x 240; the product is formed in 64 bits.
    glDrawArrays(GL_TRIANGLES, 0, GLsizei(int64_t(w) * h * 6));

    glDisable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    // The warp's depths are wiped so that what is drawn into the target afterwards does not meet
    // them. The resolve itself runs without a depth test.
    glClear(GL_DEPTH_BUFFER_BIT);
    p_glUseProgram(s_rp_rprog);
    // Unit 2 gets a texture even without an older picture, so the sampler has something bound;
    // has_prev keeps the shader from choosing it.
    bind_texture(2, prev >= 0 ? s_rp_ls_tex[prev] : s_rp_ls_tex[m]);
    p_glUniform1i(s_ru.src, 0);
    p_glUniform1i(s_ru.z, 1);
    p_glUniform1i(s_ru.prev, 2);
    p_glUniform2f(s_ru.zsize, float(s_rp_zw), float(s_rp_zh));
    // gl_FragCoord counts from the target's corner, so the shader takes the rectangle's origin off
    // before it looks up the map and the pictures.
    p_glUniform2f(s_ru.org, float(dx * S), float(dy * S));
    p_glUniform2f(s_ru.srcorg, 0.0f, 0.0f);
    p_glUniform1f(s_ru.S, float(S));
    p_glUniform1i(s_ru.has_prev, prev >= 0 && !s_rp_noprev ? 1 : 0);
    p_glUniform1i(s_ru.dbg, s_rp_dbg);
    glDrawArrays(GL_TRIANGLES, 0, 3);

    restore_gl(saved);
    const uint64_t t2 = host_now_ns_rthf();
    // Measured around the GL calls on the CPU. It is the time to issue them, which need not be the
    // time the GPU takes.
    s_rp_t_w = double(t2 - t1) * 1e-6;
    s_rp_frames++;
    return 1;
}

}  // extern "C"
