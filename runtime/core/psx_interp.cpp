// The guest interpreter: decoding into a small cache of decoded blocks, the
// per-instruction semantics with the translated form's cycle charges, the
// load delay slot's value in kernel and ROM code, guest exceptions.
//
// One template carries the semantics. Its fast form runs where no load is
// waiting in its delay slot and no per-instruction hook is live; the full form
// adds the pending-load model. A decoded block is a straight run on one page:
// it ends after a branch and its delay slot, before a page boundary or a game
// dispatch row, so the second dispatcher's per-step rules only ever apply at
// block ends.
#include "runtime/core/psx_interp.h"

#include <cstring>
#include <type_traits>

#include "enhance/widescreen_hooks.h"
#include "mods/mod_runtime.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_interp_sites.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_load_timing.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_translated.h"

#define INTERP_INLINE inline __attribute__((always_inline))

extern "C" {
// ---- refusals and counters ---------------------------------------------------------------
uint8_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = nullptr;
uint64_t g_dirty_ram_insns_run = 0;
uint64_t g_dirty_ram_aborts = 0;
}

// ---- the pending load ---------------------------------------------------------------------
static uint32_t s_ld_pend_rt = 0, s_ld_pend_val = 0, s_ld_pend_age = 0, s_ld_pend_armed = 0;

// ---- the delay slot being run: the branch's address, 0 outside a slot ------------------------
static uint32_t s_slot_branch_pc = 0;

namespace {

// Reason texts of the refusal record.
constexpr const char* k_reason_slot = "control-transfer in delay slot";
constexpr const char* k_reason_fetch = "instruction fetch";

constexpr uint32_t k_phys = 0x1FFFFFFFu;
constexpr uint32_t k_vector_boot = 0xBFC00180u, k_vector_ram = 0x80000080u;
constexpr uint32_t k_sr_bev = 0x400000u;
constexpr uint32_t k_exc_adel = 4, k_exc_ades = 5, k_exc_ri = 10, k_exc_cpu = 11;
// SR's current user-mode bit; the coprocessor usable bits are 28-31.
constexpr uint32_t k_sr_kuc = 2u;
constexpr uint32_t k_cop0_badvaddr = 8;
// Data registers a GTE access reaches through the GTE's functions (their view
// or side effects differ from the held register), as in translated code.
constexpr uint32_t k_gte_write_via_fn = 0xF08FFFAAu;
constexpr uint32_t k_gte_read_via_fn = 0xB08F8FAAu;

// ---- decoded instructions ----------------------------------------------------------------------

enum Handler : uint8_t {
    H_NOP, H_SLL, H_SRL, H_SRA, H_SLLV, H_SRLV, H_SRAV, H_ADDU, H_SUBU, H_AND, H_OR, H_XOR, H_NOR, H_SLT, H_SLTU,
    H_MFHI, H_MFLO, H_MTHI, H_MTLO, H_MULT, H_MULTU, H_DIV, H_DIVU, H_SYSCALL, H_BREAK,
    H_ADDIU, H_SLTI, H_SLTIU, H_ANDI, H_ORI, H_XORI, H_LUI,
    H_LB, H_LBU, H_LH, H_LHU, H_LW, H_LWL, H_LWR, H_SB, H_SH, H_SW, H_SWL, H_SWR,
    H_MFC0, H_MTC0, H_RFE, H_MFC2, H_CFC2, H_MTC2, H_CTC2, H_COP2, H_LWC2, H_SWC2,
    H_COPN,        // a coprocessor form with no effect here: only its usability is tested
    H_RI,          // reserved instruction: raised before any step or fetch
    H_SLOT_CT,     // a control transfer in a delay slot: refused, not run
    H_SLOT_FETCH,  // a delay slot that cannot be fetched: refused
    // control transfers (a delay slot follows in the block)
    H_J, H_JAL, H_JR, H_JALR, H_BEQ, H_BNE, H_BLEZ, H_BGTZ, H_BLTZ, H_BGEZ, H_BLTZAL, H_BGEZAL,
};

constexpr uint8_t F_ICACHE = 1;   // test the instruction cache before this word
constexpr uint8_t F_NOSTEP = 2;   // no issue step: a load steps inside its helper; RI never steps
constexpr uint8_t F_CT = 4;       // a control transfer
constexpr uint8_t F_LDCAP = 8;    // a load whose value waits out its delay slot (kernel and ROM code)
constexpr uint8_t F_PURE = 16;    // touches registers only, raises nothing, reads no clock
constexpr uint8_t F_NEST = 32;

// The fast form's key of an op that consults the instruction cache first (the
// handlers are fewer than this).
constexpr uint8_t k_fh_fetch = 128;
static_assert(H_BGEZAL < k_fh_fetch, "handlers fit below the fetch bit");

// H_COPN's immediate: the coprocessor, and this bit for its loads and stores.
constexpr uint32_t k_copn_transfer = 4;    // may run other guest code before it returns (SYSCALL, MTC0)

struct IOp {
    uint8_t h;
    uint8_t rs, rt, rd;
    uint8_t sa;
    uint8_t flags;
    uint8_t fh;      // the fast form's key: h, k_fh_fetch added where F_ICACHE is set
    uint8_t pad;
    uint32_t imm;    // extended immediate, branch or jump target
    uint32_t mask;   // registers the issue step clears
    uint32_t word;
};

uint32_t bit(uint32_t r) { return (1u << r) & ~1u; }
uint32_t sext16(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFFu))); }

bool is_control_transfer(uint32_t w)
{
    const uint32_t op = w >> 26;
    if (op >= 1 && op <= 7)
        return true;
    return op == 0 && ((w & 63u) == 8 || (w & 63u) == 9);
}

