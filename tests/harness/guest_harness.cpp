/*
 * Runs guest programs on the real runtime, in two ways. Machine copies an executable into RAM and
 * enters it directly, looping over dispatches until the guest's pc becomes 0; BiosMachine loads a
 * BIOS ROM, starts the devices and leaves control to the scheduler. Module supplies the translated
 * code for either, and without one the program is interpreted. RAM, cycle counters, devices and
 * the registered module are process-wide, so machines must be used one after another: each resets
 * that state when built and again when destroyed. Results come back through words at a fixed RAM
 * address and through the guest's tty.
 */
#include "tests/harness/guest_harness.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/sio/sio.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_dma.h"
#include "runtime/gpu/gpu.h"
#include "runtime/core/psx_guest_tty.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"

extern "C" {
extern uint64_t psx_cycle_count;
extern uint64_t psx_next_service_cycle;
}

namespace guest {

// Word i of the output area is at this address plus 4 * i; out() reads it and start_devices puts
// inputs there from word 1 on.
static constexpr uint32_t k_guest_out = 0x801F0000u;
static constexpr uint32_t k_stack_top = 0x801FFFF0u;
static constexpr uint32_t k_ram_top = 0x200000u;     // 2 MiB
static constexpr uint32_t k_exe_slot = 0x40000u;     // the test image's program slot, from the ROM's start

// The text image start-up would register from the executable: held for the
// rest of the process, as the guard keeps a pointer to it.
static std::vector<uint8_t> s_text_image;

static void register_text_image(const Exe& exe)
{
    // The copy comes first because the pointer registered below is into this vector; assigning it
    // again may move the bytes, so each assignment needs a new registration.
    s_text_image = exe.text;
    dirty_ram_register_text_image(exe.load & 0x1FFFFFFFu, s_text_image.data(), static_cast<uint32_t>(s_text_image.size()));
}

std::string program_dir() { return KV_GUEST_DIR; }
std::string bios_dir() { return KV_BIOS_DIR; }

// The top byte is widened before its shift so that it cannot land in an int's sign bit: 00 00 01
// 80 gives 0x80010000.
static uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

static std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot open " + path);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The header takes 2048 bytes, with the entry at 16, the load address at 24 and the body size at
// 28. The file must be exactly header plus body, so trailing padding that the size does not count
// is refused.
Exe load_exe_file(const std::string& path)
{
    std::vector<uint8_t> bytes = read_file(path);
    if (bytes.size() < 2048 || std::memcmp(bytes.data(), "PS-X EXE", 8) != 0)
        throw std::runtime_error(path + " is not a PS-X EXE");
    Exe exe;
    exe.entry = le32(&bytes[16]);
    exe.load = le32(&bytes[24]);
    uint32_t size = le32(&bytes[28]);
    if (bytes.size() != 2048u + size)
        throw std::runtime_error(path + ": size does not match its header");
    exe.text.assign(bytes.begin() + 2048, bytes.end());
    return exe;
}

// Walks the section headers of a 32-bit little-endian ELF to its symbol table and returns the
// first value whose name matches. 0 means not found, so a symbol whose value really is 0 looks
// missing; bios_symbol and program_symbol throw on it.
uint32_t elf_symbol(const std::string& elf_path, const std::string& name)
{
    std::vector<uint8_t> b = read_file(elf_path);
    // Reads past the end of the file give 0, so a truncated ELF yields no match instead of an
    // out-of-bounds read.
    auto u16 = [&](size_t o) -> uint32_t { return o + 2 <= b.size() ? b[o] | b[o + 1] << 8 : 0; };
    auto u32 = [&](size_t o) -> uint32_t { return o + 4 <= b.size() ? le32(&b[o]) : 0; };
    uint32_t shoff = u32(32), shentsize = u16(46), shnum = u16(48);
    for (uint32_t i = 0; i < shnum; i++) {
        size_t sh = shoff + size_t(i) * shentsize;
        if (u32(sh + 4) != 2)  // SHT_SYMTAB
            continue;
        uint32_t off = u32(sh + 16), size = u32(sh + 20), link = u32(sh + 24), entsize = u32(sh + 36);
        // The symbol table's link field is the index of the section holding its names; 16 is the
        // field with that section's file offset.
        size_t strtab = u32(shoff + size_t(link) * shentsize + 16);
        // An entry size of 0 would never advance the loop, hence the test for it.
        for (uint32_t s = 0; entsize && s + entsize <= size; s += entsize) {
            size_t sym = off + s;
            size_t str = strtab + u32(sym);
            // Compares whole names, with the length bounded by the file's end: "main" does not
            // match "main2".
            if (str < b.size() && name.compare(0, std::string::npos, reinterpret_cast<const char*>(&b[str]),
                                               strnlen(reinterpret_cast<const char*>(&b[str]), b.size() - str)) == 0)
                return u32(sym + 4);
        }
    }
    return 0;
}

// An empty path loads and registers nothing; module_path returns one for the interpreted variant.
Module::Module(const std::string& path)
{
    if (path.empty())
        return;
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a run; RTLD_LOCAL
    // keeps one module's func_ names from resolving another's.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    auto init = reinterpret_cast<PsxGameModuleInitFn>(dlsym(m_handle, PSX_GAME_MODULE_INIT_SYMBOL));
    if (!init)
        throw std::runtime_error(path + ": no " PSX_GAME_MODULE_INIT_SYMBOL);
    m_desc = init();
    if (!m_desc || m_desc->abi_version != PSX_GAME_MODULE_ABI)
        throw std::runtime_error(path + ": wrong module ABI");
    psx_game_module_register(m_desc);
}

// There is no library handle on this path, so function() throws and the destructor closes nothing.
Module::Module(PsxGameModuleInitFn linked)
{
    m_desc = linked();
    if (!m_desc || m_desc->abi_version != PSX_GAME_MODULE_ABI)
        throw std::runtime_error("linked module: wrong module ABI");
    psx_game_module_register(m_desc);
}

Module::~Module()
{
    // A module registered later is left in place. This must precede dlclose, since the descriptor
    // came from the library and may not outlive it.
    if (psx_game_module() == m_desc)
        psx_game_module_register(nullptr);
    if (m_handle)
        dlclose(m_handle);
}

const GameDispatchRow* Module::find(uint32_t a) const { return psx_game_lookup(a); }

PsxTranslatedFn Module::function(uint32_t entry) const
{
    if (!m_handle)
        throw std::runtime_error("a linked module has no symbol lookup");
    char name[32];
    // Eight upper-case hex digits: entry 0x8001A000 looks up func_8001A000.
    std::snprintf(name, sizeof name, "func_%08X", entry);
    auto fn = reinterpret_cast<PsxTranslatedFn>(dlsym(m_handle, name));
    if (!fn)
        throw std::runtime_error(std::string("no function ") + name);
    return fn;
}

// Puts the shared runtime state back to a fixed start, so that one machine's cycles, RAM or tty
// text do not reach the next. Anything placed in guest RAM before this call is lost.
void reset_runtime_state()
{
    psx_cycle_count = 0;
    // The largest cycle number, which a count restarted at 0 does not reach.
    psx_next_service_cycle = ~0ull;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    g_psx_cyc_local_acc = nullptr;
    g_psx_gcs_recip_q16 = 0x10000u;
    g_psx_gcs_frac = 0;
    std::memset(g_psx_ram, 0, 8u << 20);
    dma_init();
    gpu_init();
    psx_guest_tty_reset();
}

// Splits the captured tty text at newlines and drops carriage returns. Blank lines are kept, and
// so is a last line without a newline: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string> tty_lines()
{
    std::vector<uint8_t> text(PSX_GUEST_TTY_RING);
    // The buffer has room for the whole ring and is then cut to the length the snapshot reports.
    text.resize(psx_guest_tty_snapshot(text.data(), text.size(), nullptr));
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line.push_back(static_cast<char>(c));
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

static std::string module_path(const std::string& program, const std::string& variant)
{
    return variant == k_interp ? std::string() : program_dir() + "/" + program + "." + variant + ".so";
}

// Starts timing, interrupts and timers for a Machine, which does not do so itself. Call it after
// the constructor, whose reset would wipe the inputs. Inputs 5 and 7 land at 0x801F0004 and
// 0x801F0008; word 0 is left alone.
void start_devices(std::initializer_list<uint32_t> inputs)
{
    psx_cycles_reset_for_boot();
    psx_video_timing_set_pal(0);
    interrupts_init();
    timers_init();
    g_irqctx_seq = 0;
    uint32_t a = k_guest_out + 4;
    for (uint32_t v : inputs) {
        std::memcpy(g_psx_ram + (a & g_psx_ram_mask), &v, 4);
        a += 4;
    }
}

Machine::Machine(const std::string& program, const std::string& variant)
    : module(module_path(program, variant)), m_program(program), m_saved_floor(g_overlay_region_floor)
{
    reset_runtime_state();
    Exe exe = load_exe_file(program_dir() + "/" + program + ".exe");
    // After the reset, which clears RAM. The mask turns the guest address into an offset into the
    // buffer.
    std::memcpy(g_psx_ram + (exe.load & g_psx_ram_mask), exe.text.data(), exe.text.size());
    if (interpreted()) {
        // Nothing is translated: everything above the kernel area is
        // overlay region, which the second dispatcher interprets.
        g_overlay_region_floor = 0x10000u;
        // Earlier programs in this process used the same addresses, so nothing decoded from them
        // may be reused.
        interp_flush_decoded();
    } else {
        register_text_image(exe);
    }
    psx_cpu_init(&ctx);
    ctx.pc = exe.entry;
    ctx.gpr[29] = k_stack_top;
}

Machine::~Machine()
{
    g_overlay_region_floor = m_saved_floor;
    reset_runtime_state();
}

// The bare chain's loop, with errors reported instead of stopping.
static bool run_interpreted(CPUState& ctx, uint64_t max_dispatches, std::string& error)
{
    for (uint64_t n = 0; n < max_dispatches; n++) {
        const uint32_t a = ctx.pc;
        if (a == 0)
            return true;
        if (!dirty_ram_dispatch(&ctx, a, 0)) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "nothing can run 0x%08X (%s)", a,
                          g_unsupported_reason ? g_unsupported_reason : "not code");
            error = buf;
            return false;
        }
        psx_rfe_escape_check(&ctx);
        // Cleared after each dispatch so that a bail raised in one does not carry over into the
        // next.
        g_psx_call_bail = 0;
    }
    error = "dispatch budget exhausted";
    return false;
}

