// The game module: the file head with the module's own cycle helpers, the
// stubs of entries with no body, the functions (spread over files when
// split), and the tables and descriptor the runtime loads it by.
#include "tools/translator/emitter.h"

namespace KestravinV4::translator {
namespace emit {

// File-local copies of the cycle helpers. Loads, flushes and exits call
// them (a load is rare enough that the call is lost in its own checks); the
// step is inlined except in the largest functions.
const char k_module_helpers[] =
    "/* The module's own copies of the cycle helpers. */\n"
    "#if defined(__GNUC__) && !defined(__TINYC__)\n"
    "#define PSX_TC_OUTLINE static __attribute__((noinline, unused))\n"
    "#else\n"
    "#define PSX_TC_OUTLINE static\n"
    "#endif\n"
    "#if defined(__GNUC__) && !defined(__TINYC__)\n"
    "#define PSX_TC_LEAF static inline __attribute__((always_inline, unused))\n"
    "#else\n"
    "#define PSX_TC_LEAF static\n"
    "#endif\n"
    "PSX_TC_OUTLINE void psx_tc_step(CPUState* ctx, uint32_t mask) { psx_cyc_step(ctx, mask); }\n"
    "PSX_TC_OUTLINE int psx_tc_run_outline(CPUState* ctx, const uint32_t* masks, uint32_t n, uint32_t used)\n"
    "{ return psx_tc_run(ctx, masks, n, used); }\n"
    "PSX_TC_OUTLINE uint32_t psx_tc_load_word(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)\n"
    "{ return psx_cyc_load_word(ctx, addr, dest, srcmask); }\n"
    "PSX_TC_OUTLINE uint16_t psx_tc_load_half(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)\n"
    "{ return psx_cyc_load_half(ctx, addr, dest, srcmask); }\n"
    "PSX_TC_OUTLINE uint8_t psx_tc_load_byte(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)\n"
    "{ return psx_cyc_load_byte(ctx, addr, dest, srcmask); }\n"
    "PSX_TC_OUTLINE uint32_t psx_tc_lwl(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t dest, uint32_t srcmask)\n"
    "{ return psx_lwl(ctx, addr, rt, dest, srcmask); }\n"
    "PSX_TC_OUTLINE uint32_t psx_tc_lwr(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t dest, uint32_t srcmask)\n"
    "{ return psx_lwr(ctx, addr, rt, dest, srcmask); }\n"
    "/* A straight run's steps and fetches one by one, in their order (a fetch\n"
    " * has bit 0 set): the run's uncommon path, one call in place of a step\n"
    " * and a fetch test per instruction. */\n"
    "PSX_TC_OUTLINE void psx_tc_run_steps(CPUState* ctx, const uint32_t* seq, uint32_t n)\n"
    "{\n"
    "    uint32_t k;\n"
    "    for (k = 0; k < n; k++) {\n"
    "        if (seq[k] & 1u)\n"
    "            psx_tc_fetch(ctx, seq[k] & ~1u);\n"
    "        else\n"
    "            psx_cyc_step(ctx, seq[k]);\n"
    "    }\n"
    "}\n"
    "PSX_TC_OUTLINE void psx_tc_flush(void) { psx_cyc_batch_flush(); }\n"
    "/* The static forms' quiet test where it is not made inline (tcc's is a\n"
    " * macro). */\n"
    "#if defined(__GNUC__) && !defined(__TINYC__)\n"
    "PSX_TC_OUTLINE int psx_tc_quiet_out(const CPUState* ctx) { return psx_tc_quiet(ctx); }\n"
    "#else\n"
    "#define psx_tc_quiet_out psx_tc_quiet\n"
    "#endif\n"
    "PSX_TC_OUTLINE void psx_tc_exit(void) { psx_cyc_bb_defer_cleanup(); }\n"
    "/* The slow sides of block ends and of the sites that call and jump\n"
    " * direct: the interrupt tests where bit 0 of `clear` is not set, and a\n"
    " * call's way back where it did not come back quietly. */\n"
    "PSX_TC_OUTLINE uint32_t psx_tc_irq_test(CPUState* ctx, uint32_t next) { return psx_tc_irq_clear(ctx, next, 0u); }\n"
    "PSX_TC_OUTLINE int psx_tc_irq_quiet_out(CPUState* ctx, uint32_t next) { return psx_tc_irq_quiet(ctx, next); }\n"
    "PSX_TC_OUTLINE int psx_tc_irq_none_out(CPUState* ctx) { return psx_tc_irq_none(ctx); }\n"
    "PSX_TC_OUTLINE int psx_tc_returned_out(CPUState* ctx, uint32_t link, uint32_t site)\n"
    "{ return psx_tc_returned(ctx, link, site); }\n"
    "/* A cold exact form's instructions, one call each: the step, the work and\n"
    " * the precision-geometry hook, as the inline form makes them. */\n"
    "PSX_TC_OUTLINE void psx_tc_fetch_cold(CPUState* ctx, uint32_t pc) { psx_tc_fetch(ctx, pc); }\n"
    "PSX_TC_OUTLINE void psx_tc_exact_alu(CPUState* ctx, uint32_t mask, uint32_t* d, uint32_t r, uint32_t a, uint32_t b,\n"
    "                                     uint32_t insn)\n"
    "{\n"
    "    psx_cyc_step(ctx, mask);\n"
    "    *d = r;\n"
    "    if (g_pgxp_active)\n"
    "        psx_pgxp_alu(ctx, insn, r, a, b);\n"
    "}\n"
    "/* MFHI (lo 0) and MFLO (lo 1) into d. */\n"
    "PSX_TC_OUTLINE void psx_tc_exact_mf(CPUState* ctx, uint32_t mask, uint32_t lo, uint32_t d, uint32_t insn)\n"
    "{\n"
    "    uint32_t r;\n"
    "    psx_cyc_step(ctx, mask);\n"
    "    if (d == 0) {\n"
    "        psx_muldiv_stall(ctx);\n"
    "        return;\n"
    "    }\n"
    "    r = lo ? ctx->lo : ctx->hi;\n"
    "    ctx->gpr[d] = r;\n"
    "    psx_muldiv_stall(ctx);\n"
    "    if (g_pgxp_active)\n"
    "        psx_pgxp_alu(ctx, insn, r, r, 0);\n"
    "}\n"
    "/* LW, LH, LHU, LB and LBU (kind 0 to 4) into d; into r0 the read alone. */\n"
    "PSX_TC_OUTLINE void psx_tc_exact_load(CPUState* ctx, uint32_t a, uint32_t d, uint32_t srcmask, uint32_t kind,\n"
    "                                      uint32_t insn)\n"
    "{\n"
    "    uint32_t v;\n"
    "    switch (kind) {\n"
    "    case 0: v = psx_cyc_load_word(ctx, a, d, srcmask); break;\n"
    "    case 1: v = (uint32_t)(int32_t)(int16_t)psx_cyc_load_half(ctx, a, d, srcmask); break;\n"
    "    case 2: v = psx_cyc_load_half(ctx, a, d, srcmask); break;\n"
    "    case 3: v = (uint32_t)(int32_t)(int8_t)psx_cyc_load_byte(ctx, a, d, srcmask); break;\n"
    "    default: v = psx_cyc_load_byte(ctx, a, d, srcmask); break;\n"
    "    }\n"
    "    if (d == 0)\n"
    "        return;\n"
    "    ctx->gpr[d] = v;\n"
    "    if (g_pgxp_active)\n"
    "        psx_pgxp_load(ctx, insn, a, v);\n"
    "}\n"
    "/* SW, SH and SB (n bytes) from the instruction at pc. */\n"
    "PSX_TC_OUTLINE void psx_tc_exact_store(CPUState* ctx, uint32_t mask, uint32_t a, uint32_t v, uint32_t n, uint32_t pc,\n"
    "                                       uint32_t insn)\n"
    "{\n"
    "    psx_cyc_step(ctx, mask);\n"
    "    g_debug_last_store_pc = pc;\n"
    "    if (n == 4)\n"
    "        psx_tc_sw(ctx, a, v);\n"
    "    else if (n == 2)\n"
    "        psx_tc_sh(ctx, a, v);\n"
    "    else\n"
    "        psx_tc_sb(ctx, a, v);\n"
    "    if (g_pgxp_active)\n"
    "        psx_pgxp_store(ctx, insn, a, v);\n"
    "}\n\n";

uint64_t fnv1a_version()
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (const char* s = k_generator_version; *s; s++)
        h = fnv1a(h, (uint8_t)*s);
    return h;
}

// Spreads functions over n files for compile time: the largest first, each
// to the file with the fewest instructions so far (the lowest on a tie).
// Every file keeps the input's order, which is address order.
std::vector<std::vector<Piece>> spread(const std::vector<Piece>& all, unsigned n)
{
    std::vector<size_t> order(all.size());
    for (size_t k = 0; k < order.size(); k++)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return insn_count(*all[x].f) > insn_count(*all[y].f); });
    std::vector<uint64_t> load(n, 0);
    std::vector<unsigned> file(all.size(), 0);
    for (size_t k : order) {
        unsigned best = 0;
        for (unsigned j = 1; j < n; j++)
            if (load[j] < load[best])
                best = j;
        file[k] = best;
        load[best] += insn_count(*all[k].f);
    }
    std::vector<std::vector<Piece>> files(n);
    for (size_t k = 0; k < all.size(); k++)
        files[file[k]].push_back(all[k]);
    return files;
}

