// The built-in presets (bloom, FXAA and its high-quality form) and the
// shader bodies they name. A body is compiled behind the runner's header:
// v_uv, the output o, u_rcp (one texel of the target), u_size, u_org (the
// window origin of the last pass) and one sampler per input.
#include <cstring>

#include "render/gl/gl_postfx.h"

namespace {

// There are no scale, format, filter, blend or generated lines here, so the pass keeps the
// parser's defaults: scale 1, rgba8, linear, replace, run. A u_quality of 0 is below the shader's
// 0.5 test and selects the contrast threshold 0.0625 and at most 7 search steps.
const char k_fxaa_preset[] = "pfx 1\n"
                             "pass fxaa\n"
                             "shader builtin:fxaa\n"
                             "input u_tex source\n"
                             "uniform u_quality 0\n";

// Differs from the plain form only in u_quality. At 1 the same shader body takes the lower
// threshold 0.0417, so fainter edges are treated, and searches up to 11 steps along an edge
// instead of 7.
const char k_fxaa_hq_preset[] = "pfx 1\n"
                                "pass fxaa\n"
                                "shader builtin:fxaa\n"
                                "input u_tex source\n"
                                "uniform u_quality 1\n";

// The order of the passes is part of the effect: "previous" is resolved to the pass just above, so
// inserting or moving one rewires its neighbour, and composite must stay last because the parser
// refuses a screen blend anywhere else. The blur pairs run with u_dir lengths 1, 2 and 3; the
// outermost tap of the last pair lies 3 * 3.23, about 9.7 texels away at quarter size, or roughly
// 39 pixels of the image. The pieces are joined with nothing between them, so each must end in a
// newline or two directives would run into one line.
const char k_bloom_preset[] =
    "pfx 1\n"
    "# Bloom: a glow from 3D and additive primitives only (the mask).\n"
    "# Generated frames reuse the real frame's glow (bright and blur)\n"
    "# and run only the masked composite over their own picture.\n"
    "# Nothing copies the full-size image: the bright pass reads it\n"
    "# already scaled down and the composite blends onto the window.\n"
    "pass bright\nshader builtin:bloom_bright\ninput u_tex source_down\ninput u_mask mask\n"
    "scale 0.25\nformat rgba16f\ngenerated reuse\nuniform u_thr 0.55\n"
    "pass h1\nshader builtin:blur\ninput u_tex previous\nscale 0.25\nformat rgba16f\ngenerated reuse\n"
    "uniform u_dir 1 0\n"
    "pass v1\nshader builtin:blur\ninput u_tex previous\nscale 0.25\nformat rgba16f\ngenerated reuse\n"
    "uniform u_dir 0 1\n"
    "pass h2\nshader builtin:blur\ninput u_tex previous\nscale 0.25\nformat rgba16f\ngenerated reuse\n"
    "uniform u_dir 2 0\n"
    "pass v2\nshader builtin:blur\ninput u_tex previous\nscale 0.25\nformat rgba16f\ngenerated reuse\n"
    "uniform u_dir 0 2\n"
    "pass h3\nshader builtin:blur\ninput u_tex previous\nscale 0.25\nformat rgba16f\ngenerated reuse\n"
    "uniform u_dir 3 0\n"
    "pass v3\nshader builtin:blur\ninput u_tex previous\nscale 0.25\nformat rgba16f\ngenerated reuse\n"
    "uniform u_dir 0 3\n"
    "pass composite\nshader builtin:bloom_composite\ninput u_bloom previous\ninput u_mask mask\n"
    "uniform u_strength 1.0\nblend screen\n";

// FXAA on luma: contrast of the pixel and its four neighbours, the edge's
// direction from the 3 x 3 second differences, a search along the edge,
// and the larger of the edge and sub-pixel offsets across it.
const char k_fxaa[] = R"(uniform float u_quality;
float lum(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }
float lum_at(vec2 uv) { return lum(texture(u_tex, uv).rgb); }
void main() {
    vec2 px = u_rcp;
    vec3 rgb_m = texture(u_tex, v_uv).rgb;
    float m = lum(rgb_m);
    float n = lum_at(v_uv + vec2(0.0, px.y)), s = lum_at(v_uv - vec2(0.0, px.y));
    float e = lum_at(v_uv + vec2(px.x, 0.0)), w = lum_at(v_uv - vec2(px.x, 0.0));
    float hi = max(max(max(n, s), max(e, w)), m), lo = min(min(min(n, s), min(e, w)), m);
    float range = hi - lo;
    float thr = u_quality > 0.5 ? 0.0417 : 0.0625;
    if (range < max(thr, 0.125 * hi)) { o = vec4(rgb_m, 1.0); return; }
    float ne = lum_at(v_uv + px), sw = lum_at(v_uv - px);
    float nw = lum_at(v_uv + vec2(-px.x, px.y)), se = lum_at(v_uv + vec2(px.x, -px.y));
    float eh = abs(nw + ne - 2.0 * n) + 2.0 * abs(w + e - 2.0 * m) + abs(sw + se - 2.0 * s);
    float ev = abs(nw + sw - 2.0 * w) + 2.0 * abs(n + s - 2.0 * m) + abs(ne + se - 2.0 * e);
    bool horz = eh >= ev;
    float l1 = horz ? s : w, l2 = horz ? n : e;
    float g1 = abs(l1 - m), g2 = abs(l2 - m);
    bool steep1 = g1 >= g2;
    float grad = 0.25 * max(g1, g2);
    float step_len = horz ? px.y : px.x;
    float l_local;
    if (steep1) { step_len = -step_len; l_local = 0.5 * (l1 + m); } else { l_local = 0.5 * (l2 + m); }
    vec2 uv = v_uv;
    if (horz) uv.y += step_len * 0.5; else uv.x += step_len * 0.5;
    vec2 off = horz ? vec2(px.x, 0.0) : vec2(0.0, px.y);
    vec2 uv1 = uv - off, uv2 = uv + off;
    float end1 = lum_at(uv1) - l_local, end2 = lum_at(uv2) - l_local;
    bool done1 = abs(end1) >= grad, done2 = abs(end2) >= grad;
    int steps = u_quality > 0.5 ? 11 : 7;
    for (int i = 0; i < steps && !(done1 && done2); i++) {
        float q = i == 0 ? 1.0 : (i < 4 ? 1.5 : (i < 7 ? 2.0 : 4.0));
        if (!done1) { uv1 -= off * q; end1 = lum_at(uv1) - l_local; done1 = abs(end1) >= grad; }
        if (!done2) { uv2 += off * q; end2 = lum_at(uv2) - l_local; done2 = abs(end2) >= grad; }
    }
    float d1 = horz ? v_uv.x - uv1.x : v_uv.y - uv1.y;
    float d2 = horz ? uv2.x - v_uv.x : uv2.y - v_uv.y;
    bool near1 = d1 < d2;
    float dist = min(d1, d2), span = d1 + d2;
    bool centre_lower = m - l_local < 0.0;
    bool good = ((near1 ? end1 : end2) < 0.0) != centre_lower;
    float edge_off = good ? 0.5 - dist / span : 0.0;
    float avg = (2.0 * (n + s + e + w) + (ne + nw + se + sw)) / 12.0;
    float sub = clamp(abs(avg - m) / range, 0.0, 1.0);
    sub = (3.0 - 2.0 * sub) * sub * sub;
    sub = sub * sub * 0.75;
    float f = max(edge_off, sub);
    vec2 fuv = v_uv;
    if (horz) fuv.y += f * step_len; else fuv.x += f * step_len;
    o = vec4(texture(u_tex, fuv).rgb, 1.0);
}
)";

