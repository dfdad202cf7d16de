// The "pfx 1" preset parser and the loaders of preset and shader files.
// Presets are the user's own files, so absolute shader references and ones
// joined to the preset's folder are opened as named; what is refused is a
// path too long for the fixed buffers, which a silent cut would turn into
// another file's name.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_postfx.h"

namespace {

// Longer messages are cut to 199 characters by vsnprintf, never written past the buffer.
constexpr size_t k_line_err = 200;   // a line's message before "line %d: "
// Smaller than k_line_err, so a loader's message passes through Parser::fail without a second cut.
constexpr size_t k_loader_err = 160; // a loader's message

// Callers that want no message may pass a null err or a size of 0. Otherwise the text is cut to
// fit and always terminated.
void put(char* err, size_t n, const char* fmt, ...)
{
    if (!err || !n)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, n, fmt, ap);
    va_end(ap);
}

// The copy comes from malloc because pfx_chain_free releases shader texts with free.
char* dup_text(const char* s, char* err, size_t err_size)
{
    const size_t n = std::strlen(s) + 1;
    char* t = static_cast<char*>(std::malloc(n));
    if (!t) {
        put(err, err_size, "out of memory");
        return nullptr;
    }
    std::memcpy(t, s, n);
    return t;
}

// Counting the terminating NUL as a word end keeps the word loop inside the text. The "\r" lets
// files with CRLF line ends parse, and "#" needs no blank before it: "0.5#half" reads as 0.5.
bool word_end(char c) { return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#'; }

// One line's words: each read into a field of its own size, the rest of a
// longer word skipped.
struct Line {
    // Points into the caller's text, which is neither copied nor changed and must outlive the
    // Line.
    const char* p;
    bool ended = false;  // a "#" or the line's end was reached

    // A newline is not skipped, so a directive short of arguments gets an empty word instead of
    // taking the first word of the next line.
    void skip_blanks()
    {
        while (*p == ' ' || *p == '\t' || *p == '\r')
            p++;
    }
    // The next word cut at max characters into out (max + 1 bytes); empty
    // when the line has no more words.
    void word(char* out, size_t max)
    {
        size_t n = 0;
        if (!ended) {
            skip_blanks();
            while (!word_end(*p)) {
                // Characters past max are consumed but not stored, so the tail of a long word is
                // not mistaken for the next one. A 33-character name keeps 31 and loses 2.
                if (n < max)
                    out[n++] = *p;
                p++;
            }
            if (*p == '#' || *p == '\n' || *p == 0)
                ended = true;
        }
        // Written even when the line has ended, since callers detect a missing argument by out[0]
        // being 0.
        out[n] = 0;
    }
};

// A number that is the whole word.
bool whole_number(const char* w, float* out)
{
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(w, &end);
    // The first test catches an empty or non-numeric word, the second anything left over: "1.5x"
    // stops at the "x" and is refused, unlike in a scale line.
    if (end == w || *end != 0)
        return false;
    *out = v;
    return true;
}

// The state carried from line to line. Directives act on the pass opened last, and each handler
// returns false through fail, which ends the loop in pfx_chain_parse.
struct Parser {
    PfxChain* c;
    PfxLoader loader;
    const char* dir;
    bool header = false;
    // Holds the reason without the line number, which pfx_chain_parse puts in front.
    char msg[k_line_err] = {};

    // Null until the first pass line, which line() reports as a directive outside a pass.
    PfxPass* cur() { return c->n_passes ? &c->passes[c->n_passes - 1] : nullptr; }

    // Returns false in every case, so handlers can record the reason and leave in one statement.
    bool fail(const char* fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        return false;
    }

    // Matching a stores 0 and matching b stores 1, so the order of the two words must follow the
    // PFX_ constants. For generated that means "run" first, because PFX_GEN_RUN is 0. A missing
    // argument is an empty word and matches neither.
    bool keyword(Line& ln, const char* a, const char* b, int32_t* out, const char* what)
    {
        char w[PFX_KEYWORD_MAX + 1];
        ln.word(w, PFX_KEYWORD_MAX);
        if (!std::strcmp(w, a))
            *out = 0;
        else if (!std::strcmp(w, b))
            *out = 1;
        else
            return fail("%s", what);
        return true;
    }

    bool pass(Line& ln)
    {
        if (c->n_passes >= PFX_MAX_PASSES)
            return fail("more than %d passes", PFX_MAX_PASSES);
        char name[PFX_NAME_MAX + 1];
        ln.word(name, PFX_NAME_MAX);
        if (!name[0])
            return fail("pass needs a name");
        // The name was already cut, so two names that share their first 31 characters count as
        // duplicates.
        for (int i = 0; i < c->n_passes; i++)
            if (!std::strcmp(c->passes[i].name, name))
                return fail("duplicate pass '%s'", name);
        PfxPass* p = &c->passes[c->n_passes++];
        // Zero is the default of every other field: rgba8, linear, run, replace, no inputs or
        // uniforms, and a null shader that the final check looks for.
        std::memset(p, 0, sizeof *p);
        std::memcpy(p->name, name, sizeof name);
        p->scale = 1.0f;
        return true;
    }

    bool shader(Line& ln, PfxPass* p)
    {
        char ref[PFX_SHADER_REF_MAX + 1];
        ln.word(ref, PFX_SHADER_REF_MAX);
        if (!ref[0])
            return fail("shader needs an argument");
        char lerr[k_loader_err] = "";
        char* body = loader(ref, dir, lerr, sizeof lerr);
        // A failed load leaves the pass's earlier text in place, and pfx_chain_free releases it
        // when the parse gives up.
        if (!body)
            return fail("%s", lerr);
        // A second shader line replaces the first. On the first one the pointer is null and free
        // does nothing.
        std::free(p->shader);
        p->shader = body;
        return true;
    }

    bool input(Line& ln, PfxPass* p)
    {
        char sampler[PFX_NAME_MAX + 1], src[PFX_NAME_MAX + 1];
        ln.word(sampler, PFX_NAME_MAX);
        ln.word(src, PFX_NAME_MAX);
        if (!sampler[0] || !src[0])
            return fail("input <sampler> <source>");
        if (p->n_inputs >= PFX_MAX_INPUTS)
            return fail("more than %d inputs", PFX_MAX_INPUTS);
        // The index of the pass being filled, which is the last one so far.
        const int self = int(p - c->passes);
        int32_t code;
        if (!std::strcmp(src, "source"))
            code = PFX_SRC_SOURCE;
        else if (!std::strcmp(src, "source_down"))
            code = PFX_SRC_SOURCE_DOWN;
        else if (!std::strcmp(src, "mask")) {
            code = PFX_SRC_MASK;
            // Kept for the whole chain and set by any pass that reads the mask.
            c->uses_mask = 1;
        } else if (!std::strcmp(src, "previous")) {
            if (self == 0)
                return fail("the first pass has no previous");
            // Stored as a plain index, so in the fourth pass (index 3) "previous" becomes 2.
            code = self - 1;
        } else {
            // Marks "not found"; it lies outside both the pass indices 0..15 and the source codes
            // -1..-3.
            code = -100;
            // Stops before the pass itself, so a chain can't read its own output or a later pass.
            // The reserved words are tested first, so a pass named "mask" can't be reached by its
            // name.
            for (int i = 0; i < self; i++)
                if (!std::strcmp(c->passes[i].name, src))
                    code = i;
            if (code == -100)
                return fail("unknown input '%s' (source, mask, previous or an earlier pass)", src);
        }
        PfxInput* in = &p->inputs[p->n_inputs++];
        std::memcpy(in->sampler, sampler, sizeof sampler);
        in->source = code;
        return true;
    }

    bool scale(Line& ln, PfxPass* p)
    {
        char w[PFX_NAME_MAX + 1];
        ln.word(w, PFX_NAME_MAX);
        // The number at the start of the word: "0.5x" is 0.5.
        const float v = w[0] ? std::strtof(w, nullptr) : 0.0f;
        // Phrased as a negation so that a NaN is refused too, as every comparison with it is
        // false. A missing or non-numeric word gives 0 and also ends here.
        if (!(v > 0.0f && v <= 4.0f))
            return fail("scale must be in (0, 4]");
        p->scale = v;
        return true;
    }

    bool uniform(Line& ln, PfxPass* p)
    {
        if (p->n_uniforms >= PFX_MAX_UNIFORMS)
            return fail("more than %d uniforms", PFX_MAX_UNIFORMS);
        // Zeroed, so the count starts at 0 and values that are not given stay 0.
        PfxUniform u{};
        ln.word(u.name, PFX_NAME_MAX);
        if (!u.name[0])
            return fail("uniform needs a name");
        // The count is the loop variable, so it is right when the words run out: "uniform u_dir 1
        // 0" breaks on the third read with a count of 2.
        for (; u.count < 4; u.count++) {
            char w[PFX_NAME_MAX + 1];
            ln.word(w, PFX_NAME_MAX);
            if (!w[0])
                break;
            if (!whole_number(w, &u.v[u.count]))
                return fail("bad number '%s'", w);
        }
        if (!u.count)
            return fail("uniform '%s' needs 1..4 values", u.name);
        // Copied into the pass only once complete, so a bad number leaves no half-filled uniform.
        p->uniforms[p->n_uniforms++] = u;
        return true;
    }

    bool line(Line& ln)
    {
        char first[PFX_NAME_MAX + 1];
        ln.word(first, PFX_NAME_MAX);
        // Blank and comment-only lines are accepted anywhere, even before the "pfx 1" line.
        if (!first[0])
            return true;
        if (!header) {
            char v[PFX_KEYWORD_MAX + 1];
            ln.word(v, PFX_KEYWORD_MAX);
            if (std::strcmp(first, "pfx") || std::strcmp(v, "1"))
                return fail("expected 'pfx 1' first");
            header = true;
            return true;
        }
        // Handled before the current pass is looked up, since it is the one directive that needs
        // none.
        if (!std::strcmp(first, "pass"))
            return pass(ln);
        PfxPass* p = cur();
        if (!p)
            return fail("'%s' outside a pass", first);
        if (!std::strcmp(first, "shader"))
            return shader(ln, p);
        if (!std::strcmp(first, "input"))
            return input(ln, p);
        if (!std::strcmp(first, "scale"))
            return scale(ln, p);
        if (!std::strcmp(first, "format"))
            return keyword(ln, "rgba8", "rgba16f", &p->format, "format must be rgba8 or rgba16f");
        if (!std::strcmp(first, "filter"))
            return keyword(ln, "linear", "nearest", &p->filter, "filter must be linear or nearest");
        if (!std::strcmp(first, "blend"))
            return keyword(ln, "replace", "screen", &p->blend, "blend must be replace or screen");
        if (!std::strcmp(first, "generated"))
            return keyword(ln, "run", "reuse", &p->generated, "generated must be reuse or run");
        if (!std::strcmp(first, "uniform"))
            return uniform(ln, p);
        return fail("unknown directive '%s'", first);
    }
};

}  // namespace

