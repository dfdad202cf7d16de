// The widescreen census and the engine's debug output. Tuning the engine
// for a title means finding which primitives overhang the 4:3 screen, where
// the camera was and why a HUD element was or was not moved: the GPU
// appends one fixed row per drawing command to a ring, which a debug
// command writes out as CSV; the snapshot and the auto-UI fragment gather
// the rest. Nothing here changes the emulation.
//
// The ring (2,097,152 rows of 24 bytes) is allocated zeroed at the first
// row; a failed allocation switches the census off. A dump is written only
// under a plain file name inside the dump folder, never at a path the
// requester chose.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"

namespace {

constexpr uint64_t k_rows = 0x200000u;
// Fixed scratchpad addresses, not a per-title setting: for a game that keeps something else there,
// the cam_x and cam_y columns show that instead.
constexpr uint32_t k_cam_x = 0x1F800176u, k_cam_y = 0x1F800186u;

// Null until the first row is recorded, and still null after a failed allocation; readers must
// test it.
WsCensusRow* s_ring = nullptr;
std::string s_dump_folder = ".";

int16_t scratch_half(uint32_t addr)
{
    const uint8_t* sp = memory_get_scratchpad_ptr();
    if (!sp)
        return 0;
    int16_t v;
    // The mask turns a guest address into an even offset within the 1 KiB scratchpad (0x1F800176
    // gives 0x176), so the two bytes copied can't run past its end.
    std::memcpy(&v, sp + (addr & 0x3FEu), 2);
    return v;
}

// A name with no directory part and nothing that walks out of the folder.
bool plain_name(const char* name)
{
    if (!name || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    // Both kinds of slash are refused on every host, as are control characters. The unsigned cast
    // keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and being refused.
    for (const char* p = name; *p; p++)
        if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20)
            return false;
    return true;
}

// The JSON appender: stops adding entries once fewer than margin bytes
// remain, so the fragment stays well-formed.
struct Out {
    char* buf;
    // Length written so far, without the terminator; it never exceeds size - 1.
    int size, n = 0;
    bool put(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (n >= size)
            return false;
        va_list ap;
        va_start(ap, fmt);
        const int w = std::vsnprintf(buf + n, static_cast<size_t>(size - n), fmt, ap);
        va_end(ap);
        if (w < 0)
            return false;
        // vsnprintf returns the length it wanted, not what it stored. With size 100, n 90 and a
        // 20-byte entry, n becomes 99, the text really present. A cut entry still returns true, so
        // callers check room() first.
        n = w >= size - n ? size - 1 : n + w;
        return true;
    }
    bool room(int margin) const { return size - n > margin; }
};

}  // namespace

