// The lobby client without a connection: the BIOS a session settles on,
// refusal texts and empty answers within their sizes, the seat range, the
// records that are never valid, and the endpoint's scheme.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "state/netplay_lobby.h"
#include "tests/state/guarded_text.h"

namespace {

using kv_test::Guarded;

TEST(LobbyInactive, SettlingTheSessionBiosNeedsRoomForItsName)
{
    Guarded small;
    int mode = 9;
    EXPECT_EQ(psx_lobby_settle_session_bios(small.bytes, 8, &mode, nullptr, 0), -1);
    EXPECT_EQ(small.bytes[0], '#') << "nothing written";
    EXPECT_EQ(mode, 9);
    EXPECT_EQ(psx_lobby_settle_session_bios(nullptr, 64, &mode, nullptr, 0), -1);

    Guarded fits, text;
    text.bytes[0] = 'x';
    EXPECT_EQ(psx_lobby_settle_session_bios(fits.bytes, 9, &mode, text.bytes, 4), 0);
    EXPECT_EQ(fits.text(), "openbios");
    EXPECT_TRUE(fits.guard_intact(9));
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(text.text(), "");
    EXPECT_EQ(psx_lobby_settle_session_bios(fits.bytes, 9, nullptr, nullptr, 0), 0);
}

TEST(LobbyInactive, RefusalTextsAndEmptyAnswers)
{
    Guarded replay, ingest, failed;
    EXPECT_EQ(psx_lobby_replay_room("room", replay.bytes, 64), -1);
    EXPECT_EQ(replay.text(), "this build has no lobby client");
    EXPECT_EQ(psx_lobby_ingest_record("{}", ingest.bytes, 5), -1);
    EXPECT_EQ(ingest.text(), "this");
    EXPECT_TRUE(ingest.guard_intact(5));
    EXPECT_EQ(psx_lobby_replay_room(nullptr, nullptr, 64), -1);
    EXPECT_EQ(psx_lobby_mod_xfer_failed(failed.bytes, 64), 0);
    EXPECT_EQ(failed.text(), "");
    EXPECT_EQ(psx_lobby_json_str("{}", "k", nullptr, 0), 0);

    EXPECT_EQ(psx_lobby_connect("wss://example"), -1);
    EXPECT_EQ(psx_lobby_set_ready(1), -1);
    EXPECT_EQ(psx_lobby_connected(), 0);
    EXPECT_STREQ(psx_lobby_player_id(), "");
    EXPECT_STREQ(psx_lobby_game_version(), "0.0.0");
    EXPECT_EQ(psx_lobby_spectator_slot_base(), 64);

    // The offer a joining peer would read is never valid.
    const PsxLobbyMatchCaps* caps = psx_lobby_match_caps();
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->valid, 0u);
    EXPECT_EQ(caps->offer_count, 0);
    EXPECT_EQ(psx_lobby_turn_credentials()->valid, 0u);
}

TEST(LobbyInactive, SeatsAreZeroToSeven)
{
    struct Case {
        uint32_t seat;
        int want;
    } cases[] = {{0, 1}, {7, 1}, {8, 0}, {uint32_t(-1), 0}};
    for (const Case& c : cases)
        EXPECT_EQ(psx_lobby_seat_valid(c.seat), c.want) << c.seat;
}

// TURN credentials travel over the lobby link, so it is encrypted unless
// the setting itself asks for plain WebSocket.
TEST(LobbyInactive, TheLobbyEndpointIsEncryptedUnlessTheSettingSaysOtherwise)
{
    unsetenv("PSX_NET_LOBBY_URL");
    const std::string builtin = psx_lobby_default_url();
    EXPECT_EQ(builtin.rfind("wss://", 0), 0u) << builtin;
    EXPECT_NE(builtin.find(":8765"), std::string::npos) << builtin;

    struct Case {
        const char* setting;
        std::string want;
    } cases[] = {
        {"", builtin},
        {"ws://127.0.0.1:8765", "ws://127.0.0.1:8765"},
        {"wss://lobby.example:9000/rooms", "wss://lobby.example:9000/rooms"},
        {"lobby.example:8765", "wss://lobby.example:8765"},
    };
    for (const Case& c : cases) {
        setenv("PSX_NET_LOBBY_URL", c.setting, 1);
        EXPECT_EQ(psx_lobby_default_url(), c.want) << '"' << c.setting << '"';
    }
    unsetenv("PSX_NET_LOBBY_URL");
}

}  // namespace
