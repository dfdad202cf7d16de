// The netplay agreement: the BIOS every peer boots, exit and start-failure
// texts, the transport choice and the hub's seat map.
#include "state/netplay_agreement.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/core/psx_bios_module.h"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

uint32_t hex_value(char c) { return c <= '9' ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10); }

// snprintf's cut, but nothing at all for a missing buffer.
template <typename... Args>
void put(char* buf, size_t size, const char* format, Args... args)
{
    if (!buf || size == 0)
        return;
    std::snprintf(buf, size, format, args...);
}

// A checksum of 0 counts as no dump, in line with netplay_bios_format_crc and
// netplay_bios_parse_crc, which use 0 for none.
bool usable(const NetplayBiosOffer& o) { return o.present && o.has_dump && o.crc != 0; }

struct ExitReason {
    const char* id;
    const char* text;
};
constexpr ExitReason k_reasons[] = {
    {"netplay_boot_mismatch",
     "The match ended: the players' consoles started differently (different BIOS image or boot settings)."},
    {"netplay_peer_disconnect", "The match ended: the other player left or stopped responding."},
    {"netplay_load_failed", "The match ended: a player could not load the shared save state."},
    {"netplay_load_stall", "The match ended: loading the shared save state timed out."},
    {"netplay_link_stall", "The match ended: could not connect to the other player in time."},
    {"netplay_admit_stall", "The match ended: the players' games stopped running in step."},
};

// A system error text fit to show: printable ASCII, 1..80 characters.
bool showable(const char* text)
{
    if (!text || !*text)
        return false;
    // An 80th character passes and an 81st fails, and the first bad byte refuses the whole text.
    // UTF-8 letters beyond ASCII are refused too, leaving the caller to show just the number.
    size_t n = 0;
    for (const char* p = text; *p; p++, n++)
        if (n >= 80 || static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7E)
            return false;
    return true;
}

}  // namespace

