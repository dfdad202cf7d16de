// game.toml's [localization], [tamboro_timing], [timing], [audio] and
// [controller] tables: the title's languages, one title's timing option, the
// guest clock scale and its RAM gate, audio buffering and the title's default
// pads. Like every runtime table, the first refusal ends the whole read.
#include "config/config_internal.h"

#include <cctype>

#include <fmt/format.h>

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// TOML integers are signed 64-bit, so a word is held against this bound before it is cast to
// uint32_t.
constexpr int64_t k_u32_max = 0xFFFFFFFF;
// The refusal text in read_gate names this limit as a literal 8; change both together.
constexpr size_t k_gate_max = 8;
constexpr int64_t k_stick_max = 32767;

// Every byte through the C library's tolower, as the stored mode texts are.
std::string lower_c(std::string s)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and a plain char above 0x7F may be negative.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- [timing] guest_cycle_scale_gate ---------------------------------------------

uint32_t read_gate_word(const toml::value& pred, const char* key)
{
    const int64_t v = toml::find<int64_t>(pred, key);
    // Without this test -1 would become 0xFFFFFFFF in the cast.
    if (v < 0 || v > k_u32_max)
        refuse(fmt::format("[timing] guest_cycle_scale_gate: {} must be 0..0xFFFFFFFF", key));
    return static_cast<uint32_t>(v);
}

// Reads one predicate. addr and value are required, as toml::find throws when a key is absent;
// size and mask keep the struct's defaults, and the final check covers the size whether it was
// written or defaulted.
RuntimeConfig::GuestCycleScaleGatePred read_gate_pred(const toml::value& pred)
{
    RuntimeConfig::GuestCycleScaleGatePred p;
    p.addr = read_gate_word(pred, "addr");
    p.value = read_gate_word(pred, "value");
    if (pred.contains("size"))
        p.size = read_gate_word(pred, "size");
    if (pred.contains("mask"))
        p.mask = read_gate_word(pred, "mask");
    // Aligned to its size, in main RAM through any segment.
    if ((p.size != 1 && p.size != 2 && p.size != 4) || (p.addr & ((p.size - 1) | 0x1F800000u)) != 0)
        refuse("[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4");
    // For size 4 the check tests addr against 0x1F800003: 0x80010004 leaves 0 and passes,
    // 0x80010002 leaves 2 and is refused, and 0x1F800000 is refused by its upper bits. The size is
    // tested first, so a size of 0 is refused before size - 1 could wrap.
    return p;
}

// Accepts one predicate written as a table or an array of up to 8. An empty array is accepted and
// adds none.
void read_gate(const toml::value& gate, RuntimeConfig& rc)
{
    if (!gate.is_array()) {
        rc.guest_cycle_scale_gate.push_back(read_gate_pred(gate));
        return;
    }
    const auto& preds = gate.as_array();
    if (preds.size() > k_gate_max)
        refuse("[timing] guest_cycle_scale_gate: at most 8 predicates");
    for (const toml::value& pred : preds)
        rc.guest_cycle_scale_gate.push_back(read_gate_pred(pred));
}

// ---- [controller] ------------------------------------------------------------------

int32_t analog_mode(bool analog) { return analog ? 1 : 2; }

// The order of the reads is the precedence, as each key found overwrites the earlier ones.
// default_analog = true with p2_analog = false gives modes 1 and 2; a default_mode in the same
// table then replaces both, and p1_mode or p2_mode has the last word for its own pad.
void read_pad_modes(const toml::value& t, RuntimeConfig& rc)
{
    bool b = false;
    if (read_bool(t, "default_analog", b)) {
        rc.p1_mode = rc.p2_mode = analog_mode(b);
        rc.has_pad_modes = true;
    }
    if (read_bool(t, "p1_analog", b)) {
        rc.p1_mode = analog_mode(b);
        rc.has_pad_modes = true;
    }
    if (read_bool(t, "p2_analog", b)) {
        rc.p2_mode = analog_mode(b);
        rc.has_pad_modes = true;
    }
    std::string text;
    if (read_text(t, "default_mode", text)) {
        rc.p1_mode = rc.p2_mode = pad_mode_from_string(text, 1);
        rc.has_pad_modes = true;
    }
    if (read_text(t, "p1_mode", text)) {
        rc.p1_mode = pad_mode_from_string(text, 1);
        rc.has_pad_modes = true;
    }
    if (read_text(t, "p2_mode", text)) {
        rc.p2_mode = pad_mode_from_string(text, 1);
        rc.has_pad_modes = true;
    }
}

// An empty device text does not raise the flag, so it counts as no choice. The flag is never
// lowered here.
void read_device(const toml::value& t, const char* key, std::string& device, bool& has)
{
    if (read_text(t, key, device) && !device.empty())
        has = true;
}