// Leaves the chaining to psx_dispatch instead of the loop in run, so there is no dispatch budget
// and m_error is not set; false only says that pc did not end at 0.
bool Machine::run_chain()
{
    psx_dispatch(&ctx, ctx.pc);
    return ctx.pc == 0;
}

// Runs one guest function to its return, with its arguments already in ctx. A return address of 0
// is what ends it. Interpreted code goes through the loop and throws on failure; translated code
// is called directly by symbol, so a linked module cannot be used here.
void Machine::call(uint32_t entry)
{
    ctx.gpr[31] = 0;
    if (interpreted()) {
        ctx.pc = entry;
        if (!run_interpreted(ctx, 50'000'000, m_error))
            throw std::runtime_error(m_error);
        return;
    }
    ctx.pc = 0;
    module.function(entry)(&ctx);
}

// Calls a function whose address the guest left in output word fn. run_out(2, {5, 6}) sets gpr[4]
// to 5, gpr[5] to 6, gpr[6] and gpr[7] to 0, and starts at the address held in 0x801F0008. Pass at
// most four arguments: a fifth would go to gpr[8], not to the stack.
bool Machine::run_out(unsigned fn, std::initializer_list<uint32_t> args)
{
    unsigned r = 4;
    for (const uint32_t a : args)
        ctx.gpr[r++] = a;
    while (r <= 7)
        ctx.gpr[r++] = 0;
    ctx.gpr[31] = 0;
    ctx.pc = out(fn);
    return run();
}

