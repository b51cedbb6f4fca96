/*
 * Records requests to open targets or launch entries and answers them with success or a preset
 * error. Program lookups are answered from a separate table, are not recorded and ignore the
 * preset error.
 */
#include "platform/desktop/opener.h"

namespace corvanel::platform {

tl::expected<void, std::string> FakeOpener::open(const std::string& target) {
    std::lock_guard lock(mutex_);
    // Recorded before the error check, so a request that is made to fail still shows up in
    // `requests`.
    requests_.push_back({target, {}, false});
    if (error_) return tl::unexpected(*error_);
    return {};
}

tl::expected<void, std::string> FakeOpener::launch_entry(const std::string& entry,
                                                         const std::vector<std::string>& args) {
    std::lock_guard lock(mutex_);
    requests_.push_back({entry, args, true});
    if (error_) return tl::unexpected(*error_);
    return {};
}

std::optional<std::string> FakeOpener::entry_program(const std::string& entry) {
    std::lock_guard lock(mutex_);
    auto it = entry_programs_.find(entry);
    // The entry must match the text given to `set_entry_program` exactly; a file path and an id
    // for the same entry are two different keys.
    if (it == entry_programs_.end()) return std::nullopt;
    return it->second;
}

void FakeOpener::set_entry_program(std::string entry, std::string program) {
    std::lock_guard lock(mutex_);
    entry_programs_[std::move(entry)] = std::move(program);
}

void FakeOpener::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    // Stays in force for every later request until it is set to none.
    error_ = std::move(error);
}

std::vector<FakeOpener::Request> FakeOpener::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace corvanel::platform
