// Widescreen tags on GP0 packets: which primitives are HUD (kept at their
// size, anchored to a screen edge), world, screen masks or tiled strips.
// The game cannot tell, so code that knows (compiled overlay code at the
// title's sprite functions, mods) tags the packet by its guest address while
// it builds the frame, and the GPU asks here when it executes the command.
//
// A tag is keyed by the packet's word-aligned physical address
// (psx_gpu_packet_key), is valid in the frame it was made and the two after
// it, and usually carries a guard: the command's word count and a hash of
// its words, so that a packet address the game reuses for other content does
// not inherit the tag. Every table is open-addressed with a fixed window of
// probes from the home slot (key >> 2), so a lookup on every drawing command
// is a handful of compares; a full window evicts a stale probe, else the
// home slot (a lost tag only leaves one primitive untransformed).
//
// Emulation thread only; the render thread sees the classification inside
// each recorded draw.
#include <cmath>
#include <cstring>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/gpu/gpu.h"

namespace {

constexpr uint64_t k_fnv_basis = 0x14650FB0739D0383ull;  // this engine's own basis
constexpr uint64_t k_fnv_prime = 0x100000001B3ull;
constexpr uint32_t k_big = 4096, k_small = 256, k_probes = 8, k_role_probes = 4;
constexpr uint32_t k_tag_life = 2;  // frames after the tagging frame
constexpr int32_t k_max_words = 16;

uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }
// Commands the CPU wrote through the port (or from nowhere known) have no
// packet and so no tag.
bool unknown_source(uint32_t s) { return s == 0xFFFFFFFFu || s == GPU_GP0_PORT_ADDR; }
bool fresh(uint32_t tagged, uint32_t now) { return now - tagged <= k_tag_life; }

// ---- the tables ----------------------------------------------------------------------------------------
struct AnchorSlot {
    uint32_t key, frame;
    int8_t sign;
    uint8_t valid;
    uint32_t count;
    uint64_t guard;
};
struct TagSlot {
    uint32_t key, frame;
    int32_t anchor_x;
    uint32_t step, width, screen, count;
    uint64_t guard;
    int32_t x0, x1, left, right;
};
struct RepeatSlot {
    uint32_t key, frame, step;
    uint8_t valid;
    uint32_t count;
    uint64_t guard;
};
struct RadialSlot {
    uint32_t key, frame, unit, shape[2];
    uint8_t valid;
    uint32_t count;
    uint64_t guard;
    float scale;
};
struct RoleSlot {
    uint32_t key, frame;
    int8_t hud_sign;
    uint8_t world;
};

// Everything a checkpoint keeps, in one record.
struct TagState {
    AnchorSlot hud[k_big], background[k_big], reveal[k_big], screen_mask[k_big];
    TagSlot tags[k_big];
    RepeatSlot repeat[k_small];
    RadialSlot radial[k_small];
    RoleSlot roles[k_big];
    WsTagStats hud_stats, background_stats;
    uint32_t last_tag_stamp;
    // Any background tag stored, and the frame of the last.
    uint8_t background_used;
    uint32_t background_frame;
};
TagState s_t{};
TagState s_saved{};
bool s_have_saved = false;

// The slot a new tag for key takes: the first probe that is empty or has
// the key; else the last probe (past the home slot) whose tag is stale;
// else the home slot.
template <class Slot, uint32_t N>
Slot& insert_slot(Slot (&table)[N], uint32_t key, uint32_t probes)
{
    const uint32_t now = frame_now(), home = (key >> 2) & (N - 1);
    for (uint32_t p = 0; p < probes; p++) {
        Slot& s = table[(home + p) & (N - 1)];
        if (s.key == 0 || s.key == key)
            return s;
    }
    for (uint32_t p = probes - 1; p >= 1; p--) {
        Slot& s = table[(home + p) & (N - 1)];
        if (!fresh(s.frame, now))
            return s;
    }
    return table[home];
}

// The command's words and count as the GPU holds them (count 0 unknown).
struct Command {
    const uint32_t* words;
    int32_t count;
    uint32_t source;
};
Command current()
{
    Command c;
    c.words = gpu_gp0_current_command(&c.count, &c.source);
    if (c.count < 0 || c.count > k_max_words)
        c.count = 0;
    return c;
}