// True once pc is 0. A false return leaves the reason in m_error and ctx where it stopped; the
// budget keeps a guest that loops through dispatches from hanging the test.
bool Machine::run(uint64_t max_dispatches)
{
    if (interpreted())
        return run_interpreted(ctx, max_dispatches, m_error);
    for (uint64_t n = 0; n < max_dispatches; n++) {
        uint32_t a = ctx.pc;
        if (a == 0)
            return true;
        const GameDispatchRow* row = module.find(a);
        if (!row && dirty_ram_dispatch(&ctx, a, 0)) {
            // Code the module has no row for: the second dispatcher ran it.
            psx_rfe_escape_check(&ctx);
            continue;
        }
        if (!row) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "no dispatch row for 0x%08X", a);
            m_error = buf;
            return false;
        }
        // Set before the call, as the function takes its resume point from pc; call() passes 0
        // there in the same way.
        ctx.pc = row->resume;
        row->function(&ctx);
    }
    m_error = "dispatch budget exhausted";
    return false;
}

uint32_t bios_symbol(const std::string& name)
{
    const uint32_t a = elf_symbol(bios_dir() + "/openbios.elf", name);
    if (a == 0)
        throw std::runtime_error("openbios: no symbol " + name);
    return a;
}

static uint32_t program_symbol(const std::string& program, const std::string& name)
{
    uint32_t a = elf_symbol(program_dir() + "/" + program + ".elf", name);
    if (a == 0)
        throw std::runtime_error(program + ": no symbol " + name);
    return a;
}

