// The per-frame host work, in its fixed order: a stop request,
// video-standard cadence, the diagnostics and the FPS readout, overlay
// auto-capture and the code provider's poll, input into
// the SIO, load acceleration, the movie skip, audio, mod hooks, the
// widescreen projection, fast-forward and pacing with their present
// decimation, presentation; after it, the dynamic-resolution step.
//
// Host services that are not built yet have no step here: the direct-hotkey
// claim, rumble, the latency ring and the adaptive window aspect.
#include "frontend/vblank.h"

#include <cstdio>

#include "debug/debug_hooks.h"
#include "frontend/audio/host_audio.h"
#include "frontend/display.h"
#include "frontend/dynres.h"
#include "frontend/input/host_input.h"
#include "frontend/input/keybinds.h"
#include "frontend/mod_host.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "frontend/stop_request.h"
#include "frontend/vblank_diag.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_capture.h"
#include "render/framegen/frame_generation.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt_ring.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/gpu/gpu_renderer.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"
#include "state/netplay.h"

extern "C" {
// ---- the projection ------------------------------------------------------------------------
double g_fov_scale = 1.0;
// ---- load acceleration -------------------------------------------------------------------
int32_t g_turbo_loads_enabled = 0;
int32_t g_turbo_load_release_frames = 6;
int32_t s_presentation_fast_forward = 0;
// ---- the movie skip ----------------------------------------------------------------------
uint8_t g_auto_skip_fmv = 0;
int32_t g_fmv_skip_total_table = 0;
int32_t g_fmv_skip_movie_id = 0;
int32_t g_fmv_skip_end_total = 0;
uint8_t g_fmv_skip_no_xa = 0;
int32_t g_fmv_skip_no_xa_hold = 4;
}

// Consecutive loading vblanks (saturating) and the release window left.
static int32_t s_load_run = 0;
static int32_t s_release_run = 0;
static constexpr int32_t k_load_run_max = 0x100000;

static LoadTransitionEntry s_load_transitions[PSX_LOAD_TRANSITION_RING];
static uint64_t s_load_transition_total = 0;
static int s_last_data_read = -1, s_last_loading = -1, s_last_accel = -1;

static uint32_t s_fmv_skip_last_mdec = 0;
static int32_t s_fmv_skip_hold = 0;

// Fast-forward present phase, and fast-forward was on at the last vblank.
static int32_t s_turbo_skip = 0;
static bool s_turbo_was_down = false;

static bool s_render_thread_tried = false;

