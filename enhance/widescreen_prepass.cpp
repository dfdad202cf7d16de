// The ordering-table prepass of automatic UI squash. In scaled mode the
// HUD is squeezed with the rest of the picture unless something moves it
// back; without per-title tags the engine finds it itself. Before GPU DMA
// walks a frame's ordering table, the whole list is read once: the 2D
// elements drawn at the nearest rank (where games draw their HUD) become
// items, neighbouring items form groups, and every group gets an anchor
// that the HUD transforms squeeze it about. While the DMA then walks the
// list, every header and node is checked against what was read, and the
// command being drawn against its item; any difference discards the plan
// for the rest of that list.
//
// The list is guest memory and may be anything: every read goes through
// the DMA's own address resolution (so it stays in RAM or the mod GPU-DMA
// memory and sees what the walk will see), a list longer than the node
// records, or one that loops, ends the walk with a cap rejection, and a
// command that does not fit its node ends that node. Ranks are 16-bit and
// wrap like the DMA's count of empty nodes.
//
// Emulation thread only (DMA and the GPU run there).
#include <algorithm>
#include <cstring>

#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/gpu/gpu.h"

namespace {

constexpr uint32_t k_max_nodes = 8192, k_max_items = 2048, k_walk_limit = 0x40000, k_max_dropped = 8;
constexpr uint32_t k_end = 0xFFFFFFu;
constexpr uint16_t k_no_rank = 0xFFFF;
constexpr int32_t k_join_gap = 24, k_stack_gap = 4;

struct Node {
    uint32_t key, header, count;
    uint64_t guard;
};

struct Plan {
    Node nodes[k_max_nodes];
    uint32_t node_count;
    WsUiItem items[k_max_items];
    uint32_t item_count;
    WsUiItem dropped[k_max_dropped];
    uint32_t dropped_count;
    uint16_t rank = k_no_rank;
    int32_t dense;
    uint32_t shared;  // items flagged shared
    uint32_t gen;
    WsUiPrepassStats stats;  // counters; the scalar fields above are copied in on reading
};
Plan s_p{};
Plan s_saved{};
bool s_have_saved = false;

int32_t s_squash = 0, s_in_place = 0;
int s_ll_rank = -1;  // empty nodes seen in the current walk

// Node indices sorted by key (ties by index) for the walk's checks; rebuilt
// when the plan changed since.
uint16_t s_order[k_max_nodes];
uint32_t s_order_gen = ~0u, s_order_count = ~0u;

uint32_t resolve(uint32_t addr) { return psx_mod_gpu_dma_resolve_address(addr); }
uint32_t read_at(uint32_t addr) { return psx_read_word(resolve(addr)); }

// The node's words as the walk will read them (each address resolved).
uint32_t node_words(uint32_t node, uint32_t count, uint32_t* words)
{
    for (uint32_t i = 0; i < count; i++)
        words[i] = read_at(node + 4u + 4u * i);
    return count;
}

bool squeezed() { return ws_xnum != ws_xden && ws_xden > 0; }
bool plan_wanted() { return s_squash && squeezed() && !gpu_ws_present_native_43(); }

int32_t disp_h()
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    return d.height != 0 ? d.height : 240;
}

void discard()
{
    s_p.item_count = 0;
    s_p.shared = 0;
    s_p.node_count = 0;
    s_p.gen++;
    s_p.rank = k_no_rank;
    s_p.dense = 0;
}

void stale(uint32_t reason, uint32_t key)
{
    s_p.stats.stale_why[reason - 1]++;
    s_p.stats.stale_addr = key;
    s_p.stats.rej_stale++;
    discard();
}

int32_t sext11(uint32_t v) { return static_cast<int32_t>(v << 21) >> 21; }
int32_t sext16(uint32_t v) { return static_cast<int16_t>(v & 0xFFFFu); }

