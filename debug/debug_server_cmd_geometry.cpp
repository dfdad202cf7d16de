// Commands of the GPU's state, of the geometry and texture correction and
// of precision geometry: its switches, statistics and the triangle, store,
// shadow and word-miss views. The rings belong to precision geometry; each is read from its
// newest entry back, and only entries the ring still holds are listed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "enhance/pgxp_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_diag.h"

namespace KestravinV4::dbg {

namespace {

// Both bounds are inclusive. The callers below pass counts parsed from the request with a low
// bound of 1, so a count of 0 or -5 becomes 1 and the cast to size_t that follows never sees a
// negative number.
long clamp_long(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

// The newest min(total, size) entries, newest first, that pass keep, up to
// count; their ring indices come back oldest first.
template <typename Keep>
size_t collect(uint64_t total, uint32_t size, size_t count, Keep keep, std::unique_ptr<uint32_t[]>& out)
{
    // The array is sized for the largest possible result, not for the matches, because keep has
    // not run yet. The allocation does not throw, so running out of memory comes back as a null
    // pointer.
    out.reset(new (std::nothrow) uint32_t[count]);
    // SIZE_MAX can't be mistaken for a result, since n never exceeds count. Callers must test for
    // it before they use the return value as a length.
    if (!out)
        return SIZE_MAX;
    // total counts the entries ever written and size is the ring's capacity, so the smaller of the
    // two is what can still be read. An empty ring gives 0 and the loop is skipped, which also
    // keeps a size of 0 away from the modulo.
    const uint64_t held = total < size ? total : size;
    size_t n = 0;
    for (uint64_t back = 1; back <= held && n < count; back++) {
        // The entry written last sits at total - 1. With total 10 and size 4, back runs 1 to 4 and
        // visits the indices 1, 0, 3 and 2; going further back would meet slots that were already
        // overwritten.
        const uint32_t index = static_cast<uint32_t>((total - back) % size);
        if (keep(index))
            out[n++] = index;
    }
    // The search runs from the newest entry so that count keeps the most recent matches, while the
    // replies list them in the order of time. Swapping the ends inwards reverses the array in
    // place; with an odd n the middle element stays where it is.
    for (size_t i = 0; i < n / 2; i++)
        std::swap(out[i], out[n - 1 - i]);
    return n;
}

}  // namespace

// The display, the CRT ranges, the GP0 counters and drawing state as the
// GPU has them, and the widescreen engine's snapshot.
void handle_gpu_state(int id, const char*)
{
    // The structures and counters are zeroed before their getters run, so a field that a getter
    // leaves alone prints as 0 instead of stack contents.
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    uint32_t hx1 = 0, hx2 = 0, vy1 = 0, vy2 = 0, hres1 = 0, hres2 = 0;
    gpu_get_crtc_debug(&hx1, &hx2, &vy1, &vy2, &hres1, &hres2);
    uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
    gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
    GpuDrawArea a{};
    gpu_get_draw_area(&a);
    int split = 0, left_age = 0, right_age = 0;
    gpu_vertical_split_debug(&split, &left_age, &right_age);
    WsDebugInfo w{};
    gpu_ws_get_debug(&w);
    using ull = unsigned long long;
    const WsAspectConeCounters& c = w.aspect_cone;
    // The arguments are matched to the format by position only, so a new field needs its specifier
    // and its argument at the same place in both lists. The 64-bit counters go through ull because
    // %llu needs exactly that type, whatever uint64_t is on the platform. "depth" is not a field
    // of its own: it is 24 or 15, chosen from depth24.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"screen_offset_y\":%d,"
        "\"depth\":%d,\"depth24\":%d,\"disabled\":%d,\"h_display\":[%u,%u],\"v_display\":[%u,%u],\"hres1\":%u,"
        "\"hres2\":%u,\"gpustat\":\"0x%08X\",\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,\"gp0_draw\":%llu,"
        "\"gp0_env\":%llu,\"gp0_copy\":%llu,\"draw_area\":[%u,%u,%u,%u],\"draw_offset\":[%d,%d],"
        "\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d},\"ws\":{\"configured\":%d,\"active\":%d,"
        "\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,\"activation_margin\":%d,\"squash\":[%d,%d],"
        "\"mode\":%d,\"nw_extra\":%d,\"view_anchor\":%d,\"view_left\":%d,\"view_right\":%d,\"view_shift\":%d,"
        "\"view_padding\":[%d,%d],\"bg2d_generations\":%u,\"cur_frame\":%llu,\"last_tag_frame\":%u,"
        "\"last_3d_frame\":%u,\"gte_verts\":%u,\"last_world3d_frame\":%u,\"ovh_prims\":%u,\"last_ovh_frame\":%u,"
        "\"auto_ui\":{\"configured\":%d,\"in_place\":%d,\"dense\":%d,\"ot_rank\":%u,\"candidates\":%llu,"
        "\"transforms\":%llu},\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,"
        "\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,"
        "\"queue_reject\":%llu,\"queue_highwater\":[%u,%u,%u]},\"terrain_angle\":{\"calls\":%llu,\"identity_43\":%llu,"
        "\"max_vanilla\":%u,\"max_widened\":%u},\"backdrop\":{\"veto\":%d,\"eval_frame\":%u,\"rects\":%u,\"full\":%d,"
        "\"short\":%d,\"x\":[%d,%d],\"reveal\":%d,\"canon_pct\":%u,\"left_pct\":%u,\"right_pct\":%u,"
        "\"last_short\":%u,\"evaluations\":%llu,\"short_frames\":%llu}}}",
        id, d.display_x, d.display_y, d.width, d.height, d.screen_offset_y, d.depth24 ? 24 : 15, d.depth24, d.disabled,
        hx1, hx2, vy1, vy2, hres1, hres2, gpu_read_gpustat(), ull(gpu_get_gp0_count()), ull(nop), ull(fill),
        ull(draw), ull(env), ull(copy), unsigned(a.left), unsigned(a.top), unsigned(a.right), unsigned(a.bottom),
        a.offset_x, a.offset_y, split, left_age, right_age, w.configured, w.active, w.game_mode, w.present_native_43,
        w.x_margin, w.activation_margin, w.squeeze_num, w.squeeze_den, w.mode, w.nw_extra, w.view_anchor, w.view_left,
        w.view_right, w.view_shift, w.view_pad_left, w.view_pad_right, w.bg2d_generations, ull(w.cur_frame),
        w.last_tag_frame, w.last_3d_frame, w.gte_verts, w.last_world3d_frame, w.ovh_prims, w.last_ovh_frame,
        w.auto_ui_squash, w.auto_ui_in_place, w.auto_ui_dense, unsigned(w.auto_ui_rank), ull(w.auto_ui_candidates),
        ull(w.auto_ui_transforms), ull(c.calls), ull(c.identity_43), ull(c.vanilla_keep), ull(c.visible_keep),
        ull(c.guard_keep), ull(c.hysteresis_keep), ull(c.outside_reject), ull(c.queue_reject),
        w.aspect_cone_queue_max[0], w.aspect_cone_queue_max[1], w.aspect_cone_queue_max[2], ull(w.angle_calls),
        ull(w.angle_identity_43), w.angle_max_vanilla, w.angle_max_widened, w.backdrop_veto, w.backdrop_eval_frame,
        w.backdrop_rects, w.backdrop_full, w.backdrop_short, w.backdrop_x_min, w.backdrop_x_max, w.backdrop_reveal,
        w.backdrop_canon_pct, w.backdrop_left_pct, w.backdrop_right_pct, w.backdrop_last_short,
        ull(w.backdrop_evaluations), ull(w.backdrop_short_frames));
}

// Takes no arguments and changes no setting. It joins three independent sets of statistics: the
// GTE's vertex lookups, the GPU's texture correction attempts and the PGXP counters. Some keys
// differ from the variables behind them: stale is sent as "miss_unrecorded", ambiguous as
// "miss_ambiguous" and off as "no_correction".
void handle_geom_correction(int id, const char*)
{
    uint32_t lookups = 0, hits = 0, stale = 0, ambiguous = 0;
    gte_geometry_correction_stats(&lookups, &hits, &stale, &ambiguous);
    uint64_t attempts = 0, armed = 0, off = 0, no_source = 0, no_depth = 0;
    gpu_texture_correction_stats(&attempts, &armed, &off, &no_source, &no_depth);
    PGXPStats s{};
    pgxp_get_stats(&s);
    // The counters are addressed by bare index, and the order of the keys in the format gives each
    // its meaning: 0 to 20 fill the "pgxp" object from "lookups" to "nclip_corrected", and 21 to
    // 26 fill its nested "word" object. Reordering the counter array would silently relabel the
    // reply.
    const auto c = [&](int i) { return static_cast<unsigned long long>(s.counter[i]); };
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"texture_correction\":%d,\"geometry_vertex_hits\":%u,"
        "\"perspective_triangles\":%u,\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,"
        "\"no_source\":%llu,\"no_depth\":%llu},\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,"
        "\"pgxp\":{\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,"
        "\"preserve_projection\":%d,\"culling\":%d,\"lookups\":%llu,\"dataflow_hit\":%llu,\"fallback_hit\":%llu,"
        "\"native\":%llu,\"value_mismatch\":%llu,\"trunc_reject\":%llu,\"tolerance_reject\":%llu,"
        "\"depth_only\":%llu,\"w_valid\":%llu,\"produced\":%llu,\"swc2_stores\":%llu,\"ppp_produced\":%llu,"
        "\"ppp_window_fallback\":%llu,\"tri_precise\":%llu,\"tri_mixed\":%llu,\"tri_native\":%llu,"
        "\"rect_bypass\":%llu,\"rect_partial\":%llu,\"nclip_precise\":%llu,\"nclip_disagree\":%llu,"
        "\"nclip_corrected\":%llu,\"word\":{\"lookups\":%llu,\"hit\":%llu,\"untracked\":%llu,\"mismatch\":%llu,"
        "\"partial\":%llu,\"no_z\":%llu}}}",
        id, gte_geometry_correction_enabled() ? 1 : 0, gpu_texture_correction_enabled() ? 1 : 0, hits,
        gpu_texture_correction_hits(), static_cast<unsigned long long>(attempts),
        static_cast<unsigned long long>(armed), static_cast<unsigned long long>(off),
        static_cast<unsigned long long>(no_source), static_cast<unsigned long long>(no_depth), lookups, stale,
        ambiguous, pgxp_enabled(), pgxp_cpu_mode(), double(pgxp_tolerance()), pgxp_position_fallback(),
        pgxp_preserve_projection(), pgxp_culling(), c(0), c(1), c(2), c(3), c(4), c(5), c(6), c(7), c(8), c(9),
        c(10), c(11), c(12), c(13), c(14), c(15), c(16), c(17), c(18), c(19), c(20), c(21), c(22), c(23), c(24),
        c(25), c(26));
}