namespace {

// A stop request ends the run here, whatever the guest is doing (a game's
// frame, or our BIOS's shell waiting for a disc): the guest leaves its
// scheduler loop, and start-up's end runs as when the guest ends.
void stop_request_step()
{
    if (!stop_request_signal())
        return;
    g_sched_escape = {PSX_SCHED_ENDED, 0, 0};
    psx_scheduler_jump_to_loop("stop request");
}

// A held START on port 0 makes a game's movie player skip; with a table of
// movie lengths the current movie's length is set to its end instead.
constexpr uint16_t k_pad_start_held = 0xFFF7;
// 1 vblank in this many is presented while loads or movies run accelerated.
constexpr int32_t k_accel_present_every = 30;

// Loading state of this vblank, and whether loads run accelerated.
bool load_acceleration_step()
{
    const bool loading =
        fntrace_is_game_started() && (cdrom_load_in_progress() || cdrom_savestate_cd_wait_active());
    bool accel = false;
    int32_t run_value = 0;
    if (!g_turbo_loads_enabled || psx_netplay_active() || psx_netplay_is_resimulating()) {
        s_load_run = s_release_run = 0;
    } else if (loading) {
        const int32_t previous = s_load_run;
        if (s_load_run < k_load_run_max)
            s_load_run++;
        if (previous > 2 || s_release_run > 0) {
            accel = true;
            s_release_run = g_turbo_load_release_frames;
        }
        run_value = s_load_run;
    } else {
        s_load_run = 0;
        if (s_release_run > 0) {
            s_release_run--;
            accel = true;
        }
    }
    if (psx_bios_hle_boot_turbo_active())
        accel = true;

    const int data_read = cdrom_data_read_active() ? 1 : 0;
    if (data_read != s_last_data_read || int(loading) != s_last_loading || int(accel) != s_last_accel) {
        LoadTransitionEntry& e = s_load_transitions[s_load_transition_total % PSX_LOAD_TRANSITION_RING];
        e.vblank = static_cast<uint32_t>(s_frame_count);
        e.ticks_ms = static_cast<uint32_t>(psx_host_mono_ms());
        e.load_run = static_cast<uint16_t>(run_value > 65535 ? 65535 : run_value);
        e.data_read = static_cast<uint8_t>(data_read);
        e.loading = loading;
        e.accelerated = accel;
        s_load_transition_total++;
        s_last_data_read = data_read;
        s_last_loading = loading;
        s_last_accel = accel;
    }
    return accel;
}

// True when the movie skip acts this vblank.
bool movie_skip_step()
{
    if (!g_auto_skip_fmv || psx_netplay_active() || psx_netplay_is_resimulating())
        return false;
    const uint32_t decodes = mdec_get_decode_count();
    const bool xa = cdrom_xa_stream_active() != 0;
    bool fire = false;
    if (decodes != s_fmv_skip_last_mdec && (xa || g_fmv_skip_no_xa)) {
        s_fmv_skip_hold = xa ? 4 : g_fmv_skip_no_xa_hold;
        fire = s_fmv_skip_hold > 0;
    } else if (s_fmv_skip_hold > 0) {
        s_fmv_skip_hold--;
        fire = s_fmv_skip_hold > 0 && (xa || g_fmv_skip_no_xa);
    }
    s_fmv_skip_last_mdec = decodes;
    if (!fire)
        return false;
    if (g_fmv_skip_total_table) {
        const uint32_t id = psx_read_byte(static_cast<uint32_t>(g_fmv_skip_movie_id));
        psx_host_write_half(static_cast<uint32_t>(g_fmv_skip_total_table) + 2 * id,
                            static_cast<uint32_t>(g_fmv_skip_end_total) & 0xFFFFu);
    } else {
        sio_set_pad_state_slot(0, k_pad_start_held);
    }
    return true;
}

void controller_input_step()
{
    if (psx_netplay_active()) {
        psx_netplay_finish_frame();
        return;
    }
    mod_controller_source_begin_frame();
    const bool replay = psx_selfcheck_replay_input() != 0;
    if (!replay) {
        uint16_t mash = 0xFFFF;
        if (g_headless && psx_selfcheck_mash_override(&mash)) {
            apply_input_override_to_sio(mash);
        } else if (g_headless) {
            sio_set_pad_state_slot(0, 0xFFFF);
            sio_set_pad_state_slot(1, 0xFFFF);
        } else {
            sample_pad_into_sio();
        }
    }
    env_pad_hold_apply();
    if (!replay)
        debug_overrides_apply_to_sio();
    psx_selfcheck_finish_frame(g_offline_pad_count > 2 && !sio_get_multitap());
}

bool manual_fast_forward_held()
{
    const bool focused = !present_has_window() || present_window_has_focus();
    // Keys keyboard player 1 has taken from the host do not count.
    uint8_t keys[PSX_KEYBINDS_KEYS];
    psx_keybinds_host_keys(present_keyboard_state(), keys);
    const bool held = focused && host_keymap_down(HOST_KEY_TURBO, keys, SDL_GetModState());
    return held || g_manual_turbo_latched || hotkey_shortcut_down(HOTKEY_FAST_FORWARD, g_hotkey_pad_fast_forward);
}

// The fast-forward step: false when it is off; decimated tells whether the
// frame ends without presenting.
bool fast_forward_step(bool& decimated)
{
    decimated = false;
    if (!manual_fast_forward_held()) {
        s_turbo_skip = 0;
        s_turbo_was_down = false;
        return false;
    }
    const int speed = manual_fast_forward_multiplier();
    s_presentation_fast_forward = 1;
    if (!s_turbo_was_down && !g_manual_turbo_latched) {
        char text[40];
        if (speed < 0)
            std::snprintf(text, sizeof text, "Fast forward: max");
        else
            std::snprintf(text, sizeof text, "Fast forward: %dx", speed);
        host_osd_push(text, 900);
    }
    s_turbo_was_down = true;
    if (speed >= 2 && g_frame_period_ms > 0.0)
        frame_pacer_wait(&s_frame_pacer, g_frame_period_ms / speed);
    // Every 2nd vblank is presented up to 4x, every 4th from 5x and unlimited.
    const int32_t mask = (speed < 0 || speed >= 5) ? 3 : 1;
    s_turbo_skip = (s_turbo_skip + 1) & mask;
    decimated = s_turbo_skip != 0;
    return true;
}

// Load acceleration's pacing and decimation: true when decimated.
bool load_acceleration_pacing(bool& waited)
{
    g_turbo_loads_frames++;
    if (g_turbo_load_wall_multiplier >= 2 && g_frame_period_ms > 0.0) {
        frame_pacer_wait(&s_frame_pacer, g_frame_period_ms / g_turbo_load_wall_multiplier);
        waited = true;
    }
    s_turbo_present_skip = (s_turbo_present_skip + 1) % k_accel_present_every;
    return s_turbo_present_skip != 0;
}

}  // namespace

