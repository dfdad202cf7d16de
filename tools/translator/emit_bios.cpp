// The BIOS form's module: ROM code named by its physical key and kernel code
// by the ROM address it is copied from, guard checks before code the BIOS
// patches, continuation stubs, the dispatch table, the kernel copy's rows,
// and the ROM's identity worked out from the image itself.
#include "tools/translator/emitter.h"

#include <cctype>

#include "runtime/cdrom/cdrom.h"

namespace KestravinV4::translator {
namespace emit {

int Emitter::guard_at(uint32_t a) const
{
    if (!m_bios)
        return -1;
    for (size_t k = 0; k < m_bios->guards.size(); k++)
        if (a >= m_bios->guards[k].start && a < m_bios->guards[k].end)
            return (int)k;
    return -1;
}

// Before a guarded instruction: leave with pc at it, uncharged, when the
// window no longer holds the words this code was translated from, so that
// the patched code runs through the second dispatcher instead.
void Emitter::guard_check(uint32_t a, uint32_t slot)
{
    int g1 = guard_at(a), g2 = slot != 0 ? guard_at(slot) : -1;
    std::string cond;
    if (g1 >= 0)
        cond = "psx_guard_changed_" + std::to_string(g1) + "(ctx)";
    if (g2 >= 0 && g2 != g1)
        cond += (cond.empty() ? "" : " || ") + std::string("psx_guard_changed_") + std::to_string(g2) + "(ctx)";
    put("    if (%s) { psx_tc_flush(); psx_check_interrupts_at(ctx, 0x%08Xu); ctx->pc = 0x%08Xu; goto L_exit; }\n",
        cond.c_str(), a, a);
}

void Emitter::bios_functions(const Program& p)
{
    m_p = &p;
    for (const Function& f : p.functions)
        function(f);
}

void Emitter::bios_tables()
{
    const BiosModuleInput& in = *m_bios;
    const std::string& pre = in.prefix;
    std::map<uint32_t, std::string> rows;   // key -> host function
    std::vector<std::string> conts;         // continuation stubs, in row order
    uint32_t functions = 0, unknown = 0;
    for (const Program* p : {&in.kernel, &in.rom}) {
        m_p = p;
        functions += (uint32_t)p->functions.size();
        for (const DispatchRow& r : p->rows) {
            const Function& f = p->functions[r.function];
            if (r.resume == 0) {
                rows[key(r.address)] = fn_name(f.entry);
                continue;
            }
            std::string name = cont_name(f.entry, r.address);
            put("void %s(CPUState* ctx) { ctx->pc = 0x%08Xu; %s(ctx); }\n", name.c_str(), resume_name(r.address),
                fn_name(f.entry).c_str());
            rows[key(r.address)] = name;
            conts.push_back(name);
        }
    }
    for (const Program* p : {&in.kernel, &in.rom}) {
        m_p = p;
        for (uint32_t st : p->stubs)
            if (rows.emplace(key(st), fn_name(st)).second)
                unknown++;
    }
    put("\n");

    put("static const BiosDispatchRow k_%s_dispatch_table[%zu] = {\n", pre.c_str(), rows.size());
    for (const auto& [k, fn] : rows)
        put("    {0x%08Xu, 0u, %s},\n", k, fn.c_str());
    put("};\n\n");

    // The kernel copy check compares the RAM copy of each kernel body with
    // the ROM and skips the windows the kernel patches itself. Every kernel
    // row has one, a resume point with the range of its function.
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> bodies;
    for (const DispatchRow& r : in.kernel.rows) {
        const Function& f = in.kernel.functions[r.function];
        bodies.push_back({key(r.address), {f.lo, f.hi}});
    }
    std::sort(bodies.begin(), bodies.end());
    if (!bodies.empty()) {
        put("static const KernelBodyRow k_%s_kernel_bodies[%zu] = {\n", pre.c_str(), bodies.size());
        for (const auto& [k, r] : bodies)
            put("    {0x%08Xu, 0x%08Xu, 0x%08Xu},\n", k, r.first, r.second);
        put("};\n\n");
    }
    std::vector<GuardWindow> patches;
    for (const GuardWindow& g : in.guards)
        if (in.kernel_size != 0 && g.start >= in.kernel_ram && g.end <= in.kernel_ram + in.kernel_size)
            patches.push_back(g);
    std::sort(patches.begin(), patches.end(), [](const GuardWindow& x, const GuardWindow& y) { return x.start < y.start; });
    if (!patches.empty()) {
        put("static const KernelPatchRange k_%s_kernel_patch_ranges[%zu] = {\n", pre.c_str(), patches.size());
        for (const GuardWindow& g : patches)
            put("    {0x%08Xu, 0x%08Xu},\n", g.start, g.end);
        put("};\n\n");
    }

    // Identity of the ROM, from the image itself.
    const std::vector<uint8_t>& img = in.image;
    uint32_t sum = 0;
    for (size_t k = 0; k + 4 <= img.size(); k += 4)
        sum += (uint32_t)img[k] | (uint32_t)img[k + 1] << 8 | (uint32_t)img[k + 2] << 16 | (uint32_t)img[k + 3] << 24;
    uint8_t digest[32];
    psx_sha256_compute(img.data(), img.size(), digest);
    char sha[65];
    for (int k = 0; k < 32; k++)
        std::snprintf(sha + 2 * k, 3, "%02x", digest[k]);

    uint64_t h = fnv1a_version();
    for (uint8_t b : img)
        h = fnv1a(h, b);
    for (const GuardWindow& g : in.guards)
        for (uint32_t v : {g.start, g.end})
            for (int k = 0; k < 4; k++)
                h = fnv1a(h, (uint8_t)(v >> (8 * k)));
    for (const Program* p : {&in.kernel, &in.rom})
        for (const Function& f : p->functions)
            for (int k = 0; k < 4; k++)
                h = fnv1a(h, (uint8_t)(f.entry >> (8 * k)));

    put("static const PsxBiosModule k_%s_module = {\n", pre.c_str());
    put("    .abi_version = PSX_BIOS_MODULE_ABI,\n");
    put("    .rows = k_%s_dispatch_table,\n    .row_count = %zuu,\n", pre.c_str(), rows.size());
    put("    .kernel_rom = 0x%08Xu,\n    .kernel_size = 0x%Xu,\n    .kernel_key = 0x%08Xu,\n",
        key(k_bios_rom_kseg1) + in.kernel_rom_off, in.kernel_size, in.kernel_ram);
    put("    .shell_ram = 0u,\n    .shell_size = 0u,\n    .shell_key = 0u,\n");
    put("    .function_count = %uu,\n    .stub_count = %zuu,\n    .unknown_body_count = %uu,\n", functions,
        conts.size(), unknown);
    put("    .codegen_hash = 0x%016llXull,\n};\n\n", (unsigned long long)h);

    put("void %s_psx_dispatch(CPUState* ctx, uint32_t addr) { psx_dispatch_impl(&k_%s_module, ctx, addr, 0); }\n",
        pre.c_str(), pre.c_str());
    put("void %s_psx_dispatch_call(CPUState* ctx, uint32_t addr, uint32_t return_addr)\n"
        "{\n    psx_dispatch_impl(&k_%s_module, ctx, addr, return_addr);\n}\n\n",
        pre.c_str(), pre.c_str());

    put("static const PsxBiosImage k_%s_image = {\n", pre.c_str());
    put("    .kbless_ram_lo = 0x%08Xu,\n    .kbless_ram_hi = 0x%08Xu,\n    .kbless_rom_off = 0x%08Xu,\n",
        in.kernel_ram, in.kernel_ram + in.kernel_size, in.kernel_rom_off);
    put("    .shell_entry_phys = 0x%08Xu,\n    .deliver_event_ret = 0x%08Xu,\n", in.shell_entry_phys,
        in.deliver_event_ret);
    put("    .size = 0x%08Xu,\n    .crc32 = 0x%08Xu,\n    .image_wordsum = 0x%08Xu,\n", (uint32_t)img.size(),
        crc32_compute(img.data(), img.size()), sum);
    put("    .sha256 = \"%s\",\n    .image_id = \"%s\",\n    .bundled = %uu,\n    .pad_bundled = 0u,\n};\n\n", sha,
        in.image_id.c_str(), in.bundled ? 1u : 0u);

    put("const PsxBiosBackend %s_psx_bios_backend = {\n", pre.c_str());
    put("    .image = &k_%s_image,\n    .dispatch = %s_psx_dispatch,\n    .dispatch_call = %s_psx_dispatch_call,\n",
        pre.c_str(), pre.c_str(), pre.c_str());
    if (bodies.empty())
        put("    .kernel_bodies = 0,\n    .kernel_body_count = 0u,\n");
    else
        put("    .kernel_bodies = k_%s_kernel_bodies,\n    .kernel_body_count = %zuu,\n", pre.c_str(), bodies.size());
    put("    .pad_body_count = 0u,\n");
    if (patches.empty())
        put("    .kernel_patch_ranges = 0,\n    .kernel_patch_range_count = 0u,\n");
    else
        put("    .kernel_patch_ranges = k_%s_kernel_patch_ranges,\n    .kernel_patch_range_count = %zuu,\n", pre.c_str(),
            patches.size());
    put("    .pad_patch_range_count = 0u,\n};\n\n");

    put("#if defined(__GNUC__) && !defined(__TINYC__)\n");
    put("__attribute__((constructor)) static void %s_module_ctor(void) { g_psx_cps_mode = 1; }\n", pre.c_str());
    put("#endif\n");
}

void Emitter::bios_head(int part)
{
    const BiosModuleInput& in = *m_bios;
    size_t functions = in.rom.functions.size() + in.kernel.functions.size();
    if (part < 0)
        put("/* Generated by %s from a %zu-byte BIOS ROM (%s): %zu functions.\n * Do not edit. */\n",
            k_generator_version, in.image.size(), in.image_id.c_str(), functions);
    else
        put("/* Generated by %s from a %zu-byte BIOS ROM (%s): file %d of %u of its functions.\n * Do not edit. */\n",
            k_generator_version, in.image.size(), in.image_id.c_str(), part, m_o.split);
    put("#include \"psx_translated.h\"\n\n");
    *m_out += k_module_helpers;
    cop_helper();

    // Every name first: stubs, functions and continuation stubs refer to
    // each other in any order.
    std::vector<uint32_t> entries;
    for (const Program* p : {&in.kernel, &in.rom}) {
        m_p = p;
        for (const Function& f : p->functions) {
            put("void %s(CPUState* ctx);\n", fn_name(f.entry).c_str());
            entries.push_back(key(f.entry));
        }
    }
    std::sort(entries.begin(), entries.end());
    for (const Program* p : {&in.kernel, &in.rom}) {
        m_p = p;
        for (uint32_t st : p->stubs)
            if (!std::binary_search(entries.begin(), entries.end(), key(st)))
                put("void %s(CPUState* ctx);\n", fn_name(st).c_str());
    }
    put("\n");
}

// The guard checks are file-local: every file of functions has its copy.
void Emitter::bios_guards()
{
    const BiosModuleInput& in = *m_bios;
    for (size_t k = 0; k < in.guards.size(); k++) {
        const GuardWindow& g = in.guards[k];
        const Program& p = in.kernel.text.contains(g.start) ? in.kernel : in.rom;
        put("static const uint32_t k_guard_words_%zu[%u] = {", k, (g.end - g.start) / 4);
        for (uint32_t a = g.start; a < g.end; a += 4)
            put("%s0x%08Xu", a == g.start ? "" : ", ", p.text.word(a));
        put("};\n");
        put("static int psx_guard_changed_%zu(CPUState* ctx)\n{\n", k);
        put("    uint32_t i;\n    for (i = 0; i < %uu; i++)\n", (g.end - g.start) / 4);
        put("        if (ctx->read_word(0x%08Xu + 4u * i) != k_guard_words_%zu[i])\n            return 1;\n", g.start, k);
        put("    return 0;\n}\n\n");
    }
}

void Emitter::bios_module()
{
    const BiosModuleInput& in = *m_bios;
    bios_head(-1);
    std::vector<uint32_t> entries;
    for (const Program* p : {&in.kernel, &in.rom})
        for (const Function& f : p->functions)
            entries.push_back(key(f.entry));
    std::sort(entries.begin(), entries.end());
    for (const Program* p : {&in.kernel, &in.rom}) {
        m_p = p;
        for (uint32_t st : p->stubs)
            if (!std::binary_search(entries.begin(), entries.end(), key(st)))
                stub(st);
    }
    put("\n");

    if (m_o.split <= 1) {
        bios_guards();
        bios_functions(in.kernel);
        bios_functions(in.rom);
    } else {
        std::vector<Piece> all;
        for (const Program* p : {&in.kernel, &in.rom})
            for (const Function& f : p->functions)
                all.push_back({p, &f});
        split_functions(all, [this](int k) {
            bios_head(k);
            bios_guards();
        });
    }
    bios_tables();
}

}  // namespace emit

static bool valid_name(const std::string& s)
{
    if (s.empty() || s.size() > 32 || !(std::isalpha((unsigned char)s[0]) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!std::isalnum((unsigned char)c) && c != '_')
            return false;
    return true;
}

bool emit_bios_module(const BiosModuleInput& in, std::string& out, std::string& error, unsigned split,
                      std::vector<std::string>* parts)
{
    out.clear();
    if (parts)
        parts->clear();
    if (split < 1 || split > emit::k_max_split || (split > 1 && !parts)) {
        error = "the split must be 1 to " + std::to_string(emit::k_max_split) + " files";
        return false;
    }
    if (!valid_name(in.prefix)) {
        error = "the name prefix must be a C identifier of at most 32 characters";
        return false;
    }
    for (char c : in.image_id) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            error = "the image id must be printable text without quotes or backslashes";
            return false;
        }
    }
    if (in.image.empty() || in.image.size() % 4 != 0 || in.image.size() > 0x80000u) {
        error = "the ROM image must be whole words, at most 512 KiB";
        return false;
    }
    if (in.rom.functions.empty()) {
        error = "no function entry in the ROM";
        return false;
    }
    for (const Function& f : in.rom.functions) {
        if (f.entry < k_bios_rom_kseg1 || f.entry - k_bios_rom_kseg1 >= in.image.size()) {
            error = "ROM code must lie in the image at its KSEG1 address";
            return false;
        }
    }
    for (const Function& f : in.kernel.functions) {
        if (f.entry - in.kernel_ram >= in.kernel_size) {
            error = "kernel code must lie in the kernel copy window";
            return false;
        }
    }
    for (const GuardWindow& g : in.guards) {
        const Text& t = in.kernel.text.contains(g.start) ? in.kernel.text : in.rom.text;
        bool ok = g.start < g.end && ((g.start | g.end) & 3u) == 0;
        for (uint32_t a = g.start; ok && a < g.end; a += 4)
            ok = t.contains(a);
        if (!ok) {
            char b[96];
            std::snprintf(b, sizeof b, "guard window 0x%08X-0x%08X is not whole words of translated text", g.start, g.end);
            error = b;
            return false;
        }
    }
    EmitOptions o;
    o.form = ModuleForm::Bios;
    o.split = split;
    emit::Emitter(in, o, out, parts).bios_module();
    return true;
}

}  // namespace KestravinV4::translator
