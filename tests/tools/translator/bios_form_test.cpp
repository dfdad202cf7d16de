// The BIOS module form: a fixture ROM with a kernel copy and one guarded
// routine is translated, its source checked for the form's names, tables
// and identity, and its gcc and tcc builds run as the active BIOS back end.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_memory.h"
#include "tests/runtime/core/core_fixture.h"
#include "tools/translator/bios_input.h"

using namespace KestravinV4::translator;

namespace {

const std::string k_fixture = KV_BIOS_FIXTURE;
constexpr GuardWindow k_guard{0x504u, 0x50Cu};

std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

ElfImage fixture_elf()
{
    ElfImage elf;
    std::string err;
    EXPECT_TRUE(read_elf_file(k_fixture + ".elf", elf, err, false)) << err;
    return elf;
}

uint32_t sym(const char* name)
{
    static const ElfImage elf = fixture_elf();
    auto it = elf.symbols.find(name);
    if (it == elf.symbols.end())
        ADD_FAILURE() << "no symbol " << name;
    return it == elf.symbols.end() ? 0 : it->second;
}

bool translate(std::vector<uint8_t> image, std::vector<GuardWindow> guards, std::string& c, std::string& err)
{
    BiosModuleInput in;
    if (!make_bios_input(image, fixture_elf(), "", in, err))
        return false;
    in.guards = std::move(guards);
    in.prefix = "Fixture";
    in.image_id = "FIXTURE";
    return emit_bios_module(in, c, err);
}

size_t count(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

std::string hex8(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

}  // namespace

// ---- the source ----------------------------------------------------------------------------------

TEST(BiosForm, NamesKeysAndResumePointsByWhereTheCodeRunsAndLies)
{
    std::string c, err;
    const std::vector<uint8_t> rom = read_bytes(k_fixture + ".rom");
    ASSERT_TRUE(translate(rom, {k_guard}, c, err)) << err;

    // ROM functions by their physical key, kernel functions by their RAM key.
    EXPECT_NE(c.find("void Fixture_func_1FC00000(CPUState* ctx)\n{"), std::string::npos);
    EXPECT_NE(c.find("void Fixture_func_" + hex8(sym("k_calls")) + "(CPUState* ctx)\n{"), std::string::npos);
    // A kernel resume point is named, and stored, by the KSEG1 address of its
    // copy in the ROM.
    const uint32_t resume = sym("k_calls") + 12;
    const uint32_t rom_name = sym("__kernel_rom") + (resume - sym("__kernel_ram"));
    const std::string cont = "Fixture_func_" + hex8(sym("k_calls")) + "_cont_" + hex8(rom_name);
    EXPECT_NE(c.find("void " + cont + "(CPUState* ctx) { ctx->pc = 0x" + hex8(rom_name) + "u;"), std::string::npos);
    EXPECT_NE(c.find("{0x" + hex8(resume) + "u, 0u, " + cont + "}"), std::string::npos);
    EXPECT_NE(c.find("case 0x" + hex8(rom_name) + "u: goto L_" + hex8(resume) + ";"), std::string::npos);
    // ROM resume points keep their own KSEG1 address.
    const uint32_t boot_resume = sym("_reset") + 0x40;
    EXPECT_NE(c.find("Fixture_func_1FC00000_cont_" + hex8(boot_resume)), std::string::npos);

    // The key goes into the entry trace before the resume test; no game hooks.
    EXPECT_NE(c.find("g_psx_cyc_bb_defer++;\n    g_psx_last_fn_entry = 0x1FC00000u;\n    if (ctx->pc != 0)"),
              std::string::npos);
    EXPECT_EQ(c.find("psx_slice_block_impl"), std::string::npos);
    EXPECT_EQ(c.find("psx_game_text_native_ok"), std::string::npos);

    // One dispatch table, sorted by key without duplicates.
    std::regex row(R"(\{0x([0-9A-F]{8})u, 0u, Fixture_func_\w+\},)");
    std::vector<uint32_t> keys;
    for (auto it = std::sregex_iterator(c.begin(), c.end(), row); it != std::sregex_iterator(); ++it)
        keys.push_back(static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)));
    ASSERT_GT(keys.size(), 10u);
    EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<uint32_t>()) == keys.end());
    EXPECT_NE(c.find(".row_count = " + std::to_string(keys.size()) + "u,"), std::string::npos);

    // Two dispatch entries over the module's own descriptor, and the back end.
    EXPECT_NE(c.find("void Fixture_psx_dispatch(CPUState* ctx, uint32_t addr) { psx_dispatch_impl(&k_Fixture_module, ctx, addr, 0); }"),
              std::string::npos);
    EXPECT_NE(c.find("psx_dispatch_impl(&k_Fixture_module, ctx, addr, return_addr);"), std::string::npos);
    EXPECT_NE(c.find("const PsxBiosBackend Fixture_psx_bios_backend = {"), std::string::npos);

    std::string again;
    ASSERT_TRUE(translate(rom, {k_guard}, again, err));
    EXPECT_EQ(c, again) << "the translation is deterministic";
}

