// Start-up, run and shutdown. The phases run strictly in order; a phase that
// fails sets the exit status to 1 and leaves through the common exit, which
// releases only what the launch context owns.
#include "frontend/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/game_options.h"
#include "debug/debug_hooks.h"
#include "frontend/audio/host_audio.h"
#include "frontend/display.h"
#include "frontend/exit_trace.h"
#include "frontend/fatal_halt.h"
#include "frontend/host_setup.h"
#include "frontend/input/host_input.h"
#include "frontend/launch_guards.h"
#include "frontend/launch_media.h"
#include "frontend/launch_options.h"
#include "frontend/pacing.h"
#include "frontend/port_settings.h"
#include "frontend/presentation.h"
#include "frontend/run_summary.h"
#include "frontend/runtime_paths.h"
#include "frontend/vblank.h"
#include "mods/mod_runtime.h"
#include "overlay/overlay_loader.h"
#include "platform/host_path.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/psx_slice.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"
#include "runtime/gpu/gpu.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"
#include "state/netplay.h"
#include "state/savestate.h"

namespace fs = std::filesystem;

// ---- start-up flags -------------------------------------------------------------------
extern "C" {
int g_headless = 0;
int g_headless_opengl = 0;
int g_hidden_window = 0;
}
fs::path g_active_config_path;

// ---- the launch ---------------------------------------------------------------------------
// Boot vector and status of a cold CPU: the BIOS reset entry with the boot
// exception vectors (BEV).
static constexpr uint32_t k_reset_vector = 0xBFC00000u;
static constexpr uint32_t k_boot_sr = 0x00400000u;
// Defaults of the parity trace's guest addresses (the title's thread block
// and the code it watches).
static constexpr uint32_t k_parity_tcb_default = 0xA000E35Cu;
static constexpr uint32_t k_parity_trigger_default = 0x800CD3F8u;
static constexpr uint32_t k_parity_watch_default[] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u,
                                                      0x800CD3FCu, 0x800CD404u, 0x800200F4u};
static constexpr int k_parity_state_offset = 136;

// Counts BIOS loads in the life of the process; a later launch is a rematch.
static unsigned s_emu_session = 0;

// Line buffers of standard output and standard error (phase 3).
static char s_stdout_buf[512];
static char s_stderr_buf[512];