// A gap between [a, a + aw) and [b, b + bw); 0 when they overlap or touch.
int32_t gap(int32_t a, int32_t aw, int32_t b, int32_t bw)
{
    const int64_t g = int64_t(std::max(a, b)) - std::min(int64_t(a) + aw, int64_t(b) + bw);
    return g > 0 ? static_cast<int32_t>(std::min<int64_t>(g, INT32_MAX)) : 0;
}
bool overlaps(int32_t a, int32_t aw, int32_t b, int32_t bw)
{
    return int64_t(a) < int64_t(b) + bw && int64_t(b) < int64_t(a) + aw;
}
bool encloses(const WsUiItem& o, const WsUiItem& i)
{
    return o.x <= i.x && o.y <= i.y && int64_t(o.x) + o.w >= int64_t(i.x) + i.w &&
           int64_t(o.y) + o.h >= int64_t(i.y) + i.h;
}

// The tracked drawing area while the list is read.
struct Area {
    int32_t left, right;
};

// The texture-and-band hash that groups items of one font or one sprite
// sheet in one 24-pixel band.
uint32_t family_key(uint32_t op, const uint32_t* w, bool polygon, int32_t y, int32_t h)
{
    const bool textured = (op & 0x04u) != 0;
    uint32_t k = 0;
    if (textured) {
        k = (w[2] >> 16) * 0x9E3779B1u;
        if (polygon) {
            // The texture page rides in the second vertex's texture word.
            const uint32_t stride = 2u + ((op & 0x10u) ? 1u : 0u);
            k ^= (w[2 + stride] >> 5) & 0xFF800u;
        }
    }
    const int32_t yc = y + h / 2;
    if (yc >= 0)
        k ^= (static_cast<uint32_t>(yc) * 43691u >> 17) & 0xF8u;
    k ^= polygon ? 1u : 2u;
    return k != 0 ? k : 1u;
}

// One drawing command of a node with a valid rank: an item, or a counted
// rejection.
void consider(uint32_t op, const uint32_t* w, int32_t len, uint32_t addr, uint16_t rank, const Area& area)
{
    WsUiPrepassStats& st = s_p.stats;
    if (s_p.item_count >= k_max_items) {
        st.rej_cap++;
        return;
    }
    const bool host = ws_bg2d_host_source(addr) != 0;
    const auto vx = [&](uint32_t v) { return host ? sext16(v) : sext11(v); };
    WsUiItem it{};
    bool polygon = false;
    if (op >= 0x20 && op < 0x40) {
        polygon = true;
        const int n = (op & 0x08u) ? 4 : 3;
        const int stride = 1 + ((op & 0x04u) ? 1 : 0) + ((op & 0x10u) ? 1 : 0);
        int32_t xs[4], ys[4];
        for (int k = 0; k < n; k++) {
            const uint32_t v = w[1 + k * stride];
            xs[k] = vx(v);
            ys[k] = sext11(v >> 16);
        }
        const int32_t lx = *std::min_element(xs, xs + n), hx = *std::max_element(xs, xs + n);
        const int32_t ly = *std::min_element(ys, ys + n), hy = *std::max_element(ys, ys + n);
        it.x = lx, it.w = hx - lx, it.y = ly, it.h = hy - ly;
        if (n == 3) {
            it.non_rect = 1;
        } else if (!ws_axis_aligned_quad(xs, ys)) {
            st.rej_not_axis++;
            it.non_rect = 1;
        }
    } else if (op < 0x60) {
        st.rej_opcode++;
        return;
    } else {
        it.x = vx(w[1]);
        it.y = sext11(w[1] >> 16);
        switch ((op >> 3) & 3u) {
        case 0: {
            const uint32_t size = w[(op & 0x04u) ? 3 : 2];
            it.w = static_cast<int32_t>(size & 0x3FFu);
            it.h = static_cast<int32_t>((size >> 16) & 0x1FFu);
            break;
        }
        case 1: it.w = it.h = 1; break;
        case 2: it.w = it.h = 8; break;
        default: it.w = it.h = 16; break;
        }
        if (it.w == 0 || it.h == 0) {
            st.rej_degenerate++;
            return;
        }
    }
    const int32_t base = ws_view_base(), sw = ws_disp_w(), sh = disp_h();
    it.x -= base;
    const bool spans = it.x <= sw / 64 && int64_t(it.x) + it.w >= sw - sw / 64;
    if (spans || (it.w > sw / 2 && it.h > sh / 4)) {
        st.rej_too_big++;
        return;
    }
    it.family = family_key(op, w, polygon, it.y, it.h);
    it.key = psx_gpu_packet_key(addr);
    it.rank = rank;
    it.opcode = static_cast<uint8_t>(op);
    it.full_width = area.right - area.left + 1 >= sw;
    it.count = static_cast<uint32_t>(len);
    it.guard = ws_prepass_packet_guard(w, it.count);
    s_p.items[s_p.item_count++] = it;
}

