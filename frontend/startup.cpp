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
#include "enhance/text_xlate.h"
#include "enhance/widescreen.h"
#include "frontend/audio/host_audio.h"
#include "frontend/config_intake.h"
#include "frontend/crash_report.h"
#include "frontend/display.h"
#include "frontend/exit_trace.h"
#include "frontend/fatal_halt.h"
#include "frontend/host_setup.h"
#include "frontend/input/host_input.h"
#include "frontend/input/input_map.h"
#include "frontend/launch_guards.h"
#include "frontend/launch_media.h"
#include "frontend/launch_options.h"
#include "frontend/netplay_glue.h"
#include "frontend/netplay_launch.h"
#include "frontend/netplay_mods.h"
#include "frontend/mod_host.h"
#include "frontend/pacing.h"
#include "frontend/port_settings.h"
#include "frontend/presentation.h"
#include "frontend/run_summary.h"
#include "frontend/runtime_paths.h"
#include "frontend/stop_request.h"
#include "frontend/vblank.h"
#include "mods/launch_timing.h"
#include "mods/mod_builtin_plugins.h"
#include "mods/mod_runtime.h"
#include "mods/mod_texture_banks.h"
#include "overlay/overlay_capture_setup.h"
#include "overlay/overlay_loader.h"
#include "platform/host_path.h"
#include "render/framegen/render_pass.h"
#include "render/gl/gl_renderer.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_cycle_scale.h"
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
#include "state/netplay_lobby.h"
#include "state/savestate.h"

namespace fs = std::filesystem;

// ---- start-up flags -------------------------------------------------------------------
extern "C" {
// The three flags are set in run_launch from the parsed options, before the configuration is
// loaded. Code that runs earlier, such as the settings dump and the plugin audit, sees them as 0.
int g_headless = 0;
int g_headless_opengl = 0;
int g_hidden_window = 0;
}
// Written by choose_game_config. An empty path means the launch runs without a game.toml, which
// load_game_config accepts as success.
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
// Six entries, exactly as many as the watch array in arm_traces holds. The loop that copies them
// does not test the count, so a longer list needs a larger array there.
static constexpr uint32_t k_parity_watch_default[] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u,
                                                      0x800CD3FCu, 0x800CD404u, 0x800200F4u};
static constexpr int k_parity_state_offset = 136;

// Counts BIOS loads in the life of the process; a later launch is a rematch.
static unsigned s_emu_session = 0;

// The netplay disc check's verdict on the disc last checked, which a later
// launch of the process without a disc of its own relies on.
static std::string s_session_disc_fp;
// True only when the last identified disc met the netplay requirements and also had a fingerprint.
// launch_netplay writes it together with s_session_disc_fp, and both must hold before a launch
// without a disc may go on.
static bool s_session_netplay_disc_ok = false;

// Line buffers of standard output and standard error (phase 3).
static char s_stdout_buf[512];
// Both buffers are static because setvbuf keeps the pointer: the streams go on using them until
// the process ends, after run_launch has returned.
static char s_stderr_buf[512];