// Serves as both setter and query. An argument that is missing or negative leaves its switch
// alone, and the reply reads the settings back after the changes, so a request without arguments
// just reports them.
void handle_pgxp(int id, const char* line)
{
    const long geometry = arg_int(line, "geometry", -1), texture = arg_int(line, "texture", -1);
    // Geometry has to be switched before texture, because the texture setting below is evaluated
    // against the tracking state that this call leaves behind.
    if (geometry >= 0)
        gte_geometry_correction_set(geometry != 0);
    // Texture correction depends on precision tracking: set again, it is
    // re-evaluated after a geometry switch.
    if (texture >= 0)
        gpu_texture_correction_set(texture != 0);
    else if (geometry >= 0)
        gpu_texture_correction_set(gpu_texture_correction_enabled());
    const long cpu_mode = arg_int(line, "cpu_mode", -1), fallback = arg_int(line, "position_fallback", -1);
    const long preserve = arg_int(line, "preserve_projection", -1), culling = arg_int(line, "culling", -1);
    // The remaining switches are independent of each other; any value above 0 counts as on.
    if (cpu_mode >= 0)
        pgxp_set_cpu_mode(cpu_mode != 0);
    if (fallback >= 0)
        pgxp_set_position_fallback(fallback != 0);
    if (preserve >= 0)
        pgxp_set_preserve_projection(preserve != 0);
    if (culling >= 0)
        pgxp_set_culling(culling != 0);
    // A decimal number: quotes, blanks and ':' after the key are skipped.
    if (const char* key = std::strstr(line, "\"tolerance\"")) {
        // 11 is the length of the key with its two quotes, so p starts just behind the closing
        // quote.
        const char* p = key + 11;
        // Skipping quotes as well lets the value be given as a number or as a string: both
        // "tolerance": 0.5 and "tolerance": "0.5" arrive at the 0.
        while (*p == ' ' || *p == '\t' || *p == '"' || *p == ':')
            p++;
        // The first character is checked because strtod returns 0 for text that is no number,
        // which would turn a null or a word into a tolerance of 0. strtod itself stops at the
        // comma, quote or brace behind the number.
        if ((*p >= '0' && *p <= '9') || *p == '.' || *p == '-')
            pgxp_set_tolerance(static_cast<float>(std::strtod(p, nullptr)));
    }
    // The five reasons are positional too: config, area, fill, threshold and present, in the order
    // in which the reply names them.
    uint64_t tris = 0, clears = 0, seams = 0, reasons[5] = {};
    gl_renderer_pgxp_render_stats(&tris, &clears, &seams);
    gl_renderer_pgxp_depth_clear_reasons(reasons);
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,"
        "\"preserve_projection\":%d,\"culling\":%d,\"suppress\":%u,\"active\":%d,\"depth_buffer\":%d,"
        "\"depth_tris\":%llu,\"depth_clears\":%llu,\"seam_tris\":%llu,\"depth_clear_reasons\":{\"config\":%llu,"
        "\"area\":%llu,\"fill\":%llu,\"threshold\":%llu,\"present\":%llu}}",
        id, pgxp_enabled(), pgxp_cpu_mode(), double(pgxp_tolerance()), pgxp_position_fallback(),
        pgxp_preserve_projection(), pgxp_culling(), static_cast<unsigned>(pgxp_test_suppress_depth()),
        pgxp_test_active(), gl_renderer_get_pgxp_depth(), static_cast<unsigned long long>(tris),
        static_cast<unsigned long long>(clears), static_cast<unsigned long long>(seams),
        static_cast<unsigned long long>(reasons[0]), static_cast<unsigned long long>(reasons[1]),
        static_cast<unsigned long long>(reasons[2]), static_cast<unsigned long long>(reasons[3]),
        static_cast<unsigned long long>(reasons[4]));
}

