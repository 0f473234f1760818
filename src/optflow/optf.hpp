// The registration of optf as one computation on grids: the scaling, the
// seed field, the flow solver, the warp and the divergence check.
#pragma once

#include "grid/grid.hpp"
#include "optflow/flow_box.hpp"

namespace qelto {

struct OptfOutcome {
    RealGrid u, v;   // column and row displacement, in image units (pixels times h)
    IntGrid warped;  // the original warped back along (u, v)
    // Set only for finite input on the box: the largest displacement in
    // pixels (NaN when one is not finite), and whether it exceeds the box
    // size, since a displacement larger than the box itself is no registration.
    double largest;
    bool diverged;
};

// target, moving and original are rows x cols with the same shape, and the
// box (from place_flow_box) lies inside them. target and moving are used up
// (scaled in place by the longer side). stop() is called once per iteration.
OptfOutcome optf(RealGrid& target, RealGrid& moving, const IntGrid& original, const FlowBox& box,
                 const StopCheck& stop);

}  // namespace qelto