namespace {

// What start-up keeps while it runs; released at the common exit.
struct LaunchContext {
    int argc = 0;
    char** argv = nullptr;
    // Null when the process was started with an empty argument vector, otherwise argv[0]. The path
    // helpers take it to find files near the executable.
    const char* argv0 = nullptr;
    fs::path exe_dir;
    LaunchOptions opts;
    PsxNetplayConfig netplay{};
    // Empty when there is no game.toml, so later phases test it before use. A pointer taken from
    // it stays valid for as long as the context lives.
    std::optional<KestravinV4::GameConfig> game;  // loaded game.toml
    LaunchIntake in;           // what the configuration gave the later phases
    std::string disc;          // chosen disc, empty for an empty drive
    // Filled after the mods are committed, since a mod may have the drive mount another image than
    // the one in disc. The netplay check identifies disc, while the drive and the region check use
    // this one.
    std::string session_disc;  // what the CD-ROM mounts: the disc or the mods' copy of it
    std::string bios;          // chosen BIOS image
    // 0 for the first launch of the process. Anything higher marks a rematch, which must not
    // register the exit handlers or start the heartbeat again.
    unsigned launch_number = 0;
};

const char* rematch_suffix(const LaunchContext& lc) { return lc.launch_number > 0 ? " (rematch)" : ""; }

// The numeric environment reader of the boot: unsigned in any C base, or
// the default when unset or empty.
uint32_t env_u32(const char* name, uint32_t fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    // Base 0 lets the prefix choose: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text that
    // does not start with a number gives 0, not the fallback, which serves only an unset or empty
    // variable.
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
    // An absolute --game path is taken as it stands. A relative one is searched for, and if the
    // search finds nothing the argument itself is kept, so the load is still attempted and a
    // failure names what the user typed.
    if (lc.opts.game) {
        const std::string& arg = *lc.opts.game;
        if (KestravinV4::host_path_is_absolute(arg)) {
            g_active_config_path = arg;
        } else {
            fs::path found = resolve_existing_runtime_path(arg.c_str(), lc.argv0);
            g_active_config_path = found.empty() ? fs::path(arg) : found;
        }
    } else {
        // Without --game the file is optional: when the search finds none, the path stays empty
        // and the launch continues without a game.
        g_active_config_path = resolve_existing_runtime_path("game.toml", lc.argv0);
    }
}

// Returns false only when a file was chosen and could not be taken in. The caller then ends the
// launch with status 1.
bool load_game_config(LaunchContext& lc)
{
    if (g_active_config_path.empty())
        return true;
    // The guard covers the intake, the text tables and the projection scale as well as the load
    // itself, so a std::exception from any of these steps ends the launch with the path and the
    // reason.
    try {
        // Stored before the calls below because they read from it: the intake takes the whole
        // configuration, the text set-up its project root and language.
        lc.game = KestravinV4::load_game_config(g_active_config_path);
        intake_game_config(*lc.game, lc.argv0, lc.in);
        text_xlate_init(lc.game->project_root.string().c_str(), lc.game->runtime.language.c_str());
        // Kept in the intake for now. load_user_settings publishes it to g_fov_scale once the
        // user's settings and the environment have been handled.
        lc.in.fov_scale = psx_projection_scale_load_config(g_active_config_path.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestravin: failed to load --game %s: %s\n", g_active_config_path.string().c_str(),
                     e.what());
        return false;
    }
    return true;
}

// ---- phase 10: settings.toml --------------------------------------------------------

// settings.toml over game.toml; the values mods own are reset, then the
// environment may switch some back on.
void load_user_settings(LaunchContext& lc)
{
    const KestravinV4::UserSettings s = load_settings_for_launch(lc.exe_dir / "settings.toml");
    // The last flags tell the intake whether the command line already named a disc or a BIOS. The
    // game pointer is null when no game.toml was loaded.
    intake_user_settings(s, lc.game ? &*lc.game : nullptr, lc.argv0, lc.opts.disc.has_value(), lc.opts.bios_chosen,
                         lc.in);
    intake_mod_owned_values();
    intake_environment_overrides();
    g_fov_scale = lc.in.fov_scale;
}

// ---- phases 11 and 17: the writable-state directory ----------------------------------

bool apply_cli_memcard_dir(LaunchContext& lc)
{
    // Runs twice: after the settings, so that the game options find the folder, and again from
    // apply_late_overrides. The second run reaches the same result, since the path is resolved the
    // same way and an existing folder is no error.
    if (!lc.opts.memcard_dir)
        return true;
    fs::path dir(*lc.opts.memcard_dir);
    // A relative folder is taken from the executable's directory, not the working directory. With
    // the executable in /opt/k, "../cards" becomes /opt/k/../cards and then /opt/cards; the
    // normalisation works on the text alone and does not follow links.
    if (!KestravinV4::host_path_is_absolute(dir))
        dir = lc.exe_dir / dir;
    dir = dir.lexically_normal();
    // The card paths from the configuration are dropped, so memcard_init_slots later receives this
    // folder with two empty slot paths.
    lc.in.card1.clear();
    lc.in.card2.clear();
    std::error_code ec;
    // The overload with an error code reports a failure through ec instead of throwing; run_launch
    // has no handler for an exception here.
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "kestravin: cannot create --memcard-dir %s: %s\n", dir.string().c_str(),
                     ec.message().c_str());
        return false;
    }
    // An empty state_dir stands for the executable's directory wherever it is read, so it is set
    // only once the folder is known to exist.
    lc.in.state_dir = dir;
    std::printf("kestravin: CLI writable-state directory = %s\n", dir.string().c_str());
    return true;
}

// ---- phase 13: mods --------------------------------------------------------------------

void init_mods(const LaunchContext& lc)
{
    // A failure here is reported and the launch goes on. Only commit_mods can stop the launch over
    // mods. Without a game the runtime is given an empty id, an entry address of 0 and an empty
    // path.
    std::string error;
    const KestravinV4::GameConfig* g = lc.game ? &*lc.game : nullptr;
    if (!KestravinV4::mod_runtime_initialize(lc.exe_dir / "mods", g ? g->id : std::string(), g ? g->entry_pc : 0,
                                             g ? g->exe_path : fs::path(), &error))
        std::fprintf(stderr, "kestravin: mods unavailable: %s\n", error.c_str());
}

// ---- phase 14: the overlay cache --------------------------------------------------------