bool flat_panel(uint32_t op)
{
    return (op >= 0x28 && op <= 0x2B) || (op >= 0x38 && op <= 0x3B) || (op >= 0x60 && op <= 0x63);
}

// The end of the list: keep the UI rank's rectangles, their backing panels
// and the parts they enclose; group and anchor what is kept.
void finish(uint16_t top, bool any_valid)
{
    WsUiPrepassStats& st = s_p.stats;
    const uint32_t n = s_p.item_count;
    if (n == 0)
        return;
    if (!any_valid) {
        st.rej_rank += n;
        s_p.item_count = 0;
        return;
    }
    WsUiItem* it = s_p.items;
    const int32_t sw = ws_disp_w(), sh = disp_h();
    s_p.rank = top;
    static uint8_t kept[k_max_items];
    for (uint32_t i = 0; i < n; i++)
        kept[i] = !it[i].non_rect && it[i].rank == top;

    bool have_second = false;
    uint16_t second = 0;
    for (uint32_t i = 0; i < n; i++)
        if (!it[i].non_rect && it[i].rank < top && (!have_second || it[i].rank > second))
            second = it[i].rank, have_second = true;
    for (bool changed = have_second; changed;) {
        changed = false;
        for (uint32_t j = 0; j < n; j++) {
            if (kept[j] || it[j].non_rect || it[j].rank != second)
                continue;
            const bool narrow = it[j].w <= sw / 4 && it[j].h <= sh / 4;
            for (uint32_t k = 0; k < n && !kept[j]; k++) {
                if (!kept[k] || k == j)
                    continue;
                if ((flat_panel(it[j].opcode) && encloses(it[j], it[k])) ||
                    (narrow && overlaps(it[j].x, it[j].w, it[k].x, it[k].w) &&
                     gap(it[j].y, it[j].h, it[k].y, it[k].h) < 5)) {
                    kept[j] = 1;
                    st.backing_panels++;
                    changed = true;
                }
            }
        }
    }

    for (uint32_t j = 0; j < n; j++) {
        if (!it[j].non_rect || it[j].rank != top)
            continue;
        bool any = false;
        int64_t l = 0, t = 0, r = 0, b = 0;
        for (uint32_t k = 0; k < n; k++) {
            if (!kept[k] || it[k].non_rect || !overlaps(it[j].x, it[j].w, it[k].x, it[k].w) ||
                !overlaps(it[j].y, it[j].h, it[k].y, it[k].h))
                continue;
            const int64_t kl = it[k].x, kt = it[k].y, kr = kl + it[k].w, kb = kt + it[k].h;
            l = any ? std::min(l, kl) : kl, t = any ? std::min(t, kt) : kt;
            r = any ? std::max(r, kr) : kr, b = any ? std::max(b, kb) : kb;
            any = true;
        }
        if (any && l <= it[j].x && t <= it[j].y && r >= int64_t(it[j].x) + it[j].w &&
            b >= int64_t(it[j].y) + it[j].h) {
            kept[j] = 1;
            st.enclosed_parts++;
        }
    }

    uint32_t m = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (kept[i]) {
            it[m++] = it[i];
            continue;
        }
        if (s_p.dropped_count < k_max_dropped)
            s_p.dropped[s_p.dropped_count++] = it[i];
        st.rej_rank++;
    }
    s_p.item_count = m;

    const bool split_native = ws_local_viewport_cfg && ws_local_viewport_native && ws_mode == WS_MODE_NATIVE_WIDE &&
                              ws_vertical_split_active();
    s_p.dense = m >= 32 && !ws_gte_game_mode_on() && !split_native;
    ws_ui_group_assign(it, m, sw, s_p.dense, s_in_place);
    const int32_t base = ws_view_base();
    for (uint32_t i = 0; i < m; i++)
        it[i].anchor_x += base;

    // Anchor y: a group in the upper half hangs from its top, else it
    // stands on its bottom.
    for (uint32_t g = 0; g < m; g++) {
        if (it[g].root != g)
            continue;
        int64_t top_y = INT64_MAX, bottom_y = INT64_MIN;
        bool full = true;
        for (uint32_t i = 0; i < m; i++)
            if (it[i].root == g) {
                top_y = std::min<int64_t>(top_y, it[i].y);
                bottom_y = std::max<int64_t>(bottom_y, int64_t(it[i].y) + it[i].h);
                full = full && it[i].full_width;
            }
        const int32_t ay = static_cast<int32_t>((top_y + bottom_y) / 2 < sh / 2 ? top_y : bottom_y);
        const bool shared_split = ws_local_viewport_cfg && ws_mode == WS_MODE_SCALED && ws_vertical_split_active();
        for (uint32_t i = 0; i < m; i++) {
            if (it[i].root != g)
                continue;
            it[i].anchor_y = ay;
            if (shared_split && full && it[i].x < sw / 2 && int64_t(it[i].x) + it[i].w > sw / 2 && it[i].w <= sw / 2 &&
                it[i].h <= sh / 4) {
                it[i].shared = 1;
                it[i].anchor_x = base + sw / 2;
                s_p.shared++;
            }
        }
    }
}

