// A plugin that registers itself from a static constructor, the way the
// built-in plugins do. Nothing refers to this file, so it reaches a program
// only when its archive is linked whole.
#include "mods/mod_plugin_registry.h"

namespace {

void activate() {}

const int s_registered = psx_mod_register_activation_plugin("test.self-registering", activate);

}  // namespace
