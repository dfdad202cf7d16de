// Mod controller sources, pad transforms and the live gate (see
// mod_input.h).
#include "frontend/input/mod_input.h"

#include <cstdio>

namespace {

constexpr int k_players = 2;
// An invalid answer is reported the first time and every this many after.
constexpr uint32_t k_report_every = 600;

constexpr PSXModControllerState k_neutral_state = {PSX_MOD_CONTROLLER_STATE_SIZE, 0xFFFF, 128, 128, 128, 128, 1};

// ---- per player state ----------------------------------------------------------------
struct SourceSlot {
    PSXModControllerSourceFn callback;
    // Set when a registered source goes away; the next sample turns it into one neutral frame
    // flagged as released. A new source cancels it, so it is never set together with callback.
    bool release_pending;
    bool sampled;  // this vblank: the cached answer stands
    PSXModControllerState cached;
    // Kept beside the cached state so that every sample of the same vblank reports the same
    // release.
    int cached_released;
    uint32_t invalid;
};
struct TransformSlot {
    bool active;
    // Set when an active transform is removed; the next run answers with one neutral frame and
    // clears it.
    bool release_pending;
    PSXModPadTransform copy;
    uint32_t invalid;
};
SourceSlot s_source[k_players];
TransformSlot s_transform[k_players];

bool state_valid(const PSXModControllerState& s)
{
    return s.struct_size == PSX_MOD_CONTROLLER_STATE_SIZE && s.buttons <= 0xFFFF && s.lx <= 255 && s.ly <= 255 &&
           s.rx <= 255 && s.ry <= 255 && s.analog <= 1;
}

bool output_valid(const PSXModPadOutput& o, uint32_t allowed_types)
{
    // Bit n of allowed_types permits type n: with 0x5, types 0 and 2 pass and type 1 fails. The
    // o.type > 3 test comes first, which keeps the shift in range.
    if (o.struct_size != PSX_MOD_PAD_OUTPUT_SIZE || o.buttons > 0xFFFF || o.type > 3 ||
        !((allowed_types >> o.type) & 1u))
        return false;
    for (uint32_t v : o.axis)
        if (v > 255)
            return false;
    for (uint32_t v : o.extra)
        if (v > 255)
            return false;
    return true;
}

bool transform_valid(const PSXModPadTransform& t)
{
    // The mask must name at least one of types 0..3 and no others, and initial_type must be among
    // them: mask 0x6 with initial type 0 is rejected.
    return t.struct_size == PSX_MOD_PAD_TRANSFORM_SIZE && t.callback && t.allowed_types >= 1 &&
           t.allowed_types <= 15 && t.initial_type <= 3 && ((t.allowed_types >> t.initial_type) & 1u);
}

// Counts an invalid answer; true when this one is to be reported.
bool count_invalid(uint32_t& count)
{
    // The count before the increment decides, so the 1st, 601st and 1201st invalid answers are
    // reported, while the printed total already includes the current one.
    const uint32_t n = count++;
    return n % k_report_every == 0;
}

PSXModPadOutput neutral_output(const PSXModPadFrame& frame)
{
    // The frame's own type is kept, so falling back to neutral releases buttons and sticks without
    // changing the pad type.
    return {PSX_MOD_PAD_OUTPUT_SIZE, 0xFFFF, frame.type, {0x80, 0x80, 0x80, 0x80}, {0, 0, 0}};
}

}  // namespace