TEST(BiosForm, TheImageIdentityIsComputedFromTheImage)
{
    std::string c, err;
    const std::vector<uint8_t> rom = read_bytes(k_fixture + ".rom");
    ASSERT_EQ(rom.size(), 0x80000u);
    ASSERT_TRUE(translate(rom, {k_guard}, c, err)) << err;
    uint32_t sum = 0;
    for (size_t k = 0; k < rom.size(); k += 4)
        sum += rom[k] | rom[k + 1] << 8 | rom[k + 2] << 16 | static_cast<uint32_t>(rom[k + 3]) << 24;
    uint8_t d[32];
    psx_sha256_compute(rom.data(), rom.size(), d);
    std::string sha;
    for (uint8_t b : d) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        sha += h;
    }
    const uint32_t kram = sym("__kernel_ram"), kend = sym("__kernel_ram_end"), kromoff = sym("__kernel_rom") - 0xBFC00000u;
    for (const std::string& want : std::vector<std::string>{
             ".size = 0x00080000u,", ".crc32 = 0x" + hex8(crc32_compute(rom.data(), rom.size())) + "u,",
             ".image_wordsum = 0x" + hex8(sum) + "u,", ".sha256 = \"" + sha + "\",", ".image_id = \"FIXTURE\",",
             ".kbless_ram_lo = 0x" + hex8(kram) + "u,", ".kbless_ram_hi = 0x" + hex8(kend) + "u,",
             ".kbless_rom_off = 0x" + hex8(kromoff) + "u,", ".kernel_rom = 0x" + hex8(0x1FC00000u + kromoff) + "u,",
             ".kernel_key = 0x" + hex8(kram) + "u,", ".bundled = 0u,",
             // The guard window is a patch range the kernel copy check skips.
             "{0x00000504u, 0x0000050Cu},"})
        EXPECT_NE(c.find(want), std::string::npos) << want;

    // A different image is a different identity.
    std::vector<uint8_t> other = rom;
    other.back() ^= 1;
    std::string c2;
    ASSERT_TRUE(translate(other, {k_guard}, c2, err)) << err;
    EXPECT_EQ(c2.find(".crc32 = 0x" + hex8(crc32_compute(rom.data(), rom.size())) + "u,"), std::string::npos);
}