void clear_results()
{
    const WsUiPrepassStats keep = s_p.stats;
    s_p.gen++;
    s_p.item_count = s_p.node_count = s_p.dropped_count = s_p.shared = 0;
    s_p.rank = k_no_rank;
    s_p.dense = 0;
    s_p.stats = {};
    std::memcpy(s_p.stats.stale_why, keep.stale_why, sizeof keep.stale_why);
    s_p.stats.stale_addr = keep.stale_addr;
    s_p.stats.candidates = keep.candidates;
    s_p.stats.transforms = keep.transforms;
}

int build(uint32_t start)
{
    static uint32_t words[255];
    Area area{};
    {
        GpuDrawArea a;
        gpu_get_draw_area(&a);
        area = {a.left, a.right};
    }
    uint16_t rank = k_no_rank, top = k_no_rank;
    bool any_valid = false;
    uint32_t addr = resolve(start);
    for (uint32_t walked = 0;; walked++) {
        if (walked >= k_walk_limit || s_p.node_count >= k_max_nodes - 1) {
            s_p.stats.rej_cap++;
            discard();
            return 0;
        }
        const uint32_t header = psx_read_word(addr);
        const uint32_t count = header >> 24, next = header & k_end;
        node_words(addr, count, words);
        s_p.nodes[s_p.node_count++] = {psx_gpu_packet_key(addr), header, count, ws_prepass_packet_guard(words, count)};
        if (count == 0)
            rank = static_cast<uint16_t>(rank + 1u);
        for (uint32_t i = 0; i < count;) {
            const uint32_t w0 = words[i], op = w0 >> 24;
            const int32_t len = gp0_command_word_count(op);
            if (len <= 0 || (op >= 0xA0 && op < 0xC0) || i + static_cast<uint32_t>(len) > count)
                break;
            if (op == 0xE3)
                area.left = static_cast<int32_t>(w0 & 0x3FFu);
            else if (op == 0xE4)
                area.right = static_cast<int32_t>(w0 & 0x3FFu);
            else if (op >= 0x20 && op < 0x80 && rank != k_no_rank) {
                any_valid = true;
                if (top == k_no_rank || rank > top)
                    top = rank;
                consider(op, words + i, len, resolve(addr + 4u + 4u * i), rank, area);
            }
            i += static_cast<uint32_t>(len);
        }
        if (next == k_end)
            break;
        addr = resolve(next);
    }
    finish(top, any_valid);
    return s_p.item_count > 0;
}