// The R3000A decode, by opcode and function fields alone (the fields the CPU
// ignores stay ignored); the words translated code treats as reserved are
// reserved here too. Masks are the registers the instruction names, as the
// translated form's step receives them.
IOp decode(uint32_t w, uint32_t pc)
{
    IOp o{};
    o.word = w;
    o.rs = static_cast<uint8_t>((w >> 21) & 31u);
    o.rt = static_cast<uint8_t>((w >> 16) & 31u);
    o.rd = static_cast<uint8_t>((w >> 11) & 31u);
    o.sa = static_cast<uint8_t>((w >> 6) & 31u);
    const uint32_t rtype = bit(o.rs) | bit(o.rt) | bit(o.rd), itype = bit(o.rs) | bit(o.rt);
    const uint32_t simm = sext16(w), zimm = w & 0xFFFFu;
    auto alu = [&](Handler h, uint32_t mask, uint32_t imm, uint8_t dest) {
        o.h = dest == 0 ? H_NOP : h;   // no destination: only the step
        o.mask = mask;
        o.imm = imm;
        o.flags |= F_PURE;
    };
    auto ct = [&](Handler h, uint32_t mask, uint32_t target) {
        o.h = h;
        o.mask = mask;
        o.imm = target;
        o.flags |= F_CT | F_PURE;
    };
    auto load = [&](Handler h) {
        o.h = h;
        o.imm = simm;
        o.mask = bit(o.rs);
        o.flags |= F_NOSTEP;
    };
    const uint32_t branch_target = pc + 4 + (simm << 2);
    if (w == 0) {
        o.h = H_NOP;
        o.flags = F_PURE;
        return o;
    }
    switch (w >> 26) {
    case 0:
        switch (w & 63u) {
        case 0: alu(H_SLL, bit(o.rt) | bit(o.rd), 0, o.rd); break;
        case 2: alu(H_SRL, bit(o.rt) | bit(o.rd), 0, o.rd); break;
        case 3: alu(H_SRA, bit(o.rt) | bit(o.rd), 0, o.rd); break;
        case 4: alu(H_SLLV, rtype, 0, o.rd); break;
        case 6: alu(H_SRLV, rtype, 0, o.rd); break;
        case 7: alu(H_SRAV, rtype, 0, o.rd); break;
        case 8: ct(H_JR, bit(o.rs), 0); break;
        case 9: ct(H_JALR, bit(o.rs) | bit(o.rd), 0); break;
        case 12: o.h = H_SYSCALL; o.flags |= F_NEST; break;
        case 13: o.h = H_BREAK; break;
        case 16: o.h = H_MFHI; o.mask = bit(o.rd); break;
        case 17: o.h = H_MTHI; o.mask = bit(o.rs); o.flags |= F_PURE; break;
        case 18: o.h = H_MFLO; o.mask = bit(o.rd); break;
        case 19: o.h = H_MTLO; o.mask = bit(o.rs); o.flags |= F_PURE; break;
        case 24: o.h = H_MULT; o.mask = itype; break;
        case 25: o.h = H_MULTU; o.mask = itype; break;
        case 26: o.h = H_DIV; o.mask = itype; break;
        case 27: o.h = H_DIVU; o.mask = itype; break;
        // The game's ADD and SUB wrap like ADDU and SUBU, as translated.
        case 32: case 33: alu(H_ADDU, rtype, 0, o.rd); break;
        case 34: case 35: alu(H_SUBU, rtype, 0, o.rd); break;
        case 36: alu(H_AND, rtype, 0, o.rd); break;
        case 37: alu(H_OR, rtype, 0, o.rd); break;
        case 38: alu(H_XOR, rtype, 0, o.rd); break;
        case 39: alu(H_NOR, rtype, 0, o.rd); break;
        case 42: alu(H_SLT, rtype, 0, o.rd); break;
        case 43: alu(H_SLTU, rtype, 0, o.rd); break;
        default: o.h = H_RI; break;
        }
        break;
    case 1:
        switch (o.rt) {
        case 0: ct(H_BLTZ, bit(o.rs), branch_target); break;
        case 1: ct(H_BGEZ, bit(o.rs), branch_target); break;
        case 16: ct(H_BLTZAL, bit(o.rs) | bit(31), branch_target); break;
        case 17: ct(H_BGEZAL, bit(o.rs) | bit(31), branch_target); break;
        default: o.h = H_RI; break;
        }
        break;
    case 2: ct(H_J, 0, ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2)); break;
    case 3: ct(H_JAL, bit(31), ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2)); break;
    case 4: ct(H_BEQ, itype, branch_target); break;
    case 5: ct(H_BNE, itype, branch_target); break;
    case 6: ct(H_BLEZ, bit(o.rs), branch_target); break;
    case 7: ct(H_BGTZ, bit(o.rs), branch_target); break;
    case 8: case 9: alu(H_ADDIU, itype, simm, o.rt); break;
    case 10: alu(H_SLTI, itype, simm, o.rt); break;
    case 11: alu(H_SLTIU, itype, simm, o.rt); break;
    case 12: alu(H_ANDI, itype, zimm, o.rt); break;
    case 13: alu(H_ORI, itype, zimm, o.rt); break;
    case 14: alu(H_XORI, itype, zimm, o.rt); break;
    case 15: alu(H_LUI, itype, zimm << 16, o.rt); break;
    case 16:
        if (o.rs == 0) {
            o.h = H_MFC0;
        } else if (o.rs == 4) {
            o.h = H_MTC0;
            o.flags |= F_NEST;
        } else if (o.rs == 16 && (w & 63u) == 16) {
            o.h = H_RFE;
        } else {
            o.h = H_COPN;
            o.imm = 0;
        }
        break;
    case 17:
    case 19:
        o.h = H_COPN;
        o.imm = (w >> 26) & 3u;
        break;
    case 18:
        if (o.rs & 16)
            o.h = H_COP2;
        else if (o.rs == 0)
            o.h = H_MFC2;
        else if (o.rs == 2)
            o.h = H_CFC2;
        else if (o.rs == 4)
            o.h = H_MTC2;
        else if (o.rs == 6)
            o.h = H_CTC2;
        else
            o.h = H_RI;
        break;
    case 32: load(H_LB); break;
    case 33: load(H_LH); break;
    case 34: load(H_LWL); break;
    case 35: load(H_LW); break;
    case 36: load(H_LBU); break;
    case 37: load(H_LHU); break;
    case 38: load(H_LWR); break;
    case 40: o.h = H_SB; o.mask = itype; o.imm = simm; break;
    case 41: o.h = H_SH; o.mask = itype; o.imm = simm; break;
    case 42: o.h = H_SWL; o.mask = itype; o.imm = simm; break;
    case 43: o.h = H_SW; o.mask = itype; o.imm = simm; break;
    case 46: o.h = H_SWR; o.mask = itype; o.imm = simm; break;
    case 50: o.h = H_LWC2; o.imm = simm; break;
    case 58: o.h = H_SWC2; o.imm = simm; break;
    // The other coprocessors load and store nothing; the CPU still tests
    // their usable bit (for coprocessor 0 too, even in kernel mode).
    case 48: case 49: case 51: case 56: case 57: case 59:
        o.h = H_COPN;
        o.imm = ((w >> 26) & 3u) | k_copn_transfer;
        break;
    default: o.h = H_RI; break;
    }
    if (o.h == H_RI) {
        o.flags = F_NOSTEP;
        o.mask = 0;
    }
    o.fh = o.h;
    return o;
}

// op with its fast form's key set from its flags.
IOp keyed(IOp op)
{
    op.fh = static_cast<uint8_t>(op.h | ((op.flags & F_ICACHE) ? k_fh_fetch : 0));
    return op;
}

// Loads in the first 64 KiB and in the BIOS ROM keep their value out of the
// delay slot (kernel code may rely on it); everywhere else the value is
// visible at once, as in translated code.
bool load_delay_region(uint32_t pc)
{
    return (pc & 0x1FFF0000u) == 0 || (pc & 0x1FF80000u) == 0x1FC00000u;
}

// ---- fetches ----------------------------------------------------------------------------------

uint32_t ram_offset(uint32_t addr) { return interp_ram_offset(addr); }

// ---- guest exceptions -------------------------------------------------------------------------

// The CPU's exception entry. In a delay slot EPC names the branch and CAUSE
// says so (BD), so that the handler's return runs the branch again.
void raise_exception(CPUState* ctx, uint32_t pc, uint32_t code)
{
    uint32_t& cause = ctx->cop0[PSX_COP0_CAUSE];
    uint32_t& sr = ctx->cop0[PSX_COP0_SR];
    cause = (cause & 0x7FFFFF83u) | (code << 2);
    if (s_slot_branch_pc != 0) {
        cause |= 0x80000000u;
        ctx->cop0[PSX_COP0_EPC] = s_slot_branch_pc;
    } else {
        ctx->cop0[PSX_COP0_EPC] = pc;
    }
    sr = (sr & ~0x3Fu) | ((sr << 2) & 0x3Fu);
    ctx->pc = (sr & k_sr_bev) ? k_vector_boot : k_vector_ram;
}

// Coprocessor z is unusable: CAUSE names it in its CE field.
void coprocessor_unusable(CPUState* ctx, uint32_t pc, uint32_t z)
{
    raise_exception(ctx, pc, k_exc_cpu);
    ctx->cop0[PSX_COP0_CAUSE] = (ctx->cop0[PSX_COP0_CAUSE] & ~0x30000000u) | (z << 28);
}

// Coprocessor 0's instructions are usable in kernel mode whatever CU0 says;
// loads and stores of coprocessor 0 and everything of the others need their
// CU bit.
bool cop_usable(const CPUState* ctx, uint32_t z, bool transfer)
{
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    return ((sr >> (28 + z)) & 1u) != 0 || (z == 0 && !transfer && !(sr & k_sr_kuc));
}

void address_error(CPUState* ctx, uint32_t pc, uint32_t bad, uint32_t code)
{
    ctx->cop0[k_cop0_badvaddr] = bad;
    raise_exception(ctx, pc, code);
}

void refuse(uint32_t pc, uint32_t insn, const char* reason)
{
    g_unsupported_seen = 1;
    g_unsupported_pc = pc;
    g_unsupported_insn = insn;
    g_unsupported_reason = reason;
    g_dirty_ram_aborts++;
}

// ---- the pending load ------------------------------------------------------------------------

INTERP_INLINE void commit_pending(CPUState* ctx)
{
    if (!s_ld_pend_armed)
        return;
    ctx->gpr[s_ld_pend_rt] = s_ld_pend_val;
    ctx->gpr[0] = 0;
    s_ld_pend_armed = 0;
}

// Before an instruction: a load past its delay slot lands; one whose slot
// this is stays out of sight, except for an LWL/LWR merging into it.
INTERP_INLINE void pending_prologue(CPUState* ctx, const IOp& op)
{
    if (!s_ld_pend_armed)
        return;
    if (s_ld_pend_age != 0) {
        commit_pending(ctx);
        return;
    }
    if ((op.h == H_LWL || op.h == H_LWR) && op.rt == s_ld_pend_rt)
        commit_pending(ctx);
    else
        s_ld_pend_age = 1;
}

// After a load whose value must wait: rt gets its old value back and the new
// one waits.
INTERP_INLINE void pending_capture(CPUState* ctx, const IOp& op, uint32_t old)
{
    const uint32_t v = ctx->gpr[op.rt];
    if (v == old)
        return;
    if (s_ld_pend_armed && s_ld_pend_rt != op.rt)
        commit_pending(ctx);
    ctx->gpr[op.rt] = old;
    s_ld_pend_rt = op.rt;
    s_ld_pend_val = v;
    s_ld_pend_age = 0;
    s_ld_pend_armed = 1;
    ctx->gpr[0] = 0;
}

// ---- the instruction cache -----------------------------------------------------------------------

INTERP_INLINE void icache_check(CPUState* ctx, uint32_t pc)
{
    const int active = g_psx_icache_active;
    if (active > 0) {
        if (g_psx_icache_tv[(pc >> 2) & (PSX_ICACHE_WORDS - 1u)] != pc)
            psx_icache_fetch_miss(ctx, pc);
    } else if (active < 0) {
        psx_icache_fetch(ctx, pc);
    }
}

// ---- the hooks of the full form ----------------------------------------------------------------

