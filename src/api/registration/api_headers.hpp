// The header set every registration API request carries.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ravik::api {

// Name and value pairs, in the order they are put on a request.
const std::vector<std::pair<std::string, std::string>>& Headers();

}  // namespace ravik::api