// A failed set-up leaves the pipeline off, overlays interpreted, and the
// launch goes on.
void init_overlay_cache(const LaunchContext& lc)
{
    // The cache needs both a loaded game and its overlay_cache switch, because the inputs below
    // come from that game's configuration.
    if (!lc.game || !lc.game->runtime.overlay_cache)
        return;
    const KestravinV4::GameConfig& g = *lc.game;
    kv_overlay::OverlaySetupInputs in;
    in.exe_dir = lc.exe_dir;
    in.project_root = g.project_root;
    in.game_id = g.id;
    in.capture_history = g.runtime.overlay_capture_history;
    in.capture_persist_dir = g.runtime.overlay_capture_persist_dir;
    in.config_hash = lc.in.overlay_codegen_hash;
    in.native_block = g.runtime.overlay_native_block;
    in.backend = g.runtime.overlay_backend;
    in.game_toml = g_active_config_path;
    in.has_gcc_command = g.runtime.has_overlay_autocompile_cmd;
    in.gcc_command = g.runtime.overlay_autocompile_cmd;
    in.has_tcc_command = g.runtime.has_overlay_autocompile_cmd_tcc;
    in.tcc_command = g.runtime.overlay_autocompile_cmd_tcc;
    // Carries an exception out of the worker. One that escaped the thread's function would end the
    // process through std::terminate.
    std::exception_ptr failure;
    {
        KestravinV4::HostLaunchTimingScope timing(KestravinV4::k_launch_stage_overlay_join);
        // The worker borrows failure and in by reference. That holds because the join below comes
        // before either goes out of scope, and the join also makes the worker's write to failure
        // visible to this thread.
        std::thread worker([&failure, &in] {
            try {
                kv_overlay::prepare_overlay_cache(in);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
        // Set before the scope closes, so the timing record carries the outcome of the worker.
        timing.set_ok(!failure);
    }
    if (!failure)
        return;
    // Thrown again only to get at the message. Both handlers print and return normally, so the
    // caller never sees the failure.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestravin: overlay cache init failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kestravin: overlay cache init failed: %s\n", "unknown exception");
    }
}

// ---- phase 15: the disc ----------------------------------------------------------------

bool choose_disc(LaunchContext& lc)
{
    // Without a game.toml, a --disc or a configured disc the machine boots
    // with an empty drive.
    if (!lc.opts.disc && !lc.game && lc.in.disc_current.empty())
        return true;
    DiscSources src;
    src.argv0 = lc.argv0;
    // Points into the launch options, which outlive this call. Null means that no --disc was
    // given.
    src.cli_disc = lc.opts.disc ? &*lc.opts.disc : nullptr;
    src.current = lc.in.disc_current;
    src.default_serial = lc.game ? lc.game->id : std::string();
    lc.disc = choose_disc_for_launch(src);
    // The choice is written back, so the intake holds the disc actually picked and not the
    // configured one.
    lc.in.disc_current = lc.disc;
    // An empty choice ends the launch only when a game is loaded. Without a game it leaves the
    // drive empty and the machine still boots.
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
    // Render passes start enabled, with nothing counted.
    render_pass_reset_session();
    // A plugin's PGXP request belongs to this game alone.
    psx_pgxp_session_reset();
    // Set after the session reset and before the plugins are activated, so that a plugin's request
    // is made with the netplay state already in place.
    g_video_pgxp_request.netplay = lc.netplay.enabled ? 1 : 0;
    bool committed;
    {
        KestravinV4::HostLaunchTimingScope timing(KestravinV4::k_launch_stage_runtime_commit);
        // Both branches report through error and give one result. A netplay launch goes through
        // netplay_commit_mods, because what may stay active then depends on the session.
        committed = lc.netplay.enabled ? netplay_commit_mods(lc.disc, &error)
                                       : KestravinV4::mod_runtime_commit(lc.disc, &error, true);
        timing.set_ok(committed);
    }
    if (!committed) {
        if (lc.netplay.enabled && KestravinV4::mod_runtime_netplay_content_negotiation())
            std::fprintf(stderr, "kestravin: cannot apply netplay mods: %s\n", error.c_str());
        else if (lc.netplay.enabled)
            std::fprintf(stderr, "kestravin: cannot clear mods for netplay: %s\n", error.c_str());
        else
            std::fprintf(stderr, "kestravin: cannot launch with selected mods: %s\n", error.c_str());
        return false;
    }
    // The order from here on matters: the resets clear what an earlier launch left, then the
    // plugins are activated, and only then are the mod-owned values applied. A reset placed after
    // the activation would wipe what the plugins had set.
    intake_reset_mod_owned_state(lc.in);
    gpu_ws_set_local_view_only(KestravinV4::mod_runtime_netplay_view_active() ? 1 : 0);
    psx_mod_internal_resolution_reset();
    mod_texture_banks_reset_session();
    mod_runtime_activate_plugins();
    intake_apply_mod_owned_values();
    if (lc.netplay.enabled)
        apply_netplay_local_viewport_aspect(true);
    // Replaces the language that load_game_config took from game.toml with the one the intake
    // ended up with after the user's settings.
    text_xlate_set_language(lc.in.language.c_str());
    return true;
}

// ---- phase 17: the command line's late overrides ---------------------------------------

bool apply_late_overrides(LaunchContext& lc)
{
    // -1 means that no renderer was named. This runs after the settings and the mods, so the
    // command line has the last word.
    if (lc.opts.renderer != -1)
        g_video_renderer = lc.opts.renderer;
    if (lc.opts.window_title)
        lc.in.window_title = *lc.opts.window_title;
    return apply_cli_memcard_dir(lc);
}

// ---- phases 19 to 21: launch reset, BIOS activation, memory -----------------------------

bool reset_and_load_bios(LaunchContext& lc)
{
    // The counter is read before it grows: the first launch gets 0, the next 1. It moves on even
    // when the BIOS check below fails, so a retry in the same process already counts as a rematch.
    lc.launch_number = s_emu_session++;
    std::printf("kestravin runtime: loading BIOS from %s%s\n", lc.bios.c_str(), rematch_suffix(lc));
    // These counters belong to the process and keep their values from one launch to the next. All
    // are reset before memory_init, so a rematch starts with the same clock, frame count and call
    // depths as a first launch.
    psx_cycles_reset_for_boot();
    starvation_ring_reset();
    present_session_reset();
    psx_netplay_cold_reset();
    s_frame_count = 0;
    g_debug_current_func_addr = 0;
    g_debug_last_store_pc = 0;
    g_call_unit_depth = 0;
    g_psx_dispatch_depth = 0;

    // Must come before memory_init and before psx_bios_image is read: on failure the launch ends
    // with guest memory not yet set up for it.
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
    psx_precise_slice_init_from_env();
    intake_connect_pads(lc.in);
    // The switch is set before spu_init, so the sound unit starts with the choice already made.
    spu_shadow_set_enabled(lc.in.spu_hq ? 1 : 0);
    if (lc.in.spu_hq)
        std::printf("kestravin: SPU float-shadow enabled (verified-enhancement)\n");
    spu_init();
    // A null path stands for an empty drive. session_disc is empty when choose_disc left the
    // launch without a disc.
    cdrom_init(lc.session_disc.empty() ? nullptr : lc.session_disc.c_str());
}

// The four bytes GetID reports after its fixed ones: the licence string of
// the disc's region.
void set_disc_licence(const std::string& region)
{
    // An unknown or empty region gives null, and the drive then keeps the bytes it already has.
    const char* text = region == "NTSC-U" ? "SCEA" : region == "PAL" ? "SCEE" : region == "NTSC-J" ? "SCEI" : nullptr;
    if (!text)
        return;
    uint8_t id[4];
    // Copies four characters and leaves out the terminator, which the array has no room for. PAL,
    // for example, gives the bytes of S, C, E and E.
    std::memcpy(id, text, 4);
    cdrom_set_id_bytes(id);
}

// The disc's region chooses the power-on video standard and the licence.
void identify_mounted_disc(const LaunchContext& lc)
{
    if (lc.session_disc.empty() || !cdrom_has_disc())
        return;
    const KestravinV4::GameConfig* g = lc.game ? &*lc.game : nullptr;
    const std::string serial = expected_serial_for_disc(lc.session_disc, g ? g->id : std::string());
    // Identified without netplay expectations, hence the null at the end. launch_netplay makes its
    // own check with them. The checksum counts only together with the flag that says game.toml
    // gave one.
    const KestravinV4::DiscIdentity id = KestravinV4::identify_disc(
        lc.session_disc, serial, g ? g->disc_crc : 0, g && g->has_disc_crc, false, nullptr);
    if (!id.region.empty())
        std::printf("kestravin: disc region %s (serial %s)\n", id.region.c_str(), id.boot_serial.c_str());
    // Only PAL selects mode 1. Any other region, including one that could not be identified,
    // powers on in mode 0.
    gpu_set_power_on_video_mode(id.region == "PAL" ? 1 : 0);
    set_disc_licence(id.region);
}

// The load speed and the known loads game.toml gives the drive.
void configure_disc_speed(const LaunchContext& lc)
{
    for (const KestravinV4::RuntimeConfig::WarmCdRoute& r : lc.in.warm_routes) {
        cdrom_register_warm_route(r.arm_lba, r.lbas.data(), int(r.lbas.size()), r.instant_max_per_frame);
        std::printf("kestravin: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n", r.arm_lba,
                    r.lbas.size(), r.instant_max_per_frame);
    }
    const std::string& t = lc.in.disc_speed;
    // A mod's divisor wins when it is 0 or more; a negative one means that no mod chose. With the
    // mod value at -1, "4x" gives 4; with it at 0, the same setting gives 0, which is instant.
    // Unknown or empty text falls through to 1, the normal speed.
    const int divisor = g_mod_disc_speed_divisor >= 0 ? g_mod_disc_speed_divisor
                        : t == "instant"              ? 0
                        : t == "4x"                   ? 4
                        : t == "2x"                   ? 2
                                                      : 1;
    cdrom_set_game_speed(divisor);
    // The same precedence as for the divisor, but here only positive rates count. If neither the
    // mod nor the configuration gives one, the drive keeps its own rate.
    if (g_mod_disc_instant_rate > 0)
        cdrom_set_instant_rate(g_mod_disc_instant_rate);
    else if (lc.in.instant_rate > 0)
        cdrom_set_instant_rate(lc.in.instant_rate);
    if (divisor != 1)
        std::printf("kestravin: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                    cdrom_get_instant_rate());
}

// Needs the devices from init_devices. The mount has to be finished before the disc can be
// identified, and the region found there sets the video mode that the cadence is then matched to.
bool check_disc_and_cards(LaunchContext& lc)
{
    if (!finish_disc_mount(lc.session_disc, lc.in.roster, lc.in.disc_selected))
        return false;
    configure_disc_speed(lc);
    identify_mounted_disc(lc);
    sync_guest_cadence_to_video_standard();
    if (lc.game)
        KestravinV4::arm_text_image_guard(lc.game->exe_path.string(), lc.game->load_address, lc.session_disc);
    KestravinV4::mod_runtime_enable_disc_patches();
    // The same fallback as for the game options and the save states. Change all of them together,
    // or one launch would spread its files over two folders.
    const fs::path& dir = lc.in.state_dir.empty() ? lc.exe_dir : lc.in.state_dir;
    // The slots hold pointers into the launch context's strings, which must not change before the
    // call below has used them.
    const MemcardSlotPaths slots = {lc.in.card1.c_str(), lc.in.card1_enabled ? 1 : 0, lc.in.card2.c_str(),
                                    lc.in.card2_enabled ? 1 : 0};
    memcard_init_slots(dir.string().c_str(), &slots);
    psx_crash_trace_set_directory(dir.string().c_str());
    // Only on the first launch: std::atexit keeps each registration, so a rematch would add the
    // same handlers again and start a second heartbeat.
    if (lc.launch_number == 0) {
        // The C run time calls these in reverse: the options are saved
        // first, the cards flushed last.
        std::atexit(memcard_flush_all);
        std::atexit(game_options_save_now);
        freeze_heartbeat_start("psx-runtime");
        // No frames come before the boot nor after the run: the host's own
        // set-up and shutdown are no freeze.
        freeze_heartbeat_set_paused(1);
    }
    // An entry address of 0 means the game's code is not known. The BIOS shortcuts and the save
    // states use the same test.
    if (lc.game && lc.game->entry_pc != 0)
        fntrace_set_game_range(lc.game->entry_pc, 0);
    return true;
}

// ---- phase 27: netplay launch -----------------------------------------------------------

bool launch_netplay(LaunchContext& lc)
{
    // A session needs a disc whose table of contents passed the title's
    // requirements; a launch without a disc of its own relies on an earlier
    // one's check.
    if (!lc.disc.empty()) {
        const KestravinV4::GameConfig* g = lc.game ? &*lc.game : nullptr;
        const std::string serial = expected_serial_for_disc(lc.disc, g ? g->id : std::string());
        const KestravinV4::NetplayDiscExpect expect = netplay_expect_for_disc(lc.disc);
        // Identifies the disc the user chose, not the copy that mods may have mounted, and applies
        // the netplay expectations for it.
        const KestravinV4::DiscIdentity id = KestravinV4::identify_disc(
            lc.disc, serial, g ? g->disc_crc : 0, g && g->has_disc_crc, false, &expect);
        // Stored before the verdict is tested, so a rejected disc also replaces an earlier good
        // result. A later launch without a disc cannot then fall back on a disc that was valid
        // before this one.
        s_session_disc_fp = id.toc_fingerprint;
        s_session_netplay_disc_ok = id.netplay_ok && !id.toc_fingerprint.empty();
        psx_lobby_set_disc_fp(s_session_disc_fp.c_str());
        if (!s_session_netplay_disc_ok) {
            std::fprintf(stderr, "kestravin: netplay refused — disc mount not valid for online (%s)\n",
                         id.netplay_message.empty() ? "TOC fingerprint missing or policy failed"
                                                    : id.netplay_message.c_str());
            return false;
        }
    } else if (!s_session_netplay_disc_ok || s_session_disc_fp.empty()) {
        std::fputs("kestravin: netplay refused — no verified disc TOC fingerprint (mount the supported .cue dump)\n",
                   stderr);
        return false;
    }
    // An empty first character means that neither the defaults, the environment nor the command
    // line gave a local address.
    if (lc.netplay.bind[0] == '\0') {
        std::fprintf(stderr, "kestravin: netplay refused — empty bind (bind='%s' peer='%s' session=%u)\n",
                     lc.netplay.bind, lc.netplay.peer, lc.netplay.session_id);
        return false;
    }
    // With content negotiation the peers must agree on the mod plan's fingerprint.
    const int has_device[2] = {g_players[0].kind != k_player_none, g_players[1].kind != k_player_none};
    const char* plan_fp = KestravinV4::mod_runtime_netplay_content_negotiation()
                              ? KestravinV4::mod_runtime_session_plan_fp().c_str()
                              : nullptr;
    // Must run before the start. plan_fp is null when the content is not negotiated, and the guest
    // cycle scale is handed over beside it.
    psx_netplay_prepare_start(&lc.netplay, has_device, plan_fp, psx_guest_cycle_scale_config());
    // This build has no engine, so the start always fails here.
    const int code = psx_netplay_start(&lc.netplay);
    if (code != 0) {
        netplay_start_failure(code, &lc.netplay);
        return false;
    }
    return true;
}

// ---- phase 28: boot -----------------------------------------------------------------------

void arm_traces()
{
    const bool parity = launch_env_on("PSX_PARITY_TRACE");
    if (parity) {
        const uint32_t tcb = env_u32("PSX_PARITY_TCB", k_parity_tcb_default);
        const uint32_t trigger = env_u32("PSX_PARITY_TRIGGER", k_parity_trigger_default);
        // Six slots, filled either from the variable or from the defaults, never from both.
        uint32_t watch[6];
        int count = 0;
        const char* list = std::getenv("PSX_PARITY_WATCH");
        if (list && *list) {
            // Takes "0x10,,32" as 16 and 32: the first item has length 4 and p moves on by 5, the
            // empty item has length 0 and p moves past its comma only, and the last has no comma,
            // so p lands on the terminator. Items after the sixth are ignored. A list of commas
            // alone gives no addresses and does not bring back the defaults.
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
    // The parity trace arms the device trace too, whether or not PSX_DEVTRACE is set.
    if (parity || launch_env_on("PSX_DEVTRACE")) {
        device_trace_arm(1);
        std::printf("kestravin: device-event trace ARMED\n");
        std::fflush(stdout);
    }
}

// Collects what was asked for and what the BIOS image offers, lets psx_bios_hle_plan decide, and
// configures the result. It reads psx_bios_image, so the BIOS must already be activated.
void plan_bios_shortcuts(const LaunchContext& lc)
{
    const char* id = psx_bios_image.image_id ? psx_bios_image.image_id : "?";
    BiosHlePlanRequest req{};
    const char* hle = std::getenv("PSX_BIOS_HLE");
    // A variable that is set decides alone, even when its value means off; the configuration
    // counts only when it is unset. keep_intro follows the same rule.
    req.kernel_calls = hle ? launch_env_on("PSX_BIOS_HLE") : lc.in.bios_hle;
    const char* keep = std::getenv("PSX_BIOS_HLE_KEEP_INTRO");
    req.keep_intro = keep ? launch_env_on("PSX_BIOS_HLE_KEEP_INTRO") : lc.in.bios_hle_keep_intro;
    req.boot_skip = lc.in.fast_boot;
    // An address of 0 means that the image has no such entry point. The plan needs to know, as
    // each shortcut hooks in at one of them.
    req.has_deliver_event = psx_bios_image.deliver_event_ret != 0;
    req.has_shell_entry = psx_bios_image.shell_entry_phys != 0;
    req.game_loaded = lc.game && lc.game->entry_pc != 0;
    // Called after the other fields are filled, so that a netplay launch can adjust the complete
    // request before the plan is made.
    netplay_launch_bios_request(&req, lc.netplay.enabled);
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

// The first file found wins: the one beside the executable, then the one in the working directory.
// The two are not merged, and with neither present the loader is still called, with null.
void load_host_keymap(const LaunchContext& lc)
{
    std::error_code ec;
    fs::path beside = lc.exe_dir / "config.ini";
    // With an error code the test gives false for a missing or unreadable path instead of
    // throwing. The value left in ec is not needed.
    if (fs::is_regular_file(beside, ec)) {
        host_keymap_load(beside.string().c_str());
    } else if (fs::is_regular_file("config.ini", ec)) {
        host_keymap_load("config.ini");
    } else {
        host_keymap_load(nullptr);
    }
}

// Needs the BIOS checksum and the game's entry address, so it must follow memory_init. Without a
// known entry address neither save states nor rewind are configured, and PSX_LOAD_SLOT has no
// effect.
void configure_savestates(const LaunchContext& lc)
{
    if (!lc.game || lc.game->entry_pc == 0)
        return;
    const uint32_t checksum = memory_get_bios_checksum();
    const uint32_t entry = lc.game->entry_pc;
    // psx_bios_active is tested first, as it may be null. A bundled image is tagged apart from the
    // others and adds its word sum, while the others pass 0.
    const bool own_bios = psx_bios_active && psx_bios_active->image->bundled;
    const fs::path& dir = lc.in.state_dir.empty() ? lc.exe_dir : lc.in.state_dir;
    savestate_configure(dir.string().c_str(), checksum, entry, own_bios ? "openbios" : "scph1001",
                        own_bios ? psx_bios_image.image_wordsum : 0);
    // Rewind is switched off, with depth and interval at 0, before it is tied to this BIOS and
    // game.
    psx_rewind_set_enabled(0);
    psx_rewind_set_depth(0);
    psx_rewind_set_interval(0);
    psx_rewind_configure(checksum, entry);
    const char* slot_text = std::getenv("PSX_LOAD_SLOT");
    if (slot_text && *slot_text) {
        const int slot = std::atoi(slot_text);
        // Valid slots run from 0 to PSX_SAVESTATE_SLOTS - 1. A number outside that range is
        // ignored without a message.
        if (slot >= 0 && slot < PSX_SAVESTATE_SLOTS) {
            if (psx_netplay_active())
                std::printf("kestravin: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay starts)\n",
                            slot);
            else if (savestate_request_load(slot))
                std::printf("kestravin: PSX_LOAD_SLOT=%d staged\n", slot);
        }
    }
}

// Sets up the processor, ties the helpers to it, runs the scheduler until the guest ends or a stop
// is requested, and then reports and shuts down. The exit status comes from the stop request.
int boot_and_run(LaunchContext& lc, CPUState& ctx)
{
    // Zeroed, nothing in flight, the instruction cache invalidated and the
    // six memory callbacks on the bus.
    psx_cpu_init(&ctx);
    plan_bios_shortcuts(lc);
    // The entry point and status register are written after psx_cpu_init, which zeroes the
    // registers and would wipe them.
    ctx.pc = k_reset_vector;
    ctx.cop0[PSX_COP0_SR] = k_boot_sr;
    load_host_keymap(lc);
    configure_savestates(lc);

    psx_netplay_bind_guest_saves();
    // From here on other parts hold pointers into ctx. It is static in run_launch, so they stay
    // valid after this function returns and while exit handlers run.
    memory_set_sr_ptr(&ctx.cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx.cop0[PSX_COP0_CAUSE]);
    latency_ring_set_backend("opengl");
    latency_ring_set_present_mode(0);
    debug_server_set_cpu(&ctx);
    psx_netplay_bind_cpu(&ctx);
    psx_selfcheck_init(&ctx, memory_get_bios_checksum(), lc.game ? lc.game->entry_pc : 0);

    std::printf("kestravin runtime: executing from PC=0x%08X\n", ctx.pc);
    std::printf("kestravin: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
                psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
    std::fflush(stdout);
    arm_traces();

    run_summary_start();
    // The heartbeat counts only while the scheduler runs. Set-up before it and shutdown after it
    // bring no frames and would look like a freeze.
    freeze_heartbeat_set_paused(0);
    psx_scheduler_run(&ctx);
    freeze_heartbeat_set_paused(1);

    // A stop request ended the loop from a vblank; the end is the same.
    const bool stopped = stop_request_signal() != 0;
    // Written before the halt below, so the trace exists even if the process is held there.
    write_exit_trace(k_exit_trace_file, &ctx);
    // Only for a run that ended by itself. After a stop request the end was intended, and halting
    // would keep the process open.
    if (!stopped && launch_env_on("PSX_EXIT_HALT"))
        psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit — inspect live)");
    if (stopped)
        std::printf("kestravin runtime: execution stopped by %s, PC=0x%08X\n", stop_request_name(), ctx.pc);
    else
        std::printf("kestravin runtime: execution completed, PC=0x%08X\n", ctx.pc);
    std::printf("kestravin runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu "
                "exit_pc=0x%08X reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
                static_cast<unsigned long long>(g_slice_fired), static_cast<unsigned long long>(g_slice_irq_taken),
                static_cast<unsigned long long>(g_dirty_ram_insns_run), g_slice_exit_pc, g_slice_exit_reason,
                g_slice_exit_iter, g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text,
                g_slice_exit_want);
    // Printed while the runtime is still up; the two calls below then take it down and close the
    // host side.
    run_summary_print();
    shutdown_runtime();
    present_host_shutdown();
    return stop_request_exit_status();
}

// All phases; returns the exit status.
int run_launch(LaunchContext& lc)
{
    // 2: port settings, before any switch is read.
    lc.exe_dir = exe_dir_from_argv(lc.argv0);
    // Needs exe_dir from the line above. The settings reach the environment next, before anything
    // below calls getenv, so that a switch stored there is seen like one set by the caller.
    tolvane_port.load(lc.exe_dir / k_port_settings_file);
    tolvane_port_environment();
    std::printf("PS1_NATIVE_SETTINGS:1\n");
    // Answered only after the port settings are loaded, so the dump can show the stored values.
    if (launch_args_contain(lc.argc, lc.argv, "--tolvane-settings-info")) {
        launch_print_settings_dump();
        return 0;
    }
    // 3, 4, 5: buffering and identity, the audit, crash handlers.
    set_line_buffering();
    // The audit is a run of its own: its result becomes the exit status, and no configuration,
    // BIOS or device is touched.
    if (launch_args_contain(lc.argc, lc.argv, "--audit-mod-plugins"))
        return launch_run_mod_audit(lc.argc, lc.argv);
    psx_crash_trace_install_handlers();
    // 6, 7: netplay defaults and the command line.
    psx_netplay_config_defaults(&lc.netplay);
    // The three sources are applied in rising order: defaults, environment, command line. A later
    // one replaces what an earlier one set.
    psx_netplay_apply_env(&lc.netplay);
    launch_parse_command_line(lc.argc, lc.argv, &lc.opts, &lc.netplay);
    // Either source is enough: the variable can switch headless on, but it cannot switch off a
    // --headless given on the command line.
    g_headless = lc.opts.headless || launch_env_on("PSX_HEADLESS");
    g_headless_opengl = lc.opts.headless_opengl;
    g_hidden_window = lc.opts.hidden_window;
    // 8 to 14: configuration, mods, overlay cache.
    choose_game_config(lc);
    if (!load_game_config(lc))
        return 1;
    load_user_settings(lc);
    if (!apply_cli_memcard_dir(lc))
        return 1;
    // Follows apply_cli_memcard_dir, so the game options use the folder from the command line when
    // one was given.
    if (lc.game)
        intake_game_options(*lc.game, lc.in.state_dir.empty() ? lc.exe_dir : lc.in.state_dir);
    init_mods(lc);
    init_overlay_cache(lc);
    // 15 to 21: disc, mods, late overrides, BIOS, launch reset, memory.
    if (!choose_disc(lc) || !commit_mods(lc) || !apply_late_overrides(lc))
        return 1;
    // Published before the BIOS is chosen on the next line.
    s_bios_exe_dir = lc.exe_dir.string();
    // The command line's choice goes in when there is one, otherwise the path from the settings.
    // An empty result ends the launch, since the machine cannot start without a BIOS.
    lc.bios = choose_bios_for_launch(lc.argv0, lc.opts.bios_chosen ? lc.opts.bios.c_str() : lc.in.settings_bios.c_str());
    if (lc.bios.empty()) {
        std::fputs("kestravin: no BIOS selected; exiting.\n", stderr);
        return 1;
    }
    // Must follow commit_mods: the path may lead to a copy made by the mods, and these are settled
    // only then.
    lc.session_disc = session_disc_path(lc.disc);
    if (!reset_and_load_bios(lc))
        return 1;
    // 22 to 24: renderer and GPU, devices, disc and cards.
    if (lc.netplay.enabled && !netplay_launch_renderer_allowed(g_headless_opengl ? 1 : g_video_renderer))
        return 1;
    host_setup_renderer_and_gpu();
    init_devices(lc);
    if (!check_disc_and_cards(lc))
        return 1;
    // 25 to 27: host, the per-frame callback, netplay.
    if (!host_setup_window_and_audio(lc.argv0, lc.in.window_title))
        return 1;
    // Checked once the renderer, the mods and the window are up, and before the session starts, so
    // a refusal ends the launch without having joined it.
    if (lc.netplay.enabled && !netplay_launch_texture_banks_ok())
        return 1;
    // Installed only after the window and audio exist. A vblank that presented earlier would have
    // nothing to draw to.
    gpu_set_vblank_callback(sdl_vblank_present);
    if (lc.netplay.enabled && !launch_netplay(lc))
        return 1;
    // 28: boot and run.
    static CPUState ctx;
    return boot_and_run(lc, ctx);
}

}  // namespace

extern "C" {

// The entry point that SDL's own main calls. A request for build information is answered and ends
// the process before a launch context exists or any setting is read.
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
    // Flushed at once, so that a program reading the pipe sees the markers even if a later phase
    // stalls or fails.
    std::fflush(stdout);

    LaunchContext lc;
    lc.argc = argc;
    lc.argv = argv;
    // argc may be 0, and argv[0] is then null or not usable as a name.
    lc.argv0 = argc > 0 ? argv[0] : nullptr;
    return run_launch(lc);
}

// Called at the end of a run and when the window is closed. The early failures in run_launch
// return without it and rely on the exit handlers, if those were already registered.
void shutdown_runtime(void)
{
    // The exits that follow this with std::exit would otherwise destroy
    // the render thread's joinable std::thread, which aborts the process.
    gl_renderer_render_thread_stop();
    psx_local_mouse_clear();
    psx_netplay_shutdown();
    psx_rewind_shutdown();
    // The cards are also flushed by the exit handler. Flushing here puts them on disk before the
    // remaining shutdown steps, any of which could take time.
    memcard_flush_all();
    autocompile_shutdown();
    // Capturing stops first, then the pending work is awaited, and only then is the JSON written,
    // so that it covers the finished captures.
    overlay_autocapture_shutdown();
    overlay_capture_wait_pending();
    overlay_capture_write_json();
    psx_audio_shutdown();
    close_controller();
    debug_server_shutdown();
}

// Does not return. std::exit runs the exit handlers and destroys static objects, but not the
// locals of run_launch, which is why the runtime is shut down by hand first.
void host_window_closed(void)
{
    // The exit handlers save the options and flush the cards.
    psx_crash_trace_set_exit_origin("sdl_window_close");
    shutdown_runtime();
    std::exit(0);
}

}  // extern "C"