TEST(BiosForm, EveryTrapAndTheGuardAreInTheSource)
{
    std::string c, err;
    ASSERT_TRUE(translate(read_bytes(k_fixture + ".rom"), {k_guard}, c, err)) << err;
    for (const std::string& want : std::vector<std::string>{
             "psx_break(ctx, 0x00123u, 0x" + hex8(sym("t_break")) + "u)",
             "ctx->pc = 0x" + hex8(sym("t_overflow") + 12) + "u; psx_arith_overflow(ctx); goto L_exit;",
             "if (a & 3u) { psx_unaligned_access(ctx, a, 0x" + hex8(sym("t_misaligned_lw") + 4) + "u); goto L_exit; }",
             "if (a & 1u) { psx_unaligned_access(ctx, a, 0x" + hex8(sym("t_misaligned_sh") + 4) + "u); goto L_exit; }",
             "ctx->pc = 0x" + hex8(sym("t_syscall") + 4) + "u;\n    if (psx_syscall(ctx, ctx->gpr[2])) goto L_exit;",
             "ctx->cop0[12] = (ctx->cop0[12] & ~0x3Fu) | ((ctx->cop0[12] >> 2) & 0x0Fu); psx_rfe_mark_escape();",
         })
        EXPECT_NE(c.find(want), std::string::npos) << want;
    // Each of the two guarded words is checked before it runs and fetched on
    // its own; the unguarded code around them is not.
    EXPECT_EQ(count(c, "if (psx_guard_changed_0(ctx))"), 2u);
    for (uint32_t a : {0x504u, 0x508u})
        EXPECT_NE(c.find("if (psx_guard_changed_0(ctx)) { psx_tc_flush(); psx_check_interrupts_at(ctx, 0x" + hex8(a) +
                         "u); ctx->pc = 0x" + hex8(a) + "u; goto L_exit; }\n    psx_tc_fetch(ctx, 0x" + hex8(a) + "u);"),
                  std::string::npos)
            << std::hex << a;
}

TEST(BiosForm, RefusesWhatCannotBeTranslatedFaithfully)
{
    std::string c, err;
    const std::vector<uint8_t> rom = read_bytes(k_fixture + ".rom");
    // The ELF says code lies where the image holds something else.
    std::vector<uint8_t> patched = rom;
    patched[0] ^= 0xFF;
    EXPECT_FALSE(translate(patched, {}, c, err));
    EXPECT_NE(err.find("differs from the ELF"), std::string::npos) << err;
    // Guard windows must be whole words of translated code.
    for (GuardWindow g : {GuardWindow{0x506u, 0x50Cu}, GuardWindow{0x50Cu, 0x504u}, GuardWindow{0x7000u, 0x7008u}}) {
        EXPECT_FALSE(translate(rom, {g}, c, err)) << std::hex << g.start;
        EXPECT_NE(err.find("guard window"), std::string::npos) << err;
    }
    // A ROM larger than the console's is no BIOS.
    std::vector<uint8_t> big = rom;
    big.resize(0x80004u);
    EXPECT_FALSE(translate(big, {}, c, err));
}

// ---- the module running ----------------------------------------------------------------------------

class BiosFormRun : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        m_handle = dlopen((k_fixture + "." + GetParam() + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
        auto* backend = static_cast<const PsxBiosBackend*>(dlsym(m_handle, "Fixture_psx_bios_backend"));
        ASSERT_NE(backend, nullptr);
        memory_init((k_fixture + ".rom").c_str());
        psx_cpu_init(&ctx);
        psx_cycle_count = 0;
        g_psx_cyc_batch = 0;
        g_psx_cyc_bb_defer = 0;
        g_psx_dispatch_depth = 0;
        ASSERT_EQ(psx_bios_activate(backend), 1);
        // The boot installs the kernel the other routines are entered in.
        psx_dispatch(&ctx, 0xBFC00000u);
    }
    void TearDown() override
    {
        psx_bios_active = nullptr;
        if (m_handle)
            dlclose(m_handle);
    }
    void enter(const char* routine)
    {
        ctx.gpr[31] = 0;
        psx_dispatch(&ctx, sym(routine));
    }
    CPUState ctx{};
    void* m_handle = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Compilers, BiosFormRun, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(BiosFormRun, BootsThroughTheKernelCopy)
{
    EXPECT_EQ(corefix::peek(0x1000u), 0x133u) << "ROM -> kernel call -> guarded routine -> back";
    EXPECT_EQ(corefix::peek(sym("k_guarded")), 0x24020011u) << "the kernel was copied";
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
}

TEST_P(BiosFormRun, SignedArithmeticSyscallAndRfe)
{
    enter("t_sums");
    EXPECT_EQ(corefix::peek(0x1008u), 0x8000000Fu);
    EXPECT_EQ(corefix::peek(0x100Cu), 0u);
    EXPECT_EQ(corefix::peek(0x1010u), 0xFFFFFFF6u);

    ctx.cop0[PSX_COP0_SR] = 0x401u;
    enter("t_syscall");
    EXPECT_EQ(corefix::peek(0x1014u), 1u) << "SYSCALL 1 reports that interrupts were on";
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x400u);

    enter("t_rfe");
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x0Fu) << "bits 4 and 5 are cleared, not kept";
}

