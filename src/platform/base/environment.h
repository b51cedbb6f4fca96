#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::platform {

// Read access to the process environment.
class Environment {
public:
    virtual ~Environment() = default;
    // The variable's value, or nothing when it is not set.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The real environment of this process.
class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override;
};

// An environment for tests: exactly the variables it was given.
class FakeEnvironment final : public Environment {
public:
    FakeEnvironment() = default;
    explicit FakeEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}

    std::optional<std::string> get(std::string_view name) const override;
    void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

private:
    std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace corvanel::platform