// Whether any per-instruction hook may answer or precision geometry records
// what instructions do: the full form runs then.
INTERP_INLINE bool hooks_live()
{
    return (g_psx_mod_instruction_hooks | static_cast<uint32_t>(g_psx_draw_distance_clamp_live) |
            static_cast<uint32_t>(g_ws_interp_hooks) | static_cast<uint32_t>(g_pgxp_active)) != 0;
}

// Before the effect: plugins' instruction hooks, then a draw-distance clamp
// of the register the instruction is about to read.
INTERP_INLINE void before_effect(CPUState* ctx, const IOp& op, uint32_t pc)
{
    if (g_psx_mod_instruction_hooks != 0)
        psx_mod_instruction(ctx, pc, op.word);
    if (g_psx_draw_distance_clamp_live) {
        const KestravinV4::DrawDistanceClampSite* site = psx_draw_distance_clamp_find(pc, op.word);
        if (site && psx_game_address_in_text(pc)) {
            const int32_t v = static_cast<int32_t>(ctx->gpr[site->reg]);
            if (v > site->max)
                ctx->gpr[site->reg] = static_cast<uint32_t>(site->max);
            ctx->gpr[0] = 0;
        }
    }
}

uint32_t read_signed_half(CPUState* ctx, uint32_t addr)
{
    const uint32_t w = ctx->read_word(addr & ~3u);
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w >> (8 * (addr & 2u)))));
}

// A detected backdrop site (ADDI, ADDIU, ADDU, OR): the widescreen engine
// widens the value; 1 when it took the instruction.
int backdrop_site(CPUState* ctx, const IOp& op, uint32_t pc)
{
    int16_t delta = 0;
    const int32_t kind = ws_backdrop_site_kind(pc, &delta);
    if (kind != 1 && kind != 2)
        return 0;
    uint32_t* r = ctx->gpr;
    const bool imm_form = op.h == H_ADDIU;
    const uint32_t source = imm_form ? r[op.rs] + op.imm : (op.rt != 0 ? r[op.rt] : r[op.rs]);
    g_ws_bd_from_interp = 1;
    const int32_t result = psx_ws_backdrop_value(source, kind == 2, delta);
    r[imm_form ? op.rt : op.rd] = static_cast<uint32_t>(result);
    r[0] = 0;
    const uint32_t s0 = r[16], s4 = r[20], s7 = r[23];
    const uint32_t byte_word = ctx->read_word((s0 + 3) & ~3u);
    psx_ws_backdrop_ring_note(pc, kind, delta, source, result, static_cast<int16_t>(s7),
                              static_cast<int16_t>(read_signed_half(ctx, 0x1F800176u)),
                              static_cast<uint8_t>(byte_word >> (8 * ((s0 + 3) & 3u))), s4, s0);
    const int32_t count = static_cast<int16_t>(s7);
    if (count >= 1 && count <= 256) {
        g_ws_backdrop_lo = s4;
        g_ws_backdrop_hi = s4 + ctx->read_word(s4 + 4u * static_cast<uint32_t>(count)) + 1024u;
    }
    return 1;
}

// The widescreen engine's sites among instructions that are no control
// transfer; -1 when none took the instruction, else its result.
int site_effect(CPUState* ctx, const IOp& op, uint32_t pc)
{
    uint32_t* r = ctx->gpr;
    const uint32_t w = op.word;
    int32_t out = 0;
    switch (op.h) {
    case H_ADDU:
    case H_OR:
        if (psx_ws_backdrop_preload() && backdrop_site(ctx, op, pc))
            return 0;
        return -1;
    case H_SUBU:
        if (op.rs == 0 && psx_ws_is_cull_negsub_site(pc)) {
            r[op.rd] = static_cast<uint32_t>(-static_cast<int32_t>(r[op.rt]) - psx_ws_x_margin());
            return 0;
        }
        return -1;
    case H_SLT:
    case H_SLTU: {
        const int32_t a = static_cast<int32_t>(r[op.rs]), b = static_cast<int32_t>(r[op.rt]);
        int32_t res = op.h == H_SLT ? a < b : r[op.rs] < r[op.rt];
        if (!psx_ws_cull_scale_site(pc, w, a, b, &res)) {
            if (op.h == H_SLT && psx_ws_aspect_cone_site(ctx, pc, w, res, &out))
                res = out;
            else if (psx_ws_cull_keep_site(pc, w, res, &out))
                res = out;
        }
        r[op.rd] = static_cast<uint32_t>(res);
        r[0] = 0;
        return 0;
    }
    case H_ADDIU: {
        if (psx_ws_backdrop_preload() && backdrop_site(ctx, op, pc))
            return 0;
        uint32_t v;
        if (psx_ws_angle_site(pc, w, &out)) {
            v = static_cast<uint32_t>(out);
        } else if ((w >> 26) == 9 && op.rs == 0 && psx_ws_is_signed_x_bound_site(pc, w)) {
            v = static_cast<uint32_t>(psx_ws_screen_x_bound(w & 0xFFFFu));
        } else {
            int32_t bias = 0;
            if (psx_ws_is_cull_bias_lower_site(pc))
                bias = -psx_ws_activation_margin();
            else if (psx_ws_is_cull_bias_site(pc))
                bias = psx_ws_activation_margin();
            v = r[op.rs] + op.imm + static_cast<uint32_t>(bias);
        }
        const uint32_t a = r[op.rs];
        r[op.rt] = v;
        if (g_pgxp_active)
            psx_pgxp_alu(ctx, w, v, a, op.imm);
        return 0;
    }
    case H_SLTI: {
        const int32_t a = static_cast<int32_t>(r[op.rs]);
        int32_t res = a < static_cast<int32_t>(op.imm);
        if (psx_ws_aspect_cone_site(ctx, pc, w, res, &out) || psx_ws_cull_keep_site(pc, w, res, &out))
            res = out;
        else if (psx_ws_is_cull_depth_site(pc))
            res = a < psx_ws_depth_bound(static_cast<int32_t>(op.imm));
        else if (psx_ws_is_cull_slti_lower_site(pc))
            res = psx_ws_cull_slti_lower(a, w & 0xFFFFu);
        else if (psx_ws_is_cull_slti_site(pc) ||
                 (psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(w & 0xFFFFu) && ws_cull_site(pc)))
            res = psx_ws_cull_slti(a, w & 0xFFFFu);
        r[op.rt] = static_cast<uint32_t>(res);
        r[0] = 0;
        return 0;
    }
    case H_SLTIU: {
        const uint32_t a = r[op.rs];
        int32_t res = a < op.imm;
        if (psx_ws_cull_keep_site(pc, w, res, &out))
            res = out;
        else if (psx_ws_is_cull_depth_site(pc))
            res = a < static_cast<uint32_t>(psx_ws_depth_bound(static_cast<int32_t>(op.imm)));
        else if (psx_ws_is_cull_vxrange_site(pc))
            res = psx_ws_cull_vxrange(a, w & 0xFFFFu);
        else if (psx_ws_is_cull_range_site(pc))
            res = a < op.imm + 2u * static_cast<uint32_t>(psx_ws_activation_margin());
        else if (psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(w & 0xFFFFu) && ws_cull_site(pc))
            res = psx_ws_cull_sltiu(a, w & 0xFFFFu);
        r[op.rt] = static_cast<uint32_t>(res);
        r[0] = 0;
        return 0;
    }
    case H_ORI:
        if (op.rs == 0 && psx_ws_is_signed_x_bound_site(pc, w)) {
            r[op.rt] = static_cast<uint32_t>(psx_ws_screen_x_bound(w & 0xFFFFu));
            return 0;
        }
        return -1;
    case H_LUI:
        if (psx_ws_is_signed_x_bound_site(pc, w)) {
            r[op.rt] = psx_ws_player_x_bound(op.imm);
            return 0;
        }
        return -1;
    default:
        return -1;
    }
}

// The site replacements of a loaded value (LH, LHU, LW).
uint32_t load_site_value(uint32_t pc, const IOp& op, uint32_t v)
{
    if (op.h == H_LW) {
        if (psx_ws_is_local_viewport_width_site(pc))
            return psx_ws_local_viewport_width(v);
        if (psx_ws_is_cull_plane_nx_site(pc))
            return psx_ws_plane_nx(v);
        if (psx_ws_is_cull_xclip_load_site(pc))
            return psx_ws_xclip_bound(v);
    }
    return static_cast<uint32_t>(ws_clip_edge_load(pc, static_cast<int32_t>(v)));
}

