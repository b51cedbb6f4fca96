#pragma once

// Real peers for the update tests: keys and signatures made by Debian's minisign, and a
// loopback HTTPS server (Python's ssl module) with a certificate made by openssl.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::updates::testing {

// Runs a program (no shell) and gives its output; fails the current test when it can't
// run or exits with an error.
std::string run_tool(const std::vector<std::string>& words);

// A minisign key pair in `folder`.
class MinisignKeyPair {
public:
    MinisignKeyPair(const std::filesystem::path& folder, std::string_view name);
    // The public-key file's text, and its base64 form as the updater configuration holds it.
    std::string public_key_file() const;
    std::string configured_key() const;
    // The text of a minisign signature file for `data`, with minisign's own trusted comment
    // or `trusted_comment` when given.
    std::string sign(std::string_view data, bool legacy = false, std::string_view trusted_comment = {}) const;
    // A release's signature: its trusted comment names `version` and the installer's file
    // name, as the update server signs them.
    std::string sign_release(std::string_view data, std::string_view version, std::string_view file) const;

private:
    std::filesystem::path folder_;
    std::string name_;
};

class HttpsPeer {
public:
    // Makes a certificate for 127.0.0.1 in `folder` and serves the files of `folder/www`.
    explicit HttpsPeer(const std::filesystem::path& folder);
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    std::string url(std::string_view path) const;
    std::filesystem::path root() const { return folder_ / "www"; }
    std::filesystem::path ca_file() const { return folder_ / "cert.pem"; }

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace corvanel::updates::testing
