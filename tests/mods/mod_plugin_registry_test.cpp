// The plugin registry's rules: the id form, one callback of each kind per
// id, entry hooks compared across segment aliases, guest functions unique
// per physical word across plugins, instruction hooks inside the RAM window,
// which plugins are listed, and the empty entry a refusal leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mods/mod_plugin_registry.h"

using namespace KestravinV4;

namespace {

// The callbacks add different amounts, so a single total tells which of them ran: first adds 1 and
// second adds 100, which makes 101 after one call of each.
int s_calls = 0;
void first() { s_calls += 1; }
void second() { s_calls += 100; }
void on_entry(CPUState*, uint32_t) {}
int32_t on_filter(CPUState*, uint32_t) { return 0; }

// The registry belongs to the process and not to a test, so it is cleared on both sides of each
// test. Without that, an id such as "a" or "p" registered by one test would make the next one's
// registration a duplicate.
class PluginRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        mod_clear_plugins_for_tests();
        s_calls = 0;
    }
    void TearDown() override { mod_clear_plugins_for_tests(); }
    // Sees an entry even when it holds nothing. mod_plugin_registered answers false for such an
    // id, and the tests below use the pair to tell an empty entry from a real registration.
    static bool has_entry(const std::string& id) { return registered_plugins().count(id) != 0; }
};

TEST_F(PluginRegistry, IdsFollowThePackageIdentifierRule)
{
    // The lengths 96 and 97 sit on either side of the limit. Dots, dashes and underscores may
    // stand inside an id, but a dot may not open or close it. No id appears twice, so a refusal
    // here comes from the id's form and not from an earlier callback.
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {
        {std::string(96, 'a'), true}, {std::string(97, 'a'), false}, {"", false},
        {"psx.pgxp", true},           {"a-b_c.9", true},              {".pgxp", false},
        {"pgxp.", false},             {"Psx.pgxp", false},            {"psx pgxp", false},
        {"psx/pgxp", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mod_register_activation_plugin(c.id, first), c.ok) << '"' << c.id << '"';
    // Only the C form can be handed a null id, and it has to refuse it before any string is built
    // from it.
    EXPECT_FALSE(psx_mod_register_activation_plugin(nullptr, first));
}

TEST_F(PluginRegistry, OneCallbackOfEachKindAndTheFirstStays)
{
    ASSERT_TRUE(mod_register_activation_plugin("p", first));
    EXPECT_FALSE(mod_register_activation_plugin("p", second));
    // A null callback is refused without taking the slot, which is why the vblank registration
    // that follows can still succeed.
    EXPECT_FALSE(mod_register_vblank_plugin("p", nullptr));
    ASSERT_TRUE(psx_mod_register_vblank_plugin("p", second));
    EXPECT_FALSE(psx_mod_register_vblank_plugin("p", first));
    ASSERT_TRUE(mod_register_savestate_plugin("p", first));
    EXPECT_FALSE(mod_register_savestate_plugin("p", second));

    // The running total is 1 after activation, 101 after vblank and 102 after savestate. Had a
    // refused duplicate replaced the first callback, the activation alone would already have given
    // 100.
    mod_invoke_activation_plugin("p");
    EXPECT_EQ(s_calls, 1);
    mod_invoke_vblank_plugin("p");
    EXPECT_EQ(s_calls, 101);
    mod_invoke_savestate_plugin("p");
    EXPECT_EQ(s_calls, 102);
    // An unknown id is neither called nor created.
    mod_invoke_activation_plugin("unknown");
    EXPECT_EQ(s_calls, 102);
    EXPECT_FALSE(has_entry("unknown"));
}

TEST_F(PluginRegistry, EntryHooksCollideAcrossSegmentAliasesOnlyWithinAPlugin)
{
    // 0x80012340, 0x00012340 and 0xA0012340 are one physical word, 0x00012340, seen through three
    // segments. Entry and filter hooks of a plugin share that word, so a filter is refused where
    // an entry hook already stands.
    ASSERT_TRUE(mod_register_function_entry_plugin("a", 0x80012340u, on_entry));
    EXPECT_FALSE(mod_register_function_filter_plugin("a", 0x00012340u, on_filter)) << "KUSEG alias";
    EXPECT_FALSE(mod_register_function_entry_plugin("a", 0xA0012340u, on_entry)) << "KSEG1 alias";
    ASSERT_TRUE(mod_register_function_filter_plugin("a", 0x80012344u, on_filter));
    ASSERT_TRUE(mod_register_function_filter_plugin("b", 0x00012340u, on_filter)) << "another plugin may";
    EXPECT_FALSE(mod_register_function_entry_plugin("a", 0x80012348u, nullptr));

    // Only the two accepted hooks are listed, in the order they were registered. Each carries
    // either an entry or a filter callback and leaves the other one null.
    const std::vector<ModFunctionEntryHook> hooks = mod_function_entry_hooks("a");
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[0].address, 0x80012340u) << "kept with its segment";
    EXPECT_EQ(hooks[0].entry, on_entry);
    EXPECT_EQ(hooks[0].filter, nullptr);
    EXPECT_EQ(hooks[1].entry, nullptr);
    EXPECT_EQ(hooks[1].filter, on_filter);
    EXPECT_TRUE(mod_function_entry_hooks("unknown").empty());

    // The C forms refuse address 0 before an entry exists; the C++ form
    // refuses it after.
    EXPECT_FALSE(psx_mod_register_function_entry_plugin("zero", 0, on_entry));
    EXPECT_FALSE(psx_mod_register_function_filter_plugin("zero", 0, on_filter));
    EXPECT_FALSE(has_entry("zero"));
    EXPECT_FALSE(mod_register_function_entry_plugin("zero", 0, on_entry));
    EXPECT_TRUE(has_entry("zero"));
    EXPECT_FALSE(mod_plugin_registered("zero"));
}

