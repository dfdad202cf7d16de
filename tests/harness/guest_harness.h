// Runs guest test programs headless: loads a PS-X EXE into RAM, loads the
// program's translated module (built by gcc or by tcc) and drives it with a
// minimal dispatch loop over the module's own table; or, as the variant
// "interp", runs the program untranslated through the second dispatcher and
// the interpreter, its whole image being overlay region. BiosMachine boots a
// test image on the built-in BIOS instead.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/core/psx_translated.h"

namespace guest {

// Where the build put the guest programs (NAME.exe, NAME.gcc.so, NAME.tcc.so).
std::string program_dir();

struct Exe {
    uint32_t entry = 0, load = 0;
    std::vector<uint8_t> text;
};
Exe load_exe_file(const std::string& path);

// Address of a symbol in a program's ELF (0 when absent).
uint32_t elf_symbol(const std::string& elf_path, const std::string& name);

// The variant that runs a program untranslated.
inline constexpr const char* k_interp = "interp";

// A loaded module (none for an empty path), unloaded on destruction; or one
// linked into the test executable, the way the product links the game module.
class Module {
public:
    explicit Module(const std::string& path);
    explicit Module(PsxGameModuleInitFn linked);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool loaded() const { return m_desc != nullptr; }
    const PsxGameModule& desc() const { return *m_desc; }
    const GameDispatchRow* find(uint32_t addr) const;
    PsxTranslatedFn function(uint32_t entry) const;  // by its func_ symbol (loaded modules)

private:
    void* m_handle = nullptr;
    const PsxGameModule* m_desc = nullptr;
};

// One run of one program: the machine is reset, the image loaded and the
// context pointed at its entry.
class Machine {
public:
    Machine(const std::string& program, const std::string& variant);
    ~Machine();

    // Dispatch until the chain ends (pc 0); false with a message when an
    // address has no row nor a taker in the second dispatcher, or the step
    // budget runs out.
    bool run(uint64_t max_dispatches = 50'000'000);
    // Dispatches through the product's own bare chain (psx_dispatch with no
    // BIOS), where calls and table jumps between translated functions may
    // go direct, until the chain ends; true when it did.
    bool run_chain();
    // Runs the function at entry (ra 0) until it returns: the translated
    // function itself, or interpreted from entry until the chain ends.
    void call(uint32_t entry);
    // Dispatches the program's published function guest_out[fn] with a0..a3
    // from args and ra 0, until it returns; as run().
    bool run_out(unsigned fn, std::initializer_list<uint32_t> args = {});
    bool interpreted() const { return !module.loaded(); }
    const std::string& error() const { return m_error; }

    uint32_t out(unsigned i) const;   // guest_out[i]
    uint32_t word(uint32_t addr) const;
    uint64_t cycles() const { return psx_cycle_count + g_psx_cyc_batch; }
    uint32_t symbol(const std::string& name) const;  // from the program's ELF

    CPUState ctx{};
    Module module;

private:
    std::string m_error;
    std::string m_program;
    uint32_t m_saved_floor = 0;
};

// Where the build put our BIOS and its test images (NAME.rom).
std::string bios_dir();
// Address of a symbol of our BIOS (its ELF); throws when absent.
uint32_t bios_symbol(const std::string& name);

// A boot on the built-in BIOS: the test image is the ROM (an empty name: the
// plain BIOS, which boots the disc in the drive), the built-in back end is
// active and the program's module serves the second dispatcher. The machine
// starts at the reset vector with the cycle count, interrupts, root
// counters, the drive (empty) and their rings at power-on; the BIOS's shell
// starts the program from the image (one too large for the image's slot is
// put into RAM before the boot) or from the disc.
class BiosMachine {
public:
    // image: a test image's name (NAME.rom in bios_dir()) or a path to one.
    // variant: "gcc", "tcc", or k_interp for the program untranslated.
    BiosMachine(const std::string& image, const std::string& program, const std::string& variant);
    // The same with the program's module linked in.
    BiosMachine(const std::string& image, const std::string& program, PsxGameModuleInitFn linked);
    ~BiosMachine();
    BiosMachine(const BiosMachine&) = delete;
    BiosMachine& operator=(const BiosMachine&) = delete;

    // The scheduler loop from the reset vector, until the guest has nothing
    // left to run.
    void run();
    // The same, stopped after limit frames: true when the guest ended first.
    // each_frame, when given, is called at every vblank with the frame's
    // number from 0, before the guest takes the vblank (where a test works
    // the pads).
    bool run_frames(uint32_t limit, void (*each_frame)(uint32_t frame) = nullptr);
    uint32_t frames() const { return m_frames; }
    // Mounts a disc image in the drive; false when it cannot be mounted.
    bool insert_disc(const std::string& path);
    uint32_t out(unsigned i) const;   // guest_out[i]
    uint32_t word(uint32_t addr) const;
    uint32_t symbol(const std::string& name) const;  // from the program's ELF

    CPUState ctx{};
    Module module;

private:
    void boot(const std::string& image, const std::string& program);
    std::string m_program;
    uint32_t m_saved_floor = 0;
    uint32_t m_frames = 0;
};

// Puts the runtime's timing globals back to their power-on values and
// empties the guest TTY capture.
void reset_runtime_state();
// Starts the device clock (NTSC), interrupts and timers from power-on and
// empties the delivery ring, as a boot does; then writes inputs to
// guest_out[1..].
void start_devices(std::initializer_list<uint32_t> inputs = {});

// The guest's TTY text since the last reset, one string per line (carriage
// returns dropped; an unfinished last line included).
std::vector<std::string> tty_lines();

}  // namespace guest