extern "C" {

void vblank_controller_input_step(void) { controller_input_step(); }

VblankHostResult sdl_vblank_present_body(void)
{
    VblankHostResult r{0, 0, -1};
    psx_scheduler_top_level_resume_clear();
    s_frame_count++;
    psx_local_mouse_begin(sdl_window, local_mouse_live(0));
    const RuntimePerfFrameScope perf_scope;
    frame_report_tick();
    runtime_perf_frame_begin();
    runtime_perf_diag_tick();
    fps_telemetry_tick();
    stack_sample_tick(&r);
    overlay_autocapture_tick();
    if (const CodeProvider* provider = code_provider_active(); provider && provider->poll)
        provider->poll();

    if (!g_headless) {
        if (!drain_host_events())
            return r;
        host_hotkeys_step();
    }
    r.netplay_active = psx_netplay_active() ? 1u : 0u;
    latency_ring_frame_begin();
    controller_input_step();

    const bool accel = load_acceleration_step();
    const bool movie_skip = movie_skip_step();
    if (!psx_netplay_active() && !psx_netplay_is_resimulating())
        sdl_audio_update(movie_skip ? 0 : 1, accel ? 1 : 0);
    s_presentation_fast_forward = accel || movie_skip;
    mod_run_frame_hooks();
    // The pre-game 4:3 hold is lifted at the game's first VBlank; while it
    // holds, nothing changes the projection.
    if (g_ws_engaged && fntrace_is_game_started()) {
        g_ws_engaged = 0;
        g_ws_projection_mode = -1;
        refresh_widescreen_projection();
    } else if (!g_ws_engaged) {
        refresh_widescreen_projection();
    }

    if (g_headless) {
        r.present_skipped = 1;
        return r;
    }
    refresh_host_display_cadence(0, 0);

    bool decimated = false;
    const bool fast_forward = fast_forward_step(decimated);
    if (decimated) {
        r.present_skipped = 1;
        return r;
    }
    bool load_waited = false;
    if (accel && load_acceleration_pacing(load_waited)) {
        r.present_skipped = 1;
        return r;
    }
    if (movie_skip) {
        s_fmv_skip_present_skip = (s_fmv_skip_present_skip + 1) % k_accel_present_every;
        if (s_fmv_skip_present_skip != 0) {
            r.present_skipped = 1;
            return r;
        }
    }
    if (!psx_netplay_active() && !psx_netplay_is_resimulating()) {
        // Fast-forward and an accelerated load keep their own pace.
        if (!fast_forward && !load_waited && present_should_wall_pace())
            vblank_diag_pacing_wait(g_frame_period_ms);
        latency_ring_mark(1);
        // The pads the guest reads next are sampled as late as possible.
        if (g_low_latency_input) {
            present_pump_events();
            sample_pad_into_sio();
            latency_ring_restamp_input();
            env_pad_hold_apply();
        }
    }
    // Whatever the guest wrote into VRAM reaches the renderer's GPU images
    // before anything of them is shown. What the GPU drew stays there: each
    // reader of the CPU copy brings it current itself, so a frame nothing
    // reads costs no readback (and the render thread is not taken back).
    if (gr_backend() == GR_BACKEND_OPENGL)
        gl_renderer_flush_cpu_uploads();
    present_vblank_frame();
    return r;
}

void sdl_vblank_present(void)
{
    stop_request_step();
    sync_guest_cadence_to_video_standard();
    const VblankHostResult r = sdl_vblank_present_body();
    psx_selfcheck_flush_load();

    if (g_render_thread && !s_render_thread_tried) {
        // Tried once: a refusal here is not retried every frame.
        s_render_thread_tried = true;
        gl_renderer_set_present_thread(g_present_thread, g_present_thread_slots);
        RtStats rt;
        if (gr_backend() == 1 && gl_renderer_render_thread_start(g_render_thread_frames)) {
            rt_get_stats(&rt);
            std::printf("kestravin: render thread on (OpenGL, %d frame(s) in flight)\n", rt.max_frames_ahead);
        } else {
            std::printf("kestravin: render thread requested but not started (needs the OpenGL backend without "
                        "netplay, frame interpolation or a 24-bit display)\n");
        }
        if (g_frame_generation && gl_renderer_render_thread_active()) {
            gl_renderer_set_frame_generation_method(g_frame_generation_method);
            gl_renderer_set_frame_generation(1);
            std::printf("kestravin: Smooth motion (frame generation) on (render thread, from surplus only)\n");
        } else if (g_frame_generation) {
            std::printf("kestravin: Smooth motion (frame generation) needs the render thread; off\n");
        }
        std::fflush(stdout);
    }
    if (g_frame_generation)
        gl_renderer_frame_gen_configure(g_host_refresh_hz, g_frame_period_ms > 0.0 ? 1000.0 / g_frame_period_ms : 0.0);
    if (g_render_thread)
        gl_renderer_render_thread_frame_boundary();
    dynres_vblank_step();

    if (!r.netplay_active)
        return;
    const bool lobby = psx_return_to_lobby_requested() != 0;
    if (!lobby)
        netplay_barrier_admit(r.pad_override);
    psx_netplay_rb_flush_resume();
    if (r.present_skipped || lobby || psx_netplay_is_resimulating() || psx_netplay_rb_tip_holding())
        return;
    if (psx_netplay_catchup_budget() > 0) {
        psx_netplay_catchup_consume_frame();
        return;
    }
    if (present_should_wall_pace())
        frame_pacer_wait(&s_frame_pacer, g_frame_period_ms);
}

uint64_t load_transition_total(void) { return s_load_transition_total; }

int load_transition_get(uint64_t seq, LoadTransitionEntry* out)
{
    if (!out || seq >= s_load_transition_total || s_load_transition_total - seq > PSX_LOAD_TRANSITION_RING)
        return 0;
    *out = s_load_transitions[seq % PSX_LOAD_TRANSITION_RING];
    return 1;
}

void vblank_session_reset(void)
{
    s_turbo_present_skip = 0;
    s_fmv_skip_present_skip = 0;
    s_netplay_depth24_present_skip = 0;
    s_fmv_skip_last_mdec = 0;
    s_fmv_skip_hold = 0;
    s_frame_pacer.next_deadline = 0;
}
}
