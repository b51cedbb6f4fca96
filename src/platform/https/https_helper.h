#pragma once

// What the resident program and the transfer helper `corvanel-fetch` say to each other.
//
// The helper is started directly, never through a shell, with one transfer on its command
// line:
//
//   corvanel-fetch --parent=PID --max-bytes=N --connect-timeout-ms=N --stall-seconds=N
//                  --stall-bytes-per-second=N --deadline-ms=N [--ca-file=PATH] -- URL
//
// Every option is given once, numbers in plain decimal digits; the address comes last,
// after "--", so that one beginning with "-" is never read as an option. The body goes to
// the helper's standard output as it arrives: a pipe the client reads for a GET, the
// destination file itself for a download. The outcome goes to descriptor 3 as two lines, the
// helper's build (`helper_build_id()`, so that the program reads no outcome of a helper from
// another build, which may mean something else by it) and the outcome:
//
//   build ID
//   ok | error KIND STATUS[ DETAIL]
//
// KIND one of not_https, redirect_not_https, too_large, stalled, too_slow, status, failed;
// STATUS the server's status (0 unless KIND is status), at most three digits; DETAIL the
// transfer library's words, without control characters. The helper exits with 0 once it
// has written that line. A change to the command line or the lines raises
// CORVANEL_HELPER_FRAMES_VERSION (src/platform/process/CMakeLists.txt).

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/https/https.h"

namespace corvanel::platform {

// The longest outcome line, its line break included, and the most read from descriptor 3.
inline constexpr std::size_t kHelperOutcomeCap = 2048;

struct HelperTransfer {
    std::string url;
    HttpsLimits limits;
    std::optional<std::filesystem::path> ca_file;
    pid_t parent = 0;  // the helper ends at once when its parent isn't this process
};

// The helper's arguments for `transfer`, without the program name. Negative times count
// as zero, which the transfer library takes as it takes a negative one.
std::vector<std::string> helper_arguments(const HelperTransfer& transfer);

// `arguments` (without the program name) read back; a sentence naming the fault when they
// aren't exactly what helper_arguments writes.
tl::expected<HelperTransfer, std::string> read_helper_arguments(const std::vector<std::string>& arguments);

// The outcome line for `outcome`, line break included.
std::string helper_outcome_line(const tl::expected<void, HttpsError>& outcome);

// `text` read as an outcome line; none when it isn't exactly one.
std::optional<tl::expected<void, HttpsError>> read_helper_outcome(std::string_view text);

// What the helper writes to descriptor 3: this build's line, then the outcome line.
std::string helper_answer(const tl::expected<void, HttpsError>& outcome);

// What a helper wrote to descriptor 3, read back.
struct HelperAnswer {
    enum class Fault {
        none,
        other_build,  // the build line names another build
        unreadable,   // not a build line and an outcome line
    };
    Fault fault = Fault::unreadable;
    tl::expected<void, HttpsError> outcome;  // when there is no fault
};
HelperAnswer read_helper_answer(std::string_view text);

}  // namespace corvanel::platform