// An entry whose body was not translated: the unknown-address stop takes it
// with its address and key (for BIOS kernel code, the address of its ROM
// copy, where it lies in the image).
void Emitter::stub(uint32_t addr)
{
    uint32_t named = game() ? addr : resume_name(addr);
    put("void %s(CPUState* ctx) { psx_unknown_dispatch(ctx, 0x%08Xu, 0x%08Xu); }\n", fn_name(addr).c_str(), named,
        addr & 0x1FFFFFFFu);
}

void Emitter::tables()
{
    const Text& t = m_p->text;
    put("\nstatic const uint32_t k_psx_game_text[%zu] = {\n", t.words.size());
    for (size_t k = 0; k < t.words.size(); k++)
        put("%s0x%08Xu,%s", k % 8 == 0 ? "    " : " ", t.words[k], k % 8 == 7 || k + 1 == t.words.size() ? "\n" : "");
    put("};\n\n");

    put("static const GameCodeRange k_psx_game_code_ranges[%zu] = {\n", m_p->functions.size());
    for (const Function& f : m_p->functions)
        put("    {0x%08Xu, %uu},\n", f.lo, f.hi - f.lo);
    put("};\n\n");

    put("static const GameDispatchRow k_psx_game_dispatch[%zu] = {\n", m_p->rows.size());
    for (const DispatchRow& r : m_p->rows)
        put("    {0x%08Xu, 0x%08Xu, %uu, 1u, func_%08X},\n", r.address, r.resume, r.function,
            m_p->functions[r.function].entry);
    put("};\n\n");

    uint32_t base = m_p->rows.front().address;
    uint32_t count = (m_p->rows.back().address - base) / 4 + 1;
    std::vector<uint16_t> index(count, 0);
    for (size_t k = 0; k < m_p->rows.size(); k++)
        index[(m_p->rows[k].address - base) / 4] = (uint16_t)(k + 1);
    put("static const uint16_t k_psx_game_dispatch_index[%u] = {\n", count);
    for (uint32_t k = 0; k < count; k++)
        put("%s%u,%s", k % 16 == 0 ? "    " : " ", index[k], k % 16 == 15 || k + 1 == count ? "\n" : "");
    put("};\n\n");

    put("static const PsxGameModule k_psx_game_module = {\n");
    put("    .abi_version = PSX_GAME_MODULE_ABI,\n");
    put("    .rows = k_psx_game_dispatch,\n    .row_count = %zuu,\n", m_p->rows.size());
    put("    .ranges = k_psx_game_code_ranges,\n    .range_count = %zuu,\n", m_p->functions.size());
    put("    .index = k_psx_game_dispatch_index,\n    .index_base = 0x%08Xu,\n    .index_count = %uu,\n", base, count);
    put("    .text_start = 0x%08Xu,\n    .text_size = %uu,\n    .text_image = k_psx_game_text,\n", t.start,
        t.end - t.start);
    put("    .function_count = %zuu,\n    .resume_count = %uu,\n    .unknown_body_count = %zuu,\n",
        m_p->functions.size(), m_p->resume_rows, m_p->stubs.size());
    put("    .codegen_hash = 0x%016llXull,\n};\n\n", (unsigned long long)codegen_hash(t));

    // tcc runs no constructors in shared objects: the init function sets the
    // mode too, and the loader calls it.
    put("#if defined(__GNUC__) && !defined(__TINYC__)\n");
    put("__attribute__((constructor)) static void psx_game_module_ctor(void) { g_psx_cps_mode = 1; }\n");
    put("#endif\n\n");
    put("const PsxGameModule* psx_game_module_init(void)\n{\n    g_psx_cps_mode = 1;\n    return &k_psx_game_module;\n}\n");
}

