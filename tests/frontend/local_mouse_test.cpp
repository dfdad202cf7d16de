// The local mouse policy's state machine against a fake host (its capture,
// suppression and notices recorded), and against the product's own hooks
// where there is no window: what registers, what captures and what drops
// the capture (a stale press, the real right stick, a bad sample or motion,
// a time from the future), the hold control, and the notices shown once.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frontend/input/keybinds.h"
#include "frontend/input/local_mouse.h"

using psx::LocalMouseHost;
using psx::LocalMousePolicy;

namespace {

// Collects the on-screen messages pushed through the wrapped function below; the fixture empties
// it before each test.
std::vector<std::string> s_osd;

}  // namespace

// The linker's wrap option sends calls of host_osd_push here. The function needs C linkage and a
// place outside the unnamed namespace, or its symbol would not match.
extern "C" void __wrap_host_osd_push(const char* text, int ms)
{
    s_osd.push_back(std::string(text) + " @" + std::to_string(ms));
}

namespace {

// Times in this file are in nanoseconds; this is one millisecond.
constexpr uint64_t k_ms = 1'000'000;

// The host the policy runs against, and the mod it reports to.
struct Fake {
    // The hooks and the mod's callbacks are plain function pointers with no object of ours behind
    // them, so what they record is static. Policies within one test share these records, and SetUp
    // resets them.
    static inline bool capture_works = true;
    static inline std::vector<bool> captures;
    static inline std::vector<psx::MouseControl> suppressed;
    static inline std::vector<std::string> notices;
    static bool capture(void*, bool on)
    {
        captures.push_back(on);
        // Turning capture off succeeds regardless; capture_works decides only whether turning it
        // on does.
        return !on || capture_works;
    }
    static void suppress(void*, psx::MouseControl c) { suppressed.push_back(c); }
    static void notice(void*, const char* text) { notices.emplace_back(text); }

    static inline std::vector<PSXModMouseEvent> events;
    static inline int allowed_answer = 1;
    // In order: the record's size, the active flag, and the stick's x and y. The values 200 and 60
    // are off centre and differ, so a swapped or unwritten axis shows.
    static inline PSXModMouseSample answer{16, 1, 200, 60};
    static inline int samples = 0;
    static int allowed(uint32_t) { return allowed_answer; }
    static void event(const PSXModMouseEvent* e) { events.push_back(*e); }
    static void sample(uint64_t, PSXModMouseSample* s)
    {
        samples++;
        // The policy must hand the mod a record already filled in, with its size set and x at the
        // centre value 128, before the mod writes its answer.
        EXPECT_EQ(s->struct_size, 16u);
        EXPECT_EQ(s->x, 128u);
        *s = answer;
    }
};

constexpr psx::LocalMouseHooks k_fake_hooks = {nullptr, Fake::capture, Fake::suppress, Fake::notice};

PSXModMousePolicy mod_policy(uint32_t hold = PSX_MOD_MOUSE_HOLD_NONE)
{
    // The 32 is the record's struct_size, which registration compares exactly.
    return {32, hold, Fake::allowed, Fake::event, Fake::sample};
}

// Every fact allows mouse control.
LocalMouseHost ready()
{
    // Only the facts that must be true are set; those that forbid control, such as right_moved and
    // start_held, keep their defaults.
    LocalMouseHost h;
    h.live = h.focused = h.pad_valid = h.pad_analog = 1;
    return h;
}

class MousePolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        Fake::capture_works = true;
        Fake::captures.clear();
        Fake::suppressed.clear();
        Fake::notices.clear();
        Fake::events.clear();
        Fake::allowed_answer = 1;
        Fake::answer = {16, 1, 200, 60};
        Fake::samples = 0;
        s_osd.clear();
    }
    // Installed, updated at now with every fact allowing control.
    void start(LocalMousePolicy& p, uint32_t hold = PSX_MOD_MOUSE_HOLD_NONE)
    {
        const PSXModMousePolicy m = mod_policy(hold);
        ASSERT_TRUE(p.install(&m));
        // A press is judged by the facts of the last update, so this has to come before any press.
        // The events are emptied after it so that the reset sent at registration does not show up
        // in a test's list.
        p.update(now, ready());
        Fake::events.clear();
    }
    // A press of the left button at t.
    bool press(LocalMousePolicy& p, uint64_t t) { return p.control(t, now, psx::k_mouse_left, true, false); }
    std::vector<uint32_t> kinds() const
    {
        std::vector<uint32_t> k;
        for (const PSXModMouseEvent& e : Fake::events)
            k.push_back(e.kind);
        return k;
    }

    // Starts at 10 seconds rather than 0, so subtracting 251 ms from this unsigned value cannot
    // wrap around.
    uint64_t now = 10'000 * k_ms;
};

