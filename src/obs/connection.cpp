/*
 * Builds one record per OBS connection from a copy of the settings' hosts and puts the finished
 * list in place in one assignment, so a lookup by name sees the old list or the whole new one. The
 * records share one signal.
 */
#include "obs/connection.h"

#include <fmt/format.h>

namespace corvanel::obs {

std::shared_ptr<ObsConnection> new_obs_connection(std::string name, std::string host, std::uint16_t port,
                                                  std::shared_ptr<base::GenerationSignal> signal) {
    auto connection = std::make_shared<ObsConnection>();
    connection->name = std::move(name);
    connection->host = std::move(host);
    connection->port = port;
    connection->signal = std::move(signal);
    return connection;
}

void install_obs_connections(core::Shared& shared) {
    std::vector<core::ObsHost> hosts;
    {
        // This scope ends the main lock before the connection list is locked, so the two are never
        // held together here.
        auto main = shared.lock();
        hosts = main->obs_hosts;
    }
    const auto& signal = shared.action().obs_signal;
    std::vector<std::shared_ptr<ObsConnection>> connections;
    connections.push_back(new_obs_connection("", "", 0, signal));
    for (auto& host : hosts) {
        connections.push_back(
            new_obs_connection(std::move(host.name), std::move(host.host), host.port, signal));
    }
    *shared.action().obs_connections.lock() = std::move(connections);
}

std::shared_ptr<ObsConnection> find_obs_connection(core::Shared& shared, std::string_view name) {
    auto list = shared.action().obs_connections.lock();
    for (const auto& connection : *list) {
        // The returned copy shares ownership, so the record outlives the list's lock.
        if (connection->name == name) return connection;
    }
    return nullptr;
}

std::string uuid_text(const Uuid& uuid) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits plus 4
        // hyphens make the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        fmt::format_to(std::back_inserter(out), "{:02x}", uuid[i]);
    }
    return out;
}

}  // namespace corvanel::obs
