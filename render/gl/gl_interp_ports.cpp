// Temporal blending's present of a pair of captured images, while temporal
// blending is not built: nothing is presented, so no pass image is shown.
#include "render/gl/gl_pass.h"

extern "C" int interp_present_pair(GLuint, GLuint, float, int) { return 0; }
