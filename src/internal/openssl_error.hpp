// OpenSSL's error queue as the text that goes into an error message.
#pragma once

#include <string>

namespace ravik::internal {

// The oldest queued OpenSSL error as text, and the queue emptied; a generic text when the queue
// holds nothing.
std::string OpenSSLError();

}  // namespace ravik::internal