TEST_P(BiosFormRun, TrapsStopWithTheirLine)
{
    char line[96];
    std::snprintf(line, sizeof line, "BREAK @ PC=0x%08X, code=0x00123\n", sym("t_break"));
    EXPECT_CRASH_LINE(enter("t_break"), line);
    std::snprintf(line, sizeof line, "OVERFLOW @ PC=0x%08X\n", sym("t_overflow") + 12);
    EXPECT_CRASH_LINE(enter("t_overflow"), line);
    EXPECT_EQ(corefix::peek(0x1004u), 0u) << "the faulting ADDI wrote nothing and nothing ran after it";

    for (const char* r : {"t_misaligned_lw", "t_misaligned_sh"}) {
        corefix::TempDir dir(__LINE__);
        EXPECT_EXIT(
            {
                std::filesystem::current_path(dir.path);
                enter(r);
            },
            ::testing::ExitedWithCode(1), "");
        std::snprintf(line, sizeof line, "ADEL: addr=0x%08X PC=0x%08X ", std::strcmp(r, "t_misaligned_lw") ? 0x1003u : 0x1001u,
                      sym(r) + 4);
        EXPECT_EQ(dir.crash_text().rfind(line, 0), 0u) << dir.crash_text();
    }
}

// ROM code runs through KSEG1, which the instruction cache never holds:
// every pass pays one uncached fetch per line, while the same code in the
// kernel's RAM copy pays its refills once.
TEST_P(BiosFormRun, RomCodeFetchesUncachedOnEveryPassKernelCodeRefillsOnce)
{
    const auto cost = [&](const char* routine) {
        const uint64_t before = psx_cycle_count;
        enter(routine);
        EXPECT_EQ(g_psx_cyc_batch, 0u);
        return psx_cycle_count - before;
    };
    ASSERT_GE(sym("t_uncached"), 0xBFC00000u);
    ASSERT_LT(sym("k_cached"), 0x00200000u);
    EXPECT_EQ(cost("t_uncached"), 4u * 4u + 14u);
    EXPECT_EQ(cost("t_uncached"), 4u * 4u + 14u) << "nothing was cached";
    EXPECT_EQ(cost("k_cached"), 4u * 7u + 14u);
    EXPECT_EQ(cost("k_cached"), 14u);
}

// A patched word in the guarded window sends the routine out at that word,
// before it runs: the second dispatcher interprets the patched code from
// there.
TEST_P(BiosFormRun, AGuardLeavesAtThePatchedWord)
{
    corefix::poke(0x508u, 0x24420200u);  // addiu v0, v0, 0x200 instead of 0x100
    ctx.gpr[2] = 0;
    const uint64_t interpreted = g_dirty_ram_insns_run;
    enter("k_guarded");
    EXPECT_EQ(ctx.gpr[2], 0x233u);
    EXPECT_EQ(g_dirty_ram_insns_run - interpreted, 4u) << "from the first guarded word to the delay slot";

    // Restored, the routine runs natively again.
    corefix::poke(0x508u, 0x24420100u);
    enter("k_guarded");
    EXPECT_EQ(ctx.gpr[2], 0x133u);
    EXPECT_EQ(g_dirty_ram_insns_run - interpreted, 4u);
}