TEST_F(MousePolicy, ARecordIsRegisteredOnceAndAfterAClearAgainWithAResetFirst)
{
    LocalMousePolicy p(k_fake_hooks);
    // One fault in each record: a size one byte short, a size too large, the unknown hold value 3,
    // and then each of the three callbacks missing in turn.
    PSXModMousePolicy bad[] = {mod_policy(), mod_policy(), mod_policy(3), mod_policy(), mod_policy(), mod_policy()};
    bad[0].struct_size = 31;
    bad[1].struct_size = 40;
    bad[3].allowed = nullptr;
    bad[4].event = nullptr;
    bad[5].sample = nullptr;
    EXPECT_FALSE(p.install(nullptr));
    for (const PSXModMousePolicy& b : bad)
        EXPECT_FALSE(p.install(&b));
    EXPECT_FALSE(p.installed());
    EXPECT_TRUE(Fake::events.empty());

    const PSXModMousePolicy m = mod_policy(PSX_MOD_MOUSE_HOLD_LEFT_ALT);
    ASSERT_TRUE(p.install(&m));
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{PSX_MOD_MOUSE_RESET}));
    EXPECT_EQ(Fake::events[0].struct_size, 32u);
    EXPECT_FALSE(p.install(&m)) << "one is registered";
    // clear frees the single place for a policy. The same record is then accepted again and
    // announced with a new reset, so the mod starts from a known state.
    p.clear();
    EXPECT_FALSE(p.installed());
    Fake::events.clear();
    ASSERT_TRUE(p.install(&m));
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{PSX_MOD_MOUSE_RESET}));
}

TEST_F(MousePolicy, ATimelyPressCapturesAndAStaleOneDoesNot)
{
    LocalMousePolicy p(k_fake_hooks);
    start(p);
    // 251 ms old, from before the last drop, or from the future.
    for (uint64_t t : {now - 251 * k_ms, now + 1}) {
        EXPECT_FALSE(press(p, t));
        // The release keeps the next press from looking like a repeat of a button still held.
        p.control(t, now, psx::k_mouse_left, false, false);
        EXPECT_FALSE(p.captured());
    }
    EXPECT_TRUE(Fake::captures.empty() || !Fake::captures.back());
    EXPECT_TRUE(Fake::suppressed.empty());

    now += 16 * k_ms;
    p.update(now, ready());
    Fake::events.clear();
    // A press 5 ms old is accepted, and the event below carries this time rather than now, so the
    // mod learns when the button really went down.
    const uint64_t t = now - 5 * k_ms;
    EXPECT_TRUE(press(p, t));
    EXPECT_TRUE(p.captured());
    EXPECT_EQ(Fake::captures.back(), true);
    EXPECT_EQ(Fake::suppressed, (std::vector<psx::MouseControl>{psx::k_mouse_left}));
    ASSERT_EQ(kinds(), (std::vector<uint32_t>{PSX_MOD_MOUSE_CAPTURED}));
    EXPECT_EQ(Fake::events[0].time_ns, t);
    // The release ends it, consumed (its press was).
    EXPECT_TRUE(p.control(now, now, psx::k_mouse_left, false, false));
    EXPECT_FALSE(p.captured());
    EXPECT_EQ(Fake::captures.back(), false);
}

