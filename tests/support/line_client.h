#pragma once

#include <filesystem>
#include <string>

namespace corvanel::testing {

// Sends `lines` to the Unix stream socket at `socket`, closes its sending side and gives
// everything the other side answered until it closed; "no connection" when there is no
// one listening.
std::string ask_socket(const std::filesystem::path& socket, const std::string& lines);

}  // namespace corvanel::testing