// Lists triangles that pass the frame, pass and box filters together. count limits the matches and
// not the entries searched, so a narrow filter can reach back through everything the ring holds.
void handle_pgxp_tri_ring(int id, const char* line)
{
    // -1 stands for no filter, which leaves 0 usable as a real frame or pass number.
    const long frame = arg_int(line, "frame", -1), pass = arg_int(line, "pass", -1);
    // The box applies only when x0 is given.
    char probe[4];
    // Only the presence of x0 matters here; the text copied to probe is never read, and the number
    // itself is parsed separately below.
    const bool box = json_get_str(line, "x0", probe, sizeof probe) != nullptr;
    // The bounds are inclusive, and a side that is not given falls back to -2048 or 2047.
    const long x0 = arg_int(line, "x0", -2048), y0 = arg_int(line, "y0", -2048);
    const long x1 = arg_int(line, "x1", 2047), y1 = arg_int(line, "y1", 2047);
    const size_t count = size_t(clamp_long(arg_int(line, "count", 4096), 1, 16384));
    const PgxpTriangleDetail* ring = nullptr;
    uint32_t size = 0;
    const uint64_t total = pgxp_tri_ring(&ring, &size);
    std::unique_ptr<uint32_t[]> picked;
    // A ring that does not exist yet gives an empty list, not an error. collect is then not called
    // and picked stays null, which is harmless because n is 0 and the output loop never indexes
    // it.
    const size_t n = !ring || !size ? 0 : collect(total, size, count, [&](uint32_t i) {
        const PgxpTriangleDetail& t = ring[i];
        // The pass is compared by its low eight bits, so a request for 257 selects pass 1.
        if ((frame >= 0 && t.frame != static_cast<unsigned long>(frame)) || (pass >= 0 && t.pass != (pass & 0xFF)))
            return false;
        if (!box)
            return true;
        // One vertex inside the box is enough. Edges are not tested, so a triangle that surrounds
        // the box without a corner in it is not listed.
        for (int v = 0; v < 3; v++)
            if (t.x[v] >= x0 && t.x[v] <= x1 && t.y[v] >= y0 && t.y[v] <= y1)
                return true;
        return false;
    }, picked);
    // This must come before the header is written, since n is both printed as the count and used
    // as the loop limit.
    if (n == SIZE_MAX) {
        send_error(id, "oom");
        return;
    }
    // The reply grows in a string because up to 16384 triangles may be listed; piece is only the
    // scratch for one fragment at a time.
    std::string text;
    char piece[256];
    std::snprintf(piece, sizeof piece, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"tris\":[", id,
                  static_cast<unsigned long long>(total), static_cast<int>(n));
    text += piece;
    for (size_t k = 0; k < n; k++) {
        const PgxpTriangleDetail& t = ring[picked[k]];
        // This opens the object and its "v" array, which stay open until the three vertices have
        // been added.
        std::snprintf(piece, sizeof piece, "%s{\"seq\":%llu,\"f\":%u,\"a\":\"0x%08X\",\"op\":\"0x%02X\",\"pass\":%u,\"v\":[",
                      k ? "," : "", static_cast<unsigned long long>(t.sequence), t.frame, t.source, t.opcode, t.pass);
        text += piece;
        for (int v = 0; v < 3; v++) {
            // A vertex is an array without keys to keep the reply short. Its order is lookup,
            // word, x, y, x16, y16, precise, depth, and a client has to rely on it.
            std::snprintf(piece, sizeof piece, "%s[%u,\"0x%08X\",%d,%d,%d,%d,%u,%u]", v ? "," : "", t.lookup[v],
                          t.word[v], t.x[v], t.y[v], t.x16[v], t.y16[v], t.precise[v], t.depth[v]);
            text += piece;
        }
        text += "]}";
    }
    text += "]}";
    reply_append(text.data(), text.size());
}