bool in_guest_memory(uint32_t addr, uint32_t bytes)
{
    if (psx_mod_gpu_dma_memory_contains(addr, bytes))
        return true;
    const uint32_t p = addr & 0x1FFFFFFFu;
    return p < g_psx_ram_size && g_psx_ram_size - p >= bytes;
}

// The key of the packet whose command is executed (its link word just
// before the command); 0 for none.
uint32_t packet_key_before(const Command& c) { return unknown_source(c.source) ? 0 : psx_gpu_packet_key(c.source - 4u); }

// The guard wanted for the command being executed.
uint64_t command_guard(const Command& c) { return ws_prepass_packet_guard(c.words, static_cast<uint32_t>(c.count)); }

bool scaled_squeezed() { return ws_xnum != ws_xden; }
bool native_wide_wider() { return ws_mode == WS_MODE_NATIVE_WIDE && 4 * int64_t(ws_cfg_den) < 3 * int64_t(ws_cfg_num); }

// Reads the command at addr and stores its guard; false when it cannot be.
bool guard_of(uint32_t addr, uint32_t* count, uint64_t* guard)
{
    uint32_t words[k_max_words];
    const int32_t n = ws_hud_command_words(addr, words, k_max_words);
    if (n <= 0)
        return false;
    *count = static_cast<uint32_t>(n);
    *guard = ws_prepass_packet_guard(words, *count);
    return true;
}

bool put_anchor(AnchorSlot (&table)[k_big], uint32_t packet, int8_t sign)
{
    uint32_t count;
    uint64_t guard;
    const uint32_t key = psx_gpu_packet_key(packet);
    if (key == 0 || !guard_of(packet, &count, &guard))
        return false;
    insert_slot(table, key, k_probes) = {key, frame_now(), sign, 1, count, guard};
    return true;
}

int8_t sign_of(int32_t v) { return static_cast<int8_t>(v < 0 ? -1 : v > 0 ? 1 : 0); }

void put_tag(uint32_t packet, const TagSlot& fields)
{
    const uint32_t key = psx_gpu_packet_key(packet);
    if (key == 0)
        return;
    TagSlot t = fields;
    t.key = key;
    t.frame = frame_now();
    // The guard is of the command after the link word (or, for a tag given
    // the command's own address, of that command).
    if (t.screen && !guard_of(packet + 4u, &t.count, &t.guard) && !guard_of(packet, &t.count, &t.guard)) {
        t.count = 0;
        t.guard = ws_prepass_packet_guard(nullptr, 0);
    }
    insert_slot(s_t.tags, key, k_probes) = t;
}

// The tag in force for the command with source s (packet address s - 4,
// else s itself): a sprite-anchor tag; a screen tag in scaled mode when its
// guard holds (need_guard), or always when it is asked for the anchor.
const TagSlot* find_tag(const Command& c, bool guard_screen)
{
    const uint32_t now = frame_now();
    const bool scaled = ws_mode == WS_MODE_SCALED;
    uint64_t guard = 0;
    bool have_guard = false;
    const uint32_t keys[2] = {psx_gpu_packet_key(c.source - 4u), psx_gpu_packet_key(c.source)};
    for (uint32_t key : keys) {
        if (key == 0)
            continue;
        const uint32_t home = (key >> 2) & (k_big - 1);
        for (uint32_t p = 0; p < k_probes; p++) {
            const TagSlot& t = s_t.tags[(home + p) & (k_big - 1)];
            if (t.key != key || !fresh(t.frame, now))
                continue;
            if (!t.screen)
                return &t;
            if (!scaled)
                continue;
            if (!guard_screen)
                return &t;
            if (!have_guard) {
                guard = command_guard(c);
                have_guard = true;
            }
            if (t.count == static_cast<uint32_t>(c.count) && t.guard == guard)
                return &t;
        }
    }
    return nullptr;
}

// A lookup's outcome in its table's statistics; 1 for a hit.
int counted(WsTagStats& st, int r)
{
    if (r == 1) {
        st.hits++;
        st.last_hit_frame = frame_now();
    } else if (r == -1) {
        st.stale++;
    } else if (r == -2) {
        st.guard_mismatches++;
    }
    return r == 1;
}

}  // namespace

