// The command handlers the table names, one block per command family; each
// family keeps its handlers in its own file and adds its rows to the table
// in debug_server_commands.cpp. A handler takes the request id and the
// whole request line, finds its arguments by key (arg_int, arg_addr,
// json_get_str) and appends its reply.
#pragma once

// Gives the command table and the handler files one shared set of declarations. Each handler has
// the same shape, a request id and a read-only request line with no return value, so one
// function-pointer type fits them all and a refusal can reach the client only through the reply. A
// handler that wants to split its line must copy it first. The one function of another shape takes
// a card transaction by reference, which is why this type is declared here, outside the namespace:
// a reference needs no full definition, and the global name must match the :: used there.
struct SioCardTxn;

namespace KestravinV4::dbg {

// ---- profiling, hot addresses, cycle and host profiles, runtime switches (debug_server_cmd_profile.cpp)
void handle_phase_profile(int id, const char* line);
void handle_starv_ring(int id, const char* line);
void handle_data_shards(int id, const char* line);
void handle_vsync_query_hle(int id, const char* line);
void handle_warm_cd_route(int id, const char* line);
void handle_phase_hot(int id, const char* line);
void handle_gcp_ring(int id, const char* line);
void handle_idle_skip(int id, const char* line);
void handle_vk_perf(int id, const char* line);
void handle_game_options(int id, const char* line);
void handle_stack_profile(int id, const char* line);
void handle_xprobe(int id, const char* line);
void handle_xprobe_arm(int id, const char* line);
void handle_xprobe_watch(int id, const char* line);
void handle_ce_profile(int id, const char* line);
void handle_host_profile(int id, const char* line);

// ---- lockstep checks, ping, translation status, traces (debug_server_cmd_checks.cpp)
void handle_ping(int id, const char* line);
void handle_lockstep(int id, const char* line);
void handle_lockstep_func(int id, const char* line);
void handle_xlate(int id, const char* line);
void handle_parity_dump(int id, const char* line);
void handle_parity_ctl(int id, const char* line);
void handle_devtrace_dump(int id, const char* line);
void handle_devtrace_ctl(int id, const char* line);
void handle_latency(int id, const char* line);

// ---- frames, fingerprints, registers and RAM (debug_server_cmd_frames.cpp)
void handle_frame(int id, const char* line);
// Two command names lead here and the function gets only the id and the line, so any difference
// between them has to be read from the request line itself.
void handle_read_ram(int id, const char* line);  // read_ram and dump_ram
void handle_frame_fingerprint(int id, const char* line);
// A recording may already be requested before the first command: PSX_RECORD_FRAME sets rec_frame
// at startup and zeroes the count and overflow of g_read_watch.
void handle_record_frame(int id, const char* line);
void handle_record_frame_dump(int id, const char* line);
// The read window set by PSX_READ_WATCH lives in the same g_read_watch object as the frame
// recording's count and overflow, so a change to one use has to keep the other in mind.
void handle_record_reads_dump(int id, const char* line);
void handle_get_registers(int id, const char* line);
void handle_write_ram(int id, const char* line);
void handle_mem_words(int id, const char* line);

// ---- watchpoints and the write, read, MMIO, GP1 and call-focus traces (debug_server_cmd_watch.cpp)
void handle_wtrace_add(int id, const char* line);    // wtrace_arm and wtrace_add
void handle_wtrace_del(int id, const char* line);    // wtrace_disarm and wtrace_del
void handle_wtrace_clear(int id, const char* line);  // wtrace_reset and wtrace_clear
// arm_after_listen zeroes the whole g_watchpoints array, so no watchpoint from before that call
// survives it.
void handle_watch(int id, const char* line);
void handle_unwatch(int id, const char* line);
void handle_wtrace_disarm_all(int id, const char* line);
void handle_wtrace_range(int id, const char* line);
// The range table is not empty at the start: arm_after_listen copies in 22 presets and sets
// wtrace_count to match, before any command has added one.
void handle_wtrace_ranges(int id, const char* line);
void handle_rtrace_arm(int id, const char* line);
void handle_rtrace_ranges(int id, const char* line);
void handle_wtrace_dump(int id, const char* line);
// The boot trace's range count starts at 1 and grows by the number of ranges read from
// PSX_WTRACE_BOOT_RANGES. If that text is refused, the count stays 1 and g_ranges.env_error holds
// the reason.
void handle_wtrace_boot_dump(int id, const char* line);
void handle_wtrace_boot_summary(int id, const char* line);
void handle_wtrace_all_dump(int id, const char* line);
// The transition count is raised together with the boot count, so the environment ranges apply to
// both; code that changes one count should look at the other.
void handle_wtrace_trans_dump(int id, const char* line);
void handle_call_focus_dump(int id, const char* line);
void handle_mmio_dump(int id, const char* line);
void handle_rtrace_dump(int id, const char* line);
void handle_gp1_dump(int id, const char* line);
void handle_wtrace_stats(int id, const char* line);
void handle_wtrace_boot_stats(int id, const char* line);
void handle_wtrace_all_stats(int id, const char* line);
void handle_wtrace_trans_stats(int id, const char* line);
void handle_call_focus_stats(int id, const char* line);
void handle_rtrace_stats(int id, const char* line);
void handle_wtrace_boot_clear(int id, const char* line);  // wtrace_boot_reset
void handle_wtrace_all_reset(int id, const char* line);
void handle_wtrace_trans_reset(int id, const char* line);
void handle_call_focus_reset(int id, const char* line);
void handle_mmio_clear(int id, const char* line);
void handle_rtrace_clear(int id, const char* line);

// ---- dirty RAM, its logs, the function-entry arm list and trace (debug_server_cmd_dirty.cpp)
void handle_dirty_ram_stats(int id, const char* line);
void handle_dirty_ram_unsupported(int id, const char* line);
void handle_dirty_block_log(int id, const char* line);
void handle_dirty_flow_log(int id, const char* line);
void handle_dirty_insn_log(int id, const char* line);
void handle_dirty_insn_dump_file(int id, const char* line);
void handle_dirty_block_dump_file(int id, const char* line);
void handle_fntrace_arm(int id, const char* line);
void handle_fntrace_arm_clear(int id, const char* line);
// Entries can be present without any arm command, since startup passes PSX_FNTRACE_ARM to
// fntrace_arm_from_env.
void handle_fntrace_armed(int id, const char* line);
void handle_fntrace_clear(int id, const char* line);
void handle_fntrace_dump(int id, const char* line);

// ---- the cycle watch, the PC probes and the capture freeze frame (debug_server_cmd_probe.cpp)
void handle_cyc_watch(int id, const char* line);
// A watch armed from PSX_CYC_WATCH starts with a limit between 1 and 1024, or 16 when no limit is
// given. Its end address means something only when has_end is set, as the field is otherwise 0.
void handle_cyc_watch_dump(int id, const char* line);
void handle_cyc_watch_clear(int id, const char* line);
// The shared helpers pc_probe_parse_list and the pc_probe_arm_qv_intro functions only add
// addresses. They neither empty g_pc_probe nor set its armed flag; arm_pc_probe at startup does
// both itself around the calls, and another caller that wants a fresh, running list has to do the
// same.
void handle_pc_probe_arm(int id, const char* line);
void handle_pc_probe_dump(int id, const char* line);
void handle_pc_probe_clear(int id, const char* line);
void handle_capture_freeze(int id, const char* line);

// ---- the freeze check (debug_server_cmd_freeze.cpp)
void handle_freeze_check(int id, const char* line);

// ---- the interrupt, DMA, stack and dispatch rings (debug_server_cmd_rings.cpp)
void handle_d44_ring(int id, const char* line);
void handle_irqctx_ring(int id, const char* line);
void handle_irq_exc_stats(int id, const char* line);
void handle_dma_hold_stats(int id, const char* line);
void handle_dma_hold_ring(int id, const char* line);
void handle_sp_ring(int id, const char* line);
void handle_disp_ring(int id, const char* line);

// ---- memory-card, SIO-interrupt, event-block and CD-ROM timing traces (debug_server_cmd_card.cpp)
void handle_card_trace_dump(int id, const char* line);
void handle_card_txn_dump(int id, const char* line);
void handle_card_read_summary(int id, const char* line);
void handle_card_read_summary_reset(int id, const char* line);
void handle_card_data_writes(int id, const char* line);
void handle_card_data_writes_reset(int id, const char* line);
void handle_sio_irq_dump(int id, const char* line);
void handle_sio_irq_window(int id, const char* line);
void handle_evcb_snapshot(int id, const char* line);
void handle_evcb_walk_dump(int id, const char* line);
void handle_evcb_walk_stats(int id, const char* line);
void handle_imask_trace(int id, const char* line);
void handle_card_handoff(int id, const char* line);
void handle_cdrom_timing_dump(int id, const char* line);
// One transaction of the SIO's card log, as several appends (live: the one
// still open).
void emit_card_txn_json(const ::SioCardTxn& txn, bool live);

// ---- mods, launch timings, resident packs, netplay, capture mark, present images, window (debug_server_cmd_mods.cpp)
void handle_mod_counters(int id, const char* line);
void handle_host_launch_timings(int id, const char* line);
void handle_resident_status(int id, const char* line);
void handle_netplay_status(int id, const char* line);
void handle_resident_events(int id, const char* line);
void handle_capture_mark(int id, const char* line);
void handle_present_image_ring_stats(int id, const char* line);
void handle_render_thread(int id, const char* line);
void handle_frame_gen(int id, const char* line);
void handle_present_image_ring_get(int id, const char* line);
void handle_kernel_bless(int id, const char* line);
void handle_display_aspect(int id, const char* line);
void handle_window_size(int id, const char* line);
void handle_debug_key(int id, const char* line);
void handle_scanline(int id, const char* line);

// ---- GPU state, geometry correction and precision geometry (debug_server_cmd_geometry.cpp)
void handle_gpu_state(int id, const char* line);
void handle_geom_correction(int id, const char* line);
void handle_pgxp(int id, const char* line);
void handle_pgxp_tri_ring(int id, const char* line);
void handle_pgxp_store_ring(int id, const char* line);
void handle_pgxp_shadow(int id, const char* line);
void handle_pgxp_miss_ring(int id, const char* line);

// ---- widescreen (debug_server_cmd_widescreen.cpp)
void handle_ws_aspect_cone_site(int id, const char* line);
void handle_ws_margin(int id, const char* line);
void handle_ws_hud_mode(int id, const char* line);
void handle_ws_tag_stats(int id, const char* line);
void handle_ws_aspect(int id, const char* line);
void handle_ws_nw(int id, const char* line);
void handle_ws_backdrop_ring(int id, const char* line);
void handle_ws_ui_groups(int id, const char* line);
void handle_ws_backdrop_margin(int id, const char* line);
void handle_ws_backdrop_stretch(int id, const char* line);
void handle_ws_dbg_stretch(int id, const char* line);
void handle_ws_far_threshold(int id, const char* line);
void handle_ws_dome(int id, const char* line);
void handle_ws_dome_probe(int id, const char* line);
void handle_ws_census(int id, const char* line);
void handle_vkz3_freshfix(int id, const char* line);

// ---- the BIOS shortcut, unrunnable-dispatch and BIOS-call rings, the BIOS image, the guest TTY (debug_server_cmd_bios.cpp)
void handle_hle_dump(int id, const char* line);
// Guest text can hold quotes, backslashes and control bytes, which json_escape turns into valid
// string contents. A control byte grows to six characters, so 16 of them need 97 bytes of output
// with the terminator; a smaller buffer cuts the text short before the escape that does not fit.
void handle_guest_tty_dump(int id, const char* line);
void handle_unknown_dispatch_log(int id, const char* line);
void handle_bioscall_dump(int id, const char* line);
void handle_bios_info(int id, const char* line);

// ---- VRAM, coherence and present rings, GPU timeline, NCLIP (debug_server_cmd_render.cpp)
void handle_vram_peek(int id, const char* line);
void handle_gpu_timeline(int id, const char* line);
void handle_gl_coh_ring(int id, const char* line);
void handle_gl_present_ring(int id, const char* line);
void handle_present_ring(int id, const char* line);
void handle_nclip_stats(int id, const char* line);

// ---- OpenGL renderer diagnostics and switches (debug_server_cmd_gl.cpp)
void handle_frame_perf(int id, const char* line);
void handle_batch_sites(int id, const char* line);
void handle_gl_interp(int id, const char* line);
void handle_gl_fbo_peek(int id, const char* line);
void handle_gl_vram_diff(int id, const char* line);
void handle_post_aa(int id, const char* line);
void handle_fmv_chroma(int id, const char* line);
void handle_texture_lod(int id, const char* line);
void handle_accurate_blending(int id, const char* line);
void handle_texture_filter(int id, const char* line);
void handle_bloom(int id, const char* line);
void handle_dithering(int id, const char* line);
void handle_gl_ws_ablate(int id, const char* line);
void handle_gl_wide_fast(int id, const char* line);
void handle_gl_texwin_batch(int id, const char* line);
void handle_synth_recurse(int id, const char* line);

// ---- render passes, OpenXR and stereo (debug_server_cmd_passes.cpp)
void handle_render_pass_stats(int id, const char* line);
void handle_openxr_stats(int id, const char* line);
void handle_openxr_views(int id, const char* line);
void handle_openxr_control(int id, const char* line);
void handle_openxr_input(int id, const char* line);
void handle_openxr_hands(int id, const char* line);
void handle_stereo_stats(int id, const char* line);
void handle_stereo_dump(int id, const char* line);
void handle_render_pass_dump(int id, const char* line);
void handle_render_pass_refuse(int id, const char* line);

// ---- interrupts, timers, CD-ROM and DMA (debug_server_cmd_irq.cpp)
void handle_irq_state(int id, const char* line);
void handle_vblank_rate(int id, const char* line);
void handle_cycles_to_next_event(int id, const char* line);
void handle_timers_state(int id, const char* line);
void handle_cdrom_state(int id, const char* line);
void handle_cdrom_sector_dump(int id, const char* line);
void handle_cdrom_sector_history(int id, const char* line);
void handle_cdrom_sector_history_clear(int id, const char* line);
void handle_cdrom_command_history(int id, const char* line);
void handle_cdrom_command_history_clear(int id, const char* line);
void handle_cdrom_trace_dump(int id, const char* line);
void handle_cdrom_trace_clear(int id, const char* line);
void handle_dma_state(int id, const char* line);
void handle_dma_trace_dump(int id, const char* line);
void handle_dma_trace_clear(int id, const char* line);
void handle_dma_cdrom_history(int id, const char* line);

// ---- SIO, memory cards, SPU and audio (debug_server_cmd_sound.cpp)
void handle_sio_state(int id, const char* line);
void handle_mc_status(int id, const char* line);
void handle_spu_status(int id, const char* line);
void handle_spu_voices(int id, const char* line);
void handle_spu_ram(int id, const char* line);
void handle_spu_events(int id, const char* line);
void handle_spu_events_reset(int id, const char* line);
void handle_card_buffer_dump(int id, const char* line);
void handle_audio_stats(int id, const char* line);
void handle_audio_wav(int id, const char* line);
void handle_audio_events(int id, const char* line);
void handle_sio_arm_audit(int id, const char* line);
void handle_sio_burst_stats(int id, const char* line);
void handle_pace_state(int id, const char* line);

// ---- SIO byte trace, thread-context ring and inactive traces (debug_server_cmd_traces.cpp)
void handle_sio_trace(int id, const char* line);
void handle_sio_trace_window(int id, const char* line);
void handle_thread_ctx_ring(int id, const char* line);
void handle_chain_trace(int id, const char* line);
void handle_sio_pc_trace(int id, const char* line);
void handle_sio_ctrl_reg_trace(int id, const char* line);
void handle_restore_trace(int id, const char* line);
void handle_probe_trace(int id, const char* line);
void handle_sio_pc_window(int id, const char* line);
void handle_sio_ctrl_reg_window(int id, const char* line);
void handle_restore_trace_window(int id, const char* line);
void handle_thread_trace(int id, const char* line);
void handle_sreg_trace_dump(int id, const char* line);
void handle_sreg_trace_find(int id, const char* line);
void handle_sreg_trace_stats(int id, const char* line);
// sio_ctrl_reg_clear, restore_trace_clear, thread_trace_clear, sreg_trace_clear, probe_clear
void handle_trace_clear_inactive(int id, const char* line);

// ---- savestate requests, turbo flag, removed run control, dirty-RAM break (debug_server_cmd_state.cpp)
void handle_savestate(int id, const char* line);
void handle_savestate_status(int id, const char* line);
void handle_snapshot_status(int id, const char* line);
void handle_turbo(int id, const char* line);
void handle_turbo_state(int id, const char* line);
void handle_pause(int id, const char* line);
void handle_continue(int id, const char* line);
void handle_step(int id, const char* line);
void handle_run_to_frame(int id, const char* line);
void handle_dirty_break_range(int id, const char* line);
void handle_dirty_break_clear(int id, const char* line);
void handle_dirty_break_state(int id, const char* line);

// ---- input overrides and routes, rewind status (debug_server_cmd_input.cpp)
void handle_set_input(int id, const char* line);
// Overrides may already be in force from startup: a valid PSX_DEBUG_INITIAL_PAD_TYPE leaves
// g_input with no button pressed, centred sticks, axis set and the chosen pad type.
void handle_press(int id, const char* line);
void handle_pad_status(int id, const char* line);
void handle_rewind_status(int id, const char* line);
void handle_clear_input(int id, const char* line);
void handle_input_route_clear(int id, const char* line);
void handle_input_route_append(int id, const char* line);
void handle_input_route_start(int id, const char* line);
void handle_input_route_stop(int id, const char* line);
void handle_input_route_status(int id, const char* line);

// ---- frame history and RAM snapshots (debug_server_cmd_history.cpp)
void handle_history(int id, const char* line);
// Frame numbers have to be checked against the stored slot: a fresh history is zero-filled, and
// slot 0 is marked ~0u so that it does not pass for a recorded frame 0. The history pointer itself
// is null if its allocation failed.
void handle_get_frame(int id, const char* line);
void handle_frame_range(int id, const char* line);
void handle_frame_timeseries(int id, const char* line);
void handle_first_failure(int id, const char* line);
void handle_read_frame_ram(int id, const char* line);
// arm_after_listen replaces g_snapshots with a default object as its last step, so snapshot
// settings made earlier do not carry over.
void handle_set_snapshot(int id, const char* line);
void handle_get_snapshots(int id, const char* line);

// ---- MDEC and movie-skip state (debug_server_cmd_mdec.cpp)
void handle_mdec_state(int id, const char* line);
void handle_mdec_trace(int id, const char* line);
void handle_fmv_state(int id, const char* line);
void handle_mdec_trace_clear(int id, const char* line);

// ---- screenshots and the display ring (debug_server_cmd_screenshot.cpp)
void handle_present_screenshot(int id, const char* line);  // screenshot
void handle_screenshot_file(int id, const char* line);
void handle_screenshot_hires(int id, const char* line);
void handle_wide_full(int id, const char* line);
void handle_screenshot_wide_hires(int id, const char* line);
void handle_present_shot(int id, const char* line);
void handle_present_shot_seq(int id, const char* line);
void handle_host_osd_shot(int id, const char* line);
void handle_display_ring_get(int id, const char* line);
void handle_display_ring_aux(int id, const char* line);
void handle_display_ring_stats(int id, const char* line);
void handle_dump_buffer(int id, const char* line);
void handle_wide_shot(int id, const char* line);
// ---- quit, dispatch statistics, function and card-manager traces (debug_server_cmd_dispatch.cpp)
void handle_quit(int id, const char* line);
void handle_dispatch_stats(int id, const char* line);
void handle_segment_misses(int id, const char* line);
void handle_dispatch_check(int id, const char* line);
void handle_dispatch_tail(int id, const char* line);
void handle_card_mgr_trace(int id, const char* line);
void handle_card_mgr_clear(int id, const char* line);
// A filter can be active from the start through PSX_FN_FILTER, for example 0x1000-0x2000. There lo
// must be below hi, and the bounds are stored as typed, without the physical mask.
void handle_fn_filter(int id, const char* line);
void handle_fn_disable(int id, const char* line);
void handle_fn_clear(int id, const char* line);
void handle_fn_stats(int id, const char* line);
// The entry and exit traces have separate buffers, both prepared by trace_make in arm_after_listen
// before the environment filter is read.
void handle_fn_entry_dump(int id, const char* line);
void handle_fn_entry_tail(int id, const char* line);
void handle_fn_exit_dump(int id, const char* line);

// ---- video information, HD textures, dynamic resolution and GPU command dumps (debug_server_cmd_video.cpp)
void handle_video_info(int id, const char* line);
void handle_hd_textures(int id, const char* line);
void handle_dynres(int id, const char* line);
void handle_dynres_force(int id, const char* line);
void handle_dynres_check(int id, const char* line);
void handle_gpu_opcodes(int id, const char* line);
void handle_gpu_ring_stats(int id, const char* line);
void handle_gpu_frame_dump(int id, const char* line);

// ---- disc, CD-ROM speed and bursts, loads and the event ring (debug_server_cmd_disc.cpp)
void handle_cd_read_log(int id, const char* line);
void handle_disc_select(int id, const char* line);
void handle_cd_reinsert(int id, const char* line);
void handle_event_ring_dump(int id, const char* line);
void handle_event_ring_tail(int id, const char* line);
void handle_event_ring_clear(int id, const char* line);
void handle_cdrom_instant_rate(int id, const char* line);
void handle_cd_overwrite(int id, const char* line);
void handle_cdrom_bursts(int id, const char* line);
void handle_cdrom_timing(int id, const char* line);
void handle_turbo_loads(int id, const char* line);
void handle_turbo_audio_sink(int id, const char* line);
void handle_load_transitions(int id, const char* line);

// ---- GPU transfer histories, quad capture and GTE rings (debug_server_cmd_gte.cpp)
void handle_a0_history(int id, const char* line);
void handle_c0_history(int id, const char* line);
void handle_capture_quads(int id, const char* line);
void handle_get_quads(int id, const char* line);
void handle_gte_state(int id, const char* line);
void handle_gte_ring_dump(int id, const char* line);
void handle_gte_intpl_dump(int id, const char* line);
void handle_gte_frame_stats(int id, const char* line);
void handle_gte_latch_dump(int id, const char* line);

// ---- instruction freeze and register watches (debug_server_cmd_insn.cpp)
void handle_dirty_insn_gate(int id, const char* line);
void handle_insn_freeze(int id, const char* line);
void handle_insn_freeze_status(int id, const char* line);
void handle_insn_freeze_target(int id, const char* line);
void handle_s3_smear_watch(int id, const char* line);
void handle_callret_watch(int id, const char* line);
void handle_insn_freeze_snapshot(int id, const char* line);
void handle_ra_load_watch(int id, const char* line);

// ---- overlay loader, its switches, captures and autocompile (debug_server_cmd_overlay.cpp)
void handle_overlay_dump(int id, const char* line);
void handle_overlay_loader_status(int id, const char* line);
void handle_overlay_candidates(int id, const char* line);
void handle_overlay_static_entries(int id, const char* line);
void handle_overlay_native_ring(int id, const char* line);
void handle_overlay_shadow_dump(int id, const char* line);
void handle_overlay_shadow_detail(int id, const char* line);
void handle_overlay_cps_probe(int id, const char* line);
void handle_overlay_capture_dump(int id, const char* line);
void handle_autocompile_status(int id, const char* line);
void handle_autocompile_run(int id, const char* line);
void handle_overlay_rescan(int id, const char* line);
// On and off are separate handlers, so the direction is fixed by which function the table names
// and not by an argument; rows that swap the two would still compile.
void handle_overlay_irq_suppress_on(int id, const char* line);
void handle_overlay_irq_suppress_off(int id, const char* line);
void handle_overlay_irq_ratelimit(int id, const char* line);
void handle_overlay_native_event_granularity(int id, const char* line);
void handle_overlay_diff_on(int id, const char* line);
void handle_overlay_diff_off(int id, const char* line);
void handle_overlay_fp_dump(int id, const char* line);
// As with the other on and off pairs, the shared signature gives the compiler no way to notice a
// wrong row in the table.
void handle_overlay_native_on(int id, const char* line);
void handle_overlay_native_off(int id, const char* line);
void handle_overlay_native_block(int id, const char* line);

}  // namespace KestravinV4::dbg
