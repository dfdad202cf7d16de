// The registered title netplay profile and the session choices made under
// it. Profile texts come from a module and are checked once at
// registration; identities come from peers and are checked on every set.
#include "mods/mod_netplay_profile.h"

#include <cstring>

#include "runtime/cdrom/cdrom.h"

namespace {

// This pointer gates most of the file: without it the version, session id and content identity
// pass through as given, and no aspect, options identity or active flag can be set. Registration
// stores the caller's pointer and not a copy, so a changed profile would alter later answers.
const PSXModNetplayProfile* s_title_profile = nullptr;
uint32_t s_profile_aspect = 0;  // 0 4:3, 1 16:9, 2 21:9
bool s_profile_active = false;
char s_options_identity[65] = "";

bool set_text(const char* text) { return text && text[0]; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lowered(char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; }

// text is "" or exactly 64 hex digits; out gets it lowered with its NUL.
bool lowered_fingerprint(const char* text, char out[65])
{
    // The bound of 65 is enough to tell 64 digits from anything longer, so an overlong text is
    // refused without being read to its end.
    const size_t n = strnlen(text, 65);
    if (n != 0 && n != 64)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (!is_hex(text[i]))
            return false;
        // A bad digit further on leaves out partly written, so both callers pass a local buffer
        // and copy it only on success.
        out[i] = lowered(text[i]);
    }
    out[n] = '\0';
    return true;
}

// A null optional field means absent, while an empty one is refused, so later code can take a
// non-null optional text as usable.
bool valid_profile(const PSXModNetplayProfile* p)
{
    if (!p || !set_text(p->simulation_plugin) || !set_text(p->version) || std::strlen(p->version) >= 64)
        return false;
    // Only bits 0 to 2 name an aspect. The bound also lets the content identity store the mask in
    // one byte without loss.
    if (p->aspect_mask > 7)
        return false;
    if (p->renderer_plugin && !p->renderer_plugin[0])
        return false;
    // The two negations turn each pointer into a truth value, so the test fails exactly when one
    // of the pair is set without the other.
    if (!p->settings_package != !p->settings_feature)
        return false;
    if (p->settings_package && (!p->settings_package[0] || !p->settings_feature[0]))
        return false;
    if (!p->renderer_option != !p->renderer_option_value)
        return false;
    // The option's value was already paired with it above, so it can be dereferenced here. The
    // option also needs both a renderer plugin and a settings package.
    if (p->renderer_option &&
        (!p->renderer_option[0] || !p->renderer_plugin || !p->settings_package || !p->renderer_option_value[0]))
        return false;
    return true;
}

void hash_text(PsxSha256Context& ctx, const char* text)
{
    // Null and "" both add a single zero byte. With the NUL, "ab" then "c" hashes differently from
    // "a" then "bc".
    const char* t = text ? text : "";
    psx_sha256_update(&ctx, t, std::strlen(t) + 1);  // with its NUL, so fields cannot run together
}

}  // namespace

