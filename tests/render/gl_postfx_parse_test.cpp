// The "pfx 1" preset parser, its loaders and the post-effect stages'
// settings, without a driver: every message of the format with its line,
// the word cuts, the built-in presets, the file loader's folder rule and the
// refusal of over-long paths, the environment's say over the setters.
// Each test runs in a process of its own (the environment is latched).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_postfx.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// A minimal valid head: header and one pass with a built-in body.
const std::string k_head = "pfx 1\npass a\nshader builtin:blur\n";

std::string repeat(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

// The result of one parse or load. After a success the chain holds shader text, so the test that
// asked for it has to call pfx_chain_free; a failed one is expected to hold none and is not freed.
struct Parsed {
    int ok;
    std::string err;
    PfxChain chain;
};

// Parses text under the name "t" with an empty folder. Without a loader the parser accepts
// built-in shaders and refuses file references, which is how the 'built-in shaders only' message
// is reached. The chain is zeroed first, so a pass the parser never touched has a null shader.
Parsed parse(const std::string& text, PfxLoader loader = nullptr)
{
    Parsed p{};
    char err[256] = "";
    p.ok = pfx_chain_parse(text.c_str(), "t", loader, "", &p.chain, err, sizeof err);
    p.err = err;
    return p;
}

// Walks the whole pass array and not just the first n_passes, so a shader left in a pass that was
// given up half way is found too.
bool no_shader_kept(const PfxChain& c)
{
    for (const PfxPass& p : c.passes)
        if (p.shader)
            return false;
    return true;
}

TEST(PfxParse, EveryMalformedPresetGivesItsMessageAndKeepsNoShader)
{
    std::string passes17;
    for (int i = 0; i < 17; i++)
        passes17 += "pass p" + std::to_string(i) + "\nshader builtin:blur\n";
    const struct Case {
        std::string text, err;
    } cases[] = {
        {"", "line 0: empty preset"},
        {"# only\n\n   # comments\n", "line 3: empty preset"},
        {"pfx 1.0\n", "line 1: expected 'pfx 1' first"},
        {"\npass a\n", "line 2: expected 'pfx 1' first"},
        {"pfx 1\n", "line 1: no passes"},
        {"pfx 1\nshader builtin:blur\n", "line 2: 'shader' outside a pass"},
        {"pfx 1\n" + passes17, "line 34: more than 16 passes"},
        {"pfx 1\npass\n", "line 2: pass needs a name"},
        {k_head + "pass a\n", "line 4: duplicate pass 'a'"},
        {k_head + "shader\n", "line 4: shader needs an argument"},
        {k_head + "shader builtin:glow\n", "line 4: unknown built-in shader 'glow'"},
        {k_head + "shader fx/crt.glsl\n", "line 4: built-in presets take built-in shaders only: 'fx/crt.glsl'"},
        {k_head + "input u_tex\n", "line 4: input <sampler> <source>"},
        {k_head + "input u_a source\ninput u_b source\ninput u_c mask\ninput u_d source_down\ninput u_e source\n",
         "line 8: more than 4 inputs"},
        {k_head + "input u_tex previous\n", "line 4: the first pass has no previous"},
        {k_head + "input u_tex b\npass b\nshader builtin:blur\n",
         "line 4: unknown input 'b' (source, mask, previous or an earlier pass)"},
        {k_head + "input u_tex a\n", "line 4: unknown input 'a' (source, mask, previous or an earlier pass)"},
        {k_head + "scale 0\n", "line 4: scale must be in (0, 4]"},
        {k_head + "scale 4.5\n", "line 4: scale must be in (0, 4]"},
        {k_head + "scale\n", "line 4: scale must be in (0, 4]"},
        {k_head + "scale x\n", "line 4: scale must be in (0, 4]"},
        {k_head + "format rgb565\n", "line 4: format must be rgba8 or rgba16f"},
        {k_head + "filter cubic\n", "line 4: filter must be linear or nearest"},
        {k_head + "blend add\n", "line 4: blend must be replace or screen"},
        {k_head + "generated\n", "line 4: generated must be reuse or run"},
        {k_head + repeat("uniform u 1\n", 9), "line 12: more than 8 uniforms"},
        {k_head + "uniform\n", "line 4: uniform needs a name"},
        {k_head + "uniform u_k # none\n", "line 4: uniform 'u_k' needs 1..4 values"},
        {k_head + "uniform u_k 1 x\n", "line 4: bad number 'x'"},
        {k_head + "uniform u_k 1.5e\n", "line 4: bad number '1.5e'"},
        {k_head + "sampler u_tex\n", "line 4: unknown directive 'sampler'"},
        {k_head + "pfx 1\n", "line 4: unknown directive 'pfx'"},
        {"pfx 1\npass a\n", "pass 'a' has no shader"},
        {k_head + "blend screen\npass b\nshader builtin:blur\n", "pass 'a': only the last pass may blend"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.ok, 0) << c.text;
        EXPECT_EQ(p.err, c.err) << c.text;
        // The failed chain is not freed here, so a shader still held would leak. The rows that
        // fail after k_head had already taken a shader by then, and it must have been released and
        // its pointer cleared.
        EXPECT_TRUE(no_shader_kept(p.chain)) << c.text;
    }
}

TEST(PfxParse, AValidPresetKeepsEveryFieldAndTheLastPassScalesToTheImage)
{
    // The first pass sets each optional field except blend to something that can be told apart
    // afterwards. "0.5x" shows that a scale is read up to the first character that is no number,
    // and the lone carriage return counts as a blank line. The second pass asks for scale 4 and
    // reuse, neither of which a last pass keeps.
    Parsed p = parse("  pfx 1   # the header\n"
                     "pass down\tshader builtin:blur\n"  // words after the expected ones are ignored
                     "shader builtin:bloom_bright\n"
                     "input u_tex source_down\ninput u_mask mask\n"
                     "scale 0.5x\nformat rgba16f\nfilter nearest\ngenerated reuse\n"
                     "uniform u_dir 1 2 3 4 5\n"
                     "\r\n"
                     "pass out\nshader builtin:blur\ninput u_tex previous\ninput u_early down\ninput u_src source\n"
                     "scale 4\ngenerated reuse\nblend screen\nuniform u_k -0.25\n");
    ASSERT_EQ(p.ok, 1) << p.err;
    const PfxChain& c = p.chain;
    EXPECT_EQ(c.n_passes, 2);
    // The flag belongs to the chain: one mask input, here in the first pass, is enough to set it.
    EXPECT_EQ(c.uses_mask, 1);
    const PfxPass& a = c.passes[0];
    EXPECT_STREQ(a.name, "down");
    EXPECT_STREQ(a.shader, pfx_builtin_shader("bloom_bright")) << "a later shader line replaces the body";
    EXPECT_FLOAT_EQ(a.scale, 0.5f);
    EXPECT_EQ(a.format, PFX_FORMAT_RGBA16F);
    EXPECT_EQ(a.filter, PFX_FILTER_NEAREST);
    EXPECT_EQ(a.generated, PFX_GEN_REUSE);
    ASSERT_EQ(a.n_inputs, 2);
    EXPECT_EQ(a.inputs[0].source, PFX_SRC_SOURCE_DOWN);
    EXPECT_EQ(a.inputs[1].source, PFX_SRC_MASK);
    ASSERT_EQ(a.n_uniforms, 1);
    EXPECT_EQ(a.uniforms[0].count, 4) << "a fifth value is not read";
    EXPECT_FLOAT_EQ(a.uniforms[0].v[3], 4.0f);
    const PfxPass& b = c.passes[1];
    EXPECT_FLOAT_EQ(b.scale, 1.0f) << "the last pass draws the image's size";
    // The preset says reuse for this pass, but the last pass is set to run, just as its scale of 4
    // became 1.
    EXPECT_EQ(b.generated, PFX_GEN_RUN);
    EXPECT_EQ(b.blend, PFX_BLEND_SCREEN);
    // A source that is a pass is stored as that pass's index. "previous" in pass 1 and the name
    // "down" therefore both come out as 0, and the keyword does not survive the parse.
    EXPECT_EQ(b.inputs[0].source, 0);
    EXPECT_EQ(b.inputs[1].source, 0);
    EXPECT_EQ(b.inputs[2].source, PFX_SRC_SOURCE);
    EXPECT_FLOAT_EQ(b.uniforms[0].v[0], -0.25f);
    pfx_chain_free(&p.chain);
}

TEST(PfxParse, LongWordsAreCutAt31And15Characters)
{
    // Exactly the longest name that is kept, so the A and B appended below are the 32nd characters
    // and fall away. The message then quotes the cut name.
    const std::string name31(31, 'n');
    // Two names that differ only past the 31st character are one name.
    Parsed dup = parse("pfx 1\npass " + name31 + "A\nshader builtin:blur\npass " + name31 + "B\n");
    EXPECT_EQ(dup.err, "line 4: duplicate pass '" + name31 + "'");
    // A keyword argument is compared after its cut at 15: "rgba16f" and
    // nine more letters still is not "rgba16f".
    Parsed kw = parse(k_head + "format rgba16fxxxxxxxxx\n");
    EXPECT_EQ(kw.err, "line 4: format must be rgba8 or rgba16f");
    // A number past 31 characters is read from its first 31.
    Parsed num = parse(k_head + "uniform u 0." + std::string(29, '5') + "x\n");
    // "0." and 29 fives make 31 characters, so the x is the first one dropped and no bad number is
    // reported.
    ASSERT_EQ(num.ok, 1) << num.err;
    EXPECT_NEAR(num.chain.passes[0].uniforms[0].v[0], 0.5556f, 1e-3);
    pfx_chain_free(&num.chain);
}

// A loader that names what it was asked, to show the shader word's cut.
std::string s_asked;
// Stands in for a file loader. The parser's cut copy of the word can't be seen from outside, so it
// is recorded here. The result must not be null, or the pass would have no shader and the parse
// would fail; one zeroed byte is enough.
char* echo_loader(const char* ref, const char*, char*, size_t)
{
    s_asked = ref;
    return static_cast<char*>(calloc(1, 1));
}

TEST(PfxParse, AShaderReferenceIsCutAt511Characters)
{
    // The loader is needed because a plain reference is refused without one. Of the 600 letters
    // 511 arrive, and the parse still succeeds: a long reference is shortened here without an
    // error.
    Parsed p = parse("pfx 1\npass a\nshader " + std::string(600, 'r') + "\n", echo_loader);
    ASSERT_EQ(p.ok, 1) << p.err;
    EXPECT_EQ(s_asked.size(), 511u);
    pfx_chain_free(&p.chain);
}

TEST(PfxBuiltin, ThePresetsParseAsTheRendererRunsThem)
{
    // Left uninitialised and used for three presets in turn, so pfx_chain_builtin has to fill it
    // itself. Each chain that loaded is freed before the next call overwrites its pointers.
    PfxChain c;
    char err[256] = "";
    ASSERT_EQ(pfx_chain_builtin("bloom", &c, err, sizeof err), 1) << err;
    ASSERT_EQ(c.n_passes, 8);
    EXPECT_EQ(c.uses_mask, 1);
    const char* names[8] = {"bright", "h1", "v1", "h2", "v2", "h3", "v3", "composite"};
    for (int i = 0; i < 8; i++) {
        EXPECT_STREQ(c.passes[i].name, names[i]);
        // The seven passes before the composite work at quarter scale and may be reused for
        // generated frames; the composite runs each time at the image's size, as the rule for a
        // last pass demands.
        EXPECT_EQ(c.passes[i].generated, i < 7 ? PFX_GEN_REUSE : PFX_GEN_RUN) << names[i];
        EXPECT_FLOAT_EQ(c.passes[i].scale, i < 7 ? 0.25f : 1.0f) << names[i];
    }
    EXPECT_EQ(c.passes[0].inputs[0].source, PFX_SRC_SOURCE_DOWN);
    EXPECT_EQ(c.passes[7].blend, PFX_BLEND_SCREEN);
    EXPECT_FLOAT_EQ(c.passes[6].uniforms[0].v[1], 3.0f);
    pfx_chain_free(&c);

    ASSERT_EQ(pfx_chain_builtin("fxaa_hq", &c, err, sizeof err), 1) << err;
    EXPECT_FLOAT_EQ(c.passes[0].uniforms[0].v[0], 1.0f);
    EXPECT_EQ(c.uses_mask, 0);
    pfx_chain_free(&c);

    // An unknown name fails before there is any text to parse, so the message carries no line
    // number.
    EXPECT_EQ(pfx_chain_builtin("crt", &c, err, sizeof err), 0);
    EXPECT_STREQ(err, "unknown preset 'crt'");
}

TEST(PfxSetUniform, EveryUniformOfTheNameTakesUpToFourValues)
{
    Parsed p = parse(k_head + "uniform u_k 1\npass b\nshader builtin:blur\nuniform u_k 1 2\nuniform u_j 7\n");
    ASSERT_EQ(p.ok, 1) << p.err;
    const float v[5] = {5, 6, 7, 8, 9};
    // The return value counts the uniforms changed, one in each pass, and not the values written.
    // Five values are cut to four, and the count grows past what the preset declared: pass a gave
    // u_k one value and still receives 8 as its fourth. u_j keeps its 7.
    EXPECT_EQ(pfx_chain_set_uniform(&p.chain, "u_k", 5, v), 2);
    EXPECT_EQ(p.chain.passes[1].uniforms[0].count, 4);
    EXPECT_FLOAT_EQ(p.chain.passes[0].uniforms[0].v[3], 8.0f);
    EXPECT_FLOAT_EQ(p.chain.passes[1].uniforms[1].v[0], 7.0f);
    pfx_chain_free(&p.chain);
}

// Gives each test a scratch folder of its own, because the rules under test depend on where the
// preset lies and on how long its path is.
class PfxFiles : public ::testing::Test {
protected:
    kv_test::ScratchDir dir{"pfx_", KV_TEST_SCRATCH};
    // The name may contain folders, as in "fx/crt.glsl". No test creates them first, so write_file
    // is relied on for that. The returned path is the spelling the error messages are compared
    // with.
    std::string write(const std::string& name, const std::string& text)
    {
        const fs::path p = dir.path() / name;
        kv_test::write_file(p, std::vector<uint8_t>(text.begin(), text.end()));
        return p.string();
    }
    // The counterpart of parse for a preset on disk: no loader is passed, as pfx_chain_load_file
    // resolves the shader references itself. Freeing the chain after a success is again up to the
    // test.
    Parsed load(const std::string& path)
    {
        Parsed p{};
        char err[256] = "";
        p.ok = pfx_chain_load_file(path.c_str(), &p.chain, err, sizeof err);
        p.err = err;
        return p;
    }
};

TEST_F(PfxFiles, ShadersAreReadBesideThePresetOrByTheirAbsolutePath)
{
    write("fx/crt.glsl", "void main() { o = vec4(1.0); }\n");
    const std::string abs = write("other/abs.glsl", "// absolute\n");
    // "crt.glsl" has no folder and is found in fx/, beside the preset, whatever the working
    // directory is. The absolute path leads to another folder and is used unchanged.
    const std::string preset =
        write("fx/crt.pfx", "pfx 1\npass a\nshader crt.glsl\npass b\nshader " + abs + "\npass c\nshader builtin:blur\n");
    Parsed p = load(preset);
    ASSERT_EQ(p.ok, 1) << p.err;
    EXPECT_STREQ(p.chain.passes[0].shader, "void main() { o = vec4(1.0); }\n");
    EXPECT_STREQ(p.chain.passes[1].shader, "// absolute\n");
    EXPECT_STREQ(p.chain.passes[2].shader, pfx_builtin_shader("blur")) << "a file preset takes built-ins too";
    // The chain's name is the preset's path, cut at 31 characters like the names inside a preset.
    EXPECT_EQ(std::string(p.chain.name), preset.substr(0, 31));
    pfx_chain_free(&p.chain);
}

TEST_F(PfxFiles, MissingLargeAndOverLongFilesAreRefusedWithTheirNames)
{
    const std::string missing = (dir.path() / "none.pfx").string();
    EXPECT_EQ(load(missing).err, "cannot open '" + missing + "'");

    const std::string preset = write("p.pfx", "pfx 1\npass a\nshader gone.glsl\n");
    // The preset itself opens, so the error carries the line of the shader directive and the
    // joined path that was tried, not the bare word from the text.
    EXPECT_EQ(load(preset).err, "line 3: cannot open '" + (dir.path() / "gone.glsl").string() + "'");

    // The limit is inclusive: one byte more than PFX_FILE_MAX is refused. The file of exactly that
    // size is a single comment line, so the parser's own "empty preset" message proves that it was
    // read and parsed.
    const std::string big = write("big.pfx", std::string(PFX_FILE_MAX + 1, '#'));
    EXPECT_EQ(load(big).err, "'" + big + "' too large");
    EXPECT_NE(write("edge.pfx", std::string(PFX_FILE_MAX, '#')), "");
    EXPECT_EQ(load((dir.path() / "edge.pfx").string()).err, "line 1: empty preset") << "1 MiB exactly is read";

    // A path past the buffer is refused, never cut into another file's name.
    const std::string deep = (dir.path() / std::string(1100, 'd')).string();
    EXPECT_EQ(load(deep).err, "preset path longer than 1023 characters");
    // The folders come to 602 characters, and a slash with the 450-letter shader name brings the
    // joined path to 1053, past 1023 even before the scratch folder is counted. The preset's own
    // path stays short enough to open, and 450 is below the 511 cut, so the join is what fails.
    // Splitting the folders keeps each name within the usual file name limit.
    const std::string deep_dir = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c');
    const std::string joined = write(deep_dir + "/j.pfx", "pfx 1\npass a\nshader " + std::string(450, 's') + "\n");
    EXPECT_EQ(load(joined).err, "line 3: shader path longer than 1023 characters");
}

// ---- the stages --------------------------------------------------------------------------------------

TEST_F(PfxFiles, TheEnvironmentPresetWinsOverTheSetterForTheRun)
{
    const std::string env = write("env.pfx", "pfx 1\npass a\nshader builtin:blur\ninput u_tex source\n");
    // This preset reads the mask and the environment's does not, so s_bcls_on tells below which of
    // the two is in force.
    const std::string mine = write("mine.pfx", "pfx 1\npass a\nshader builtin:bloom_bright\ninput u_m mask\n");
    // Has to be set before the setter runs, since that call is where the variable is taken. The
    // path passed to the setter then loses to it.
    setenv("PSX_POST_SHADER", env.c_str(), 1);
    gl_renderer_set_post_shader(mine.c_str());
    EXPECT_EQ(std::string(s_pfx_user_path), env);
    EXPECT_EQ(gl_renderer_post_shader_loaded(), 1);
    unsetenv("PSX_POST_SHADER");
    gl_renderer_set_post_shader(mine.c_str());
    EXPECT_EQ(std::string(s_pfx_user_path), env) << "taken once, kept for the run";
    EXPECT_EQ(s_bcls_on, 0) << "the environment's preset does not use the mask";
    // A run takes it once; the tests after this one in the process start
    // as a run without it.
    s_pfx_user_env = 0;
    // Comes after the latch is cleared: while that is set, the setter's argument does not replace
    // the environment's path.
    gl_renderer_set_post_shader(nullptr);
}

TEST_F(PfxFiles, AFailedUserPresetStaysOffUntilTheSetterIsCalledAgain)
{
    // The setter reports on standard output as it loads, so capturing starts before the first call
    // and ends after the last one.
    testing::internal::CaptureStdout();
    const std::string bad = write("bad.pfx", "pfx 1\npass a\nscale 9\n");
    gl_renderer_set_post_shader(bad.c_str());
    EXPECT_EQ(gl_renderer_post_shader_loaded(), 0);
    // The setter has already tried and failed. Asking for the stage again must return the
    // remembered failure, otherwise a broken preset would be read again on each use.
    EXPECT_EQ(pfx_stage_load(PFX_STAGE_USER), 0) << "no retry";
    EXPECT_EQ(s_pfx_stage[PFX_STAGE_USER].chain.passes[0].shader, nullptr);
    const std::string masked = write("m.pfx", "pfx 1\npass a\nshader builtin:bloom_bright\ninput u_m mask\n");
    gl_renderer_set_post_shader(masked.c_str());
    EXPECT_EQ(gl_renderer_post_shader_loaded(), 1);
    EXPECT_EQ(s_bcls_on, 1) << "a preset reading the mask has bloom sources tagged";
    // A preset that reads the mask also asks for precise geometry data. Both flags must drop again
    // when the preset is removed, as checked below.
    EXPECT_EQ(s_pgxp_render_wanted, 1);
    gl_renderer_set_post_shader(nullptr);
    EXPECT_EQ(s_bcls_on, 0);
    EXPECT_EQ(s_pgxp_render_wanted, 0);
    gl_renderer_set_post_shader(std::string(1100, 'p').c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kestravin: post effect '" + bad + "' not loaded: line 3: scale must be in (0, 4]\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("kestravin: post shader '" + masked + "' (1 passes, mask)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("not loaded: preset path longer than 1023 characters\n"), std::string::npos) << out;
}

TEST(PfxSettings, BloomAndAntiAliasingTakeOnlyTheirRanges)
{
    gl_renderer_set_post_aa(3);
    EXPECT_EQ(gl_renderer_post_aa(), 0);
    gl_renderer_set_post_aa(2);
    EXPECT_EQ(gl_renderer_post_aa(), 2);
    EXPECT_EQ(s_bcls_on, 0) << "FXAA reads no mask";

    gl_renderer_set_bloom(0.5f);
    EXPECT_EQ(s_bcls_on, 1);
    GlBloomDebug d;
    // The two zeros differ in meaning. A threshold of 0 leaves the value alone, so 0.55 is read
    // back, while a strength of 0 is within 0..2 and would be taken; 2.5 is used here because it
    // is outside and changes nothing.
    gl_renderer_bloom_debug(2.5f, 0.0f, 0.0f, &d);
    EXPECT_FLOAT_EQ(d.strength, 0.5f) << "outside 0..2 the strength stays";
    EXPECT_FLOAT_EQ(d.threshold, 0.55f);
    gl_renderer_bloom_debug(0.0f, 0.7f, 0.0f, &d);
    EXPECT_FLOAT_EQ(d.strength, 0.0f);
    EXPECT_FLOAT_EQ(d.threshold, 0.7f);
    // Strength 0 turned bloom off, and with no other reader of the mask the tagging stops too.
    EXPECT_EQ(s_bcls_on, 0);

    // The variable wins although the setter has already run without it: 0.1 is passed and 0.8 read
    // back. An earlier call that found no variable does not settle the matter for the run.
    setenv("PSX_BLOOM", "0.8", 1);
    gl_renderer_set_bloom(0.1f);
    EXPECT_FLOAT_EQ(gl_renderer_get_bloom(), 0.8f);
    unsetenv("PSX_BLOOM");
}

}  // namespace
