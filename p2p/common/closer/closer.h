// A shutdown step. A program keeps its steps in a list and runs them with one context, last
// added first.
#pragma once

#include <functional>

#include "commons/base/context.h"

namespace p2p::common::closer {

using Closer = std::function<void(const commons::Context&)>;

}  // namespace p2p::common::closer
