// corvanel-fetch, the transfer helper: one HTTPS transfer for the resident program, which
// starts it for each update check and download so that it never loads the transfer and TLS
// libraries itself. The command line and the answer are described in platform/https/https_helper.h:
// the body goes to standard output, the build and outcome lines to descriptor 3.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/files.h"
#include "platform/process/helper_process.h"
#include "platform/curl/https_curl.h"
#include "platform/https/https.h"
#include "platform/https/https_helper.h"

int main(int argc, char** argv) {
    using namespace corvanel::platform;
    const auto transfer = read_helper_arguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!transfer) {
        std::fprintf(stderr, "corvanel-fetch: %s\n", transfer.error().c_str());
        return 2;
    }
    // Ends with the thread that started it, which waits for it; one whose parent ended
    // before this point ends now.
    if (!end_with_parent(transfer->parent)) return 3;
    if (::fcntl(3, F_GETFD) < 0) {
        std::fprintf(stderr, "corvanel-fetch: descriptor 3 isn't open\n");
        return 2;
    }
    // A reader that went away fails the write, and the transfer with it, instead of ending
    // this process unannounced.
    ::signal(SIGPIPE, SIG_IGN);

    CurlHttpsClient client(transfer->ca_file);
    const auto outcome = client.download(transfer->url, transfer->limits, STDOUT_FILENO);
    return write_all(3, helper_answer(outcome)) ? 0 : 1;
}