namespace {

// What start-up keeps while it runs; released at the common exit.
struct LaunchContext {
    int argc = 0;
    char** argv = nullptr;
    const char* argv0 = nullptr;
    fs::path exe_dir;
    LaunchOptions opts;
    PsxNetplayConfig netplay{};
    std::optional<KestravinV4::GameConfig> game;  // loaded game.toml
    std::string window_title = "Lanternhall Vol. 5";
    fs::path state_dir;  // writable state: cards, options
    std::string card1, card2;
    bool card1_enabled = true, card2_enabled = true;
    std::string disc;    // chosen disc, empty for an empty drive
    std::string bios;    // chosen BIOS image
    unsigned launch_number = 0;
    // BIOS shortcut requests.
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool fast_boot = false;
};

const char* rematch_suffix(const LaunchContext& lc) { return lc.launch_number > 0 ? " (rematch)" : ""; }

// The numeric environment reader of the boot: unsigned in any C base, or
// the default when unset or empty.
uint32_t env_u32(const char* name, uint32_t fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    return static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
}

// ---- phase 3: output buffering ----------------------------------------------------------

void set_line_buffering()
{
    // The markers already printed must reach a launcher reading the pipe
    // before the buffer changes.
    std::fflush(stdout);
    std::fflush(stderr);
    std::setvbuf(stdout, s_stdout_buf, _IOLBF, sizeof s_stdout_buf);
    std::setvbuf(stderr, s_stderr_buf, _IOLBF, sizeof s_stderr_buf);
    std::fputs("kestravin: main() entered\n", stderr);
    std::fprintf(stderr, "kestravin: execution=%s identity=%s\n", "ENHANCED", k_identity_digest);
    std::fflush(stderr);
}

// ---- phases 8 and 9: game.toml -------------------------------------------------------

void choose_game_config(LaunchContext& lc)
{
    if (lc.opts.game) {
        const std::string& arg = *lc.opts.game;
        if (KestravinV4::host_path_is_absolute(arg)) {
            g_active_config_path = arg;
        } else {
            fs::path found = resolve_existing_runtime_path(arg.c_str(), lc.argv0);
            g_active_config_path = found.empty() ? fs::path(arg) : found;
        }
    } else {
        g_active_config_path = resolve_existing_runtime_path("game.toml", lc.argv0);
    }
}

// The values of game.toml that the launch uses; the rest of the intake
// (settings.toml, the environment overrides, players and pads) comes with
// the full configuration intake.
void apply_game_config(LaunchContext& lc, const KestravinV4::GameConfig& cfg)
{
    const KestravinV4::RuntimeConfig& rt = cfg.runtime;
    if (!cfg.name.empty())
        s_picker_game_name = cfg.name;
    if (rt.has_window_title)
        lc.window_title = rt.window_title;
    if (rt.has_memcard_dir)
        lc.state_dir = anchor_on_exe_dir(lc.argv0, rt.memcard_dir);
    s_openbios_allowed = rt.openbios;
    g_video_vsync = rt.vsync;
    g_low_latency_input = rt.low_latency_input ? 1 : 0;
    g_render_thread = rt.render_thread ? 1 : 0;
    g_frame_generation = rt.frame_generation ? 1 : 0;
    g_video_renderer = rt.renderer;
    g_video_internal_res = rt.internal_resolution;
    g_video_ref_lines = rt.resolution_reference_lines;
    g_video_ss_milli = rt.supersample_milli;
    g_video_scale = rt.supersampling;
    g_video_aa = rt.antialiasing ? 1 : 0;
    g_video_post_aa = rt.antialiasing_mode;
    g_video_texfilter = rt.texture_filtering;
    g_video_win_w = rt.window_width;
    g_video_depth24_trailing_margin = rt.depth24_trailing_margin;
    lc.bios_hle = rt.bios_hle;
    lc.bios_hle_keep_intro = rt.bios_hle_keep_intro;
    lc.fast_boot = rt.fast_boot;
    psx_hle_scheduler_set_default(rt.hle_scheduler ? 1 : 0);
}

bool load_game_config(LaunchContext& lc)
{
    if (g_active_config_path.empty())
        return true;
    try {
        lc.game = KestravinV4::load_game_config(g_active_config_path);
        apply_game_config(lc, *lc.game);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestravin: failed to load --game %s: %s\n", g_active_config_path.string().c_str(),
                     e.what());
        return false;
    }
    return true;
}

// ---- phase 10: settings.toml --------------------------------------------------------

void load_user_settings(const LaunchContext& lc)
{
    std::error_code ec;
    fs::path settings = lc.exe_dir / "settings.toml";
    if (fs::exists(settings, ec))
        std::fprintf(stderr, "kestravin: %s is not read by this build; using the defaults\n",
                     settings.string().c_str());
}

// The switches start-up reads after settings.toml.
void apply_start_switches()
{
    const char* v;
    if ((v = std::getenv("PSX_LOW_LATENCY_INPUT")) && *v)
        g_low_latency_input = std::atoi(v) != 0;
    if ((v = std::getenv("PSX_VSYNC")) && *v)
        g_video_vsync = std::atoi(v);
    if ((v = std::getenv("PSX_SMOOTH_60FPS")) && *v)
        g_smooth_60fps = std::atoi(v) != 0;
    if ((v = std::getenv("PSX_FRAME_INTERPOLATION")) && *v)
        g_frame_interpolation = std::atoi(v) != 0;
    if ((v = std::getenv("PSX_FRAME_INTERPOLATION_FPS")) && *v) {
        const int fps = std::atoi(v);
        if (fps == 0 || fps >= 90)
            g_frame_interpolation_fps = fps;
    }
}

// ---- phases 11 and 17: the writable-state directory ----------------------------------

bool apply_cli_memcard_dir(LaunchContext& lc)
{
    if (!lc.opts.memcard_dir)
        return true;
    fs::path dir(*lc.opts.memcard_dir);
    if (!KestravinV4::host_path_is_absolute(dir))
        dir = lc.exe_dir / dir;
    dir = dir.lexically_normal();
    lc.card1.clear();
    lc.card2.clear();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "kestravin: cannot create --memcard-dir %s: %s\n", dir.string().c_str(),
                     ec.message().c_str());
        return false;
    }
    lc.state_dir = dir;
    std::printf("kestravin: CLI writable-state directory = %s\n", dir.string().c_str());
    return true;
}

