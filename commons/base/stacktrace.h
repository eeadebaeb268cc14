// Return addresses as text, one frame a line, in the form of CurrentStackTrace (error.h): for
// stacks taken elsewhere, such as another thread's captured with backtrace() in a signal handler.
#pragma once

#include <string>

namespace commons {

std::string FormatStackTrace(void* const* frames, int count);

}  // namespace commons
