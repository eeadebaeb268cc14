// The context of tests that set no deadline and cancel nothing. Test sources take it with
// `using commons::testutil::kBg;` rather than a copy each, which would clash where sources are
// compiled together (a unity build).
#pragma once

#include "commons/base/context.h"

namespace commons::testutil {

inline const Context kBg = Context::Background();

}  // namespace commons::testutil