TEST_F(PluginRegistry, GuestFunctionsOwnAPhysicalWordOfTheSyntheticRange)
{
    // With the segment bits removed, the accepted addresses run from 0x0F000000 to 0x0FFFFFFC.
    // 0x0E000000 lies below that range and 0x10000000 above it, 0x80010000 is the ordinary address
    // 0x00010000, 0x8F000002 is not word aligned, and 0xCF000000 belongs to none of the three
    // segments.
    struct Case {
        uint32_t address;
        bool ok;
    } cases[] = {
        {0x8F000000u, true},  {0xAF000010u, true},  {0x0FFFFFFCu, true},  {0x8F000002u, false},
        {0xCF000000u, false}, {0x80010000u, false}, {0x0E000000u, false}, {0x10000000u, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mod_register_guest_function_plugin("a", c.address, on_entry), c.ok) << std::hex << c.address;
    EXPECT_FALSE(mod_register_guest_function_plugin("a", 0x8F000100u, nullptr));

    // Three of the eight addresses were accepted, and the null callback added nothing.
    const std::vector<ModFunctionEntryHook> fns = mod_guest_functions("a");
    ASSERT_EQ(fns.size(), 3u);
    EXPECT_EQ(fns[0].address, 0x0F000000u) << "stored physical";
    EXPECT_EQ(fns[1].address, 0x0F000010u);

    // The same word through another segment, from another plugin: refused,
    // and the refusal leaves that plugin's entry empty and unregistered.
    EXPECT_FALSE(psx_mod_register_guest_function_plugin("b", 0x0F000000u, on_entry));
    EXPECT_TRUE(has_entry("b"));
    EXPECT_FALSE(mod_plugin_registered("b"));
    EXPECT_TRUE(mod_guest_functions("b").empty());
}

TEST_F(PluginRegistry, InstructionHooksLieInTheRamWindowOncePerPlugin)
{
    // 0x807FFFFC is physical 0x007FFFFC, the last word of the window, and 0x80800000 is the first
    // one past it. Of the other two refusals, 0x80001002 is not word aligned and 0xC0001000 is in
    // no accepted segment.
    EXPECT_TRUE(mod_register_instruction_plugin("a", 0x807FFFFCu, 0x24020001u, on_entry));
    EXPECT_FALSE(mod_register_instruction_plugin("a", 0x80800000u, 0, on_entry));
    EXPECT_FALSE(mod_register_instruction_plugin("a", 0x80001002u, 0, on_entry));
    EXPECT_FALSE(mod_register_instruction_plugin("a", 0xC0001000u, 0, on_entry));
    EXPECT_FALSE(mod_register_instruction_plugin("a", 0x007FFFFCu, 0, on_entry)) << "same word, same plugin";
    EXPECT_TRUE(psx_mod_register_instruction_plugin("b", 0xA07FFFFCu, 0, on_entry)) << "plugins may share one";

    // The address is stored physical, unlike that of an entry hook, which keeps its segment. The
    // expected word is kept as it was passed.
    const std::vector<ModInstructionHook> hooks = mod_instruction_hooks("a");
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].address, 0x007FFFFCu);
    EXPECT_EQ(hooks[0].expected_word, 0x24020001u);
}

TEST_F(PluginRegistry, TheListNamesWhatAPlanCanSwitchOn)
{
    // The listed plugins are registered from z down to a, so the sorted result cannot come from
    // registration order. A savestate callback or an instruction hook alone does not put a plugin
    // on the list, though the plugin still counts as registered.
    ASSERT_TRUE(mod_register_savestate_plugin("only-savestate", first));
    ASSERT_TRUE(mod_register_instruction_plugin("only-instruction", 0x80001000u, 0, on_entry));
    ASSERT_TRUE(mod_register_vblank_plugin("z-vblank", first));
    ASSERT_TRUE(mod_register_function_filter_plugin("m-filter", 0x80001000u, on_filter));
    ASSERT_TRUE(mod_register_guest_function_plugin("b-guest", 0x8F000000u, on_entry));
    ASSERT_TRUE(mod_register_activation_plugin("a-activation", first));
    EXPECT_FALSE(mod_register_activation_plugin("refused", nullptr));

    EXPECT_EQ(mod_registered_plugin_ids(),
              (std::vector<std::string>{"a-activation", "b-guest", "m-filter", "z-vblank"}));
    EXPECT_TRUE(mod_plugin_registered("only-savestate"));
    EXPECT_TRUE(mod_plugin_registered("only-instruction"));
    EXPECT_FALSE(mod_plugin_registered("refused"));
}

}  // namespace