extern "C" {

int psx_mod_register_netplay_profile(const PSXModNetplayProfile* profile)
{
    if (!valid_profile(profile))
        return 0;
    // A repeat of the same pointer returns before the aspect is set below, so an aspect already
    // chosen survives it.
    if (s_title_profile)
        return s_title_profile == profile ? 1 : 0;
    s_title_profile = profile;
    const uint32_t mask = profile->aspect_mask;
    // The starting aspect is the lowest one allowed, and 4:3 for an empty mask: mask 5 gives 0,
    // mask 6 gives 1 and mask 4 gives 2.
    s_profile_aspect = mask == 0 || (mask & 1) ? 0 : (mask & 2) ? 1 : 2;
    return 1;
}

const PSXModNetplayProfile* psx_mod_netplay_profile(void) { return s_title_profile; }

const char* psx_mod_netplay_version(const char* fallback)
{
    return s_title_profile ? s_title_profile->version : fallback;
}

int psx_mod_netplay_rollback_supported(void) { return !s_title_profile || s_title_profile->rollback_allowed != 0; }

int psx_mod_netplay_savestates_supported(void)
{
    // Unlike the rollback answer, this one depends on the active flag: the profile's ban has no
    // effect outside a profile session.
    return !(s_profile_active && s_title_profile && s_title_profile->savestates_allowed == 0);
}

int psx_mod_netplay_set_active(int active)
{
    // Since the flag can only become true with a profile registered, code that sees it set may
    // dereference s_title_profile.
    s_profile_active = active != 0 && s_title_profile;
    return s_profile_active;
}

int psx_mod_netplay_is_active(void) { return s_profile_active; }

uint32_t psx_mod_netplay_session_id(uint32_t id)
{
    if (!s_title_profile)
        return id;
    // The standard 32-bit FNV-1a, which peers of other builds compute too.
    constexpr uint32_t k_prime = 0x01000193u;
    uint32_t h = 0x811C9DC5u;
    for (const char* c = s_title_profile->version; *c; c++)
        h = (h ^ uint8_t(*c)) * k_prime;
    // An empty mask leaves the aspect out altogether, whereas a chosen 4:3 still costs one more
    // round with the value 0, so the two cases give different ids.
    if (s_title_profile->aspect_mask != 0)
        h = (h ^ s_profile_aspect) * k_prime;
    return id ^ h;
}

int psx_mod_netplay_set_options_identity(const char* identity)
{
    if (!identity)
        return 0;
    if (!identity[0]) {
        s_options_identity[0] = '\0';
        return 1;
    }
    char lowered_text[65];
    // The length is tested here because lowered_fingerprint also accepts "", which was handled
    // above. The stored identity is replaced only once every check has passed.
    if (strnlen(identity, 65) != 64 || !s_title_profile || !s_title_profile->settings_package ||
        !lowered_fingerprint(identity, lowered_text))
        return 0;
    std::memcpy(s_options_identity, lowered_text, sizeof s_options_identity);
    return 1;
}

int psx_mod_netplay_content_identity(const char* base, char out[65])
{
    // The base is lowered into a local first, so a refused base leaves out untouched and
    // upper-case and lower-case spellings give the same identity.
    char lowered_base[65];
    if (!out || !lowered_fingerprint(base ? base : "", lowered_base))
        return 0;
    const PSXModNetplayProfile* p = s_title_profile;
    if (!p) {
        std::memcpy(out, lowered_base, sizeof lowered_base);
        return 1;
    }
    // The order and form of the fields below are part of the identity, so changing either changes
    // the result for the same profile. The current aspect and options identity are read here, so
    // both must be settled before peers compare.
    PsxSha256Context ctx;
    psx_sha256_init(&ctx);
    static const char k_domain[] = "psx-trusted-netplay-profile-v1";
    static_assert(sizeof k_domain == 31, "the domain text is hashed with its NUL");
    psx_sha256_update(&ctx, k_domain, sizeof k_domain);
    hash_text(ctx, lowered_base);
    hash_text(ctx, p->simulation_plugin);
    hash_text(ctx, p->version);
    // Single bytes keep the hash independent of the machine's byte order, and the flags are
    // reduced to 0 or 1 so that any nonzero value counts the same.
    const uint8_t rules[6] = {uint8_t(p->aspect_mask), uint8_t(p->aspect_mask ? s_profile_aspect : 0),
                              uint8_t(p->rollback_allowed != 0), uint8_t(p->savestates_allowed != 0),
                              uint8_t(p->netplay_boot_hle != 0), uint8_t(p->requires_texture_banks != 0)};
    psx_sha256_update(&ctx, rules, sizeof rules);
    // One text is added in either case. At 4:3 it is empty, so the renderer plugin then counts
    // only through the settings block below.
    hash_text(ctx, s_profile_aspect != 0 ? p->renderer_plugin : "");
    // With a settings package all six texts are added, and an unset options identity or renderer
    // option still contributes its NUL.
    if (p->settings_package) {
        hash_text(ctx, p->settings_package);
        hash_text(ctx, p->settings_feature);
        hash_text(ctx, s_options_identity);
        hash_text(ctx, p->renderer_plugin);
        hash_text(ctx, p->renderer_option);
        hash_text(ctx, p->renderer_option_value);
    }
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    static const char k_hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        // The high half of each byte comes first: 0xA7 becomes "a7".
        out[2 * i] = k_hex[digest[i] >> 4];
        out[2 * i + 1] = k_hex[digest[i] & 15];
    }
    out[64] = '\0';
    return 1;
}

int psx_mod_netplay_set_aspect(uint32_t index)
{
    // The range test must come before the shift, which is undefined for counts of 32 or more. With
    // mask 5, index 1 is refused because 5 & 2 is 0.
    if (!s_title_profile || index > 2 || !(s_title_profile->aspect_mask & (1u << index)))
        return 0;
    s_profile_aspect = index;
    return 1;
}

uint32_t psx_mod_netplay_aspect(void) { return s_profile_aspect; }

int psx_mod_netplay_has_state_digest(void) { return s_profile_active && s_title_profile->state_digest; }

uint32_t psx_mod_netplay_state_digest(void)
{
    // A digest may itself be 0, so a caller that must tell it from no digest has to ask
    // psx_mod_netplay_has_state_digest.
    return psx_mod_netplay_has_state_digest() ? s_title_profile->state_digest() : 0;
}

int psx_mod_netplay_requires_texture_banks(void)
{
    // The active flag plays no part: the need holds from registration on, and
    // psx_mod_netplay_renderer_allowed follows it.
    return s_title_profile && s_title_profile->requires_texture_banks;
}

int psx_mod_netplay_renderer_allowed(int renderer)
{
    return !psx_mod_netplay_requires_texture_banks() || renderer == 1;
}

}  // extern "C"

namespace KestravinV4 {

void mod_netplay_profile_clear_for_tests()
{
    s_title_profile = nullptr;
    s_profile_aspect = 0;
    s_profile_active = false;
    s_options_identity[0] = '\0';
}

std::string mod_netplay_options_identity() { return s_options_identity; }

}  // namespace KestravinV4
