#!/bin/sh
# Runs a command on a virtual display of its own (Xvfb, 1280 x 1024 at 24
# bits). xvfb-run -a looks for a free display number from 99 upwards, so
# runs started at the same moment (parallel tests, several checkouts on one
# machine) race for the same number and one of them fails; each run here
# starts its search from a number of its own. OpenGL on it is Mesa's
# llvmpipe, the same on every machine.
export LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -n $(( $$ % 30000 + 100 )) -s "-screen 0 1280x1024x24" "$@"