// Lists recorded stores, filtered by address range, program counter and frame. The range is half
// open: addr_lo 0x80010000 with addr_hi 0x80010004 selects the addresses 0x80010000 to 0x80010003.
void handle_pgxp_store_ring(int id, const char* line)
{
    uint32_t lo = 0, hi = 0xFFFFFFFFu, pc = 0;
    arg_addr(line, "addr_lo", &lo);
    arg_addr(line, "addr_hi", &hi);
    // Whether a pc was given is kept apart from its value, so that 0 is not needed as a marker for
    // no filter.
    const bool by_pc = arg_addr(line, "pc", &pc);
    const long frame = arg_int(line, "frame", -1);
    const size_t count = size_t(clamp_long(arg_int(line, "count", 1024), 1, 65536));
    const PgxpStoreRecord* ring = nullptr;
    uint32_t size = 0;
    const uint64_t total = pgxp_store_ring(&ring, &size);
    // Here a missing ring is reported as an error, so the client can tell an engine that never ran
    // from a filter that matched nothing. The test also guarantees a size above 0 for the modulo
    // in collect.
    if (!ring || !size) {
        send_error(id, "pgxp store ring not allocated (engine never armed)");
        return;
    }
    std::unique_ptr<uint32_t[]> picked;
    const size_t n = collect(total, size, count, [&](uint32_t i) {
        const PgxpStoreRecord& r = ring[i];
        return (frame < 0 || r.frame == static_cast<unsigned long>(frame)) && r.address >= lo && r.address < hi &&
               (!by_pc || r.pc == pc);
    }, picked);
    if (n == SIZE_MAX) {
        send_error(id, "oom");
        return;
    }
    std::string text;
    char piece[320];
    std::snprintf(piece, sizeof piece, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"stores\":[", id,
                  static_cast<unsigned long long>(total), static_cast<int>(n));
    text += piece;
    for (size_t k = 0; k < n; k++) {
        const PgxpStoreRecord& r = ring[picked[k]];
        // "src_flags" describes the source of the store and "dst_flags" prints the record's own
        // flags; "src_live" comes from source_current.
        std::snprintf(piece, sizeof piece,
                      "%s{\"seq\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"a\":\"0x%08X\",\"v\":\"0x%08X\",\"op\":\"0x%02X\","
                      "\"reg\":%u,\"src_live\":%u,\"src_flags\":%u,\"dst_flags\":%u,\"x16\":%d,\"y16\":%d}",
                      k ? "," : "", static_cast<unsigned long long>(r.sequence), r.frame, r.pc, r.address, r.value,
                      r.opcode, r.reg, r.source_current, r.source_flags, r.flags, r.x, r.y);
        text += piece;
    }
    text += "]}";
    reply_append(text.data(), text.size());
}

