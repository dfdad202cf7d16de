// The BIOS back-end registry: seeding, registration limits, lookup and
// activation, and the forwarding of the two dispatch entries.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_dispatch.h"

namespace {

// The recorders below write these and the last test reads them back. Nothing resets them, so a
// test that reads them must dispatch first.
uint32_t s_dispatched = 0, s_called = 0, s_ret = 0;
void rec_dispatch(CPUState*, uint32_t addr) { s_dispatched = addr; }
void rec_dispatch_call(CPUState*, uint32_t addr, uint32_t ret)
{
    s_called = addr;
    s_ret = ret;
}

const KernelBodyRow k_bodies[2] = {{0x540, 0x540, 0x600}, {0x600, 0x600, 0x700}};
const KernelPatchRange k_patches[1] = {{0x580, 0x590}};
// The two images differ in the field after the id, 1 here and 0 in the next one. Registering this
// one leaves psx_bios_has_selectable() at 0, and registering the other turns it to 1.
const PsxBiosImage k_bundled_image{0x500, 0x4BA0, 0x1E4D4, 0x30000, 0, 0x80000, 0x1111, 0x2222, "ab", "BUNDLED", 1, 0};
const PsxBiosImage k_user_image{0x500, 0x4BA0, 0x1E4D4, 0, 0, 0x80000, 0x3333, 0x4444, "cd", "USER", 0, 0};
const PsxBiosBackend k_bundled{&k_bundled_image, rec_dispatch, rec_dispatch_call, k_bodies, 2, 0, k_patches, 1, 0};
const PsxBiosBackend k_user{&k_user_image, rec_dispatch, rec_dispatch_call, nullptr, 0, 0, nullptr, 0, 0};
const PsxBiosBackend k_no_image{nullptr, rec_dispatch, rec_dispatch_call, nullptr, 0, 0, nullptr, 0, 0};

// Runs first: nothing but the executable's built-in list is registered yet.
TEST(BiosRegistry, TheFirstOperationSeedsTheBuiltInList)
{
    uint32_t builtin = 0;
    // Null slots in the built-in list are skipped, so the expected count is that of the usable
    // entries and can be lower than the list's length.
    for (uint32_t i = 0; i < psx_bios_builtin_registry_count; i++)
        builtin += psx_bios_builtin_registry[i] != nullptr;
    EXPECT_EQ(psx_bios_registry_seeded_count(), builtin);
    EXPECT_EQ(psx_bios_bundled() != nullptr, builtin != 0);
    EXPECT_EQ(psx_bios_has_selectable(), 0) << "only built-in modules";
}

TEST(BiosRegistry, RegisteringTheSameBackEndTwiceKeepsOneEntry)
{
    // Asking for the seeded count first makes the built-in list part of the baseline, so the
    // direct reads of psx_bios_registry_count below differ from it by this test's own entries
    // alone.
    const uint32_t before = psx_bios_registry_seeded_count();
    EXPECT_EQ(psx_bios_register(&k_bundled), 1);
    EXPECT_EQ(psx_bios_register(&k_bundled), 1);
    EXPECT_EQ(psx_bios_registry_count, before + 1);
    EXPECT_EQ(psx_bios_register(nullptr), 0);
    EXPECT_EQ(psx_bios_register(&k_no_image), 0);
    EXPECT_EQ(psx_bios_registry_count, before + 1);

    // The first bundled descriptor wins: the executable's own, when it has one.
    EXPECT_EQ(psx_bios_bundled(), psx_bios_builtin_registry_count ? psx_bios_builtin_registry[0] : &k_bundled);
    EXPECT_EQ(psx_bios_has_selectable(), 0);
    EXPECT_EQ(psx_bios_register(&k_user), 1);
    EXPECT_EQ(psx_bios_has_selectable(), 1);
    EXPECT_EQ(psx_bios_find("USER"), &k_user);
    EXPECT_EQ(psx_bios_find("BUNDLED"), &k_bundled);
    // An id has to match in full: a mere prefix of "USER" finds nothing.
    EXPECT_EQ(psx_bios_find("USE"), nullptr);
    EXPECT_EQ(psx_bios_find(nullptr), nullptr);
}

TEST(BiosRegistry, ANinthBackEndIsRefused)
{
    // The registry hands back the very pointers it was given, so these must outlive the test and
    // are static. All are copies of k_user, which shows that duplicates are told by address and
    // not by id.
    static PsxBiosBackend extra[PSX_BIOS_REGISTRY_MAX + 1];
    uint32_t n = 0;
    for (PsxBiosBackend& b : extra)
        b = k_user;
    // The array has one element more than the registry has slots, so an unregistered one is left
    // for the refusal even if the registry began empty. With two entries present, MAX - 2 extras
    // fill it.
    while (psx_bios_registry_seeded_count() < PSX_BIOS_REGISTRY_MAX)
        ASSERT_EQ(psx_bios_register(&extra[n++]), 1);
    EXPECT_EQ(psx_bios_register(&extra[n]), 0);
    EXPECT_EQ(psx_bios_registry_count, PSX_BIOS_REGISTRY_MAX);
    // A full registry must still recognise its own entries, so the duplicate check has to come
    // before the capacity check.
    EXPECT_EQ(psx_bios_register(psx_bios_registry[0]), 1) << "an already registered one still answers 1";
}

TEST(BiosRegistry, ActivationCopiesTheDescriptorAndRoutesDispatch)
{
    EXPECT_EQ(psx_bios_activate(nullptr), 0);
    EXPECT_EQ(psx_bios_activate(&k_no_image), 0);
    // The hook is given a non-null value so that its clearing by the activation can be seen.
    g_psx_bios_hle_hook = [](CPUState*, uint32_t) { return 1; };
    ASSERT_EQ(psx_bios_activate(&k_bundled), 1);
    EXPECT_EQ(psx_bios_active, &k_bundled);
    EXPECT_EQ(std::memcmp(&psx_bios_image, &k_bundled_image, sizeof psx_bios_image), 0);
    EXPECT_EQ(psx_bios_kernel_bodies, k_bodies);
    EXPECT_EQ(psx_bios_kernel_body_count, 2u);
    EXPECT_EQ(psx_bios_kernel_patch_ranges, k_patches);
    EXPECT_EQ(psx_bios_kernel_patch_range_count, 1u);
    EXPECT_EQ(g_psx_bios_hle_hook, nullptr) << "activation switches the shortcuts off";

    // The recorders ignore the context, so a zeroed one is enough and no guest code runs.
    CPUState ctx{};
    psx_dispatch(&ctx, 0xBFC00000u);
    psx_dispatch_call(&ctx, 0x80001000u, 0x80002000u);
    EXPECT_EQ(s_dispatched, 0xBFC00000u);
    EXPECT_EQ(s_called, 0x80001000u);
    EXPECT_EQ(s_ret, 0x80002000u);
}

}  // namespace
