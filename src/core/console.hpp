#pragma once
// Messages for a person or a script, printed whole: parallel workers share one standard output,
// and their lines may interleave only between messages, never inside one.
#include <ostream>
#include <string_view>

namespace core {

// Writes `message` and a newline to `out` as one piece and flushes it. On the process's standard
// output (line-buffered, as run_forecast sets it) that is one write, also for a message that
// begins with an empty line.
void print_message(std::ostream& out, std::string_view message);

}  // namespace core