// Reads consecutive shadow slots, starting at a register index or a memory address. It uses a
// fixed buffer, so the number of slots is limited by count and by the room left in the text.
void handle_pgxp_shadow(int id, const char* line)
{
    char space[16] = "";
    json_get_str(line, "space", space, sizeof space);
    // Anything other than "gpr" or "gte", including a missing argument, selects memory. The kind
    // then decides whether the start comes from "index" or from "addr".
    const int kind = std::strcmp(space, "gpr") == 0 ? 1 : std::strcmp(space, "gte") == 0 ? 2 : 0;
    uint32_t key = 0;
    if (kind)
        key = static_cast<uint32_t>(arg_int(line, "index", 0));
    else
        arg_addr(line, "addr", &key);
    const long count = clamp_long(arg_int(line, "count", 1), 1, 256);
    char text[28800];
    int n = std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"slots\":[", id);
    // The stop mark leaves 129 bytes. An entry with a one-digit live flag and all its other
    // numbers at their widest takes 121 characters, and the closing brackets with the terminator
    // take 3, so an entry begun at the mark still fits.
    for (long i = 0; i < count && n <= 28671; i++) {
        int live = 0;
        uint32_t value = 0, flags = 0, z = 0;
        int32_t x = 0, y = 0;
        // The first slot that can't be read ends the list; the slots before it are still sent,
        // with ok set to true.
        if (!pgxp_debug_shadow(kind, key, &live, &value, &flags, &x, &y, &z))
            break;
        n += std::snprintf(text + n, sizeof text - size_t(n),
                           "%s{\"key\":\"0x%08X\",\"live\":%d,\"value\":\"0x%08X\",\"flags\":%u,\"x16\":%d,\"y16\":%d,"
                           "\"z\":%u}",
                           i ? "," : "", key, live, value, flags, x, y, z);
        // Registers are numbered one by one, while memory is shadowed by the word: from
        // 0x80010000, a count of 3 reads 0x80010000, 0x80010004 and 0x80010008.
        key += kind ? 1 : 4;
    }
    n += std::snprintf(text + n, sizeof text - size_t(n), "]}");
    // snprintf returns the length it wanted to write, not what it wrote, so the length is capped
    // at the buffer's contents before it is sent.
    reply_append(text, std::min(size_t(n), sizeof text - 1));
}