void Emitter::game_head(int part)
{
    if (part < 0)
        put("/* Generated by %s from guest text 0x%08X-0x%08X: %zu functions, %u resume points, %zu unknown bodies.\n"
            " * Do not edit. */\n",
            k_generator_version, m_p->text.start, m_p->text.end, m_p->functions.size(), m_p->resume_rows,
            m_p->stubs.size());
    else
        put("/* Generated by %s from guest text 0x%08X-0x%08X: file %d of %u of its functions.\n * Do not edit. */\n",
            k_generator_version, m_p->text.start, m_p->text.end, part, m_o.split);
    put("#include \"psx_translated.h\"\n\n");
    *m_out += k_module_helpers;
    cop_helper();
    for (const Function& f : m_p->functions)
        put("int %s(CPUState* ctx, uint32_t clear);\nvoid func_%08X(CPUState* ctx);\n", body_name(f.entry).c_str(),
            f.entry);
    for (uint32_t s : m_p->stubs)
        put("void func_%08X(CPUState* ctx);\n", s);
    put("\n");
}

void Emitter::module()
{
    game_head(-1);
    for (uint32_t s : m_p->stubs)
        stub(s);
    if (!m_p->stubs.empty())
        put("\n");
    if (m_o.split <= 1) {
        std::vector<const Function*> fs;
        for (const Function& f : m_p->functions)
            fs.push_back(&f);
        leaf_copies(fs);
        for (const Function& f : m_p->functions)
            function(f);
    } else {
        std::vector<Piece> all;
        for (const Function& f : m_p->functions)
            all.push_back({m_p, &f});
        split_functions(all, [this](int k) { game_head(k); });
    }
    tables();
}

}  // namespace emit