extern "C" {

// The recording functions below don't test this switch; their callers have to.
int32_t ws_census_on = 1;
// Counts every row ever recorded and isn't reset by switching the census; row s lives in slot s %
// k_rows while it is among the newest k_rows.
uint64_t ws_census_seq = 0;

int32_t gpu_ws_census_set(int32_t flag) { return ws_census_on = flag != 0; }
uint64_t gpu_ws_census_seq(void) { return ws_census_seq; }

void gpu_ws_census_set_dump_folder(const char* folder) { s_dump_folder = folder && *folder ? folder : "."; }

void ws_census_record(const WsCensusRow* row)
{
    if (!s_ring) {
        s_ring = static_cast<WsCensusRow*>(std::calloc(k_rows, sizeof(WsCensusRow)));
        if (!s_ring) {
            // Switching off keeps a caller that honours the flag from retrying the large
            // allocation on every drawing command. Setting the flag again allows another attempt.
            ws_census_on = 0;
            return;
        }
    }
    s_ring[ws_census_seq++ % k_rows] = *row;
}

// Call while the drawing command is still the current GP0 command and has its first vertex word:
// w[1] is read without a test.
void ws_census_note_command(uint32_t opcode)
{
    int32_t count = 0;
    uint32_t source = 0xFFFFFFFFu;
    const uint32_t* w = gpu_gp0_current_command(&count, &source);
    WsCensusRow r;
    r.frame = static_cast<uint32_t>(s_frame_count);
    r.src_addr = source;
    r.cam_x = scratch_half(k_cam_x);
    r.cam_y = scratch_half(k_cam_y);
    const bool wide_x = g_bg2d_host_size != 0 && gpu_ws_wide_vertex_x();
    // A vertex x is normally an 11-bit signed field, widened by shifting its sign bit to the top
    // and back: 0x7FF becomes -1. With wide vertices all 16 bits count, so 0x500 stays 1280 where
    // the 11-bit reading gives -768.
    r.x = static_cast<int16_t>(wide_x ? static_cast<int16_t>(w[1] & 0xFFFFu) : static_cast<int32_t>(w[1] << 21) >> 21);
    // y is read as 11 bits in both cases: an upper halfword of 0x7F0 becomes -16.
    r.y = static_cast<int16_t>(static_cast<int32_t>((w[1] >> 16) << 21) >> 21);
    int32_t lo = 0, hi = 0;
    prim_sx_extent(opcode, &lo, &hi);
    r.xmin = static_cast<int16_t>(lo);
    r.xmax = static_cast<int16_t>(hi);
    GpuDrawArea a;
    gpu_get_draw_area(&a);
    // The draw area's left edge tells apart rows drawn into frame buffers that lie side by side in
    // VRAM.
    r.base_x = static_cast<int16_t>(a.left);
    r.opcode = static_cast<uint8_t>(opcode);
    r.tagged = static_cast<uint8_t>(psx_ws_prim_is_tagged());
    ws_census_record(&r);
}

// Returns the number of rows written, both frame bounds included, or -1 for a refused name or a
// failed open or close. Before any row exists the result is 0 whatever the name, and no file is
// made; otherwise an existing file of that name is replaced.
int32_t gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* name)
{
    if (!s_ring)
        return 0;
    if (!plain_name(name))
        return -1;
    const std::string path = s_dump_folder + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return -1;
    std::fputs("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n", f);
    const uint64_t n = ws_census_seq < k_rows ? ws_census_seq : k_rows;
    int32_t written = 0;
    // Goes from the oldest kept row to the newest: with 2,097,162 rows recorded it starts at row
    // 10, as the first ten are overwritten. The whole ring is scanned, without stopping at the
    // first frame past the range.
    for (uint64_t s = ws_census_seq - n; s < ws_census_seq; s++) {
        const WsCensusRow& r = s_ring[s % k_rows];
        if (r.frame < first_frame || r.frame > last_frame)
            continue;
        std::fprintf(f, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src_addr, r.cam_x, r.cam_y, r.x, r.y,
                     r.xmin, r.xmax, r.base_x, r.opcode, r.tagged);
        written++;
    }
    // Buffered rows may reach the disk only at the close, so a failure there turns the count into
    // -1.
    return std::fclose(f) == 0 ? written : -1;
}

// Like the backdrop ring, this gives members without enclosing braces. The result is the length
// stored, or 0 with nothing written for a null or empty buffer.
int psx_ws_ui_groups_json(char* buf, int size)
{
    if (!buf || size <= 0)
        return 0;
    WsUiPrepassStats st;
    gpu_ws_get_ui_prepass(&st);
    uint32_t n = 0, nd = 0;
    const WsUiItem* items = gpu_ws_ui_prepass_items(&n);
    const WsUiItem* dropped = gpu_ws_ui_prepass_dropped(&nd);
    const int active = ws_xnum != ws_xden && !gpu_ws_present_native_43();
    Out o{buf, size};
    buf[0] = 0;
    // "join_gap" is a literal here, not read from the prepass, and "disp_x" is 0 whenever the
    // squeeze isn't active.
    o.put("\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,"
          "\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,\"rank\":%u,"
          "\"stale\":%u},\"stale_why\":[%u,%u,%u,%u,%u],\"stale_addr\":\"0x%08X\",\"backing_panels\":%u,"
          "\"enclosed_parts\":%u,\"n\":%u,",
          active, gpu_ws_auto_ui_squash(), st.dense, st.rank, active ? ws_view_base() : 0, ws_disp_w(), 24,
          st.rej_opcode, st.rej_not_axis, st.rej_degenerate, st.rej_too_big, st.rej_cap, st.rej_rank, st.rej_stale,
          st.stale_why[0], st.stale_why[1], st.stale_why[2], st.stale_why[3], st.stale_why[4], st.stale_addr,
          st.backing_panels, st.enclosed_parts, st.items);
    o.put("\"rank_dropped\":[");
    // Dropped entries come first and may use the buffer until 120 bytes remain. Since an item
    // needs more than 220, a long dropped list can leave "items" empty, while "n" still reports
    // the prepass count.
    for (uint32_t i = 0; i < nd && o.room(120); i++)
        o.put("%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}", i ? "," : "", dropped[i].opcode,
              dropped[i].rank, dropped[i].x, dropped[i].w, dropped[i].y, dropped[i].h);
    o.put("],\"items\":[");
    for (uint32_t i = 0; i < n && o.room(220); i++) {
        const WsUiItem& it = items[i];
        const int32_t yc = it.y + it.h / 2;
        // The JSON names differ from the fields: "key" carries the item's family, "src" its key,
        // and "family" is 1 for opcodes below 0x60, else 2. "band" is the vertical centre in
        // 24-pixel strips: y 200 with h 16 gives 208 / 24 = 8, and centres above 0 give 0.
        o.put("%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d,"
              "\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
              i ? "," : "", i, it.opcode, it.family, it.root, it.x, it.w, it.y, it.h,
              yc < 0 ? 0u : static_cast<uint32_t>(yc / 24) & 31u, it.opcode < 0x60 ? 1u : 2u, it.anchor_x, it.key);
    }
    o.put("]");
    return o.n;
}