extern "C" {

// ---- controller sources ----------------------------------------------------------------

int psx_mod_set_controller_source(uint32_t player, PSXModControllerSourceFn callback)
{
    if (player >= k_players)
        return 0;
    SourceSlot& s = s_source[player];
    // Removing a source when none is set leaves a release that is already pending untouched.
    if (callback)
        s.release_pending = false;
    else if (s.callback)
        s.release_pending = true;
    s.callback = callback;
    // Dropping the cached answer makes a change take effect at the next sample, even within the
    // same vblank.
    s.sampled = false;
    s.invalid = 0;
    return 1;
}

void mod_controller_source_reset(void)
{
    for (SourceSlot& s : s_source) {
        if (s.callback)
            s.release_pending = true;
        s.callback = nullptr;
        s.sampled = false;
        s.invalid = 0;
    }
}

void mod_controller_source_begin_frame(void)
{
    for (SourceSlot& s : s_source)
        s.sampled = false;
}

int mod_controller_source_sample(uint32_t player, PSXModControllerState* out, int* released)
{
    if (released)
        *released = 0;
    if (player >= k_players || !out)
        return 0;
    SourceSlot& s = s_source[player];
    // A sampled slot still answers after its release was consumed, so later calls in that vblank
    // get the cached neutral state instead of 0.
    if (!s.callback && !s.release_pending && !s.sampled)
        return 0;
    if (!s.sampled) {
        PSXModControllerState state = k_neutral_state;
        int gone = 0;
        // The release goes first because callback is null here; without one pending, the check
        // above guarantees a callback.
        if (s.release_pending) {
            s.release_pending = false;
            gone = 1;
        } else if (s.callback(&state)) {
            if (!state_valid(state)) {
                if (count_invalid(s.invalid))
                    std::fprintf(stderr,
                                 "kestravin: mod controller source (player %u) returned an invalid state "
                                 "(struct_size %u, expected %u; buttons 0x%x lx %u ly %u rx %u ry %u analog %u); "
                                 "delivering neutral (%u so far)\n",
                                 player, state.struct_size, PSX_MOD_CONTROLLER_STATE_SIZE, state.buttons, state.lx,
                                 state.ly, state.rx, state.ry, state.analog, s.invalid);
                state = k_neutral_state;
            } else if (state.analog == 0) {
                // A digital pad has no sticks, so whatever axes the source wrote are centred.
                state.lx = state.ly = state.rx = state.ry = 128;
            }
        } else {
            // A source that returns 0 may have written to the state already; that is discarded.
            state = k_neutral_state;
        }
        s.cached = state;
        s.cached_released = gone;
        s.sampled = true;
    }
    *out = s.cached;
    if (released)
        *released = s.cached_released;
    return 1;
}

int mod_controller_source_present(uint32_t player) { return player < k_players && s_source[player].callback; }

// ---- pad transforms ----------------------------------------------------------------------

int psx_mod_set_pad_transform(uint32_t player, const PSXModPadTransform* transform)
{
    if (player >= k_players)
        return 0;
    TransformSlot& t = s_transform[player];
    if (!transform) {
        // Only an active transform leaves a release behind, so removing twice, or removing one
        // never set, adds none.
        if (t.active)
            t.release_pending = true;
        t.active = false;
        t.copy = PSXModPadTransform{};
        return 1;
    }
    // A rejected record changes nothing: a transform already registered keeps running.
    if (!transform_valid(*transform)) {
        std::fprintf(stderr,
                     "kestravin: mod pad transform (player %u) rejected: struct_size %u (expected %u), callback %s, "
                     "allowed_types 0x%x, initial_type %u\n",
                     player, transform->struct_size, PSX_MOD_PAD_TRANSFORM_SIZE, transform->callback ? "set" : "NULL",
                     transform->allowed_types, transform->initial_type);
        return 0;
    }
    t.copy = *transform;
    t.active = true;
    t.release_pending = false;
    t.invalid = 0;
    return 1;
}

void mod_pad_transform_reset(void)
{
    for (TransformSlot& t : s_transform) {
        if (t.active)
            t.release_pending = true;
        t.active = false;
        t.copy = PSXModPadTransform{};
        t.invalid = 0;
    }
}

int mod_pad_transform_initial_type(uint32_t player)
{
    return player < k_players && s_transform[player].active ? int(s_transform[player].copy.initial_type) : -1;
}

int mod_pad_transform_engaged(uint32_t player)
{
    // A pending release counts as engaged, because one more run is needed to deliver its neutral
    // frame.
    return player < k_players && (s_transform[player].active || s_transform[player].release_pending);
}

int mod_pad_transform_run(uint32_t player, const PSXModPadFrame* frame, const PSXModPadOutput* prior,
                          PSXModPadOutput* out)
{
    if (player >= k_players || !frame || !out)
        return 0;
    TransformSlot& t = s_transform[player];
    if (!t.active) {
        if (!t.release_pending)
            return 0;
        // Cleared before answering, so the neutral frame goes out once and later runs return 0.
        t.release_pending = false;
        *out = neutral_output(*frame);
        return 1;
    }
    // The transform starts from the prior output if there is one, else from the frame's own
    // buttons, type and sticks.
    const PSXModPadOutput preset =
        prior ? *prior
              : PSXModPadOutput{PSX_MOD_PAD_OUTPUT_SIZE, frame->buttons, frame->type,
                                {frame->lx, frame->ly, frame->rx, frame->ry}, {0, 0, 0}};
    // The callback edits a copy, so when it returns 0 the untouched preset goes out without its
    // partial changes.
    PSXModPadOutput working = preset;
    if (!t.copy.callback(frame, &working)) {
        *out = preset;
        return 1;
    }
    if (output_valid(working, t.copy.allowed_types)) {
        *out = working;
        return 1;
    }
    if (count_invalid(t.invalid))
        std::fprintf(stderr,
                     "kestravin: mod pad transform (player %u) returned an invalid frame (struct_size %u, type %u, "
                     "buttons 0x%x); delivering neutral (%u so far)\n",
                     player, working.struct_size, working.type, working.buttons, t.invalid);
    *out = neutral_output(*frame);
    return 1;
}

// ---- the live gate ----------------------------------------------------------------------

int pad_ext_live(const PadExtLiveGate* gate)
{
    if (!gate)
        return 0;
    // Any nonzero flag, reserved included, closes the gate, as does a null gate above.
    return !gate->reserved && !gate->headless && !gate->netplay_active && !gate->netplay_resimulating &&
           !gate->selfcheck_input_lock && !gate->selfcheck_resimulating && !gate->render_pass_active &&
           !gate->savestate_menu_open && !gate->rewind_open && !gate->savestate_input_guard;
}
}