static constexpr uint32_t k_max_rows = 65535;   // index entries are 1 + row in 16 bits

uint64_t codegen_hash(const Text& text)
{
    uint64_t h = emit::fnv1a_version();
    for (uint32_t w : text.words)
        for (int k = 0; k < 4; k++)
            h = emit::fnv1a(h, (uint8_t)(w >> (8 * k)));
    return h;
}

bool emit_module(const Program& program, const EmitOptions& options, std::string& out, std::string& error,
                 std::vector<std::string>* parts)
{
    out.clear();
    if (parts)
        parts->clear();
    if (options.split < 1 || options.split > emit::k_max_split || (options.split > 1 && !parts)) {
        error = "the split must be 1 to " + std::to_string(emit::k_max_split) + " files";
        return false;
    }
    if (options.form != ModuleForm::Game) {
        error = "the BIOS form is emitted by emit_bios_module";
        return false;
    }
    if (program.text.start < 0x80000000u || program.text.end > 0xA0000000u) {
        error = "game text must lie in KSEG0 (0x80000000-0x9FFFFFFF)";
        return false;
    }
    if (program.functions.empty()) {
        error = "no function entry in the text";
        return false;
    }
    if (program.rows.size() > k_max_rows) {
        error = "too many dispatch rows for a 16-bit index (" + std::to_string(program.rows.size()) + ", at most 65535)";
        return false;
    }
    emit::Emitter(program, options, out, parts).module();
    return true;
}

}  // namespace KestravinV4::translator