extern "C" {

void pfx_chain_free(PfxChain* chain)
{
    if (!chain)
        return;
    // Walks all 16 slots without consulting the pass count, so the chain must have been zeroed or
    // parsed before. Clearing the pointers means a second call frees nothing.
    for (PfxPass& p : chain->passes) {
        std::free(p.shader);
        p.shader = nullptr;
    }
}

int pfx_chain_parse(const char* text, const char* name, PfxLoader loader, const char* dir, PfxChain* chain,
                    char* err, size_t err_size)
{
    // Clears without freeing: a chain that still holds shader texts must go through pfx_chain_free
    // first, or they leak.
    std::memset(chain, 0, sizeof *chain);
    std::snprintf(chain->name, sizeof chain->name, "%s", name ? name : "");
    Parser ps{chain, loader ? loader : pfx_builtin_only, dir ? dir : ""};
    const char* t = text ? text : "";
    int line = 0;
    bool ok = true;
    while (*t && ok) {
        line++;
        // The Line advances its own pointer. The loop below finds the next newline from t, however
        // much of the line the parser read.
        Line ln{t};
        ok = ps.line(ln);
        while (*t && *t != '\n')
            t++;
        if (*t == '\n')
            t++;
    }
    if (ok && !ps.header)
        ok = ps.fail("empty preset");
    else if (ok && !chain->n_passes)
        ok = ps.fail("no passes");
    if (!ok) {
        put(err, err_size, "line %d: %s", line, ps.msg);
        pfx_chain_free(chain);
        return 0;
    }
    // Checked only after the whole text, because a shader line may stand anywhere within its pass.
    for (int i = 0; i < chain->n_passes; i++)
        if (!chain->passes[i].shader) {
            put(err, err_size, "pass '%s' has no shader", chain->passes[i].name);
            pfx_chain_free(chain);
            return 0;
        }
    // At least one pass exists by now. Whatever the preset says, the last pass runs at full size
    // and on generated frames too.
    PfxPass& last = chain->passes[chain->n_passes - 1];
    last.scale = 1.0f;
    last.generated = PFX_GEN_RUN;
    for (int i = 0; i + 1 < chain->n_passes; i++)
        if (chain->passes[i].blend == PFX_BLEND_SCREEN) {
            put(err, err_size, "pass '%s': only the last pass may blend", chain->passes[i].name);
            pfx_chain_free(chain);
            return 0;
        }
    return 1;
}

char* pfx_read_file(const char* path, char* err, size_t err_size)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        put(err, err_size, "cannot open '%s'", path);
        return nullptr;
    }
    // Stays -1 if the seek fails, so that case joins the refusal below.
    long n = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        n = std::ftell(f);
    // The size is checked before anything is allocated; exactly 1048576 bytes is still accepted.
    if (n < 0 || n > PFX_FILE_MAX || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        put(err, err_size, "'%s' too large", path);
        return nullptr;
    }
    char* t = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!t) {
        std::fclose(f);
        put(err, err_size, "out of memory");
        return nullptr;
    }
    const size_t got = std::fread(t, 1, size_t(n), f);
    std::fclose(f);
    // Terminated at the count really read, so a short read gives a shorter text and no
    // uninitialised bytes.
    t[got] = 0;
    return t;
}

