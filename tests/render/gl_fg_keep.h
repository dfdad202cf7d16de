// What frame generation has learnt of its costs and faults (the breaker,
// the ceiling and the cost model) lasts the whole process by design, a
// renderer restart included. A test that generates frames puts it back as
// it found it: otherwise a slow moment of one (a loaded machine timing its
// generated frames at 20 ms) leaves the tests after it no room to plan.
#pragma once

#include "render/framegen/fg_state.h"
#include "render/framegen/fg_throttle.h"

namespace kv_gl_test {

class FgThrottleKeep {
public:
    FgThrottleKeep() : cost_(*fg_cost_state()), ceiling_(*fg_ceiling_state()), pub_(s_fg_cost_ema_pub.load())
    {
        if (const FgBreaker* b = fg_breaker_state())
            breaker_ = *b, has_breaker_ = true;
    }
    // The records are the renderer's own statics, not constants: the
    // diagnostics merely read them through const pointers.
    void restore() const
    {
        *const_cast<FgCostModel*>(fg_cost_state()) = cost_;
        *const_cast<FgCeiling*>(fg_ceiling_state()) = ceiling_;
        if (has_breaker_)
            if (const FgBreaker* b = fg_breaker_state())
                *const_cast<FgBreaker*>(b) = breaker_;
        s_fg_cost_ema_pub.store(pub_);
    }

private:
    FgCostModel cost_;
    FgCeiling ceiling_;
    FgBreaker breaker_{};
    bool has_breaker_ = false;
    double pub_;
};

}  // namespace kv_gl_test
