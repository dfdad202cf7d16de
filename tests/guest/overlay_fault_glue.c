/* ovl_fixed's overlay library with ovl_mix made to differ from its guest
 * code: the translation's own function runs, then the test's hook
 * ovl_fault_after (exported by the test executable) does what the test asks
 * of it - change a register, make a store of its own, ask for a thread
 * switch, or jump out of the native code. */
#define func_8001A000 ovl_mix_translated
#include "ovl_fixed.c"
#undef func_8001A000

#include "overlay_glue.c"

void ovl_fault_after(CPUState* ctx);

EXPORT void func_8001A000(CPUState* ctx)
{
    ovl_mix_translated(ctx);
    ovl_fault_after(ctx);
}