extern "C" {

uint32_t ws_last_tag_stamp = static_cast<uint32_t>(-1000);

// ---- packets -----------------------------------------------------------------------------------------------

uint64_t ws_prepass_packet_guard(const uint32_t* words, uint32_t count)
{
    uint64_t h = k_fnv_basis;
    for (uint32_t i = 0; i < count; i++)
        for (int b = 0; b < 4; b++) {
            h ^= (words[i] >> (8 * b)) & 0xFFu;
            h *= k_fnv_prime;
        }
    return (count ^ h) * k_fnv_prime;
}

int32_t ws_hud_command_words(uint32_t addr, uint32_t* words, int32_t max)
{
    if ((addr & 3u) != 0 || !in_guest_memory(addr, 4))
        return -1;
    const uint32_t first = psx_read_word(addr);
    if (first <= 0x1FFFFFFFu)
        return -1;
    const int32_t n = gp0_command_word_count(first >> 24);
    if (n <= 0 || n > max || !in_guest_memory(addr, 4u * static_cast<uint32_t>(n)))
        return -1;
    words[0] = first;
    for (int32_t i = 1; i < n; i++)
        words[i] = psx_read_word(addr + 4u * static_cast<uint32_t>(i));
    return n;
}

void prim_sx_extent(uint32_t opcode, int32_t* min, int32_t* max)
{
    const Command c = current();
    int32_t lo = 32767, hi = -32768;
    const auto take = [&](int32_t i) {
        if (i >= c.count && c.count != 0)
            return;
        const int32_t x = static_cast<int32_t>(c.words[i] << 21) >> 21;
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    };
    opcode &= 0xFFu;
    if ((opcode & 0xE0u) == 0x20) {
        const int32_t n = (opcode & 0x08u) ? 4 : 3;
        const int32_t stride = 1 + ((opcode & 0x04u) ? 1 : 0) + ((opcode & 0x10u) ? 1 : 0);
        // Shaded polygons start with their first colour in the command word.
        for (int32_t v = 0; v < n; v++)
            take(1 + v * stride);
    } else {
        take(1);
    }
    *min = lo;
    *max = hi;
}

// ---- tagging -------------------------------------------------------------------------------------------------

void psx_ws_sprite_tag(CPUState* cpu)
{
    const uint32_t anchor_addr = ws_anchor_address();
    if (ws_mode == WS_MODE_OFF || anchor_addr == 0 || !cpu)
        return;
    const uint32_t w = cpu->read_word ? cpu->read_word(anchor_addr) : psx_read_word(anchor_addr);
    TagSlot t{};
    t.anchor_x = static_cast<int16_t>(w & 0xFFFFu);
    put_tag(cpu->gpr[4], t);
    s_t.last_tag_stamp = ws_last_tag_stamp = frame_now();
}

int gpu_ws_tag_hud_prim(uint32_t packet, int32_t anchor)
{
    WsTagStats& st = s_t.hud_stats;
    st.calls++;
    if (!(native_wide_wider() || scaled_squeezed()) || (packet & 3u) != 0 || packet >= 0xFFFFFFFCu ||
        !put_anchor(s_t.hud, packet, sign_of(anchor))) {
        st.rejected++;
        return 0;
    }
    st.last_tag_frame = frame_now();
    return 1;
}

int gpu_ws_tag_background_prim(uint32_t packet)
{
    WsTagStats& st = s_t.background_stats;
    st.calls++;
    uint32_t words[k_max_words];
    // An opaque polygon: the stretch leaves nothing of the 4:3 picture to
    // show through it.
    if (!native_wide_wider() || (packet & 3u) != 0 || packet >= 0xFFFFFFFCu ||
        ws_hud_command_words(packet + 4u, words, k_max_words) <= 0 || (words[0] & 0xE2000000u) != 0x20000000u ||
        !put_anchor(s_t.background, packet + 4u, 0)) {
        st.rejected++;
        return 0;
    }
    s_t.background_used = 1;
    s_t.background_frame = st.last_tag_frame = frame_now();
    return 1;
}

int ws_background_tags_used(void) { return s_t.background_used; }
uint32_t ws_background_tag_frame(void) { return s_t.background_frame; }

int ws_background_tag_hit(void)
{
    const Command c = current();
    if (unknown_source(c.source) || (c.source & 0x1FFFFFFFu) >= 0x200000u || (c.source & 3u) != 0 || c.count < 1 ||
        c.count > 12)
        return 0;
    const int r = ws_hud_anchor_lookup_result(WS_TAGS_BACKGROUND, psx_gpu_packet_key(c.source),
                                              static_cast<uint32_t>(c.count), frame_now(), nullptr);
    return counted(s_t.background_stats, r);
}

static int put_role(uint32_t packet, bool hud, int32_t value)
{
    const uint32_t key = psx_gpu_packet_key(packet);
    if (key == 0)
        return 0;
    RoleSlot& r = insert_slot(s_t.roles, key, k_role_probes);
    const uint32_t now = frame_now();
    if (r.key != key || r.frame != now) {
        // A slot reused for another packet or frame keeps no old role.
        if (hud)
            r.world = 0;
        else
            r.hud_sign = 0;
    }
    r.key = key;
    r.frame = now;
    if (hud)
        r.hud_sign = sign_of(value);
    else
        r.world = value != 0;
    return 1;
}

int gpu_ws_tag_hud_primitive(uint32_t packet, int32_t anchor) { return put_role(packet, true, anchor); }
int gpu_ws_tag_world_primitive(uint32_t packet, int32_t world) { return put_role(packet, false, world); }

int gpu_ws_tag_screen_mask_quad(uint32_t packet)
{
    uint32_t w[k_max_words];
    if (!native_wide_wider() || ws_hud_command_words(packet, w, k_max_words) != 5 ||
        (w[0] & 0xFD000000u) != 0x28000000u)
        return 0;
    return put_anchor(s_t.screen_mask, packet, 0);
}

int gpu_ws_tag_radial_screen_mask_quad(uint32_t packet, float scale)
{
    uint32_t w[k_max_words];
    if (!native_wide_wider() || !std::isfinite(scale) || scale < 1.0f || scale > 64.0f)
        return 0;
    const int32_t n = ws_hud_command_words(packet, w, k_max_words);
    const uint32_t op = w[0] >> 24;
    const bool flat = n == 5 && (w[0] & 0xFD000000u) == 0x28000000u;
    const bool shaded = n == 8 && (op == 0x38 || op == 0x3A);
    if (n <= 0 || !(flat || shaded))
        return 0;
    const uint32_t key = psx_gpu_packet_key(packet);
    if (key == 0)
        return 0;
    RadialSlot& r = insert_slot(s_t.radial, key, k_probes);
    r = {key, frame_now(), 256, {0, 0}, 1, static_cast<uint32_t>(n),
         ws_prepass_packet_guard(w, static_cast<uint32_t>(n)), scale};
    return 1;
}

// A textured rectangle of variable size (GP0 0x64 or 0x65).
static bool rect_command(uint32_t packet, uint32_t* w)
{
    const int32_t n = ws_hud_command_words(packet, w, k_max_words);
    const uint32_t op = w[0] >> 24;
    return n == 4 && (op == 0x64 || op == 0x65);
}

int gpu_ws_tag_black_reveal_rect(uint32_t packet)
{
    uint32_t w[k_max_words];
    if (!native_wide_wider() || !rect_command(packet, w))
        return 0;
    return put_anchor(s_t.reveal, packet, 0);
}

int gpu_ws_tag_repeat_rect(uint32_t packet, int32_t step)
{
    uint32_t w[k_max_words];
    if (!native_wide_wider() || step < 1 || step > 4096 || !rect_command(packet, w))
        return 0;
    const uint32_t width = w[3] & 0xFFFFu, height = w[3] >> 16, u = w[2] & 0xFFu;
    if (width < 1 || width > 256 || height < 1 || height > 511 || u + width > 256)
        return 0;
    const uint32_t key = psx_gpu_packet_key(packet);
    if (key == 0)
        return 0;
    RepeatSlot& r = insert_slot(s_t.repeat, key, k_probes);
    r = {key, frame_now(), static_cast<uint32_t>(step), 1, 4, ws_prepass_packet_guard(w, 4)};
    return 1;
}

void gpu_ws_tag_screen_prim(uint32_t packet, int32_t anchor)
{
    TagSlot t{};
    t.anchor_x = anchor;
    t.screen = 1;
    put_tag(packet, t);
}

void gpu_ws_tag_stretched_prim(uint32_t packet, int32_t x0, int32_t x1, int32_t left_anchor, int32_t right_anchor)
{
    if (x0 >= x1)
        return;
    TagSlot t{};
    t.screen = 1;
    t.x0 = x0;
    t.x1 = x1;
    t.left = left_anchor;
    t.right = right_anchor;
    put_tag(packet, t);
}

void gpu_ws_tag_tiled_strip(uint32_t packet, int32_t anchor, int32_t step, int32_t width)
{
    if (width < 1 || width > 256 || step < width || step > 4096)
        return;
    TagSlot t{};
    t.screen = 1;
    t.anchor_x = anchor;
    t.step = static_cast<uint32_t>(step);
    t.width = static_cast<uint32_t>(width);
    put_tag(packet, t);
}

// ---- classification ----------------------------------------------------------------------------------------

int ws_hud_anchor_lookup_result(int32_t table, uint32_t key, uint32_t count, uint32_t frame, int8_t* out)
{
    AnchorSlot* tables[] = {s_t.hud, s_t.background, s_t.reveal, s_t.screen_mask};
    if (table < 0 || table > 3 || key == 0)
        return 0;
    const AnchorSlot* t = tables[table];
    const uint32_t home = (key >> 2) & (k_big - 1);
    for (uint32_t p = 0; p < k_probes; p++) {
        const AnchorSlot& s = t[(home + p) & (k_big - 1)];
        if (!s.valid || s.key != key)
            continue;
        if (static_cast<int32_t>(frame - s.frame) < 0 || frame - s.frame > k_tag_life)
            return -1;
        const Command c = current();
        if (s.count != count || count > static_cast<uint32_t>(k_max_words) ||
            s.guard != ws_prepass_packet_guard(c.words, count))
            return -2;
        if (out)
            *out = s.sign;
        return 1;
    }
    return 0;
}

int ws_explicit_hud_anchor(int8_t* out)
{
    const Command c = current();
    if (unknown_source(c.source) || (c.source & 3u) != 0 || c.count < 1 || c.count > 12 ||
        !in_guest_memory(c.source, 4u * static_cast<uint32_t>(c.count)))
        return 0;
    const int r = ws_hud_anchor_lookup_result(WS_TAGS_HUD, psx_gpu_packet_key(c.source),
                                              static_cast<uint32_t>(c.count), frame_now(), out);
    return counted(s_t.hud_stats, r);
}

int psx_ws_prim_is_tagged(void)
{
    if (ws_mode == WS_MODE_OFF)
        return 0;
    const Command c = current();
    return !unknown_source(c.source) && find_tag(c, true) != nullptr;
}

int ws_tagged_anchor(int32_t* out)
{
    if (!scaled_squeezed() || gpu_ws_present_native_43())
        return 0;
    const Command c = current();
    if (unknown_source(c.source) || ws_explicit_hud_anchor(nullptr))
        return 0;
    const TagSlot* t = find_tag(c, true);
    if (!t)
        return 0;
    if (out)
        *out = t->anchor_x;
    return 1;
}

int ws_screen_tag(WsScreenTag* out)
{
    if (ws_mode != WS_MODE_SCALED || !scaled_squeezed() || gpu_ws_present_native_43())
        return 0;
    const Command c = current();
    const uint32_t key = packet_key_before(c), now = frame_now();
    if (key == 0)
        return 0;
    const uint64_t guard = command_guard(c);
    const uint32_t home = (key >> 2) & (k_big - 1);
    for (uint32_t p = 0; p < k_probes; p++) {
        const TagSlot& t = s_t.tags[(home + p) & (k_big - 1)];
        if (t.key != key || !t.screen || !fresh(t.frame, now) || t.count != static_cast<uint32_t>(c.count) ||
            t.guard != guard)
            continue;
        if (out)
            *out = {t.anchor_x, t.step, t.width, t.x0, t.x1, t.left, t.right};
        return 1;
    }
    return 0;
}

// The current command's role slot while fresh (a key holds one slot).
static const RoleSlot* current_role(void)
{
    const uint32_t key = packet_key_before(current()), now = frame_now();
    if (key == 0)
        return nullptr;
    const uint32_t home = (key >> 2) & (k_big - 1);
    for (uint32_t p = 0; p < k_role_probes; p++) {
        const RoleSlot& r = s_t.roles[(home + p) & (k_big - 1)];
        if (r.key == key && fresh(r.frame, now))
            return &r;
    }
    return nullptr;
}

int ws_tagged_world_primitive(void)
{
    const RoleSlot* r = current_role();
    return r ? r->world : 0;
}

int ws_hud_role(int8_t* sign)
{
    const RoleSlot* r = current_role();
    if (!r || r->hud_sign == 0)
        return 0;
    if (sign)
        *sign = r->hud_sign;
    return 1;
}

// The command's slot of a small table while fresh and made for its words.
extern "C++" template <class Slot, uint32_t N>
const Slot* fresh_small_slot(const Slot (&table)[N])
{
    const Command c = current();
    const uint32_t key = unknown_source(c.source) ? 0 : psx_gpu_packet_key(c.source), now = frame_now();
    if (key == 0)
        return nullptr;
    const uint32_t home = (key >> 2) & (N - 1);
    for (uint32_t p = 0; p < k_probes; p++) {
        const Slot& r = table[(home + p) & (N - 1)];
        if (!r.valid || r.key != key || static_cast<int32_t>(now - r.frame) < 0 || now - r.frame > k_tag_life)
            continue;
        if (r.count != static_cast<uint32_t>(c.count) || r.guard != command_guard(c))
            continue;
        return &r;
    }
    return nullptr;
}

int ws_radial_tag_scale(float* scale)
{
    const RadialSlot* r = fresh_small_slot(s_t.radial);
    if (r && scale)
        *scale = r->scale;
    return r != nullptr;
}

// 1 when the command holds a fresh tag of one of the anchor tables.
static int anchor_tagged(int32_t table)
{
    const Command c = current();
    if (unknown_source(c.source) || c.count < 1)
        return 0;
    return ws_hud_anchor_lookup_result(table, psx_gpu_packet_key(c.source), static_cast<uint32_t>(c.count),
                                       frame_now(), nullptr) == 1;
}

int ws_black_reveal_tagged(void) { return anchor_tagged(WS_TAGS_REVEAL); }

int ws_screen_mask_tagged(void) { return anchor_tagged(WS_TAGS_SCREEN_MASK); }

int ws_repeat_rect_step(int32_t* step)
{
    const RepeatSlot* r = fresh_small_slot(s_t.repeat);
    if (r && step)
        *step = static_cast<int32_t>(r->step);
    return r != nullptr;
}

void gpu_ws_get_tag_stats(WsTagStats* hud, WsTagStats* background)
{
    if (hud)
        *hud = s_t.hud_stats;
    if (background)
        *background = s_t.background_stats;
}

// ---- lifecycle ------------------------------------------------------------------------------------------------

// A new scene (a snapshot read): no tag survives it.
void ws_tags_reset(void)
{
    const WsTagStats hud = s_t.hud_stats, background = s_t.background_stats;
    s_t = {};
    s_t.hud_stats = hud;
    s_t.background_stats = background;
    s_t.last_tag_stamp = ws_last_tag_stamp = frame_now() - 1000u;
}

void ws_presentation_checkpoint_save(void)
{
    s_t.last_tag_stamp = ws_last_tag_stamp;
    std::memcpy(&s_saved, &s_t, sizeof s_t);
    s_have_saved = true;
    ws_gate_checkpoint_save();
    ws_prepass_checkpoint_save();
}

void ws_presentation_checkpoint_restore(void)
{
    if (!s_have_saved)
        return;
    std::memcpy(&s_t, &s_saved, sizeof s_t);
    ws_last_tag_stamp = s_t.last_tag_stamp;
    ws_gate_checkpoint_restore();
    ws_prepass_checkpoint_restore();
}

}  // extern "C"