char* pfx_builtin_only(const char* ref, const char*, char* err, size_t err_size)
{
    static const char k_prefix[] = "builtin:";
    // sizeof counts the terminating NUL, so 8 characters are compared and "builtin:blur" leaves
    // "blur" as the name.
    if (std::strncmp(ref, k_prefix, sizeof k_prefix - 1) != 0) {
        put(err, err_size, "built-in presets take built-in shaders only: '%s'", ref);
        return nullptr;
    }
    const char* name = ref + sizeof k_prefix - 1;
    const char* body = pfx_builtin_shader(name);
    if (!body) {
        put(err, err_size, "unknown built-in shader '%s'", name);
        return nullptr;
    }
    return dup_text(body, err, err_size);
}

char* pfx_file_loader(const char* ref, const char* dir, char* err, size_t err_size)
{
    if (!std::strncmp(ref, "builtin:", 8))
        return pfx_builtin_only(ref, dir, err, err_size);
    char path[PFX_PATH_MAX + 1];
    // With the folder "presets", "a.glsl" becomes "presets/a.glsl". A reference that starts with
    // "/", or an empty folder, leaves it as written.
    const int n = dir && dir[0] && ref[0] != '/' ? std::snprintf(path, sizeof path, "%s/%s", dir, ref)
                                                 : std::snprintf(path, sizeof path, "%s", ref);
    // snprintf returns the length it needed, not what it wrote, so 1024 or more means the path was
    // cut.
    if (n < 0 || size_t(n) > PFX_PATH_MAX) {
        put(err, err_size, "shader path longer than %d characters", PFX_PATH_MAX);
        return nullptr;
    }
    return pfx_read_file(path, err, err_size);
}