TEST_F(MousePolicy, NothingCapturesWhileAFactOrTheModForbidsIt)
{
    const struct {
        const char* what;
        // A pointer to a member lets each row change one field of an otherwise permitting host, so
        // a refusal can be traced to that fact alone.
        uint8_t LocalMouseHost::*fact;
        uint8_t value;
    } cases[] = {
        {"not live", &LocalMouseHost::live, 0},        {"unfocused", &LocalMouseHost::focused, 0},
        {"no pad", &LocalMouseHost::pad_valid, 0},     {"digital pad", &LocalMouseHost::pad_analog, 0},
        {"stick off centre", &LocalMouseHost::right_moved, 1}, {"start held", &LocalMouseHost::start_held, 1},
    };
    for (const auto& c : cases) {
        LocalMousePolicy p(k_fake_hooks);
        // The policy first sees a host that allows everything; the second update then brings in
        // the one forbidding fact.
        start(p);
        LocalMouseHost h = ready();
        h.*c.fact = c.value;
        p.update(now, h);
        EXPECT_FALSE(press(p, now)) << c.what;
        EXPECT_FALSE(p.captured()) << c.what;
    }
    LocalMousePolicy p(k_fake_hooks);
    start(p);
    Fake::allowed_answer = 0;
    EXPECT_FALSE(press(p, now));
    // The list was last emptied in SetUp, so this covers the six cases above too: the capture hook
    // was not called at all, not even to turn it off.
    EXPECT_TRUE(Fake::captures.empty());
}

TEST_F(MousePolicy, TheRealRightStickLeavingCentreDropsTheCaptureAtTheNextFold)
{
    LocalMousePolicy p(k_fake_hooks);
    start(p);
    ASSERT_TRUE(press(p, now));
    uint8_t x = 0x80, y = 0x80;
    p.sample(now, &x, &y);
    EXPECT_EQ(x, 200);
    EXPECT_EQ(y, 60);
    LocalMouseHost h = ready();
    h.right_moved = 1;
    now += 16 * k_ms;
    // The drop happens in update, not in sample: the new fact is folded in here, relative mode
    // goes off and the mod gets a reset.
    p.update(now, h);
    EXPECT_FALSE(p.captured());
    EXPECT_EQ(Fake::captures.back(), false) << "relative mode off";
    EXPECT_EQ(kinds().back(), uint32_t(PSX_MOD_MOUSE_RESET));
    // 0x90 is neither the centre nor the mod's 200 or 60, so an unwanted write to the bytes would
    // be seen.
    x = y = 0x90;
    p.sample(now, &x, &y);
    EXPECT_EQ(x, 0x90) << "no capture, no sample";
    EXPECT_EQ(Fake::samples, 1);
}

TEST_F(MousePolicy, ABadSampleDropsTheCaptureAndLeavesTheStickBytesAlone)
{
    // In order: x above the byte range by one, y above it, an active flag that is neither 0 nor 1,
    // and a changed struct_size.
    const PSXModMouseSample bad[] = {{16, 1, 256, 0}, {16, 1, 0, 300}, {16, 2, 0, 0}, {12, 1, 0, 0}};
    for (const PSXModMouseSample& b : bad) {
        LocalMousePolicy p(k_fake_hooks);
        start(p);
        ASSERT_TRUE(press(p, now));
        Fake::answer = b;
        // The two bytes differ, so writing the centre to both would fail the checks below.
        uint8_t x = 0x80, y = 0x81;
        p.sample(now, &x, &y);
        EXPECT_FALSE(p.captured());
        EXPECT_EQ(x, 0x80);
        EXPECT_EQ(y, 0x81);
    }
    // Inactive leaves the stick to the pad and keeps the capture.
    LocalMousePolicy p(k_fake_hooks);
    start(p);
    ASSERT_TRUE(press(p, now));
    Fake::answer = {16, 0, 0, 0};
    uint8_t x = 0x80, y = 0x80;
    p.sample(now, &x, &y);
    EXPECT_TRUE(p.captured());
    EXPECT_EQ(x, 0x80);
}

