// Basic proxy authentication: the expected Proxy-Authorization value and its comparison.
#pragma once

#include <string>
#include <string_view>

namespace ravik::frontend {

// The exact Proxy-Authorization value expected; empty (no authentication) unless both are set.
std::string makeAuthHeader(std::string_view username, std::string_view password);

// Equal texts, compared without leaking where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ravik::frontend