// A branch decision at the widescreen engine's branch sites.
bool site_branch(const IOp& op, uint32_t pc, const uint32_t* r, bool taken)
{
    const int32_t rs = static_cast<int32_t>(r[op.rs]);
    const bool keep = psx_ws_is_cull_branch_keep_site(pc) && psx_ws_x_margin() > 0;
    switch (op.h) {
    case H_BLTZ:
        if (psx_ws_is_cull_bltz_site(pc) || (psx_ws_auto_cull_on() && ws_cull_bltz_site(pc)))
            taken = psx_ws_cull_bltz(rs);
        break;
    case H_BGEZ:
        if (psx_ws_is_cull_bgez_site(pc))
            taken = psx_ws_cull_bgez(rs);
        break;
    case H_BEQ:
        return taken && !keep;
    case H_BNE:
        return psx_ws_masked_reject_site(pc, op.word, rs, taken && !keep) != 0;
    case H_BLEZ:
    case H_BGTZ:
        return psx_ws_nclip_branch(pc, op.word, rs, taken && !keep) != 0;
    default:
        break;
    }
    if (op.h == H_BLTZ || op.h == H_BGEZ || op.h == H_BLTZAL || op.h == H_BGEZAL)
        return psx_ws_nclip_branch(pc, op.word, rs, taken && !keep) != 0;
    return taken;
}

// The register-to-register instructions: handler, operands (as the PGXP
// hook receives them), result, destination. A destination of r0 decodes as
// H_NOP, so none of them writes r0. SLTI and SLTIU compare with the
// sign-extended immediate; the hook receives it zero-extended.
#define INTERP_ALU_OPS(X)                                                                                         \
    X(H_SLL, r[op.rt], op.sa, a << b, op.rd)                                                                      \
    X(H_SRL, r[op.rt], op.sa, a >> b, op.rd)                                                                      \
    X(H_SRA, r[op.rt], op.sa, static_cast<uint32_t>(static_cast<int32_t>(a) >> b), op.rd)                         \
    X(H_SLLV, r[op.rt], r[op.rs], a << (b & 31u), op.rd)                                                          \
    X(H_SRLV, r[op.rt], r[op.rs], a >> (b & 31u), op.rd)                                                          \
    X(H_SRAV, r[op.rt], r[op.rs], static_cast<uint32_t>(static_cast<int32_t>(a) >> (b & 31u)), op.rd)             \
    X(H_ADDU, r[op.rs], r[op.rt], a + b, op.rd)                                                                   \
    X(H_SUBU, r[op.rs], r[op.rt], a - b, op.rd)                                                                   \
    X(H_AND, r[op.rs], r[op.rt], a & b, op.rd)                                                                    \
    X(H_OR, r[op.rs], r[op.rt], a | b, op.rd)                                                                     \
    X(H_XOR, r[op.rs], r[op.rt], a ^ b, op.rd)                                                                    \
    X(H_NOR, r[op.rs], r[op.rt], ~(a | b), op.rd)                                                                 \
    X(H_SLT, r[op.rs], r[op.rt], static_cast<uint32_t>(static_cast<int32_t>(a) < static_cast<int32_t>(b)), op.rd) \
    X(H_SLTU, r[op.rs], r[op.rt], static_cast<uint32_t>(a < b), op.rd)                                            \
    X(H_ADDIU, r[op.rs], op.imm, a + b, op.rt)                                                                    \
    X(H_SLTI, r[op.rs], op.imm & 0xFFFFu,                                                                         \
      static_cast<uint32_t>(static_cast<int32_t>(a) < static_cast<int32_t>(op.imm)), op.rt)                       \
    X(H_SLTIU, r[op.rs], op.imm & 0xFFFFu, static_cast<uint32_t>(a < op.imm), op.rt)                              \
    X(H_ANDI, r[op.rs], op.imm, a & b, op.rt)                                                                     \
    X(H_ORI, r[op.rs], op.imm, a | b, op.rt)                                                                      \
    X(H_XORI, r[op.rs], op.imm, a ^ b, op.rt)                                                                     \
    X(H_LUI, 0, 0, op.imm, op.rt)

// One case of that list: before (what the form does first), the effect and,
// where the form may record, its PGXP note, then the form's answer.
#define INTERP_ALU_CASE(before, record, answer, h, expr_a, expr_b, expr, dest)                             \
    case h:                                                                                               \
        before;                                                                                           \
        a = (expr_a);                                                                                     \
        b = (expr_b);                                                                                     \
        v = (expr);                                                                                       \
        r[dest] = v;                                                                                      \
        if (record && g_pgxp_active)                                                                      \
            psx_pgxp_alu(ctx, op.word, v, a, b);                                                          \
        return answer;

// ---- one instruction that is no control transfer ---------------------------------------------------

// The effect of an instruction once it is fetched and issued. 0: go on with
// the next word; 1: control left (an exception, a trap that moved on):
// ctx->pc says where.
template <bool Full>
INTERP_INLINE int exec_effect(CPUState* ctx, const IOp& op, uint32_t pc)
{
    uint32_t* r = ctx->gpr;
    uint32_t a, b, v;
    if (Full && g_ws_interp_hooks) {
        const int st = site_effect(ctx, op, pc);
        if (st >= 0)
            return st;
    }
    switch (op.h) {
    case H_NOP:
        return 0;

#define ALU(h, expr_a, expr_b, expr, dest) INTERP_ALU_CASE((void)0, true, 0, h, expr_a, expr_b, expr, dest)
        INTERP_ALU_OPS(ALU)
#undef ALU

    case H_MFHI:
    case H_MFLO:
        v = op.h == H_MFHI ? ctx->hi : ctx->lo;
        r[op.rd] = v;
        r[0] = 0;
        psx_muldiv_stall(ctx);
        if (g_pgxp_active && op.rd != 0)
            psx_pgxp_alu(ctx, op.word, v, v, 0);
        return 0;
    case H_MTHI:
    case H_MTLO:
        a = r[op.rs];
        if (op.h == H_MTHI)
            ctx->hi = a;
        else
            ctx->lo = a;
        if (g_pgxp_active)
            psx_pgxp_alu(ctx, op.word, a, a, 0);
        return 0;
    case H_MULT: {
        a = r[op.rs];
        b = r[op.rt];
        const uint64_t p = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a)) * static_cast<int32_t>(b));
        ctx->hi = static_cast<uint32_t>(p >> 32);
        ctx->lo = static_cast<uint32_t>(p);
        psx_muldiv_set(ctx, psx_mult_latency_s(a));
        if (g_pgxp_active)
            psx_pgxp_muldiv(ctx, op.word, ctx->hi, ctx->lo, a, b);
        return 0;
    }
    case H_MULTU: {
        a = r[op.rs];
        b = r[op.rt];
        const uint64_t p = static_cast<uint64_t>(a) * b;
        ctx->hi = static_cast<uint32_t>(p >> 32);
        ctx->lo = static_cast<uint32_t>(p);
        psx_muldiv_set(ctx, psx_mult_latency_u(a));
        if (g_pgxp_active)
            psx_pgxp_muldiv(ctx, op.word, ctx->hi, ctx->lo, a, b);
        return 0;
    }
    // Division never reaches the host divider with a divisor of 0 or with
    // 0x80000000 / -1: both have fixed results.
    case H_DIV:
        a = r[op.rs];
        b = r[op.rt];
        if (b == 0) {
            ctx->lo = static_cast<int32_t>(a) >= 0 ? 0xFFFFFFFFu : 1u;
            ctx->hi = a;
        } else if (a == 0x80000000u && b == 0xFFFFFFFFu) {
            ctx->lo = 0x80000000u;
            ctx->hi = 0;
        } else {
            ctx->lo = static_cast<uint32_t>(static_cast<int32_t>(a) / static_cast<int32_t>(b));
            ctx->hi = static_cast<uint32_t>(static_cast<int32_t>(a) % static_cast<int32_t>(b));
        }
        psx_muldiv_set(ctx, 37);
        if (g_pgxp_active)
            psx_pgxp_muldiv(ctx, op.word, ctx->hi, ctx->lo, a, b);
        return 0;
    case H_DIVU:
        a = r[op.rs];
        b = r[op.rt];
        if (b == 0) {
            ctx->lo = 0xFFFFFFFFu;
            ctx->hi = a;
        } else {
            ctx->lo = a / b;
            ctx->hi = a % b;
        }
        psx_muldiv_set(ctx, 37);
        if (g_pgxp_active)
            psx_pgxp_muldiv(ctx, op.word, ctx->hi, ctx->lo, a, b);
        return 0;

    case H_SYSCALL:
        ctx->pc = pc;
        commit_pending(ctx);
        psx_syscall(ctx, (op.word >> 6) & 0xFFFFFu);
        return ctx->pc != 0 ? 1 : 0;
    case H_BREAK:
        psx_break(ctx, (op.word >> 6) & 0xFFFFFu, pc);
        return 1;

    // ---- loads ----
    case H_LB:
    case H_LBU: {
        a = r[op.rs] + op.imm;
        const uint32_t old = r[op.rt];
        const uint8_t byte = psx_cyc_load_byte(ctx, a, op.rt, op.mask);
        v = op.h == H_LB ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte))) : byte;
        r[op.rt] = v;
        r[0] = 0;
        if (g_pgxp_active && op.rt != 0)
            psx_pgxp_load(ctx, op.word, a, v);
        if (Full && (op.flags & F_LDCAP))
            pending_capture(ctx, op, old);
        return 0;
    }
    case H_LH:
    case H_LHU: {
        a = r[op.rs] + op.imm;
        if (a & 1u) {
            address_error(ctx, pc, a, k_exc_adel);
            return 1;
        }
        const uint32_t old = r[op.rt];
        const uint16_t half = psx_cyc_load_half(ctx, a, op.rt, op.mask);
        v = op.h == H_LH ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(half))) : half;
        if (Full && g_ws_interp_hooks)
            v = load_site_value(pc, op, v);
        r[op.rt] = v;
        r[0] = 0;
        if (g_pgxp_active && op.rt != 0)
            psx_pgxp_load(ctx, op.word, a, v);
        if (Full && (op.flags & F_LDCAP))
            pending_capture(ctx, op, old);
        return 0;
    }
    case H_LW: {
        a = r[op.rs] + op.imm;
        if (a & 3u) {
            address_error(ctx, pc, a, k_exc_adel);
            return 1;
        }
        const uint32_t old = r[op.rt];
        v = psx_cyc_load_word(ctx, a, op.rt, op.mask);
        if (Full && g_ws_interp_hooks)
            v = load_site_value(pc, op, v);
        r[op.rt] = v;
        r[0] = 0;
        if (g_pgxp_active && op.rt != 0)
            psx_pgxp_load(ctx, op.word, a, v);
        if (Full && (op.flags & F_LDCAP))
            pending_capture(ctx, op, old);
        return 0;
    }
    case H_LWL:
    case H_LWR: {
        a = r[op.rs] + op.imm;
        const uint32_t old = r[op.rt];
        v = op.h == H_LWL ? psx_lwl(ctx, a, old, op.rt, op.mask) : psx_lwr(ctx, a, old, op.rt, op.mask);
        r[op.rt] = v;
        r[0] = 0;
        if (g_pgxp_active && op.rt != 0)
            psx_pgxp_load(ctx, op.word, a, v);
        if (Full && (op.flags & F_LDCAP))
            pending_capture(ctx, op, old);
        return 0;
    }

    // ---- stores ----
    case H_SB:
    case H_SH:
    case H_SW:
    case H_SWL:
    case H_SWR: {
        a = r[op.rs] + op.imm;
        const uint32_t align = op.h == H_SW ? 3u : op.h == H_SH ? 1u : 0u;
        if (a & align) {
            address_error(ctx, pc, a, k_exc_ades);
            return 1;
        }
        v = r[op.rt];
        if (Full && op.h == H_SH && g_ws_interp_hooks && psx_ws_is_backdrop_site(pc))
            v = static_cast<uint32_t>(psx_ws_backdrop_x(static_cast<int16_t>(v)));
        g_debug_last_store_pc = pc;
        switch (op.h) {
        case H_SB: psx_sb(ctx, a, v); break;
        case H_SH: psx_sh(ctx, a, v); break;
        case H_SW: ctx->write_word(a, v); break;
        case H_SWL: psx_swl(ctx, a, v); break;
        default: psx_swr(ctx, a, v); break;
        }
        if (g_pgxp_active)
            psx_pgxp_store(ctx, op.word, a, v);
        return 0;
    }

    // ---- coprocessors ----