// ---- phase 13: mods --------------------------------------------------------------------

void init_mods(const LaunchContext& lc)
{
    std::string error;
    const KestravinV4::GameConfig* g = lc.game ? &*lc.game : nullptr;
    if (!KestravinV4::mod_runtime_initialize(lc.exe_dir / "mods", g ? g->id : std::string(), g ? g->entry_pc : 0,
                                             g ? g->exe_path : fs::path(), &error))
        std::fprintf(stderr, "kestravin: mods unavailable: %s\n", error.c_str());
}

// ---- phase 14: the overlay cache --------------------------------------------------------

bool init_overlay_cache(const LaunchContext& lc)
{
    if (!lc.game || !lc.game->runtime.overlay_cache)
        return true;
    std::exception_ptr failure;
    std::thread worker([&failure] {
        try {
            overlay_cache_setup();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (!failure)
        return true;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestravin: overlay cache init failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kestravin: overlay cache init failed: %s\n", "unknown exception");
    }
    return false;
}

// ---- phase 15: the disc ----------------------------------------------------------------

bool choose_disc(LaunchContext& lc)
{
    const bool configured = lc.game && !lc.game->discs.empty();
    const bool from_cli = lc.opts.disc && !lc.opts.disc->empty();
    if (!from_cli && !lc.game && !configured)
        return true;  // no disc is asked for: the machine boots with an empty drive
    if (from_cli) {
        // A --disc that fails is not replaced by any other source.
        if (validate_disc_for_launch(*lc.opts.disc))
            lc.disc = *lc.opts.disc;
    } else if (configured) {
        fs::path p = lc.game->discs.front();
        if (!KestravinV4::host_path_is_absolute(p)) {
            fs::path found = resolve_existing_runtime_path(p.string().c_str(), lc.argv0);
            if (!found.empty())
                p = found;
        }
        std::error_code ec;
        if (fs::exists(p, ec) && validate_disc_for_launch(p.string()))
            lc.disc = p.string();
    }
    if (lc.game && lc.disc.empty()) {
        std::fputs("kestravin: no disc image selected; exiting.\n", stderr);
        return false;
    }
    return true;
}

// ---- phase 16: the mod plan ------------------------------------------------------------

bool commit_mods(const LaunchContext& lc)
{
    std::string error;
    if (lc.netplay.enabled) {
        // No netplay profile and no content negotiation exist here: the view
        // plan (mods cleared for the session).
        if (!KestravinV4::mod_runtime_commit_netplay_view(lc.disc, &error)) {
            std::fprintf(stderr, "kestravin: cannot clear mods for netplay: %s\n", error.c_str());
            return false;
        }
        return true;
    }
    if (!KestravinV4::mod_runtime_commit(lc.disc, &error, 1)) {
        std::fprintf(stderr, "kestravin: cannot launch with selected mods: %s\n", error.c_str());
        return false;
    }
    return true;
}

// ---- phase 17: the command line's late overrides ---------------------------------------

bool apply_late_overrides(LaunchContext& lc)
{
    if (lc.opts.renderer != -1)
        g_video_renderer = lc.opts.renderer;
    if (lc.opts.window_title)
        lc.window_title = *lc.opts.window_title;
    return apply_cli_memcard_dir(lc);
}

// ---- phases 19 to 21: launch reset, BIOS activation, memory -----------------------------

bool reset_and_load_bios(LaunchContext& lc)
{
    lc.launch_number = s_emu_session++;
    std::printf("kestravin runtime: loading BIOS from %s%s\n", lc.bios.c_str(), rematch_suffix(lc));
    psx_cycles_reset_for_boot();
    starvation_ring_reset();
    present_session_reset();
    psx_netplay_cold_reset();
    s_frame_count = 0;
    g_debug_current_func_addr = 0;
    g_debug_last_store_pc = 0;
    g_call_unit_depth = 0;
    g_psx_dispatch_depth = 0;

    if (!validate_bios_for_launch(lc.bios)) {
        std::fprintf(stderr, "kestravin: BIOS activate failed for %s%s\n", lc.bios.c_str(), rematch_suffix(lc));
        return false;
    }
    if (lc.launch_number > 0)
        std::printf("kestravin: rematch BIOS activated id=%s bundled=%d deliver_event_ret=0x%x shell_entry=0x%x\n",
                    psx_bios_image.image_id ? psx_bios_image.image_id : "?", static_cast<int>(psx_bios_image.bundled),
                    psx_bios_image.deliver_event_ret, psx_bios_image.shell_entry_phys);
    memory_init(lc.bios.c_str());
    return true;
}

// ---- phases 23 and 24: devices, disc, memory cards --------------------------------------

void init_devices(const LaunchContext& lc)
{
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();
    spu_shadow_set_enabled(0);
    spu_init();
    cdrom_init(lc.disc.empty() ? nullptr : lc.disc.c_str());
}

bool check_disc_and_cards(LaunchContext& lc)
{
    if (!lc.disc.empty() && !cdrom_has_disc()) {
        launcher_warning("Disc Could Not Be Mounted",
                         "The disc image was found and verified, but the CD-ROM drive could not mount it, so the "
                         "game would boot with an empty drive.\n\nSelected:\n" +
                             lc.disc +
                             "\n\nIf this is a .cue, check that every FILE line it names exists next to it; "
                             "selecting the .bin directly also works.");
        return false;
    }
    sync_guest_cadence_to_video_standard();
    if (lc.game)
        KestravinV4::arm_text_image_guard(lc.game->exe_path.string(), lc.game->load_address, lc.disc);
    KestravinV4::mod_runtime_enable_disc_patches();
    const fs::path& dir = lc.state_dir.empty() ? lc.exe_dir : lc.state_dir;
    const MemcardSlotPaths slots = {lc.card1.c_str(), lc.card1_enabled ? 1 : 0, lc.card2.c_str(),
                                    lc.card2_enabled ? 1 : 0};
    memcard_init_slots(dir.string().c_str(), &slots);
    if (lc.launch_number == 0) {
        // The C run time calls these in reverse: the options are saved
        // first, the cards flushed last.
        std::atexit(memcard_flush_all);
        std::atexit(game_options_save_now);
        freeze_heartbeat_start("psx-runtime");
    }
    if (lc.game && lc.game->entry_pc != 0)
        fntrace_set_game_range(lc.game->entry_pc, 0);
    return true;
}

// ---- phase 27: netplay launch -----------------------------------------------------------

bool launch_netplay(LaunchContext& lc)
{
    // A session needs a verified table-of-contents fingerprint of the disc;
    // this build cannot identify discs, so none is ever verified.
    if (!lc.disc.empty()) {
        std::fprintf(stderr, "kestravin: netplay refused — disc mount not valid for online (%s)\n",
                     "TOC fingerprint missing or policy failed");
        return false;
    }
    std::fputs("kestravin: netplay refused — no verified disc TOC fingerprint (mount the supported .cue dump)\n",
               stderr);
    return false;
}

// ---- phase 28: boot -----------------------------------------------------------------------

void arm_traces()
{
    const bool parity = launch_env_on("PSX_PARITY_TRACE");
    if (parity) {
        const uint32_t tcb = env_u32("PSX_PARITY_TCB", k_parity_tcb_default);
        const uint32_t trigger = env_u32("PSX_PARITY_TRIGGER", k_parity_trigger_default);
        uint32_t watch[6];
        int count = 0;
        const char* list = std::getenv("PSX_PARITY_WATCH");
        if (list && *list) {
            for (const char* p = list; *p && count < 6;) {
                const char* comma = std::strchr(p, ',');
                const size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
                if (len > 0)
                    watch[count++] = static_cast<uint32_t>(std::strtoul(std::string(p, len).c_str(), nullptr, 0));
                p += len + (comma ? 1 : 0);
            }
        } else {
            for (uint32_t a : k_parity_watch_default)
                watch[count++] = a;
        }
        parity_trace_config(tcb, trigger, k_parity_state_offset, 0, watch, count);
        parity_trace_arm(1);
        std::printf("kestravin: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger, count);
        std::fflush(stdout);
    }
    if (parity || launch_env_on("PSX_DEVTRACE")) {
        device_trace_arm(1);
        std::printf("kestravin: device-event trace ARMED\n");
        std::fflush(stdout);
    }
}

void plan_bios_shortcuts(const LaunchContext& lc)
{
    const char* id = psx_bios_image.image_id ? psx_bios_image.image_id : "?";
    BiosHlePlanRequest req{};
    const char* hle = std::getenv("PSX_BIOS_HLE");
    req.kernel_calls = hle ? launch_env_on("PSX_BIOS_HLE") : lc.bios_hle;
    const char* keep = std::getenv("PSX_BIOS_HLE_KEEP_INTRO");
    req.keep_intro = keep ? launch_env_on("PSX_BIOS_HLE_KEEP_INTRO") : lc.bios_hle_keep_intro;
    req.boot_skip = lc.fast_boot;
    req.has_deliver_event = psx_bios_image.deliver_event_ret != 0;
    req.has_shell_entry = psx_bios_image.shell_entry_phys != 0;
    req.game_loaded = lc.game && lc.game->entry_pc != 0;
    BiosHlePlan plan;
    psx_bios_hle_plan(&plan, &req);
    if (plan.warn_no_deliver_event)
        std::printf("kestravin: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls "
                    "stay LLE\n",
                    id);
    if (plan.warn_no_shell_entry)
        std::printf("kestravin: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n",
                    id);
    psx_bios_hle_configure(static_cast<int>(plan.enable_kernel_calls), static_cast<int>(plan.enable_boot_skip));
    std::printf("kestravin: bios_backend=%s  bios_boot=%s  image=%s\n", psx_bios_hle_backend_name(),
                psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", id);
}

void load_host_keymap(const LaunchContext& lc)
{
    std::error_code ec;
    fs::path beside = lc.exe_dir / "config.ini";
    if (fs::is_regular_file(beside, ec)) {
        host_keymap_load(beside.string().c_str());
    } else if (fs::is_regular_file("config.ini", ec)) {
        host_keymap_load("config.ini");
    } else {
        host_keymap_load(nullptr);
    }
}

void configure_savestates(const LaunchContext& lc)
{
    if (!lc.game || lc.game->entry_pc == 0)
        return;
    const uint32_t checksum = memory_get_bios_checksum();
    const uint32_t entry = lc.game->entry_pc;
    const bool own_bios = psx_bios_active && psx_bios_active->image->bundled;
    savestate_set_disc_scope(0);
    const fs::path& dir = lc.state_dir.empty() ? lc.exe_dir : lc.state_dir;
    savestate_configure(dir.string().c_str(), checksum, entry, own_bios ? "openbios" : "scph1001",
                        own_bios ? psx_bios_image.image_wordsum : 0);
    psx_rewind_set_enabled(0);
    psx_rewind_set_depth(0);
    psx_rewind_set_interval(0);
    psx_rewind_configure(checksum, entry);
    const char* slot_text = std::getenv("PSX_LOAD_SLOT");
    if (slot_text && *slot_text) {
        const int slot = std::atoi(slot_text);
        if (slot >= 0 && slot < PSX_SAVESTATE_SLOTS) {
            if (psx_netplay_active())
                std::printf("kestravin: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay starts)\n",
                            slot);
            else if (savestate_request_load(slot))
                std::printf("kestravin: PSX_LOAD_SLOT=%d staged\n", slot);
        }
    }
}

int boot_and_run(LaunchContext& lc, CPUState& ctx)
{
    // Zeroed, nothing in flight, the instruction cache invalidated and the
    // six memory callbacks on the bus.
    psx_cpu_init(&ctx);
    plan_bios_shortcuts(lc);
    ctx.pc = k_reset_vector;
    ctx.cop0[PSX_COP0_SR] = k_boot_sr;
    load_host_keymap(lc);
    configure_savestates(lc);

    psx_netplay_bind_guest_saves();
    memory_set_sr_ptr(&ctx.cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx.cop0[PSX_COP0_CAUSE]);
    debug_server_set_cpu(&ctx);
    psx_netplay_bind_cpu(&ctx);
    psx_selfcheck_init(&ctx, memory_get_bios_checksum(), lc.game ? lc.game->entry_pc : 0);

    std::printf("kestravin runtime: executing from PC=0x%08X\n", ctx.pc);
    std::printf("kestravin: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
                psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
    std::fflush(stdout);
    arm_traces();

    run_summary_start();
    psx_scheduler_run(&ctx);

    write_exit_trace(k_exit_trace_file, &ctx);
    if (launch_env_on("PSX_EXIT_HALT"))
        psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit — inspect live)");
    std::printf("kestravin runtime: execution completed, PC=0x%08X\n", ctx.pc);
    std::printf("kestravin runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu "
                "exit_pc=0x%08X reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
                static_cast<unsigned long long>(g_slice_fired), static_cast<unsigned long long>(g_slice_irq_taken),
                static_cast<unsigned long long>(g_dirty_ram_insns_run), g_slice_exit_pc, g_slice_exit_reason,
                g_slice_exit_iter, g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text,
                g_slice_exit_want);
    run_summary_print();
    shutdown_runtime();
    present_host_shutdown();
    return 0;
}

// All phases; returns the exit status.
int run_launch(LaunchContext& lc)
{
    // 2: port settings, before any switch is read.
    lc.exe_dir = exe_dir_from_argv(lc.argv0);
    tolvane_port.load(lc.exe_dir / k_port_settings_file);
    tolvane_port_environment();
    std::printf("PS1_NATIVE_SETTINGS:1\n");
    if (launch_args_contain(lc.argc, lc.argv, "--tolvane-settings-info")) {
        launch_print_settings_dump();
        return 0;
    }
    // 3, 4, 5: buffering and identity, the audit, crash handlers.
    set_line_buffering();
    if (launch_args_contain(lc.argc, lc.argv, "--audit-mod-plugins"))
        return launch_run_mod_audit(lc.argc, lc.argv);
    psx_crash_trace_install_handlers();
    // 6, 7: netplay defaults and the command line.
    psx_netplay_config_defaults(&lc.netplay);
    psx_netplay_apply_env(&lc.netplay);
    launch_parse_command_line(lc.argc, lc.argv, &lc.opts, &lc.netplay);
    g_headless = lc.opts.headless || launch_env_on("PSX_HEADLESS");
    g_headless_opengl = lc.opts.headless_opengl;
    g_hidden_window = lc.opts.hidden_window;
    // 8 to 14: configuration, mods, overlay cache.
    choose_game_config(lc);
    if (!load_game_config(lc))
        return 1;
    load_user_settings(lc);
    apply_start_switches();
    if (!apply_cli_memcard_dir(lc))
        return 1;
    init_mods(lc);
    if (!init_overlay_cache(lc))
        return 1;
    // 15 to 21: disc, mods, late overrides, BIOS, launch reset, memory.
    if (!choose_disc(lc) || !commit_mods(lc) || !apply_late_overrides(lc))
        return 1;
    s_bios_exe_dir = lc.exe_dir.string();
    lc.bios = choose_bios_for_launch(lc.argv0, lc.opts.bios_chosen ? lc.opts.bios.c_str() : nullptr);
    if (lc.bios.empty()) {
        std::fputs("kestravin: no BIOS selected; exiting.\n", stderr);
        return 1;
    }
    if (!reset_and_load_bios(lc))
        return 1;
    // 22 to 24: renderer and GPU, devices, disc and cards.
    host_setup_renderer_and_gpu();
    init_devices(lc);
    if (!check_disc_and_cards(lc))
        return 1;
    // 25 to 27: host, the per-frame callback, netplay.
    if (!host_setup_window_and_audio(lc.argv0, lc.window_title))
        return 1;
    gpu_set_vblank_callback(sdl_vblank_present);
    if (lc.netplay.enabled && !launch_netplay(lc))
        return 1;
    // 28: boot and run.
    static CPUState ctx;
    return boot_and_run(lc, ctx);
}

}  // namespace

extern "C" {

int SDL_main(int argc, char** argv)
{
    // 1: build information, tested before anything else.
    if (launch_args_contain(argc, argv, "--tolvane-runtime-info")) {
        launch_print_build_marker();
        std::fflush(stdout);
        return 0;
    }
    launch_print_build_marker();
    std::printf("PS1_PGXP_HOOKS:1\n");
    std::fflush(stdout);

    LaunchContext lc;
    lc.argc = argc;
    lc.argv = argv;
    lc.argv0 = argc > 0 ? argv[0] : nullptr;
    return run_launch(lc);
}

void shutdown_runtime(void)
{
    psx_local_mouse_clear();
    psx_netplay_shutdown();
    psx_rewind_shutdown();
    memcard_flush_all();
    autocompile_shutdown();
    overlay_autocapture_shutdown();
    overlay_capture_wait_pending();
    overlay_capture_write_json();
    psx_audio_shutdown();
    close_controller();
    debug_server_shutdown();
}

}  // extern "C"