uint32_t Machine::symbol(const std::string& name) const { return program_symbol(m_program, name); }
uint32_t BiosMachine::symbol(const std::string& name) const { return program_symbol(m_program, name); }

uint32_t Machine::out(unsigned i) const { return word(k_guest_out + 4 * i); }

BiosMachine::BiosMachine(const std::string& image, const std::string& program, const std::string& variant)
    : module(module_path(program, variant)), m_program(program)
{
    // The module member is already built when this body runs, and boot depends on that to choose
    // between translated and interpreted code.
    boot(image, program);
}

BiosMachine::BiosMachine(const std::string& image, const std::string& program, PsxGameModuleInitFn linked)
    : module(linked), m_program(program)
{
    boot(image, program);
}

// A test image whose program was too large for its slot carries the header
// alone, with a body size of 0 (guest/bios/bios_image.py): the body goes to
// RAM before the BIOS starts, as a console's side-loader puts a program
// there (boot writes no RAM above the kernel's but its stack's top words).
static void side_load(const std::string& program)
{
    const uint8_t* slot = memory_get_bios_rom_ptr() + k_exe_slot;
    if (std::memcmp(slot, "PS-X EXE", 8) != 0 || le32(slot + 28) != 0)
        return;
    const Exe exe = load_exe_file(program_dir() + "/" + program + ".exe");
    const uint32_t at = exe.load & 0x1FFFFFFFu;
    // The body must lie within 0x10000 to 0x200000: 0x20000 bytes at 0x1F0000 would end at
    // 0x210000 and are refused.
    if (at < 0x10000u || at + exe.text.size() > k_ram_top)
        throw std::runtime_error(program + ": its body does not fit main RAM above the kernel");
    std::memcpy(g_psx_ram + at, exe.text.data(), exe.text.size());
}

