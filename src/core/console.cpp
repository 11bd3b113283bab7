#include "core/console.hpp"

#include <string>

namespace core {

void print_message(std::ostream& out, std::string_view message) {
  // Written in pieces, a line-buffered stream sends a message's leading empty line on its own,
  // and another process's line may land between it and the rest.
  std::string whole;
  whole.reserve(message.size() + 1);
  whole.append(message);
  whole += '\n';
  out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  out.flush();
}

}  // namespace core
