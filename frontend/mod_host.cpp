// The frontend half of the mod host interface.
#include "frontend/mod_host.h"

#include <vector>

static std::vector<ModFrameHook>& mod_frame_hooks()
{
    static std::vector<ModFrameHook> hooks;
    return hooks;
}

extern "C" {

void mod_register_frame_hook(ModFrameHook hook)
{
    if (hook)
        mod_frame_hooks().push_back(hook);
}

void mod_run_frame_hooks(void)
{
    for (ModFrameHook h : mod_frame_hooks())
        h();
}
}