// Has no filters, so it needs no index array: the wanted entries are one contiguous run at the end
// of the ring and are read in place.
void handle_pgxp_miss_ring(int id, const char* line)
{
    long want = arg_int(line, "count", 256);
    // A count of 0 or less is kept as 0 and not raised to 1, which lets a client fetch just the
    // total with an empty list.
    if (want < 1)
        want = 0;
    const PgxpWordMiss* ring = nullptr;
    uint32_t size = 0;
    const uint64_t total = pgxp_word_miss_ring(&ring, &size);
    // n shrinks to the smallest of total, size and want. A null ring or a size of 0 ends at 0, so
    // the modulo in the loop below never divides by zero.
    uint64_t n = ring ? total : 0;
    if (n > size)
        n = size;
    if (n > static_cast<unsigned long>(want))
        n = static_cast<uint64_t>(want);
    // The table is indexed by the reason code, 1 to 4; code 0 and anything above 4 print as "?".
    static const char* const k_reasons[] = {"?", "untracked", "mismatch", "partial", "no_z"};
    std::string text;
    char piece[256];
    std::snprintf(piece, sizeof piece, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id,
                  static_cast<unsigned long long>(total));
    text += piece;
    for (uint64_t k = 0; k < n; k++) {
        // Starts n entries before the end, oldest first. With total 10, size 4 and n 3, the
        // positions 7, 8 and 9 map to the slots 3, 0 and 1.
        const PgxpWordMiss& m = ring[(total - n + k) % size];
        std::snprintf(piece, sizeof piece,
                      "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"packet\":\"0x%08X\",\"shadow\":\"0x%08X\",\"flags\":%u,"
                      "\"live\":%u,\"reason\":\"%s\"}",
                      k ? "," : "", static_cast<unsigned long long>(m.sequence), m.address, m.value, m.shadow_value,
                      m.flags, m.current, m.reason <= 4 ? k_reasons[m.reason] : "?");
        text += piece;
    }
    text += "]}";
    reply_append(text.data(), text.size());
}

}  // namespace KestravinV4::dbg
