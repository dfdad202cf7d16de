// Mod controller sources and pad transforms: two per-player hooks through
// which a mod takes part in what reaches the guest's pads. A source
// replaces the player's local device with a pad state the host asks for
// once per vblank; a transform sees the pad the resolution chain produced
// for the frame and may answer another one, of another pad type too.
//
// Every answer is checked. One that fails is replaced by a neutral pad and
// reported on standard error for the first failure and every 600th after,
// per player and hook. Removing a source or a transform gives the guest one
// neutral frame, so that buttons the mod held are released; replacing one
// callback by another gives none. While nothing is registered each hook
// costs one test per player and frame.
//
// Also here: the live gate, which tells the local mouse policy whether
// input may reach the guest at all.
//
// Emulation thread only (mod activation and callbacks included).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- records exchanged with mod code ---------------------------------------------
// Their layouts are part of the mod interface (little-endian, no padding
// beyond what is shown) and cannot change without breaking mods. Each
// begins with its own size, which must match exactly.

// A controller source's answer: the pad word (active low, at most 0xFFFF),
// four stick bytes (0x80 centre, at most 255) and 1 for an analog pad, 0
// for a digital one.
typedef struct PSXModControllerState {
    uint32_t struct_size;  // 28
    uint32_t buttons;
    uint32_t lx, ly, rx, ry;
    uint32_t analog;
} PSXModControllerState;
#define PSX_MOD_CONTROLLER_STATE_SIZE 28u
// Called with the neutral state {28, 0xFFFF, 128, 128, 128, 128, 1};
// nonzero when it filled the state, 0 when it has nothing this frame.
typedef int (*PSXModControllerSourceFn)(PSXModControllerState* state);

// Input of a transform.
typedef struct PSXModPadFrame {
    uint32_t struct_size;  // 44
    uint32_t player;       // 0 or 1
    uint32_t buttons;
    uint32_t lx, ly, rx, ry;
    uint32_t type;   // 0 digital, 1 analog, 2 JogCon, 3 negCon
    uint32_t flags;  // PSX_MOD_PAD_FLAG_*
    uint32_t left_trigger, right_trigger;  // 0..255
} PSXModPadFrame;
#define PSX_MOD_PAD_FRAME_SIZE 44u
#define PSX_MOD_PAD_FLAG_GAMEPAD       1u  // the player has an open gamepad
#define PSX_MOD_PAD_FLAG_LEFT_TRIGGER  2u  // ... with a left trigger axis
#define PSX_MOD_PAD_FLAG_RIGHT_TRIGGER 4u  // ... with a right trigger axis

// A transform's answer. Types 1 and 2: the axes are lx, ly, rx, ry. Type 3:
// axis 0 is the negCon's twist and the extras its three analog bytes; the
// other axes are not used. Type 0: no axis is used. Every value at most 255.
typedef struct PSXModPadOutput {
    uint32_t struct_size;  // 40
    uint32_t buttons;
    uint32_t type;  // at most 3, and allowed by the registration
    uint32_t axis[4];
    uint32_t extra[3];
} PSXModPadOutput;
#define PSX_MOD_PAD_OUTPUT_SIZE 40u
// Called with the frame and an output preset to the pad as it stands;
// nonzero when the output holds the pad to deliver, 0 to let it pass.
typedef int (*PSXModPadTransformFn)(const PSXModPadFrame* frame, PSXModPadOutput* out);

// What a mod registers for a transform.
typedef struct PSXModPadTransform {
    uint32_t struct_size;    // 24
    uint32_t allowed_types;  // bit n: the transform may answer pad type n; 1..15
    uint32_t initial_type;   // the port's type at device refresh; its bit set
    uint32_t reserved;       // not read
    PSXModPadTransformFn callback;
} PSXModPadTransform;
#define PSX_MOD_PAD_TRANSFORM_SIZE 24u

// ---- mod host interface -------------------------------------------------------------
// Installs (non-null) or removes (null) player 0's or 1's source; 0 for
// any other player.
int psx_mod_set_controller_source(uint32_t player, PSXModControllerSourceFn callback);
// Installs (a valid record, copied) or removes (null) a player's transform;
// 0, with a line on standard error, for a record it refuses, which leaves
// an earlier registration in force.
int psx_mod_set_pad_transform(uint32_t player, const PSXModPadTransform* transform);

// ---- host side ------------------------------------------------------------------------
// Start-up, before mods activate: an installed hook becomes a pending
// release.
void mod_controller_source_reset(void);
void mod_pad_transform_reset(void);
// Once per vblank, before the pads are resolved.
void mod_controller_source_begin_frame(void);
// 1 with the state in out when a source speaks for the player this frame:
// its answer (asked once per vblank, however often the frame is sampled),
// or, with *released set, the neutral state of a source just removed. 0:
// the local device plays.
int mod_controller_source_sample(uint32_t player, PSXModControllerState* out, int* released);
int mod_controller_source_present(uint32_t player);
// The installed transform's initial type, else -1.
int mod_pad_transform_initial_type(uint32_t player);
// 1 when a run would call a transform or deliver its release frame.
int mod_pad_transform_engaged(uint32_t player);
// 1 when out holds the pad to deliver: the transform's checked answer, the
// pad passed through, or a neutral release frame. 0 without a transform:
// the caller keeps its pad. prior, when given, presets the output.
int mod_pad_transform_run(uint32_t player, const PSXModPadFrame* frame, const PSXModPadOutput* prior,
                          PSXModPadOutput* out);

// ---- the live gate ----------------------------------------------------------------------
// Input may reach the guest when every condition is 0.
typedef struct PadExtLiveGate {
    int32_t reserved;  // always 0
    int32_t headless;
    int32_t netplay_active;
    int32_t netplay_resimulating;
    int32_t selfcheck_input_lock;
    int32_t selfcheck_resimulating;
    int32_t render_pass_active;
    int32_t savestate_menu_open;
    int32_t rewind_open;
    int32_t savestate_input_guard;
} PadExtLiveGate;
// 0 for a null gate.
int pad_ext_live(const PadExtLiveGate* gate);

}  // extern "C"

static_assert(sizeof(PSXModControllerState) == PSX_MOD_CONTROLLER_STATE_SIZE);
static_assert(offsetof(PSXModControllerState, buttons) == 4 && offsetof(PSXModControllerState, lx) == 8 &&
              offsetof(PSXModControllerState, ry) == 20 && offsetof(PSXModControllerState, analog) == 24);
static_assert(sizeof(PSXModPadFrame) == PSX_MOD_PAD_FRAME_SIZE);
static_assert(offsetof(PSXModPadFrame, buttons) == 8 && offsetof(PSXModPadFrame, lx) == 12 &&
              offsetof(PSXModPadFrame, type) == 28 && offsetof(PSXModPadFrame, flags) == 32 &&
              offsetof(PSXModPadFrame, right_trigger) == 40);
static_assert(sizeof(PSXModPadOutput) == PSX_MOD_PAD_OUTPUT_SIZE);
static_assert(offsetof(PSXModPadOutput, type) == 8 && offsetof(PSXModPadOutput, axis) == 12 &&
              offsetof(PSXModPadOutput, extra) == 28);
static_assert(sizeof(PSXModPadTransform) == PSX_MOD_PAD_TRANSFORM_SIZE);
static_assert(offsetof(PSXModPadTransform, initial_type) == 8 && offsetof(PSXModPadTransform, callback) == 16);
static_assert(sizeof(PadExtLiveGate) == 40);