extern "C" {

// ---- BIOS agreement -------------------------------------------------------------

NetplayBiosSettlement netplay_bios_settle(const NetplayBiosOffer* offers, int count)
{
    NetplayBiosSettlement s = {NETPLAY_BIOS_OPENBIOS, 0, -1, -1};
    if (!offers || count <= 0)
        return s;
    bool consistent = true, all_openbios = true, any_prefers_openbios = false, any_insists = false;
    int reference = -1;
    for (int i = 0; i < count; i++) {
        const NetplayBiosOffer& o = offers[i];
        // The preferences count from every offer made, also after the
        // first disagreement.
        if (o.present) {
            all_openbios = all_openbios && o.has_openbios;
            any_prefers_openbios = any_prefers_openbios || o.prefers_openbios;
            // An offer that prefers both does not insist; a dump preference without a dump does
            // not count either.
            any_insists = any_insists || (o.prefers_dump && o.has_dump && !o.prefers_openbios);
        }
        if (!usable(o)) {
            // Only the first problem found is kept. With checksums A, B and then a missing offer,
            // first is 0 and second is 1; with the missing offer at the front, first is 0 and
            // second stays -1.
            if (consistent) {
                consistent = false;
                s.first = i;
            }
            continue;
        }
        if (reference < 0) {
            reference = i;
        } else if (o.crc != offers[reference].crc && consistent) {
            consistent = false;
            s.first = reference;
            s.second = i;
        }
    }
    // Still consistent after at least one offer means that every offer was usable, so reference is
    // a valid index.
    if (consistent) {
        s.first = s.second = -1;
        // Equal dumps win unless somebody prefers OpenBIOS, nobody insists on the dump and every
        // offer has OpenBIOS. One insisting player therefore outvotes the rest.
        if (!any_insists && any_prefers_openbios && all_openbios)
            return s;
        s.mode = NETPLAY_BIOS_DUMP;
        s.crc = offers[reference].crc;
        return s;
    }
    // Without a common dump OpenBIOS is the only common ground, whatever the preferences. The pair
    // is cleared because it explains a refusal, and there is none.
    if (all_openbios) {
        s.first = s.second = -1;
        return s;
    }
    s.mode = NETPLAY_BIOS_REFUSED;
    return s;
}

void netplay_bios_describe_refusal(const NetplayBiosSettlement* s, const NetplayBiosOffer* offers, int count,
                                   char* buf, size_t size)
{
    put(buf, size, "%s", "");
    if (!s || s->mode != NETPLAY_BIOS_REFUSED)
        return;
    const auto valid = [count](int32_t i) { return i >= 0 && i < count; };
    // second is -1 when an unusable offer caused the refusal, so this branch is for two differing
    // dumps only. The upper bound guards against an offer list shorter than the one settled.
    if (offers && valid(s->first) && valid(s->second)) {
        char a[32], b[32];
        netplay_bios_describe_crc(offers[s->first].crc, a, sizeof a);
        netplay_bios_describe_crc(offers[s->second].crc, b, sizeof b);
        put(buf, size,
            "Players use different BIOS images (%s and %s), and not everyone has OpenBIOS. Use the same BIOS dump.", a,
            b);
        return;
    }
    put(buf, size, "%s",
        "A player has no usable BIOS dump for this game (or an older build), and not everyone has OpenBIOS.");
}

void netplay_bios_describe_crc(uint32_t crc, char* buf, size_t size)
{
    for (const PsxKnownBiosImage& image : psx_known_bios_images)
        if (image.crc32 == crc) {
            put(buf, size, "%s", image.label);
            return;
        }
    put(buf, size, "BIOS %08x", crc);
}

void netplay_bios_format_crc(uint32_t crc, char* buf, size_t size)
{
    if (crc == 0)
        put(buf, size, "%s", "");
    else
        put(buf, size, "%08x", crc);
}

uint32_t netplay_bios_parse_crc(const char* text)
{
    if (!text)
        return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    uint32_t crc = 0;
    // Exactly eight digits fill the 32 bits, so the shift loses none. A shorter text stops at its
    // NUL, which is no hex digit, and nothing past the end is read: "1234567" gives 0. "00000000"
    // gives 0 as well, the same as a failure.
    for (int i = 0; i < 8; i++, p++) {
        if (!is_hex(*p))
            return 0;
        crc = crc << 4 | hex_value(*p);
    }
    for (; *p; p++)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            return 0;  // a ninth digit lands here too
    return crc;
}

const char* netplay_bios_token(int mode)
{
    return mode == NETPLAY_BIOS_OPENBIOS ? "openbios" : mode == NETPLAY_BIOS_DUMP ? "scph1001" : "";
}

// ---- why a match ended or could not start ---------------------------------------

const char* netplay_exit_reason_text(const char* reason)
{
    if (!reason)
        return nullptr;
    for (const ExitReason& r : k_reasons)
        if (std::strcmp(r.id, reason) == 0)
            return r.text;
    return nullptr;
}

int bind_error_kind(int err)
{
    // The kinds choose the wording in netplay_start_failure_text: 1 the port is held, 2 it is not
    // allowed, 3 the address is not local, 0 the general text with the system's detail.
    switch (err) {
    case 48:
    case 98:
    case 10048:
        return 1;
    case 13:
    case 10013:
        return 2;
    case 49:
    case 99:
    case 10049:
        return 3;
    default:
        return 0;
    }
}

void netplay_start_failure_text(int code, int have_library, const char* bind, const char* peer, int stage, int err,
                                const char* err_text, char* buf, size_t size)
{
    if (!bind)
        bind = "";
    if (!peer)
        peer = "";
    char host[64] = "", port[64] = "";
    // Splits at the last colon, so "[::1]:7777" gives host "[::1]" and port "7777". A host over 63
    // characters or a text with no colon leaves both empty. ":7777" shows the host as 0.0.0.0.
    if (const char* colon = std::strrchr(bind, ':'); colon && colon - bind <= 63) {
        std::snprintf(host, sizeof host, "%.*s", int(colon - bind), bind);
        if (!host[0])
            std::snprintf(host, sizeof host, "0.0.0.0");
        std::snprintf(port, sizeof port, "%s", colon + 1);
    }
    // Large enough: the longest error number and an 80-character text come to 108 characters.
    char detail[128];
    if (showable(err_text))
        std::snprintf(detail, sizeof detail, "(system error %d: %s)", err, err_text);
    else
        std::snprintf(detail, sizeof detail, "(system error %d)", err);

    if (!have_library) {
        put(buf, size, "%s", "This build has no netplay: it was built without the netplay library.");
    } else if (code == -3 && stage == 1) {
        // The precisions bound the line: 5 characters hold the port 65535 and 15 hold
        // 255.255.255.255.
        switch (bind_error_kind(err)) {
        case 2:
            put(buf, size,
                "Netplay could not open UDP port %.5s on %.15s (system error %d). The operating system does not allow "
                "this port. Choose another port and start again.",
                port, host, err);
            break;
        case 1:
            put(buf, size,
                "Netplay could not open UDP port %.5s on %.15s (system error %d). Another program or the operating "
                "system holds that port. Choose another port and start again.",
                port, host, err);
            break;
        case 3:
            put(buf, size,
                "Netplay could not listen on %.15s (system error %d). That address is not one of this computer's "
                "addresses. Check the listen address and start again.",
                host, err);
            break;
        default:
            put(buf, size, "Netplay could not open UDP port %.5s on %.15s %s.", port, host, detail);
            break;
        }
    } else if (code == -3 && stage == 3) {
        put(buf, size, "Netplay could not open a network socket %s.", detail);
    } else if (code == -3 && stage == 2) {
        put(buf, size, "Netplay could not start: \"%.60s\" is not an address and a port to listen on.", bind);
    } else if (code == -3 && stage == 4) {
        put(buf, size, "Netplay could not start: the other player's address \"%.60s\" could not be used.", peer);
    } else if (code == -3) {
        // Any other stage with code -3 ends here, so this test has to follow the stage-specific
        // ones.
        put(buf, size, "Netplay could not start its connection on %.60s.", bind);
    } else if (code == -4) {
        put(buf, size, "%s", "Netplay could not start the online connection.");
    } else {
        put(buf, size, "Netplay could not start (code %d).", code);
    }
}

int netplay_boot_mismatch_final(uint32_t since_ms, uint32_t now_ms, uint32_t limit_ms)
{
    // since_ms 0 means no mismatch is being timed. Unsigned subtraction stays right when the clock
    // wraps: from 0xffffff00 to 0x00000100 is 512 ms. Reaching the limit exactly already counts.
    return since_ms != 0 && now_ms - since_ms >= limit_ms;
}

// ---- transport and seats ----------------------------------------------------------

int psx_transport_decide(int t, int c2, int c3, int c4, int c5, int c6, int c7)
{
    // c2 is decided before everything else: t 1 with c7 gives 2, while t 2 gives -1 even with c7
    // set.
    if (c2)
        return t != 2 && c7 ? 2 : -1;
    if (c3 || t == 2)
        return 0;
    // Comes after the test of c3 and t 2, so those give 0 even when c4 or c5 is set without c6.
    if (c4 || c5)
        return c6 ? 0 : -1;
    return t == 1 && c7 ? 1 : 0;
}

int psx_ice_hub_map_seats(const int32_t* table, int by_table, int slot_count, int offset, const int32_t* seats,
                          int seat_count, int32_t* out_slots, int* out_err)
{
    const auto fail = [out_err](int code) {
        if (out_err)
            *out_err = code;
        return -1;
    };
    if (out_err)
        *out_err = PSX_ICE_HUB_MAP_OK;
    // given has 32 entries, so the slot_count bound also keeps its index in range. A table is
    // required only when by_table is set.
    if (slot_count < 2 || slot_count > 32 || seat_count < 1 || seat_count > 8 || !seats || !out_slots ||
        (by_table && !table))
        return fail(PSX_ICE_HUB_MAP_BAD_ARGS);
    bool given[32] = {};
    for (int i = 0; i < seat_count; i++) {
        const int32_t e = seats[i];
        if (e < 0)
            return fail(PSX_ICE_HUB_MAP_NO_SLOT);
        for (int k = 0; k < i; k++)
            if (seats[k] == e)
                return fail(PSX_ICE_HUB_MAP_DUPLICATE);
        int slot = -1;
        if (by_table) {
            // Starts at 1: slot 0 is never handed out. The first match ends the search, so table
            // {10, 11, 12} maps seat 12 to slot 2. The table needs slot_count entries.
            for (int j = 1; j < slot_count && slot < 0; j++)
                if (table[j] == e)
                    slot = j;
            if (slot < 0)
                return fail(PSX_ICE_HUB_MAP_NO_SLOT);
        } else {
            // e + 1 would overflow a signed 32-bit value here.
            if (offset && e == INT32_MAX)
                return fail(PSX_ICE_HUB_MAP_NO_SLOT);
            // With offset, seat 0 takes slot 1; without it, seat 0 would be slot 0 and is refused.
            const int32_t s = offset ? e + 1 : e;
            if (s == 0 || s >= slot_count)
                return fail(PSX_ICE_HUB_MAP_NO_SLOT);
            slot = s;
        }
        if (given[slot])
            return fail(PSX_ICE_HUB_MAP_DUPLICATE);
        given[slot] = true;
        // Written as the seats are checked, so after -1 out_slots may be partly filled and must
        // not be used.
        out_slots[i] = slot;
    }
    // Slots 1 to slot_count - 1 must each have a seat. With 3 slots and one seat on slot 1, slot 2
    // fails, so success means seat_count is slot_count - 1.
    for (int j = 1; j < slot_count; j++)
        if (!given[j])
            return fail(PSX_ICE_HUB_MAP_SLOT_UNUSED);
    return 0;
}

const char* psx_ice_hub_map_error_text(int code)
{
    switch (code) {
    case PSX_ICE_HUB_MAP_OK:
        return "ok";
    case PSX_ICE_HUB_MAP_BAD_ARGS:
        return "bad arguments";
    case PSX_ICE_HUB_MAP_NO_SLOT:
        return "a connected seat holds no session slot";
    case PSX_ICE_HUB_MAP_DUPLICATE:
        return "two connections for one seat";
    case PSX_ICE_HUB_MAP_SLOT_UNUSED:
        return "a session slot has no connection";
    default:
        return "unknown";
    }
}

}  // extern "C"