TEST_F(MousePolicy, MotionIsReportedWhenTimelyAndImplausibleMotionDrops)
{
    LocalMousePolicy p(k_fake_hooks);
    start(p);
    // The press lies 10 ms back so that the motions at 8 and 6 ms back are newer than it and still
    // not in the future.
    ASSERT_TRUE(press(p, now - 10 * k_ms));
    Fake::events.clear();
    p.motion(now - 8 * k_ms, now, 0, 0);
    EXPECT_TRUE(Fake::events.empty()) << "no movement, no event";
    p.motion(now - 6 * k_ms, now, 3.5, -2);
    ASSERT_EQ(kinds(), (std::vector<uint32_t>{PSX_MOD_MOUSE_MOTION}));
    EXPECT_EQ(Fake::events[0].dx, 3.5);
    EXPECT_EQ(Fake::events[0].dy, -2);
    // Older than the last one: stale.
    p.motion(now - 7 * k_ms, now, 1, 1);
    EXPECT_FALSE(p.captured());

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        double dx, dy;
        // The cases are a delta that is not a number, an infinite one, two that are far too large
        // in either direction, and an ordinary one stamped 5 ms ahead of now.
        uint64_t t;
    } drops[] = {{nan, 0, now}, {0, inf, now}, {2e9, 0, now}, {0, -2e9, now}, {1, 1, now + 5 * k_ms}};
    for (const auto& d : drops) {
        LocalMousePolicy q(k_fake_hooks);
        start(q);
        ASSERT_TRUE(press(q, now));
        // Removes the captured event, so the reset must be the only thing the bad motion caused.
        Fake::events.clear();
        q.motion(d.t, now, d.dx, d.dy);
        EXPECT_FALSE(q.captured()) << d.dx << "," << d.dy;
        EXPECT_EQ(kinds(), (std::vector<uint32_t>{PSX_MOD_MOUSE_RESET}));
    }
}

TEST_F(MousePolicy, TheHoldControlStartsAndEndsHoldsUnlessKeyboardPlayerOneHasIt)
{
    LocalMousePolicy p(k_fake_hooks);
    start(p, PSX_MOD_MOUSE_HOLD_RIGHT_BUTTON);
    EXPECT_EQ(p.hold_control(), psx::k_mouse_right);
    ASSERT_TRUE(press(p, now));
    // The hold control returns false: the mod is told, but the input is not consumed, unlike the
    // press that starts a capture.
    EXPECT_FALSE(p.control(now, now, psx::k_mouse_right, true, false));
    EXPECT_FALSE(p.control(now, now, psx::k_mouse_right, false, false));
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{PSX_MOD_MOUSE_CAPTURED, PSX_MOD_MOUSE_HOLD_STARTED,
                                              PSX_MOD_MOUSE_HOLD_ENDED}));
    // The end of a hold carries time 0, although the release was given now.
    EXPECT_EQ(Fake::events.back().time_ns, 0u);

    // Bound to a key of keyboard player 1: one notice, never a hold.
    LocalMousePolicy q(k_fake_hooks);
    start(q, PSX_MOD_MOUSE_HOLD_LEFT_ALT);
    LocalMouseHost bound = ready();
    bound.hold_bound = 1;
    // The fact stays true over three updates, yet the notice is expected once; it is tied to the
    // change, not to each update.
    for (int i = 0; i < 3; i++) {
        now += 16 * k_ms;
        q.update(now, bound);
    }
    EXPECT_EQ(Fake::notices, (std::vector<std::string>{"Mouse hold disabled: control is bound to P1"}));
    ASSERT_TRUE(press(q, now));
    EXPECT_FALSE(q.control(now, now, psx::k_mouse_left_alt, true, false));
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{PSX_MOD_MOUSE_CAPTURED}));
    // Unbound and bound again: shown again.
    q.update(now, ready());
    // The update without the binding re-arms the notice, so this one brings the total to two.
    q.update(now, bound);
    EXPECT_EQ(Fake::notices.size(), 2u);
}