#define COP_USABLE(z, transfer)                                                                           \
    if (!cop_usable(ctx, z, transfer)) {                                                                  \
        coprocessor_unusable(ctx, pc, z);                                                                 \
        return 1;                                                                                         \
    }
    case H_COPN:
        COP_USABLE(op.imm & 3u, (op.imm & k_copn_transfer) != 0);
        return 0;
    case H_MFC0:
        COP_USABLE(0, false);
        v = ctx->cop0[op.rd];
        r[op.rt] = v;
        r[0] = 0;
        if (g_pgxp_active && op.rt != 0)
            psx_pgxp_alu(ctx, op.word, v, 0, 0);
        return 0;
    case H_MTC0: {
        COP_USABLE(0, false);
        v = r[op.rt];
        uint32_t* cop0 = ctx->cop0;
        if (op.rd == PSX_COP0_CAUSE) {
            // Only the two software interrupt bits are writable.
            cop0[PSX_COP0_CAUSE] = (cop0[PSX_COP0_CAUSE] & ~0x300u) | (v & 0x300u);
        } else {
            cop0[op.rd] = v;
            if (op.rd != PSX_COP0_SR)
                return 0;
        }
        // A software interrupt the write let through is taken before the next
        // instruction; in a delay slot, at the branch's end.
        if (!(cop0[PSX_COP0_CAUSE] & cop0[PSX_COP0_SR] & 0x300u) || !(cop0[PSX_COP0_SR] & 1u) || s_slot_branch_pc)
            return 0;
        const uint32_t resume = pc + 4, saved_pc = ctx->pc;
        commit_pending(ctx);
        g_dirty_safe_resume_pc = resume;
        ctx->pc = resume;
        psx_check_interrupts(ctx);
        g_dirty_safe_resume_pc = 0;
        // A handler that returned through the sentinel leaves no address:
        // execution goes on after the MTC0.
        if (ctx->pc != 0 && ctx->pc != resume)
            return 1;
        ctx->pc = saved_pc;
        return 0;
    }
    // The mode stack pops; the interpreter keeps SR bits 4 and 5.
    case H_RFE:
        COP_USABLE(0, false);
        ctx->cop0[PSX_COP0_SR] = (ctx->cop0[PSX_COP0_SR] & ~0xFu) | ((ctx->cop0[PSX_COP0_SR] >> 2) & 0xFu);
        psx_rfe_mark_escape();
        return 0;

    // ---- COP2 ----
    case H_MFC2:
    case H_CFC2:
        COP_USABLE(2, true);
        psx_gte_read(ctx, op.rt);
        if (op.rt == 0)
            return 0;
        if (op.h == H_CFC2)
            v = ctx->gte_ctrl[op.rd];
        else if ((k_gte_read_via_fn >> op.rd) & 1u)
            v = gte_read_data(ctx, op.rd);
        else
            v = ctx->gte_data[op.rd];
        r[op.rt] = v;
        if (g_pgxp_active)
            psx_pgxp_cop2(ctx, op.word, v, 0);
        return 0;
    case H_MTC2:
    case H_CTC2:
        COP_USABLE(2, true);
        psx_gte_stall(ctx);
        v = r[op.rt];
        if (op.h == H_CTC2)
            gte_write_ctrl(ctx, op.rd, v);
        else if ((k_gte_write_via_fn >> op.rd) & 1u)
            gte_write_data(ctx, op.rd, v);
        else
            ctx->gte_data[op.rd] = v;
        if (g_pgxp_active)
            psx_pgxp_cop2(ctx, op.word, v, 0);
        return 0;
    case H_COP2:
        COP_USABLE(2, true);
        gte_execute(ctx, op.word & 0x01FFFFFFu);
        return 0;
    case H_LWC2:
        COP_USABLE(2, true);
        psx_gte_stall(ctx);
        a = r[op.rs] + op.imm;
        v = psx_cyc_lwc2_read(ctx, a);
        if ((k_gte_write_via_fn >> op.rt) & 1u)
            gte_write_data(ctx, op.rt, v);
        else
            ctx->gte_data[op.rt] = v;
        if (g_pgxp_active)
            psx_pgxp_cop2(ctx, op.word, v, a);
        return 0;
    case H_SWC2:
        COP_USABLE(2, true);
        psx_gte_stall(ctx);
        a = r[op.rs] + op.imm;
        g_debug_last_store_pc = pc;
        v = ((k_gte_read_via_fn >> op.rt) & 1u) ? gte_read_data(ctx, op.rt) : ctx->gte_data[op.rt];
        ctx->write_word(a, v);
        gte_precision_store_word(a, op.rt);
        if (g_pgxp_active)
            psx_pgxp_cop2(ctx, op.word, v, a);
        return 0;

#undef COP_USABLE
    case H_RI:
        raise_exception(ctx, pc, k_exc_ri);
        return 1;
    case H_SLOT_CT:
        refuse(pc, op.word, k_reason_slot);
        return 0;
    case H_SLOT_FETCH:
        refuse(pc, 0, k_reason_fetch);
        return 0;
    default:
        return 0;
    }
}

// ---- fetch and issue ------------------------------------------------------------------------------

// The instruction cache and the issue step of op, as translated code has
// them before the instruction's effect.
INTERP_INLINE void issue(CPUState* ctx, const IOp& op, uint32_t pc)
{
    if (op.flags & F_ICACHE)
        icache_check(ctx, pc);
    if (!(op.flags & F_NOSTEP))
        psx_cyc_step(ctx, op.mask);
}

// Every instruction issues on its own (the full form, single steps).
struct ExactIssue {
    INTERP_INLINE void op(CPUState* ctx, const IOp& o, uint32_t pc, uint32_t) { issue(ctx, o, pc); }
    INTERP_INLINE void settle(CPUState*, uint32_t) {}
};