// The node with key, through the sorted order; -1 for none.
int32_t find_node(uint32_t key)
{
    const uint32_t n = s_p.node_count;
    if (s_order_gen != s_p.gen || s_order_count != n) {
        for (uint32_t i = 0; i < n; i++)
            s_order[i] = static_cast<uint16_t>(i);
        std::sort(s_order, s_order + n, [](uint16_t a, uint16_t b) {
            return s_p.nodes[a].key != s_p.nodes[b].key ? s_p.nodes[a].key < s_p.nodes[b].key : a < b;
        });
        s_order_gen = s_p.gen;
        s_order_count = n;
    }
    const uint16_t* at =
        std::lower_bound(s_order, s_order + n, key, [](uint16_t i, uint32_t k) { return s_p.nodes[i].key < k; });
    return at != s_order + n && s_p.nodes[*at].key == key ? *at : -1;
}

// ---- grouping ------------------------------------------------------------------------------------------

uint32_t find_root(uint32_t* parent, uint32_t i)
{
    while (parent[i] != i)
        i = parent[i] = parent[parent[i]];
    return i;
}

int32_t edge_anchor(int64_t l, int64_t r, int32_t sw)
{
    const int64_t d = 3 * (l + r);
    return d < 2 * int64_t(sw) ? 0 : d <= 4 * int64_t(sw) ? sw / 2 : sw;
}

}  // namespace

extern "C" {

int32_t gpu_ws_set_auto_ui_squash(int32_t flag)
{
    s_squash = flag != 0;
    clear_results();
    s_p.stats.candidates = s_p.stats.transforms = 0;
    return s_squash;
}

int32_t gpu_ws_set_auto_ui_in_place(int32_t flag) { return s_in_place = flag != 0; }
int32_t gpu_ws_auto_ui_squash(void) { return s_squash; }
int32_t gpu_ws_auto_ui_in_place(void) { return s_in_place; }

void ws_ui_group_assign(WsUiItem* it, uint32_t n, int32_t sw, int dense, int in_place)
{
    if (dense) {
        for (uint32_t i = 0; i < n; i++)
            it[i].anchor_x = sw / 2, it[i].root = i;
        return;
    }
    static uint32_t parent[k_max_items];
    n = std::min(n, k_max_items);
    for (uint32_t i = 0; i < n; i++)
        parent[i] = i;
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t j = i + 1; j < n; j++) {
            const int32_t hg = gap(it[i].x, it[i].w, it[j].x, it[j].w), vg = gap(it[i].y, it[i].h, it[j].y, it[j].h);
            const bool join = (overlaps(it[i].x, it[i].w, it[j].x, it[j].w) && vg <= k_stack_gap) ||
                              (it[i].family == it[j].family && hg <= k_join_gap) ||
                              (j == i + 1 && hg <= k_join_gap && vg <= k_stack_gap);
            if (join) {
                const uint32_t a = find_root(parent, i), b = find_root(parent, j);
                if (a != b)
                    parent[std::max(a, b)] = std::min(a, b);
            }
        }
    static int64_t lo[k_max_items], hi[k_max_items];
    for (uint32_t i = 0; i < n; i++)
        lo[i] = INT64_MAX, hi[i] = INT64_MIN;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t r = it[i].root = find_root(parent, i);
        lo[r] = std::min<int64_t>(lo[r], it[i].x);
        hi[r] = std::max<int64_t>(hi[r], int64_t(it[i].x) + it[i].w);
    }
    for (uint32_t i = 0; i < n; i++) {
        const int64_t l = lo[it[i].root], r = hi[it[i].root];
        it[i].anchor_x = static_cast<int32_t>(in_place ? l + (r - l) / 2 : edge_anchor(l, r, sw));
    }
}

int gpu_ws_prepass_linked_list(uint32_t addr)
{
    clear_results();
    if (!plan_wanted())
        return 0;
    return build(addr);
}