// The glow's source: the masked image above a soft-kneed threshold.
const char k_bloom_bright[] = R"(uniform float u_thr;
void main() {
    vec2 d = 0.25 / u_size;
    float m = 0.25 * (texture(u_mask, v_uv + vec2(d.x, d.y)).r + texture(u_mask, v_uv + vec2(-d.x, d.y)).r +
                      texture(u_mask, v_uv + vec2(d.x, -d.y)).r + texture(u_mask, v_uv - d).r);
    vec3 c = texture(u_tex, v_uv).rgb * m;
    float l = max(c.r, max(c.g, c.b));
    const float k = 0.15;
    float s = clamp(l - u_thr + k, 0.0, 2.0 * k);
    s = s * s / (4.0 * k + 1e-5);
    o = vec4(c * max(s, l - u_thr) / max(l, 1e-4), 1.0);
}
)";

// A 9-tap Gaussian as five linear taps along u_dir.
const char k_blur[] = R"(uniform vec2 u_dir;
void main() {
    vec2 st = u_dir * u_rcp;
    vec3 c = texture(u_tex, v_uv).rgb * 0.2270270;
    c += (texture(u_tex, v_uv + st * 1.3846154).rgb + texture(u_tex, v_uv - st * 1.3846154).rgb) * 0.3162162;
    c += (texture(u_tex, v_uv + st * 3.2307692).rgb + texture(u_tex, v_uv - st * 3.2307692).rgb) * 0.0702703;
    o = vec4(c, 1.0);
}
)";

// The glow onto the window, only where the mask says bloom sources are.
const char k_bloom_composite[] = R"(uniform float u_strength;
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy) - u_org;
    if (texelFetch(u_mask, p, 0).r < 0.5) discard;
    o = vec4(clamp(texture(u_bloom, v_uv).rgb * u_strength, 0.0, 1.0), 0.0);
}
)";

// A lookup entry. Both pointers refer to constants that live as long as the program, so nothing
// here is owned or freed.
struct Named {
    const char* name;
    const char* text;
};

// The keys are matched exactly, including case. "fxaa" is also a shader name below, which does not
// clash because each table has its own lookup function.
const Named k_presets[] = {{"bloom", k_bloom_preset}, {"fxaa", k_fxaa_preset}, {"fxaa_hq", k_fxaa_hq_preset}};
// These keys are what a preset writes after "builtin:". Renaming one breaks every preset that
// refers to it, the three above included, and only shows when the preset is parsed.
const Named k_shaders[] = {
    {"fxaa", k_fxaa}, {"bloom_bright", k_bloom_bright}, {"blur", k_blur}, {"bloom_composite", k_bloom_composite}};

// The table's length is deduced from the array, so a new entry is found without a count to keep in
// step.
template <size_t N>
const char* find(const Named (&table)[N], const char* name)
{
    // A null name fails the test before strcmp can read it, so it falls through to the null result
    // like an unknown name.
    for (const Named& n : table)
        if (name && !std::strcmp(n.name, name))
            return n.text;
    // Callers turn this into their own message: pfx_chain_builtin reports an unknown preset,
    // pfx_builtin_only an unknown shader.
    return nullptr;
}

}  // namespace

extern "C" {

// Returns the constant text itself, which the caller must not free. The parser only reads it, so
// no copy is needed.
const char* pfx_builtin_preset(const char* name) { return find(k_presets, name); }
// This is also the shared constant, while pfx_chain_free calls free on a pass's shader. A body
// must therefore be duplicated before it goes into a chain, as pfx_builtin_only does.
const char* pfx_builtin_shader(const char* name) { return find(k_shaders, name); }

}  // extern "C"