// A store that reaches main RAM through the bus: nothing it does reads the
// clock or the scoreboard.
INTERP_INLINE bool store_reads_no_clock(const CPUState* ctx, const IOp& o)
{
    const uint32_t a = ctx->gpr[o.rs] + o.imm;
    const uint32_t align = o.h == H_SW ? 3u : o.h == H_SH ? 1u : 0u;
    if ((a & align) || a >= PSX_KSEG2_BASE || (a & k_phys) >= PSX_RAM_BUFFER_SIZE)
        return false;
    switch (o.h) {
    case H_SB: return ctx->write_byte == psx_write_byte;
    case H_SH: return ctx->write_half == psx_write_half;
    case H_SW: return ctx->write_word == psx_write_word;
    default: return ctx->write_word == psx_write_word && ctx->read_word == psx_read_word;
    }
}

// The timing of a main-RAM word or half-word load with the load-delay model
// on, as psx_cyc_load_fast_timing has it (issue step with the same-target
// retire, then the latency), its cycles returned to be charged with others.
INTERP_INLINE uint32_t ram_load_cycles(CPUState* ctx, uint32_t dest, uint32_t srcmask)
{
    uint8_t* cd = ctx->load_countdown;
    const uint32_t si = ctx->stall_index;
    const uint32_t issue = cd[si] == 0;
    if (!issue)
        cd[si]--;
    psx_cyc_clear_countdowns(cd, srcmask);
    const uint32_t t = ctx->inflight_target, d = t == dest ? 0 : t;
    cd[d] = static_cast<uint8_t>(ctx->inflight_latency);
    ctx->last_retired = static_cast<uint8_t>(d);
    cd[si | (d & 31u)] = 0;
    ctx->stall_index = 0;
    ctx->inflight_latency = PSX_CYC_RAM_LOAD_LATENCY;
    ctx->inflight_target = static_cast<uint8_t>(dest);
    return issue + ((d >> 4) & 2u) + PSX_CYC_RAM_LOAD_LATENCY;
}

// The fast form: the steps of instructions that neither load nor read the
// clock (register work, control transfers, stores into RAM) wait and are
// taken together (psx_cyc_steps_cycles) before anything that reads the
// scoreboard; their effects do not depend on the steps, so the order in which
// the two happen is not seen. While charges only add to the batch, the
// cycles of those steps and of RAM loads are summed here and charged as one
// before anything that reads the clock, before a refill of the instruction
// cache, and at the stretch's end.
struct LazyIssue {
    const uint32_t* masks;
    uint32_t pend;      // the first op whose step waits
    uint32_t cyc;       // summed cycles not yet charged
    bool batched;       // charges only add to the batch
    bool recheck;       // an op ran that may have changed that

    INTERP_INLINE bool can_sum()
    {
        if (recheck) {
            batched = psx_cyc_charge_is_batched() != 0;
            recheck = false;
        }
        return batched;
    }

    INTERP_INLINE void flush()
    {
        if (cyc == 0)
            return;
        // Nothing ran since the test that could have ended the batching: the
        // charge is the batch's addition (its overflow left to the charge).
        const uint32_t sum = g_psx_cyc_batch + cyc;
        if (!recheck && batched && sum >= cyc)
            g_psx_cyc_batch = sum;
        else
            psx_cyc_charge(cyc);
        cyc = 0;
    }

    // The waiting steps up to upto, their cycles summed where they may be.
    INTERP_INLINE void steps(CPUState* ctx, uint32_t upto)
    {
        if (upto <= pend)
            return;
        if (can_sum())
            cyc += psx_cyc_steps_cycles(ctx, masks + pend, upto - pend);
        else
            psx_cyc_steps(ctx, masks + pend, upto - pend);
        pend = upto;
    }

    // Everything up to upto taken and charged: the clock is exact.
    INTERP_INLINE void settle(CPUState* ctx, uint32_t upto)
    {
        steps(ctx, upto);
        flush();
    }

    // The instruction cache before an op that consults it.
    INTERP_INLINE void fetch_line(CPUState* ctx, uint32_t pc, uint32_t idx)
    {
        const int active = g_psx_icache_active;
        if (active != 0 && (active < 0 || g_psx_icache_tv[(pc >> 2) & (PSX_ICACHE_WORDS - 1u)] != pc)) {
            settle(ctx, idx);
            icache_check(ctx, pc);
            recheck = true;
        }
    }

    INTERP_INLINE void fetch(CPUState* ctx, const IOp& o, uint32_t pc, uint32_t idx)
    {
        if (o.flags & F_ICACHE)
            fetch_line(ctx, pc, idx);
    }

    INTERP_INLINE void op(CPUState* ctx, const IOp& o, uint32_t pc, uint32_t idx)
    {
        fetch(ctx, o, pc, idx);
        if ((o.flags & F_PURE) || (o.h >= H_SB && o.h <= H_SWR && store_reads_no_clock(ctx, o)))
            return;
        settle(ctx, idx);
        if (!(o.flags & F_NOSTEP))
            psx_cyc_step(ctx, o.mask);
        pend = idx + 1;
        recheck = true;
    }
};

// The fast form's common instructions, whole: register work, main-RAM
// loads and word stores. false (and nothing done) for any other case. The
// fast form never runs while precision geometry records (hooks_live). The
// key tells the register work that consults the instruction cache from the
// rest, so the rest tests nothing for it.
INTERP_INLINE bool fast_op(CPUState* ctx, const IOp& op, uint32_t pc, uint32_t idx, LazyIssue& iss)
{
    uint32_t* r = ctx->gpr;
    uint32_t a, b, v;
    switch (op.fh) {
    case H_NOP | k_fh_fetch:
        iss.fetch_line(ctx, pc, idx);
        return true;
    case H_NOP:
        return true;
#define FAST_ALU(h, expr_a, expr_b, expr, dest)                                          \
    case h | k_fh_fetch:                                                                 \
        iss.fetch_line(ctx, pc, idx);                                                    \
        [[fallthrough]];                                                                 \
        INTERP_ALU_CASE((void)0, false, true, h, expr_a, expr_b, expr, dest)
        INTERP_ALU_OPS(FAST_ALU)
#undef FAST_ALU
    case H_LW | k_fh_fetch:
    case H_LH | k_fh_fetch:
    case H_LHU | k_fh_fetch:
    case H_LW:
    case H_LH:
    case H_LHU: {
        // The cases psx_cyc_load_word and psx_cyc_load_half serve from RAM.
        a = r[op.rs] + op.imm;
        const uint32_t p = a & k_phys, align = op.h == H_LW ? 3u : 1u;
        if ((a & align) || !psx_modes_load_quiet() || a >= PSX_KSEG2_BASE || p >= PSX_RAM_BUFFER_SIZE - align)
            return false;
        iss.fetch(ctx, op, pc, idx);
        if (iss.can_sum()) {
            iss.steps(ctx, idx);
            iss.cyc += ram_load_cycles(ctx, op.rt, op.mask);
        } else {
            iss.settle(ctx, idx);
            psx_cyc_load_fast_timing(ctx, op.rt, op.mask);
            iss.recheck = true;
        }
        iss.pend = idx + 1;
        const uint32_t o = p & g_psx_ram_mask;
        v = op.h == H_LW ? psx_cyc_ram_word(o) : op.h == H_LH ? sext16(psx_cyc_ram_half(o)) : psx_cyc_ram_half(o);
        r[op.rt] = v;
        r[0] = 0;
        return true;
    }
    case H_SW | k_fh_fetch:
    case H_SW:
        a = r[op.rs] + op.imm;
        if ((a & 3u) || a >= PSX_KSEG2_BASE || (a & k_phys) >= PSX_RAM_BUFFER_SIZE || ctx->write_word != psx_write_word)
            return false;
        iss.fetch(ctx, op, pc, idx);
        v = r[op.rt];
        g_debug_last_store_pc = pc;
        psx_write_word(a, v);
        return true;
    default:
        return false;
    }
}

// A whole instruction, the pending-load model around it in the full form.
template <bool Full, class Issue>
INTERP_INLINE int exec_plain(CPUState* ctx, const IOp& op, uint32_t pc, uint32_t idx, Issue& iss)
{
    if (Full) {
        pending_prologue(ctx, op);
        before_effect(ctx, op, pc);
    }
    iss.op(ctx, op, pc, idx);
    return exec_effect<Full>(ctx, op, pc);
}

