// Packet tags: the guard hash, a tag's three frames, guards against a
// reused packet address, the checks that refuse a tag, the probe window's
// evictions, roles and sprite anchors, and the checkpoint that keeps tags
// and evidence across a rolled-back render pass.
#include <gtest/gtest.h>

#include <cmath>

#include "runtime/core/psx_mod_arenas.h"
#include "tests/enhance/widescreen_frames.h"

namespace {

using namespace wstest;

class WidescreenTags : public ::testing::Test {
protected:
    void SetUp() override { start_scene(); }
    void TearDown() override { end_scene(); }
    static void next_frame() { s_frame_count++; }
};

int lookup(uint32_t p)
{
    send(p);
    return ws_hud_anchor_lookup_result(WS_TAGS_HUD, psx_gpu_packet_key(p + 4), 5, static_cast<uint32_t>(s_frame_count),
                                       nullptr);
}

TEST_F(WidescreenTags, TheGuardHashHasItsOwnBasis)
{
    EXPECT_EQ(ws_prepass_packet_guard(nullptr, 0), 0x44BD2BD473CCF799ull);
    // FNV-1a from the engine's basis over the bytes 78 56 34 12, then the count.
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint8_t b : {0x78, 0x56, 0x34, 0x12}) {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    const uint32_t w = 0x12345678u;
    EXPECT_EQ(ws_prepass_packet_guard(&w, 1), (1u ^ h) * 0x100000001B3ull);
}

TEST_F(WidescreenTags, AHudTagLastsThreeFramesAndOnlyForTheWordsTagged)
{
    quad_at(k_packet, 0x112233);
    EXPECT_EQ(gpu_ws_tag_hud_prim(k_packet + 4, -5), 1);
    const uint32_t f = static_cast<uint32_t>(s_frame_count);
    int8_t sign = 0;
    struct Step {
        uint32_t frame;
        int want;
    } steps[] = {{f, 1}, {f + 1, 1}, {f + 2, 1}, {f + 3, -1}, {f - 1, -1}};
    send(k_packet);
    for (const Step& s : steps)
        EXPECT_EQ(ws_hud_anchor_lookup_result(WS_TAGS_HUD, psx_gpu_packet_key(k_packet + 4), 5, s.frame, &sign), s.want)
            << s.frame - f;
    EXPECT_EQ(sign, -1);
    EXPECT_EQ(ws_hud_anchor_lookup_result(WS_TAGS_HUD, psx_gpu_packet_key(k_packet + 4), 4, f, nullptr), -2)
        << "another count";
    EXPECT_EQ(ws_hud_anchor_lookup_result(WS_TAGS_HUD, psx_gpu_packet_key(k_packet + 0x40), 5, f, nullptr), 0);

    // The same address holding another quad: a guard mismatch, not HUD.
    quad_at(k_packet, 0x445566);
    EXPECT_EQ(lookup(k_packet), -2);
    WsTagStats hud{};
    EXPECT_EQ(ws_explicit_hud_anchor(nullptr), 0);
    gpu_ws_get_tag_stats(&hud, nullptr);
    EXPECT_GE(hud.guard_mismatches, 1u);
}

TEST_F(WidescreenTags, TagsThatFailTheirChecksRecordNothing)
{
    quad_at(k_packet, 0);
    WsTagStats before{}, after{};
    gpu_ws_get_tag_stats(&before, nullptr);
    gpu_ws_configure(4, 3, 0, 0, WS_MODE_SCALED);  // squeeze 1:1, not native-wide
    EXPECT_EQ(gpu_ws_tag_hud_prim(k_packet + 4, 1), 0);
    gpu_ws_get_tag_stats(&after, nullptr);
    EXPECT_EQ(after.rejected, before.rejected + 1);
    EXPECT_EQ(after.calls, before.calls + 1);
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
    EXPECT_EQ(gpu_ws_tag_hud_prim(k_packet + 6, 1), 0) << "unaligned";
    EXPECT_EQ(gpu_ws_tag_hud_prim(k_packet, 1), 0) << "a link word is no drawing command";
    // A polyline has no fixed length.
    put_word(k_packet + 4, 0x48FFFFFFu);
    EXPECT_EQ(gpu_ws_tag_hud_prim(k_packet + 4, 1), 0);
    EXPECT_EQ(gpu_ws_tag_hud_prim(0x801FFFF8u, 1), 0) << "runs past the end of RAM";

    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    quad_at(k_packet, 0);
    EXPECT_EQ(gpu_ws_tag_screen_mask_quad(k_packet + 4), 1);
    for (float scale : {0.5f, NAN, 65.0f, INFINITY})
        EXPECT_EQ(gpu_ws_tag_radial_screen_mask_quad(k_packet + 4, scale), 0) << scale;
    EXPECT_EQ(gpu_ws_tag_radial_screen_mask_quad(k_packet + 4, 2.0f), 1);
    put_word(k_packet + 4, 0x2C000000u);  // textured quad: 9 words
    EXPECT_EQ(gpu_ws_tag_screen_mask_quad(k_packet + 4), 0);
}

TEST_F(WidescreenTags, NinePacketsOnOneHomeSlotEvictAStaleProbeOrTheHome)
{
    // Keys 16 KiB apart share a home slot of the 4096-slot tables.
    const auto packet = [](uint32_t i) { return k_packet + 0x4000u * i; };
    for (uint32_t i = 0; i < 9; i++)
        quad_at(packet(i), i);
    const auto tagged = [&](uint32_t i) {
        send(packet(i));
        return ws_hud_anchor_lookup_result(WS_TAGS_HUD, psx_gpu_packet_key(packet(i) + 4), 5,
                                           static_cast<uint32_t>(s_frame_count), nullptr);
    };
    // All fresh: the ninth overwrites the home slot.
    for (uint32_t i = 0; i < 9; i++)
        ASSERT_EQ(gpu_ws_tag_hud_prim(packet(i) + 4, 1), 1);
    EXPECT_EQ(tagged(0), 0);
    EXPECT_EQ(tagged(8), 1);
    EXPECT_EQ(tagged(7), 1);

    // Three frames on, probes 1..7 are stale: a new packet takes the last.
    s_frame_count += 3;
    quad_at(packet(9), 9);
    ASSERT_EQ(gpu_ws_tag_hud_prim(packet(9) + 4, 1), 1);
    EXPECT_EQ(tagged(9), 1);
    s_frame_count -= 3;
    EXPECT_EQ(tagged(8), 1) << "the home slot was not the victim";
    EXPECT_EQ(tagged(7), 0) << "the last probe was";
}

TEST_F(WidescreenTags, RolesAndSpriteAnchorsClassifyTheCommand)
{
    quad_at(k_packet, 0);
    EXPECT_EQ(gpu_ws_tag_world_primitive(k_packet, 1), 1);
    send(k_packet);
    EXPECT_EQ(ws_tagged_world_primitive(), 1);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
    // A HUD role for the same packet in the same frame keeps the world flag;
    // in a later frame the slot is reused and only the new role stands.
    EXPECT_EQ(gpu_ws_tag_hud_primitive(k_packet, 1), 1);
    EXPECT_EQ(ws_tagged_world_primitive(), 1);
    next_frame();
    EXPECT_EQ(gpu_ws_tag_hud_primitive(k_packet, 1), 1);
    EXPECT_EQ(ws_tagged_world_primitive(), 0);

    put_word(k_anchor, 0x0000FFF0u);  // anchor x -16
    gpu_ws_configure(16, 9, k_anchor, 0, WS_MODE_SCALED);
    CPUState cpu{};
    cpu.gpr[4] = k_packet;
    psx_ws_sprite_tag(&cpu);
    send(k_packet);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
    EXPECT_EQ(ws_game_mode(), 1) << "a sprite tag this frame";
    s_frame_count += 3;
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
    s_frame_count -= 3;
    // A screen tag holds in scaled mode only for the words it was made for.
    gpu_ws_tag_screen_prim(k_packet + 0x100, 7);
    quad_at(k_packet + 0x100, 0);
    send(k_packet + 0x100);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0) << "tagged before its words were there";
    gpu_ws_tag_screen_prim(k_packet + 0x100, 7);
    send(k_packet + 0x100);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
    gpu_ws_configure(16, 9, k_anchor, 0, WS_MODE_NATIVE_WIDE);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0) << "screen tags are scaled mode's";
}

TEST_F(WidescreenTags, ACheckpointBringsBackTagsAndEvidence)
{
    quad_at(k_packet, 1);
    quad_at(k_packet + 0x40, 2);
    ASSERT_EQ(gpu_ws_tag_hud_prim(k_packet + 4, 1), 1);
    frame_with(4);
    ws_presentation_checkpoint_save();
    // What a rolled-back pass did: a second tag and a second overhang frame.
    ASSERT_EQ(gpu_ws_tag_hud_prim(k_packet + 0x44, 1), 1);
    ASSERT_EQ(frame_with(4), 0);
    s_frame_count--;
    ws_presentation_checkpoint_restore();
    EXPECT_EQ(lookup(k_packet), 1);
    EXPECT_EQ(lookup(k_packet + 0x40), 0);
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
}

}  // namespace
