// The four post-effect stages (built-in bloom, the user's preset, FXAA and
// its high-quality form) and their settings: which stages are asked for,
// their lazy loading, and whether the draw path must tag bloom sources in
// the stencil. A stage moves once from empty to loaded or to failed; only
// the post-shader setter starts the user stage over.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_postfx.h"
#include "render/gl/gl_rt.h"

extern "C" {

// ---- stages and settings ---------------------------------------------------------------------
PfxStage s_pfx_stage[PFX_STAGES];
char s_pfx_user_path[PFX_PATH_MAX + 1];
int s_pfx_user_env = 0;
float s_bloom = 0.0f, s_bloom_thr = 0.55f;
int32_t s_post_aa = 0;
uint64_t s_bloom_passes = 0, s_paa_passes = 0, s_pfx_reused = 0, s_pfx_builds = 0;

}  // extern "C"

namespace {

const char* const k_stage_preset[PFX_STAGES] = {"bloom", nullptr, "fxaa", "fxaa_hq"};

// The user path over the setter's argument; longer than the buffer holds
// is refused rather than cut, so no other file is opened in its place.
bool s_user_path_too_long = false;

void set_user_path(const char* path)
{
    const size_t n = path ? std::strlen(path) : 0;
    s_user_path_too_long = n > PFX_PATH_MAX;
    if (s_user_path_too_long)
        std::snprintf(s_pfx_user_path, sizeof s_pfx_user_path, "%.*s", PFX_PATH_MAX, path);
    else
        std::snprintf(s_pfx_user_path, sizeof s_pfx_user_path, "%s", path ? path : "");
}

void reset_user_stage()
{
    PfxStage& st = s_pfx_stage[PFX_STAGE_USER];
    postfx_stage_release(PFX_STAGE_USER);
    pfx_chain_free(&st.chain);
    st.chain.n_passes = 0;
    st.loaded = st.failed = 0;
}

}  // namespace

extern "C" {

int pfx_stage_load(int stage)
{
    if (stage < 0 || stage >= PFX_STAGES)
        return 0;
    PfxStage& st = s_pfx_stage[stage];
    if (st.failed)
        return 0;
    if (st.loaded)
        return 1;
    char err[256] = "";
    int ok;
    const char* name;
    if (stage == PFX_STAGE_USER) {
        name = s_pfx_user_path;
        if (s_user_path_too_long) {
            std::memset(&st.chain, 0, sizeof st.chain);
            std::snprintf(err, sizeof err, "preset path longer than %d characters", PFX_PATH_MAX);
            ok = 0;
        } else {
            ok = pfx_chain_load_file(s_pfx_user_path, &st.chain, err, sizeof err);
        }
    } else {
        name = "built-in";
        ok = pfx_chain_builtin(k_stage_preset[stage], &st.chain, err, sizeof err);
    }
    if (!ok) {
        st.failed = 1;
        std::printf("kestravin: post effect '%s' not loaded: %s\n", name, err);
        std::fflush(stdout);
        return 0;
    }
    st.loaded = 1;
    if (stage == PFX_STAGE_USER) {
        std::printf("kestravin: post shader '%s' (%d passes%s)\n", name, st.chain.n_passes,
                    st.chain.uses_mask ? ", mask" : "");
        std::fflush(stdout);
    }
    return 1;
}

int pfx_stage_active(int stage)
{
    switch (stage) {
    case PFX_STAGE_BLOOM:
        return s_bloom > 0.0f;
    case PFX_STAGE_USER:
        return s_pfx_user_path[0] != 0;
    case PFX_STAGE_FXAA:
        return s_post_aa == 1;
    case PFX_STAGE_FXAA_HQ:
        return s_post_aa == 2;
    }
    return 0;
}

void pfx_bloom_class_update(void)
{
    auto masked = [](int stage) {
        const PfxStage& st = s_pfx_stage[stage];
        return st.loaded && !st.failed && st.chain.uses_mask;
    };
    const int on = s_bloom > 0.0f || (s_pfx_user_path[0] && masked(PFX_STAGE_USER)) ||
                   (s_post_aa == 1 && masked(PFX_STAGE_FXAA)) || (s_post_aa == 2 && masked(PFX_STAGE_FXAA_HQ));
    if (on != s_bcls_on) {
        s_bcls_on = on;
        pgxp_update_render_wanted();
    }
}

void gl_renderer_set_post_shader(const char* path)
{
    gl_rth_acquire("post_shader");
    if (!s_pfx_user_env) {
        const char* env = std::getenv("PSX_POST_SHADER");
        if (env && *env) {
            s_pfx_user_env = 1;
            reset_user_stage();
            set_user_path(env);
        }
    }
    if (!s_pfx_user_env) {
        reset_user_stage();
        set_user_path(path);
    }
    if (s_pfx_user_path[0] && !s_pfx_stage[PFX_STAGE_USER].loaded)
        pfx_stage_load(PFX_STAGE_USER);
    pfx_bloom_class_update();
}

int gl_renderer_post_shader_loaded(void)
{
    gl_rth_acquire("post_shader");
    const PfxStage& st = s_pfx_stage[PFX_STAGE_USER];
    return st.loaded && !st.failed;
}

void gl_renderer_set_bloom(float strength)
{
    gl_rth_acquire("set_bloom");
    const char* env = std::getenv("PSX_BLOOM");
    if (env && *env)
        strength = std::strtof(env, nullptr);
    s_bloom = strength;
    pfx_bloom_class_update();
}

float gl_renderer_get_bloom(void) { return s_bloom; }

void gl_renderer_bloom_debug(float strength, float threshold, float, GlBloomDebug* out)
{
    gl_rth_acquire("bloom_debug");
    if (strength >= 0.0f && strength <= 2.0f) {
        s_bloom = strength;
        pfx_bloom_class_update();
    }
    if (threshold > 0.0f)
        s_bloom_thr = threshold;
    if (out) {
        *out = GlBloomDebug{};
        out->strength = s_bloom;
        out->threshold = s_bloom_thr;
        out->passes = s_bloom_passes;
        out->reused = s_pfx_reused;
    }
}

void gl_renderer_set_post_aa(int mode)
{
    gl_rth_acquire("post_aa");
    s_post_aa = mode >= 0 && mode <= 2 ? mode : 0;
}

int gl_renderer_post_aa(void)
{
    gl_rth_acquire("post_aa");
    return s_post_aa;
}

uint64_t gl_renderer_post_aa_passes(void)
{
    gl_rth_acquire("post_aa_stats");
    return s_paa_passes;
}

double gl_renderer_post_aa_gpu_us(void) { return 0.0; }

}  // extern "C"
