// Content sniffing for replies whose origin named no type.
#pragma once

#include <string>
#include <string_view>

namespace ravik::frontend {

// A Content-Type for a body that came without one, from its first bytes.
std::string detectContentType(std::string_view head);

}  // namespace ravik::frontend