// A control transfer and its delay slot. 0: the call came back and execution
// goes on at *next; 1: ctx->pc holds the next address.
template <bool Full, class Issue>
INTERP_INLINE int exec_transfer(CPUState* ctx, const IOp& op_in, const IOp& slot_in, uint32_t pc, uint32_t idx,
                                uint32_t* next, Issue& iss)
{
    const IOp& op = op_in;
    const IOp& slot = slot_in;
    uint32_t* r = ctx->gpr;
    if (Full) {
        pending_prologue(ctx, op);
        before_effect(ctx, op, pc);
    }
    iss.op(ctx, op, pc, idx);
    bool taken = true;
    uint32_t target = op.imm;
    switch (op.h) {
    case H_BEQ: taken = r[op.rs] == r[op.rt]; break;
    case H_BNE: taken = r[op.rs] != r[op.rt]; break;
    case H_BLEZ: taken = static_cast<int32_t>(r[op.rs]) <= 0; break;
    case H_BGTZ: taken = static_cast<int32_t>(r[op.rs]) > 0; break;
    case H_BLTZ: taken = static_cast<int32_t>(r[op.rs]) < 0; break;
    case H_BGEZ: taken = static_cast<int32_t>(r[op.rs]) >= 0; break;
    case H_BLTZAL: taken = static_cast<int32_t>(r[op.rs]) < 0; r[31] = pc + 8; break;
    case H_BGEZAL: taken = static_cast<int32_t>(r[op.rs]) >= 0; r[31] = pc + 8; break;
    case H_J: break;
    case H_JAL: r[31] = pc + 8; break;
    case H_JR:
    case H_JALR:
        target = r[op.rs];
        if (target & 3u) {
            // The fetch from the target faults: the delay slot never runs.
            iss.settle(ctx, idx + 1);
            address_error(ctx, pc, target, k_exc_adel);
            return 1;
        }
        if (op.h == H_JALR && op.rd != 0)
            r[op.rd] = pc + 8;
        break;
    default: break;
    }
    if (Full && g_ws_interp_hooks && op.h >= H_BEQ)
        taken = site_branch(op, pc, r, taken);
    // A trap in the delay slot may run guest code that decodes over the
    // arena op lies in: what is needed of it after the slot is kept.
    const bool call = op.h == H_JAL || (op.h == H_JALR && op.rd == 31), jalr = op.h == H_JALR;
    s_slot_branch_pc = pc;
    const int st = exec_plain<Full>(ctx, slot, pc + 4, idx + 1, iss);
    s_slot_branch_pc = 0;
    iss.settle(ctx, idx + 2);
    if (st)
        return 1;
    if (call)
        return interp_call_rule(ctx, pc, target, jalr, next);
    ctx->pc = taken ? target : pc + 8;
    return 1;
}

// ---- the decoded-block cache ----------------------------------------------------------------------

constexpr uint32_t k_max_block_ops = 256;
constexpr uint32_t k_arena_ops = 1u << 17;
constexpr uint32_t k_max_blocks = 1u << 14;
constexpr uint32_t k_cache_slots = 1u << 13;

struct IBlock {
    uint32_t pc;
    uint32_t page, gen;     // RAM page of the first word and its exec generation at decode
    uint32_t page2, gen2;   // the page of a delay slot past the page's end (== page otherwise)
    uint32_t first;         // index of the first op in the arena
    uint16_t count;
    uint8_t full;           // loads here keep their value out of the delay slot
    uint8_t ends_ct;        // the last two ops are a control transfer and its slot
};

struct CacheSlot {
    uint32_t pc;
    uint32_t epoch;
    uint32_t block;
};

// Arena, blocks and the direct-mapped cache, for the life of the process.
IOp s_ops[k_arena_ops];
uint32_t s_masks[k_arena_ops];   // each op's step mask, contiguous for psx_cyc_steps
IBlock s_blocks[k_max_blocks];
CacheSlot s_cache[k_cache_slots];
uint32_t s_ops_used = 0, s_blocks_used = 0;
uint32_t s_epoch = 1;
uint32_t s_scratch_serial = 0;   // bumped by every decode into the scratch block
uint64_t s_decoded = 0, s_found = 0;
// Code outside RAM (ROM, scratchpad) is decoded into this block every time.
IOp s_scratch_ops[k_max_block_ops + 1];
uint32_t s_scratch_masks[k_max_block_ops + 1];
IBlock s_scratch_block;

uint32_t cache_index(uint32_t pc) { return (pc >> 2) & (k_cache_slots - 1u); }

bool block_valid(const IBlock& b)
{
    return g_dirty_ram_exec_page_gen[b.page] == b.gen && g_dirty_ram_exec_page_gen[b.page2] == b.gen2;
}

void flush_all()
{
    s_ops_used = 0;
    s_blocks_used = 0;
    s_epoch++;
}

uint32_t decode_ops(uint32_t pc, IOp* ops, bool in_ram, uint8_t& ends_ct);

// Decodes a block at pc into ops and masks (room for k_max_block_ops + 1
// each); returns the op count, 0 when pc cannot be fetched.
uint32_t decode_block(uint32_t pc, IOp* ops, uint32_t* masks, bool in_ram, uint8_t& ends_ct)
{
    const uint32_t n = decode_ops(pc, ops, in_ram, ends_ct);
    for (uint32_t i = 0; i < n; i++)
        masks[i] = ops[i].mask;
    return n;
}

uint32_t decode_ops(uint32_t pc, IOp* ops, bool in_ram, uint8_t& ends_ct)
{
    ends_ct = 0;
    const bool game = psx_game_module() != nullptr;
    uint32_t n = 0;
    for (uint32_t a = pc;; a += 4) {
        uint32_t w;
        if (!interp_fetch(a, &w))
            return n;
        IOp op = decode(w, a);
        // The cache is consulted where translated code consults it: at the
        // block's head and at the start of each further line (the words
        // after those in a line are then present).
        if (n == 0 || (a & 15u) == 0)
            op.flags |= F_ICACHE;
        if (op.h == H_RI)
            op.flags &= static_cast<uint8_t>(~F_ICACHE);
        if ((op.flags & F_NOSTEP) && op.h != H_RI && load_delay_region(a))
            op.flags |= F_LDCAP;
        if (in_ram)
            dirty_ram_note_exec_word(ram_offset(a));
        ops[n++] = keyed(op);
        if (op.flags & F_CT) {
            uint32_t sw;
            if (!interp_fetch(a + 4, &sw)) {
                n--;   // the branch without its slot cannot run here
                return n;
            }
            IOp slot = decode(sw, a + 4);
            if (is_control_transfer(sw)) {
                slot = IOp{};
                slot.h = H_SLOT_CT;
                slot.word = sw;
                slot.flags = F_NOSTEP;
            } else {
                if (((a + 4) & 15u) == 0)
                    slot.flags |= F_ICACHE;
                if (slot.h == H_RI)
                    slot.flags &= static_cast<uint8_t>(~F_ICACHE);
                if ((slot.flags & F_NOSTEP) && slot.h != H_RI && load_delay_region(a + 4))
                    slot.flags |= F_LDCAP;
            }
            if (in_ram)
                dirty_ram_note_exec_word(ram_offset(a + 4));
            ops[n++] = keyed(slot);
            ends_ct = 1;
            return n;
        }
        if (op.h == H_RI || n >= k_max_block_ops || ((a + 4) & 0xFFFu) == 0)
            return n;
        if (game && psx_game_lookup(a + 4))
            return n;
    }
}

const IBlock* find_block(uint32_t pc)
{
    const uint32_t off = ram_offset(pc);
    if (off == ~0u) {
        uint8_t ends_ct;
        s_scratch_serial++;
        const uint32_t n = decode_block(pc, s_scratch_ops, s_scratch_masks, false, ends_ct);
        if (n == 0)
            return nullptr;
        s_scratch_block = IBlock{pc, 0, g_dirty_ram_exec_page_gen[0], 0, g_dirty_ram_exec_page_gen[0], 0,
                                 static_cast<uint16_t>(n), static_cast<uint8_t>(load_delay_region(pc)), ends_ct};
        return &s_scratch_block;
    }
    CacheSlot& slot = s_cache[cache_index(pc)];
    if (slot.pc == pc && slot.epoch == s_epoch && block_valid(s_blocks[slot.block])) {
        s_found++;
        return &s_blocks[slot.block];
    }
    if (s_ops_used + k_max_block_ops + 1 > k_arena_ops || s_blocks_used >= k_max_blocks)
        flush_all();
    IOp* ops = s_ops + s_ops_used;
    uint8_t ends_ct;
    // The generations are read before decoding: decoding marks the words as
    // run, and a store during the run then makes the block stale.
    const uint32_t page = off >> PSX_DIRTY_PAGE_SHIFT;
    const uint32_t n = decode_block(pc, ops, s_masks + s_ops_used, true, ends_ct);
    if (n == 0)
        return nullptr;
    const uint32_t last_off = ram_offset(pc + 4 * (n - 1));
    const uint32_t page2 = last_off >> PSX_DIRTY_PAGE_SHIFT;
    IBlock& b = s_blocks[s_blocks_used];
    b = IBlock{pc, page, g_dirty_ram_exec_page_gen[page], page2, g_dirty_ram_exec_page_gen[page2], s_ops_used,
               static_cast<uint16_t>(n), static_cast<uint8_t>(load_delay_region(pc)), ends_ct};
    slot = CacheSlot{pc, s_epoch, s_blocks_used};
    s_blocks_used++;
    s_ops_used += n;
    s_decoded++;
    return &b;
}