int pfx_chain_load_file(const char* path, PfxChain* chain, char* err, size_t err_size)
{
    // Done before the early returns, so a failed load still leaves a chain that pfx_chain_free can
    // take.
    std::memset(chain, 0, sizeof *chain);
    if (std::strlen(path) > PFX_PATH_MAX) {
        put(err, err_size, "preset path longer than %d characters", PFX_PATH_MAX);
        return 0;
    }
    char* text = pfx_read_file(path, err, err_size);
    if (!text)
        return 0;
    char dir[PFX_PATH_MAX + 1] = "";
    const char* a = std::strrchr(path, '/');
    const char* b = std::strrchr(path, '\\');
    // Takes the later of the two separators; "presets/glow.pfx" gives the folder "presets". A bare
    // file name has neither, and the folder stays empty.
    const char* cut = a > b ? a : b;
    if (cut)
        std::snprintf(dir, sizeof dir, "%.*s", int(cut - path), path);
    const int ok = pfx_chain_parse(text, path, pfx_file_loader, dir, chain, err, err_size);
    // The chain keeps copies of names and numbers and owns its shader texts, so nothing points
    // into this buffer.
    std::free(text);
    return ok;
}

int pfx_chain_builtin(const char* name, PfxChain* chain, char* err, size_t err_size)
{
    const char* text = pfx_builtin_preset(name);
    if (!text) {
        std::memset(chain, 0, sizeof *chain);
        put(err, err_size, "unknown preset '%s'", name);
        return 0;
    }
    return pfx_chain_parse(text, name, pfx_builtin_only, "", chain, err, err_size);
}

int pfx_chain_set_uniform(PfxChain* chain, const char* name, int n, const float* values)
{
    if (n > 4)
        n = 4;
    int matched = 0;
    for (int i = 0; i < chain->n_passes; i++) {
        PfxPass& p = chain->passes[i];
        for (int j = 0; j < p.n_uniforms; j++) {
            PfxUniform& u = p.uniforms[j];
            if (std::strcmp(u.name, name) != 0)
                continue;
            // The count changes with the values, so passing fewer numbers than the preset gave
            // also narrows the uniform.
            u.count = n;
            for (int k = 0; k < n; k++)
                u.v[k] = values[k];
            // Counts uniforms, not passes. In the bloom preset "u_dir" matches 6 times and would
            // give all blur passes the same direction; 0 means the chain has no such name.
            matched++;
        }
    }
    return matched;
}

}  // extern "C"
