// The fake OBS server as a program, for outside clients: prints "ready <port>" and serves
// until its standard input closes. "--password <text>" makes it ask for that password.

#include <cstdio>
#include <iostream>
#include <string>

#include "fake_obs_server.h"

int main(int argc, char** argv) {
    corvanel::testing::FakeObsServer::Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--password") options.password = argv[i + 1];
    }
    corvanel::testing::FakeObsServer server(options);
    std::cout << "ready " << server.port() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        // "emit <type>" sends an event with empty data.
        if (line.rfind("emit ", 0) == 0) server.emit(line.substr(5), nlohmann::json::object(), 0xFFFFFFFF);
    }
    return 0;
}