// Runs ops[i, n) of a block, i left at the next op; returns the kind of
// stop, or -1 when the rest can run in the fast form.
template <bool Full>
INTERP_INLINE int run_ops(CPUState* ctx, const IBlock& b, const IOp* ops, const uint32_t* masks, uint32_t& i,
                          uint32_t n, uint32_t* next)
{
    typename std::conditional<Full, ExactIssue, LazyIssue>::type iss{};
    if constexpr (!Full) {
        iss.masks = masks;
        iss.pend = i;
        iss.batched = psx_cyc_charge_is_batched() != 0;
    }
    uint32_t pc = b.pc + 4 * i;
    const uint32_t epoch = s_epoch, serial = s_scratch_serial;
    while (i < n) {
        const IOp& op = ops[i];
        if constexpr (!Full) {
            if (fast_op(ctx, op, pc, i, iss)) {
                i++;
                pc += 4;
                continue;
            }
        }
        if (op.flags & F_CT) {
            *next = pc + 8;
            const int st = exec_transfer<Full>(ctx, op, ops[i + 1], pc, i, next, iss);
            i += 2;
            if (g_unsupported_seen)
                return INTERP_REFUSED;
            return st == 0 ? INTERP_SEQUENTIAL : INTERP_TRANSFER;
        }
        const uint8_t nests = op.flags & F_NEST;
        const int st = exec_plain<Full>(ctx, op, pc, i, iss);
        i++;
        pc += 4;
        if (st) {
            iss.settle(ctx, i);
            return INTERP_TRANSFER;
        }
        // A trap or an interrupt taken here may have run guest code that
        // decoded over this block's ops: go on from a fresh lookup.
        if (nests && (s_epoch != epoch || s_scratch_serial != serial)) {
            iss.settle(ctx, i);
            *next = pc;
            return INTERP_SEQUENTIAL;
        }
        if (Full && !b.full && !s_ld_pend_armed && !hooks_live())
            return -1;
    }
    iss.settle(ctx, i);
    *next = pc;
    return INTERP_SEQUENTIAL;
}

// The full form, out of line: the fast form's loop keeps the registers.
__attribute__((noinline)) int run_ops_full(CPUState* ctx, const IBlock& b, const IOp* ops, const uint32_t* masks,
                                           uint32_t& i, uint32_t n, uint32_t* next)
{
    return run_ops<true>(ctx, b, ops, masks, i, n, next);
}

}  // namespace

extern "C" {

// ---- the pending load --------------------------------------------------------------------------------

void dirty_ram_ld_delay_save(InterpLoadDelayState* out)
{
    if (out)
        *out = InterpLoadDelayState{s_ld_pend_rt, s_ld_pend_val, s_ld_pend_age, s_ld_pend_armed};
}

void dirty_ram_ld_delay_restore(const InterpLoadDelayState* in)
{
    if (!in)
        return;
    s_ld_pend_rt = in->rt & 31u;
    s_ld_pend_val = in->value;
    s_ld_pend_age = in->age;
    s_ld_pend_armed = in->armed;
}

void dirty_ram_ld_delay_flush(CPUState* ctx) { commit_pending(ctx); }
void dirty_ram_ld_delay_discard(void) { s_ld_pend_armed = 0; }
int interp_ld_delay_pending(void) { return s_ld_pend_armed != 0; }

// ---- fetches ----------------------------------------------------------------------------------------

int interp_fetch(uint32_t addr, uint32_t* out)
{
    const uint32_t off = ram_offset(addr);
    if (off != ~0u) {
        std::memcpy(out, g_psx_ram + (off & ~3u), 4);
        return 1;
    }
    if (addr >= PSX_KSEG2_BASE)
        return 0;
    const uint32_t p = addr & k_phys;
    const bool rom = p >= PSX_BIOS_ROM_BASE && p < PSX_BIOS_ROM_BASE + PSX_BIOS_ROM_SIZE;
    const bool pad = p >= PSX_SCRATCHPAD_BASE && p < PSX_SCRATCHPAD_BASE + PSX_SCRATCHPAD_SIZE;
    return (rom || pad) && psx_peek_word(addr & ~3u, out);
}

uint32_t fetch_word(uint32_t addr)
{
    uint32_t w = 0;
    return interp_fetch(addr, &w) ? w : 0;
}

// ---- one instruction ---------------------------------------------------------------------------------

int exec_one_fetched(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next)
{
    *next = pc + 4;
    IOp op = decode(insn, pc);
    op.flags |= op.h == H_RI ? 0 : F_ICACHE;
    if ((op.flags & F_NOSTEP) && op.h != H_RI && load_delay_region(pc))
        op.flags |= F_LDCAP;
    ExactIssue iss;
    if (!(op.flags & F_CT))
        return exec_plain<true>(ctx, op, pc, 0, iss);
    uint32_t sw;
    IOp slot{};
    if (!interp_fetch(pc + 4, &sw)) {
        slot.h = H_SLOT_FETCH;
        slot.flags = F_NOSTEP;
    } else if (is_control_transfer(sw)) {
        slot.h = H_SLOT_CT;
        slot.word = sw;
        slot.flags = F_NOSTEP;
    } else {
        slot = decode(sw, pc + 4);
        if (slot.h != H_RI)
            slot.flags |= F_ICACHE;
        if ((slot.flags & F_NOSTEP) && slot.h != H_RI && load_delay_region(pc + 4))
            slot.flags |= F_LDCAP;
    }
    const int st = exec_transfer<true>(ctx, op, slot, pc, 0, next, iss);
    g_dirty_ram_insns_run += (slot.h == H_SLOT_CT || slot.h == H_SLOT_FETCH) ? 0 : 1;
    return st;
}

void exec_delay_slot(CPUState* ctx, uint32_t addr)
{
    uint32_t w;
    if (!interp_fetch(addr, &w)) {
        refuse(addr, 0, k_reason_fetch);
        return;
    }
    if (is_control_transfer(w)) {
        refuse(addr, w, k_reason_slot);
        return;
    }
    uint32_t next;
    exec_one_fetched(ctx, addr, w, &next);
    g_dirty_ram_insns_run++;
}

// ---- stretches -----------------------------------------------------------------------------------------

int interp_run_chain(CPUState* ctx, uint32_t pc, uint32_t stop_at, uint32_t max_steps, InterpExit* out,
                     const DirtyChain* chain)
{
    if (max_steps == 0)
        max_steps = 1;
    uint32_t total = 0, chained_to = 0;
    for (;;) {
        const IBlock* b = find_block(pc);
        if (!b) {
            *out = InterpExit{pc, pc, 0, total, 0, chained_to};
            refuse(pc, 0, k_reason_fetch);
            return INTERP_REFUSED;
        }
        const bool scratch = b == &s_scratch_block;
        const IOp* ops = scratch ? s_scratch_ops : s_ops + b->first;
        const uint32_t* masks = scratch ? s_scratch_masks : s_masks + b->first;
        // The block's fields are kept: guest code run by a trap inside it may
        // decode over the arena.
        const uint32_t count = b->count, epoch = s_epoch, serial = s_scratch_serial;
        const bool ends_ct = b->ends_ct, full = b->full;
        uint32_t n = count;
        // Stop before stop_at or after max_steps, never between a branch and
        // its delay slot.
        if (stop_at != 0 && stop_at - pc - 4 < 4u * (n - 1)) {
            const uint32_t k = (stop_at - pc) / 4;
            if (!(ends_ct && k == n - 1u))
                n = k;
        }
        const uint32_t budget = max_steps - total;
        if (n > budget && !(ends_ct && budget == n - 1u))
            n = budget;

        g_psx_cyc_bb_defer++;
        uint32_t i = 0, next = pc;
        int kind = -1;
        while (kind < 0) {
            if (full || s_ld_pend_armed || hooks_live())
                kind = run_ops_full(ctx, *b, ops, masks, i, n, &next);
            else
                kind = run_ops<false>(ctx, *b, ops, masks, i, n, &next);
        }
        // A pending load lands before control moves on: the next interrupt
        // check must save the registers with it.
        if (kind != INTERP_SEQUENTIAL)
            commit_pending(ctx);
        const bool whole = ends_ct && i == count;
        const uint32_t steps = whole ? i - 1 : i, last = whole ? i - 2 : i - 1;
        // A refused delay slot did not run.
        g_dirty_ram_insns_run += kind == INTERP_REFUSED && g_unsupported_pc == pc + 4 * (i - 1) ? i - 1 : i;
        psx_cyc_bb_defer_cleanup();
        total += steps;
        if (kind != INTERP_TRANSFER || !chain || total >= max_steps || !dirty_ram_chain_transfer(ctx, steps, chain)) {
            const bool intact = s_epoch == epoch && s_scratch_serial == serial;
            *out = InterpExit{next, pc + 4 * last, intact ? ops[last].word : 0, total, steps, chained_to};
            return kind;
        }
        pc = ctx->pc;
        chained_to = pc;
    }
}

int interp_run_block(CPUState* ctx, uint32_t pc, uint32_t stop_at, uint32_t max_steps, InterpExit* out)
{
    return interp_run_chain(ctx, pc, stop_at, max_steps, out, nullptr);
}

void interp_flush_decoded(void) { flush_all(); }

void interp_decode_stats(uint64_t* made, uint64_t* found)
{
    if (made)
        *made = s_decoded;
    if (found)
        *found = s_found;
}

}  // extern "C"
