// The textured program's variants. The full program carries every texture
// filter and the replacement-image path, each behind a test of u_modes and
// of the primitive's own mode; a driver that runs every branch of a shader
// (a software rasteriser does) pays for all of them on every fragment. A
// textured draw therefore uses a variant compiled with only the paths its
// batch's modes name. The full program stays the one every setting and
// every caller writes: a variant takes the full program's uniform values
// when it is bound, and the passes write through tex_set1i, which keeps
// both in step. A variant that cannot be built, or a uniform of a kind the
// copy does not know, leaves the draw on the full program.
//
// The full program's values are kept on our side rather than read back
// per batch (a read-back is a round trip the driver may stall on): every
// program bind and uniform write passes through the gl_watch_ entries,
// which note what is written while the full program is in use. They are
// read back from the driver once per context, when the watch starts; a
// variant then copies only what was written since it last took them.
#include <cstring>
#include <string>
#include <vector>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_shaders.h"

namespace {

constexpr int k_all_modes = 2 | 4 | 8 | 16 | 32;  // the modes that select code
constexpr int k_max_uniforms = 64;

struct Uniform {
    std::string name;
    GLint full_loc;
    GLenum type;
    int comps;
    bool integer;
};

// A uniform's value in the full program and the write that last changed it.
struct Shadow {
    uint32_t val[4];
    uint64_t gen;
};

struct Variant {
    GLuint prog = 0;
    int state = 0;        // 0 not tried, 1 built, -1 failed
    uint64_t synced = 0;  // the last write it holds
    GLint loc[k_max_uniforms];
    uint32_t val[k_max_uniforms][4];
    bool have[k_max_uniforms];
};

// ---- the full program as written ----
std::vector<Uniform> s_uniforms;
int s_table = 0;  // 0 not read, 1 read and watched, -1 a uniform the copy cannot carry
Shadow s_shadow[k_max_uniforms];
int s_modes_at = -1;   // u_modes in the table
uint64_t s_gen = 0;    // the count of changing writes
GLuint s_current = 0;  // the program in use, as bound through p_glUseProgram

// ---- the variants ----
Variant s_variants[k_all_modes + 1];
Variant* s_bound = nullptr;
bool s_enabled = true;
// What the passes wrote into the bound variant, for the full program.
struct Written {
    GLint loc;
    int value;
};
std::vector<Written> s_written;

bool kind_of(GLenum type, int* comps, bool* integer)
{
    switch (type) {
    case GL_FLOAT: *comps = 1, *integer = false; return true;
    case GL_FLOAT_VEC2: *comps = 2, *integer = false; return true;
    case GL_FLOAT_VEC3: *comps = 3, *integer = false; return true;
    case GL_FLOAT_VEC4: *comps = 4, *integer = false; return true;
    case GL_INT:
    case GL_BOOL:
    case GL_SAMPLER_2D:
    case GL_INT_SAMPLER_2D:
    case GL_UNSIGNED_INT_SAMPLER_2D: *comps = 1, *integer = true; return true;
    case GL_INT_VEC2: *comps = 2, *integer = true; return true;
    case GL_INT_VEC4: *comps = 4, *integer = true; return true;
    default: return false;
    }
}

// The full program's active uniforms and their values, once per context.
bool watch_start()
{
    if (s_table)
        return s_table > 0;
    s_table = -1;
    GLint count = 0;
    p_glGetProgramiv(s_tex_prog, GL_ACTIVE_UNIFORMS, &count);
    if (count < 1 || count > k_max_uniforms)
        return false;
    std::vector<Uniform> table;
    for (GLint i = 0; i < count; i++) {
        char name[128];
        GLsizei len = 0;
        GLint size = 0;
        GLenum type = 0;
        p_glGetActiveUniform(s_tex_prog, GLuint(i), sizeof name, &len, &size, &type, name);
        Uniform u{name, p_glGetUniformLocation(s_tex_prog, name), type, 0, false};
        if (size != 1 || !kind_of(type, &u.comps, &u.integer))
            return false;
        if (u.full_loc >= 0)
            table.push_back(u);
    }
    s_uniforms = table;
    s_modes_at = -1;
    for (size_t i = 0; i < s_uniforms.size(); i++) {
        const Uniform& u = s_uniforms[i];
        Shadow& sh = s_shadow[i];
        std::memset(sh.val, 0, sizeof sh.val);
        if (u.integer)
            p_glGetUniformiv(s_tex_prog, u.full_loc, reinterpret_cast<GLint*>(sh.val));
        else
            p_glGetUniformfv(s_tex_prog, u.full_loc, reinterpret_cast<GLfloat*>(sh.val));
        sh.gen = 1;
        if (u.full_loc == s_uModes)
            s_modes_at = int(i);
    }
    s_gen = 1;
    s_table = 1;
    return true;
}

// A write to the program in use: kept when that is the watched full
// program. A write GL refuses (another kind or size) changes nothing.
void note(GLint loc, bool integer, int comps, const void* value)
{
    if (s_table <= 0 || s_current != s_tex_prog || !s_current || loc < 0)
        return;
    for (size_t i = 0; i < s_uniforms.size(); i++) {
        const Uniform& u = s_uniforms[i];
        if (u.full_loc != loc)
            continue;
        if (u.comps != comps || (u.integer != integer && u.type != GL_BOOL))
            return;
        uint32_t raw[4] = {};
        std::memcpy(raw, value, sizeof(uint32_t) * size_t(comps));
        if (u.type == GL_BOOL) {
            // Read back as 0 or 1 whichever way it was written.
            const bool on = integer ? raw[0] != 0 : *static_cast<const GLfloat*>(value) != 0.0f;
            raw[0] = on ? 1 : 0;
        }
        Shadow& sh = s_shadow[i];
        if (std::memcmp(sh.val, raw, sizeof raw) == 0)
            return;
        std::memcpy(sh.val, raw, sizeof raw);
        sh.gen = ++s_gen;
        return;
    }
}

std::string variant_source(int modes)
{
    std::string fs = std::string(k_tex_fs_sampling) + k_tex_fs_blend;
    fs.insert(fs.find('\n') + 1, "#define KV_TEX_MODES " + std::to_string(modes) + "\n");
    return fs;
}

bool build(Variant& v, int modes)
{
    v.state = -1;
    const std::string fs = variant_source(modes);
    v.prog = build_program_ex(k_tex_vs, fs.c_str(), 1);
    if (!v.prog)
        return false;
    for (size_t i = 0; i < s_uniforms.size(); i++) {
        v.loc[i] = p_glGetUniformLocation(v.prog, s_uniforms[i].name.c_str());
        v.have[i] = false;
    }
    v.state = 1;
    return true;
}

void write(const Uniform& u, GLint loc, const uint32_t* raw)
{
    if (u.integer) {
        const GLint* x = reinterpret_cast<const GLint*>(raw);
        switch (u.comps) {
        case 1: p_glUniform1i(loc, x[0]); break;
        case 2: p_glUniform2i(loc, x[0], x[1]); break;
        default: p_glUniform4i(loc, x[0], x[1], x[2], x[3]); break;
        }
        return;
    }
    const GLfloat* f = reinterpret_cast<const GLfloat*>(raw);
    switch (u.comps) {
    case 1: p_glUniform1f(loc, f[0]); break;
    case 2: p_glUniform2f(loc, f[0], f[1]); break;
    case 3: p_glUniform3f(loc, f[0], f[1], f[2]); break;
    default: p_glUniform4f(loc, f[0], f[1], f[2], f[3]); break;
    }
}

// What was written to the full program since the variant last took its
// values, where it differs from what the variant holds.
void sync(Variant& v)
{
    for (size_t i = 0; i < s_uniforms.size(); i++) {
        if (v.loc[i] < 0)
            continue;
        const Shadow& sh = s_shadow[i];
        if (v.have[i] && sh.gen <= v.synced)
            continue;
        const Uniform& u = s_uniforms[i];
        if (v.have[i] && std::memcmp(sh.val, v.val[i], sizeof(uint32_t) * size_t(u.comps)) == 0)
            continue;
        write(u, v.loc[i], sh.val);
        std::memcpy(v.val[i], sh.val, sizeof sh.val);
        v.have[i] = true;
    }
    v.synced = s_gen;
}

}  // namespace