// Brings the machine to the point where the scheduler can start the BIOS; no guest code has run
// when it returns. The program's name is needed for side-loading and for the text image, not to
// start it.
void BiosMachine::boot(const std::string& image, const std::string& program)
{
    reset_runtime_state();
    // A name with a slash is a path as it stands, an empty one means openbios.bin, and
    // "xlate_text" becomes xlate_text.rom in the BIOS directory.
    const std::string rom = image.find('/') != std::string::npos ? image
                            : bios_dir() + "/" + (image.empty() ? "openbios.bin" : image + ".rom");
    memory_init(rom.c_str());
    // Needs the ROM loaded, as it reads the program slot there, and RAM already cleared, as it
    // writes the body.
    side_load(program);
    m_saved_floor = g_overlay_region_floor;
    if (module.loaded()) {
        register_text_image(load_exe_file(program_dir() + "/" + program + ".exe"));
    } else {
        g_overlay_region_floor = 0x10000u;   // the program is all overlay region
        interp_flush_decoded();
    }
    cdrom_init("");  // an empty name empties the drive
    sio_init();      // both pads unplugged
    psx_cpu_init(&ctx);
    // The memory code keeps a pointer into this object's ctx, which the destructor has to
    // withdraw.
    memory_set_sr_ptr(&ctx.cop0[PSX_COP0_SR]);
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    g_irqctx_seq = 0;
    g_sched_escape_seq = 0;
    g_thread_ctx_ring_seq = 0;
    const PsxBiosBackend* builtin = psx_bios_bundled();
    if (!builtin || !psx_bios_activate(builtin))
        throw std::runtime_error("no built-in BIOS back end");
}

BiosMachine::~BiosMachine()
{
    g_overlay_region_floor = m_saved_floor;
    psx_bios_active = nullptr;
    // These pointers must not outlive ctx, which goes away with this object.
    memory_set_sr_ptr(nullptr);
    psx_irq_set_cause_ptr(nullptr);
    reset_runtime_state();
}

void BiosMachine::run() { psx_scheduler_run(&ctx); }

// Replaces the empty drive that boot set up, so call it after construction and before running.
bool BiosMachine::insert_disc(const std::string& path) { return cdrom_init(path.c_str()) != 0; }

// The frame limit of run_frames: the vblank callback counts frames and, at
// the limit, asks the scheduler loop to return.
static uint32_t s_frames = 0, s_frame_limit = 0;
static void (*s_each_frame)(uint32_t) = nullptr;
// The hook gets numbers from 0: with a limit of 3 it sees 0, 1 and 2, and the third vblank asks
// for the return. A limit of 0 still runs to the first vblank.
static void count_frame()
{
    if (s_each_frame)
        s_each_frame(s_frames);
    if (++s_frames >= s_frame_limit)
        psx_request_return_to_lobby();
}

// True when the guest ended by itself, false when a return was requested, as count_frame does at
// the limit. The count starts again at 0 on each call and goes to m_frames. The callback has no
// user argument, so its state is in statics and runs cannot overlap.
bool BiosMachine::run_frames(uint32_t limit, void (*each_frame)(uint32_t frame))
{
    s_frames = 0;
    s_frame_limit = limit;
    s_each_frame = each_frame;
    gpu_set_vblank_callback(count_frame);
    psx_scheduler_run(&ctx);
    gpu_set_vblank_callback(nullptr);
    s_each_frame = nullptr;
    m_frames = s_frames;
    // Read before it is cleared; left set, the request would still be pending for the next run.
    const bool stopped = psx_return_to_lobby_requested() != 0;
    psx_clear_return_to_lobby();
    return !stopped;
}

uint32_t BiosMachine::out(unsigned i) const { return word(k_guest_out + 4 * i); }

// Drops the segment bits, so 0x801F0000, 0xA01F0000 and 0x001F0000 read the same word. It reads
// the RAM array directly, so device registers cannot be read this way; memcpy allows any
// alignment.
uint32_t BiosMachine::word(uint32_t addr) const
{
    uint32_t v;
    std::memcpy(&v, g_psx_ram + ((addr & 0x1FFFFFFFu) & g_psx_ram_mask), 4);
    return v;
}

uint32_t Machine::word(uint32_t addr) const
{
    uint32_t v;
    std::memcpy(&v, g_psx_ram + ((addr & 0x1FFFFFFFu) & g_psx_ram_mask), 4);
    return v;
}

}  // namespace guest