void read_direct_shortcut(const toml::value& t, RuntimeConfig& rc)
{
    // Without direct_shortcut the function ends here, so a direct_shortcut_button on its own is
    // ignored.
    if (!read_text(t, "direct_shortcut", rc.direct_shortcut))
        return;
    // The names are compared exactly, with no change of case, unlike the mode of [tamboro_timing].
    const std::string& s = rc.direct_shortcut;
    if (s != "rewind" && s != "save_state_menu" && s != "fast_forward" && s != "fast_forward_toggle")
        refuse(fmt::format("[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or "
                           "fast_forward_toggle, got '{}'",
                           s));
    if (!t.contains("direct_shortcut_button"))
        refuse("[controller] direct_shortcut needs direct_shortcut_button");
    // The button's text is taken as written; only its presence has been checked.
    rc.direct_shortcut_button = toml::find<std::string>(t, "direct_shortcut_button");
}

}  // namespace

// ---- the tables --------------------------------------------------------------------

void read_localization_table(const toml::value& t, const fs::path&, RuntimeConfig& rc)
{
    read_text(t, "language", rc.language);
    // Read after "language" into the same field, so "default" wins when the table has both.
    read_text(t, "default", rc.language);
    if (!t.contains("languages"))
        return;
    const toml::value& list = toml::find(t, "languages");
    if (!list.is_array())
        return;
    for (const toml::value& e : list.as_array()) {
        (void)e.as_table();  // an element that is no table is the library's type error
        // An entry without a code is skipped, as is one whose code is empty, since the code is
        // what identifies the language; the rest of the list is still read.
        if (!e.contains("code"))
            continue;
        RuntimeConfig::LanguageOption option;
        option.code = toml::find<std::string>(e, "code");
        // A language without a label is shown under its code.
        option.label = e.contains("label") ? toml::find<std::string>(e, "label") : option.code;
        if (!option.code.empty())
            rc.languages.push_back(std::move(option));
    }
}

void read_tamboro_timing_table(const toml::value& t, const fs::path&, RuntimeConfig& rc)
{
    // Set by the table's presence alone, even when it holds no keys.
    rc.has_tamboro_timing = true;
    if (read_text(t, "mode", rc.tamboro_mode))
        rc.tamboro_mode = lower_c(rc.tamboro_mode);
    read_int_in(t, "extra_early", 0, 60, "[tamboro_timing] extra_early out of range (0..60): ",
                rc.tamboro_extra_early);
    read_int_in(t, "extra_late", 0, 60, "[tamboro_timing] extra_late out of range (0..60): ",
                rc.tamboro_extra_late);
}

void read_timing_table(const toml::value& t, const fs::path&, RuntimeConfig& rc)
{
    if (t.contains("guest_cycle_scale")) {
        const int64_t v = toml::find<int64_t>(t, "guest_cycle_scale");
        // Checked as a 64-bit value before it is narrowed to int32_t.
        if (v < 1 || v > 64)
            refuse("[timing] guest_cycle_scale must be 1..64");
        rc.guest_cycle_scale = static_cast<int32_t>(v);
    }
    // This switch and the predicate list are read independently: writing a gate does not turn the
    // switch on.
    read_bool(t, "guest_cycle_scale_gated", rc.guest_cycle_scale_gated);
    if (t.contains("guest_cycle_scale_gate"))
        read_gate(toml::find(t, "guest_cycle_scale_gate"), rc);
}

void read_audio_table(const toml::value& t, const fs::path&, RuntimeConfig& rc)
{
    read_int_in(t, "buffer_ms", 30, 500, "[audio] buffer_ms out of range (30..500): ", rc.buffer_ms);
    read_bool(t, "spu_hq", rc.spu_hq);
}

void read_controller_table(const toml::value& t, const fs::path&, RuntimeConfig& rc)
{
    read_pad_modes(t, rc);
    read_device(t, "p1_device", rc.p1_device, rc.has_p1_device);
    read_device(t, "p2_device", rc.p2_device, rc.has_p2_device);
    read_bool(t, "lock_mode", rc.lock_mode);
    read_bool(t, "lock_device", rc.lock_device);
    // |= always evaluates its right side, so the key is read even when the flag is already true;
    // || would skip the read and lose the value.
    rc.has_deadzone |= read_int_in(t, "deadzone", 0, k_stick_max,
                                   "[controller] deadzone out of range (0..32767): ", rc.deadzone);
    rc.has_multitap_port |= read_int_in(t, "multitap_port", 1, 2, "[controller] multitap_port must be 1 or 2, got ",
                                        rc.multitap_port);
    rc.has_multitap |= read_bool(t, "multitap", rc.multitap);
    rc.has_multitap_analog |= read_bool(t, "multitap_analog", rc.multitap_analog);
    read_bool(t, "legacy_pad_config", rc.legacy_pad_config);
    read_direct_shortcut(t, rc);
    rc.has_anti_deadzone |= read_int_in(t, "anti_deadzone", 0, k_stick_max,
                                        "[controller] anti_deadzone out of range (0..32767): ", rc.anti_deadzone);
}

}  // namespace KestravinV4