extern "C" {

void tex_variant_begin(void)
{
    s_bound = nullptr;
    if (!s_enabled || !s_tex_prog || s_uModes < 0 || s_current != s_tex_prog || !watch_start())
        return;
    const int modes = s_modes_at < 0 ? k_all_modes : int(s_shadow[s_modes_at].val[0]) & k_all_modes;
    if (modes == k_all_modes)
        return;
    Variant& v = s_variants[modes];
    if (v.state == 0)
        build(v, modes);
    if (v.state < 0)
        return;
    p_glUseProgram(v.prog);
    s_written.clear();
    sync(v);
    s_bound = &v;
}

void tex_variant_end(void)
{
    if (!s_bound)
        return;
    Variant& v = *s_bound;
    s_bound = nullptr;
    p_glUseProgram(s_tex_prog);
    for (const Written& w : s_written)
        p_glUniform1i(w.loc, w.value);
    s_written.clear();
    // The variant already holds what was just written back.
    v.synced = s_gen;
}

void tex_set1i(GLint full_loc, int value)
{
    if (full_loc < 0)
        return;
    if (s_bound) {
        s_written.push_back({full_loc, value});
        for (size_t i = 0; i < s_uniforms.size(); i++)
            if (s_uniforms[i].full_loc == full_loc) {
                if (s_bound->loc[i] >= 0) {
                    p_glUniform1i(s_bound->loc[i], value);
                    std::memcpy(s_bound->val[i], &value, sizeof value);
                    s_bound->have[i] = true;
                }
                break;
            }
        return;
    }
    p_glUniform1i(full_loc, value);
}

void tex_variants_forget(void)
{
    for (Variant& v : s_variants)
        v = Variant{};
    s_uniforms.clear();
    s_table = 0;
    s_modes_at = -1;
    s_gen = 0;
    s_current = 0;
    s_bound = nullptr;
    s_written.clear();
}

int tex_variants_enable(int on)
{
    const bool was = s_enabled;
    s_enabled = on != 0;
    return was;
}

int tex_variants_built(void)
{
    int n = 0;
    for (const Variant& v : s_variants)
        n += v.state > 0;
    return n;
}

// ---- the watched entries ----

void APIENTRY gl_watch_glUseProgram(GLuint program)
{
    s_current = program;
    p_glUseProgram_raw(program);
}

void APIENTRY gl_watch_glUniform1i(GLint loc, GLint x)
{
    note(loc, true, 1, &x);
    p_glUniform1i_raw(loc, x);
}

void APIENTRY gl_watch_glUniform2i(GLint loc, GLint x, GLint y)
{
    const GLint v[2] = {x, y};
    note(loc, true, 2, v);
    p_glUniform2i_raw(loc, x, y);
}

void APIENTRY gl_watch_glUniform4i(GLint loc, GLint x, GLint y, GLint z, GLint w)
{
    const GLint v[4] = {x, y, z, w};
    note(loc, true, 4, v);
    p_glUniform4i_raw(loc, x, y, z, w);
}

void APIENTRY gl_watch_glUniform1f(GLint loc, GLfloat x)
{
    note(loc, false, 1, &x);
    p_glUniform1f_raw(loc, x);
}

void APIENTRY gl_watch_glUniform2f(GLint loc, GLfloat x, GLfloat y)
{
    const GLfloat v[2] = {x, y};
    note(loc, false, 2, v);
    p_glUniform2f_raw(loc, x, y);
}

void APIENTRY gl_watch_glUniform3f(GLint loc, GLfloat x, GLfloat y, GLfloat z)
{
    const GLfloat v[3] = {x, y, z};
    note(loc, false, 3, v);
    p_glUniform3f_raw(loc, x, y, z);
}

void APIENTRY gl_watch_glUniform4f(GLint loc, GLfloat x, GLfloat y, GLfloat z, GLfloat w)
{
    const GLfloat v[4] = {x, y, z, w};
    note(loc, false, 4, v);
    p_glUniform4f_raw(loc, x, y, z, w);
}

void APIENTRY gl_watch_glUniform4fv(GLint loc, GLsizei count, const GLfloat* v)
{
    // The full program has no arrays: a longer write is refused there.
    if (count == 1)
        note(loc, false, 4, v);
    p_glUniform4fv_raw(loc, count, v);
}

}  // extern "C"