void gpu_ws_validate_linked_list_header(uint32_t addr, uint32_t header)
{
    if (s_p.item_count == 0)
        return;
    const uint32_t key = psx_gpu_packet_key(addr);
    const int32_t i = find_node(key);
    if (i < 0)
        stale(2, key);
    else if (s_p.nodes[i].header != header)
        stale(3, key);
}

void gpu_ws_validate_linked_list_node(uint32_t addr, uint32_t count)
{
    if (s_p.item_count == 0)
        return;
    const uint32_t key = psx_gpu_packet_key(addr);
    const int32_t i = find_node(key);
    if (i < 0) {
        stale(2, key);
        return;
    }
    const Node& nd = s_p.nodes[i];
    if (nd.count != count) {
        stale(4, key);
        return;
    }
    static uint32_t words[255];
    if (ws_prepass_packet_guard(words, node_words(addr, count, words)) != nd.guard)
        stale(5, key);
}

void gpu_ws_begin_linked_list(void) { s_ll_rank = -1; }
void gpu_ws_end_linked_list(void) { s_ll_rank = -1; }
void gpu_ws_restore_linked_list_rank(int rank) { s_ll_rank = rank; }
void gpu_set_gp0_linked_list_node(uint32_t, uint32_t count)
{
    if (count == 0)
        s_ll_rank++;
}

}  // extern "C"

namespace {

// The plan's item whose key is the command's, and whether the command's
// words are still the ones planned; null when no item has the key.
const WsUiItem* command_item(bool* same_words)
{
    int32_t n = 0;
    uint32_t source = 0;
    const uint32_t* words = gpu_gp0_current_command(&n, &source);
    if (source == 0xFFFFFFFFu || source == GPU_GP0_PORT_ADDR)
        return nullptr;
    const uint32_t key = psx_gpu_packet_key(source);
    for (uint32_t i = 0; i < s_p.item_count; i++) {
        const WsUiItem& it = s_p.items[i];
        if (it.key != key)
            continue;
        *same_words = n > 0 && static_cast<uint32_t>(n) == it.count &&
                      ws_prepass_packet_guard(words, static_cast<uint32_t>(n)) == it.guard;
        return &it;
    }
    return nullptr;
}

}  // namespace

extern "C" {

const WsUiItem* ws_auto_ui_item(void)
{
    if (s_p.item_count == 0 || !plan_wanted())
        return nullptr;
    bool same = false;
    const WsUiItem* it = command_item(&same);
    if (!it)
        return nullptr;
    if (same) {
        s_p.stats.candidates++;
        return it;
    }
    stale(1, it->key);
    return nullptr;
}

// A changed command is left to the transforms' own lookup, which finds
// it stale.
int ws_auto_ui_shared_item(void)
{
    if (s_p.shared == 0 || !plan_wanted())
        return 0;
    bool same = false;
    const WsUiItem* it = command_item(&same);
    return it && same && it->shared;
}

void ws_auto_ui_note_transform(void) { s_p.stats.transforms++; }

void gpu_ws_get_ui_prepass(WsUiPrepassStats* out)
{
    if (!out)
        return;
    *out = s_p.stats;
    out->items = s_p.item_count;
    out->nodes = s_p.node_count;
    out->generation = s_p.gen;
    out->rank = s_p.rank == k_no_rank ? -1 : s_p.rank;
    out->dense = s_p.dense;
}

const WsUiItem* gpu_ws_ui_prepass_items(uint32_t* count)
{
    if (count)
        *count = s_p.item_count;
    return s_p.items;
}

const WsUiItem* gpu_ws_ui_prepass_dropped(uint32_t* count)
{
    if (count)
        *count = s_p.dropped_count;
    return s_p.dropped;
}

void ws_prepass_checkpoint_save(void)
{
    std::memcpy(&s_saved, &s_p, sizeof s_p);
    s_have_saved = true;
}

void ws_prepass_checkpoint_restore(void)
{
    if (!s_have_saved)
        return;
    std::memcpy(&s_p, &s_saved, sizeof s_p);
    s_order_gen = ~0u;
}

}  // extern "C"
