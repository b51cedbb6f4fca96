#pragma once

// A Unix stream socket that takes text lines from programs of the same user and answers
// each line with one line. It never listens on a network port.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace corvanel::platform {

class LineSocketServer {
public:
    // Gives the answer to one line (without its line break); the answer is sent back
    // followed by a line break.
    using Handler = std::function<std::string(std::string_view line)>;

    // Lines longer than this are refused and their connection closed.
    static constexpr std::size_t kLongestLine = 1024;

    // Makes the socket at `path` (mode 0600; a socket left there by an earlier run is
    // replaced, anything else at the path is left alone and refused) and serves it on a
    // thread of its own, which sleeps until a line arrives. Connections from other users
    // are closed at once.
    static tl::expected<std::unique_ptr<LineSocketServer>, std::string> open(const std::filesystem::path& path,
                                                                            Handler handler);

    // Stops serving, closes every connection and removes the socket file.
    virtual ~LineSocketServer() = default;
};

}  // namespace corvanel::platform