void gpu_ws_get_debug(WsDebugInfo* info)
{
    if (!info)
        return;
    // Gathered in a zeroed local and copied out at the end, so the caller's struct is replaced in
    // one assignment.
    WsDebugInfo d{};
    gpu_ws_get_squeeze(&d.squeeze_num, &d.squeeze_den);
    // The squeeze is 1/1 outside scaled mode, so configured and active both stay 0 in native-wide
    // mode; nw_extra shows whether that one is widening.
    d.configured = d.squeeze_num != d.squeeze_den;
    d.present_native_43 = gpu_ws_present_native_43();
    d.active = d.configured && !d.present_native_43;
    d.game_mode = ws_game_mode();
    d.x_margin = psx_ws_x_margin();
    d.activation_margin = psx_ws_activation_margin();
    d.mode = ws_mode;
    d.nw_extra = ws_nw_extra();
    d.view_anchor = ws_view_anchoring();
    WsView v;
    ws_view_current(&v);
    d.view_left = v.left, d.view_right = v.right, d.view_shift = v.shift;
    d.view_pad_left = v.pad_left, d.view_pad_right = v.pad_right;
    d.cur_frame = s_frame_count;
    d.bg2d_generations = g_bg2d_host_generation;
    WsGateDebug g;
    gpu_ws_get_gate_debug(&g);
    d.last_tag_frame = ws_last_tag_stamp;
    d.last_3d_frame = g.last_gte_stamp;
    d.gte_verts = g.gte_prev_verts;
    d.last_world3d_frame = g.sust_world3d_stamp;
    d.ovh_prims = g.ovh_prev;
    d.last_ovh_frame = g.sust_ovh_stamp;
    WsUiPrepassStats ui;
    gpu_ws_get_ui_prepass(&ui);
    d.auto_ui_squash = gpu_ws_auto_ui_squash();
    d.auto_ui_in_place = gpu_ws_auto_ui_in_place();
    d.auto_ui_dense = ui.dense;
    d.auto_ui_rank = ui.rank;
    d.auto_ui_candidates = ui.candidates;
    d.auto_ui_transforms = ui.transforms;
    gpu_ws_get_aspect_cone_debug(&d.aspect_cone, d.aspect_cone_queue_max);
    WsAngleDebug a;
    gpu_ws_get_angle_debug(&a);
    d.angle_calls = a.calls, d.angle_identity_43 = a.identity_43;
    d.angle_max_vanilla = a.max_vanilla, d.angle_max_widened = a.max_widened;
    WsBackdropCoverage b;
    ws_bdx_results(&b);
    d.backdrop_veto = ws_bdx_veto();
    d.backdrop_eval_frame = b.eval_frame;
    d.backdrop_rects = b.rects;
    d.backdrop_last_short = b.last_short;
    d.backdrop_full = b.full;
    d.backdrop_short = b.is_short;
    // Without rectangles there is no measured extent, so 0 is reported instead of whatever the
    // bounds hold.
    d.backdrop_x_min = b.rects ? b.x_min : 0;
    d.backdrop_x_max = b.rects ? b.x_max : 0;
    d.backdrop_reveal = b.reveal;
    d.backdrop_canon_pct = b.canon_pct, d.backdrop_left_pct = b.left_pct, d.backdrop_right_pct = b.right_pct;
    d.backdrop_evaluations = b.evaluations, d.backdrop_short_frames = b.short_frames;
    *info = d;
}

}  // extern "C"