TEST_F(MousePolicy, EscapeEndsACaptureAndIsConsumed)
{
    LocalMousePolicy p(k_fake_hooks);
    start(p);
    EXPECT_FALSE(p.control(now, now, psx::k_mouse_escape, true, false)) << "not captured: an ordinary key";
    ASSERT_TRUE(press(p, now));
    EXPECT_TRUE(p.control(now, now, psx::k_mouse_escape, true, false));
    EXPECT_FALSE(p.captured());
    // The key is also suppressed, so that the press that ended the capture does not count as a key
    // press elsewhere.
    EXPECT_EQ(Fake::suppressed.back(), psx::k_mouse_escape);
}

TEST_F(MousePolicy, WithoutAWindowCaptureFailsAndItsNoticeIsShownOnce)
{
    // These are the product's hooks, so the notice arrives through the wrapped host_osd_push in
    // s_osd and not in Fake::notices.
    LocalMousePolicy p(psx::local_mouse_host_hooks());
    start(p);
    // Two attempts, each with its own release: capture fails both times, but the message is shown
    // for the first only.
    for (int i = 0; i < 2; i++) {
        now += 16 * k_ms;
        p.update(now, ready());
        EXPECT_TRUE(press(p, now)) << "the press is consumed";
        EXPECT_FALSE(p.captured());
        p.control(now, now, psx::k_mouse_left, false, false);
    }
    EXPECT_EQ(s_osd, (std::vector<std::string>{"Mouse capture failed; native controls remain active @2000"}));
    // The press was taken from keyboard player 1 until seen released.
    EXPECT_EQ(psx_keybinds_control_suppressed(1, psx::mouse_control_code(psx::k_mouse_left)), 1);
    // Suppression lives in the keyboard bindings, not in the policy, so it would outlast this test
    // if it were not released.
    psx_keybinds_release_control(1, psx::mouse_control_code(psx::k_mouse_left));
}

TEST(MouseHost, ARegistrationIsRefusedWithItsLineAndTheHostIsQuietWithoutOne)
{
    ::testing::internal::CaptureStderr();
    // A null record has no size to print, so the message reports struct_size 0.
    EXPECT_EQ(psx_mod_set_local_mouse_policy(nullptr), 0);
    PSXModMousePolicy m = mod_policy();
    m.struct_size = 20;
    EXPECT_EQ(psx_mod_set_local_mouse_policy(&m), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kestravin: local mouse policy rejected (null/invalid, struct_size 0 expected 32, or one is already "
              "registered)\n"
              "kestravin: local mouse policy rejected (null/invalid, struct_size 20 expected 32, or one is already "
              "registered)\n");
    EXPECT_FALSE(psx_local_mouse_installed());
    // Without a policy, a control still suppressed is consumed up to its release.
    psx_keybinds_suppress_control(1, 512 + SDL_BUTTON_LEFT);
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    // The code 512 + SDL_BUTTON_LEFT is 513. The press is consumed while it is suppressed, the
    // release is consumed and ends the suppression, and a second release passes through.
    EXPECT_TRUE(psx_local_mouse_event(&e));
    e.type = SDL_MOUSEBUTTONUP;
    EXPECT_TRUE(psx_local_mouse_event(&e));
    EXPECT_FALSE(psx_local_mouse_event(&e));
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 512 + SDL_BUTTON_LEFT), 0);

    m.struct_size = 32;
    ASSERT_EQ(psx_mod_set_local_mouse_policy(&m), 1);
    EXPECT_TRUE(psx_local_mouse_installed());
    // The registration is process-wide, so it is taken back here; left in place it would make a
    // later registration fail.
    psx_local_mouse_clear();
    EXPECT_FALSE(psx_local_mouse_installed());
}

}  // namespace
