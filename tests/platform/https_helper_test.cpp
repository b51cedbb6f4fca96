// The URL helpers as the updater reads addresses, and what the program and corvanel-fetch say
// to each other: the helper's arguments and its outcome line, each read back exactly and
// nothing else taken.
#include <gtest/gtest.h>

#include "platform/https/https.h"
#include "platform/https/https_helper.h"

namespace corvanel::platform {
namespace {

using Kind = HttpsError::Kind;

TEST(HttpsUrls, SchemeCredentialsAndFileNameAsTheUpdaterReadsThem) {
    struct Case {
        const char* url;
        std::optional<std::string> scheme;
        std::optional<std::string> shown;
        std::string file;
    };
    const Case cases[] = {
        {"HTTPS://Host.test/a/my%20file.run?x=1/2#top", "https", "https://Host.test/a/my%20file.run?x=1/2#top",
         "my file.run"},
        // User name, password and login options never stay in the address shown.
        {"http://corvanel:hunter2@updates.test/latest.json", "http", "http://updates.test/latest.json",
         "latest.json"},
        {"https://me:secret;auth=x@h.test:8443/x", "https", "https://h.test:8443/x", "x"},
        {"https://:secret@h.test/x", "https", "https://h.test/x", "x"},
        // An "@" in the password: no part of it may pass for the host.
        {"https://me:pass@word@h.test/x", std::nullopt, std::nullopt, ""},
        // Escapes are decoded after the path is split, and "%" that starts none is itself.
        {"https://h.test/a%2Fb.run", "https", "https://h.test/a%2Fb.run", "a/b.run"},
        {"https://h.test/%E2%82%AC%201.run", "https", "https://h.test/%E2%82%AC%201.run", "\u20ac 1.run"},
        {"https://h.test/100%.run", "https", "https://h.test/100%25.run", "100%.run"},
        {"https://h.test/a%00b.run", "https", "https://h.test/a%00b.run", ""},
        {"https://h.test/releases/", "https", "https://h.test/releases/", ""},
        {"https://[::1]:8443/x.run", "https", "https://[::1]:8443/x.run", "x.run"},
        // Without a host there is no scheme to speak of.
        {"file:///etc/passwd", std::nullopt, std::nullopt, ""},
        {"https:///x.run", std::nullopt, std::nullopt, ""},
        {"mailto:me@h.test", std::nullopt, std::nullopt, ""},
        // Not addresses at all: white space and control characters anywhere, no scheme.
        {"https://h.test/a b.run", std::nullopt, std::nullopt, ""},
        {"https://h.test/x.run ", std::nullopt, std::nullopt, ""},
        {"https://h.test/x\n.run", std::nullopt, std::nullopt, ""},
        {"not a url", std::nullopt, std::nullopt, ""},
        {"//h.test/x", std::nullopt, std::nullopt, ""},
        {"", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
        EXPECT_EQ(url_without_credentials(c.url), c.shown) << c.url;
        EXPECT_EQ(url_file_name(c.url), c.file) << c.url;
    }
    EXPECT_EQ(url_scheme(std::string_view("https://h.test/x\0y", 18)), std::nullopt);
}

TEST(FetchHelperArguments, AreReadBackExactly) {
    HelperTransfer transfer;
    transfer.url = "-https://h.test/x";  // after "--": never an option
    transfer.parent = 4242;
    transfer.limits.max_bytes = 18446744073709551615u;
    transfer.limits.connect_timeout = std::chrono::milliseconds(1500);
    transfer.limits.stall_time = std::chrono::seconds(7);
    transfer.limits.stall_bytes_per_second = 4294967295u;
    transfer.limits.deadline = std::chrono::milliseconds(-5);
    transfer.ca_file = "/tmp/a b/--ca.pem";
    const auto words = helper_arguments(transfer);
    const auto read = read_helper_arguments(words);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->url, transfer.url);
    EXPECT_EQ(read->parent, 4242);
    EXPECT_EQ(read->limits.max_bytes, transfer.limits.max_bytes);
    EXPECT_EQ(read->limits.connect_timeout, transfer.limits.connect_timeout);
    EXPECT_EQ(read->limits.stall_time, transfer.limits.stall_time);
    EXPECT_EQ(read->limits.stall_bytes_per_second, transfer.limits.stall_bytes_per_second);
    EXPECT_EQ(read->limits.deadline, std::chrono::milliseconds(0));
    EXPECT_EQ(read->ca_file, transfer.ca_file);

    transfer.ca_file.reset();
    const auto plain = read_helper_arguments(helper_arguments(transfer));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->ca_file, std::nullopt);

    // Each fault on its own, made from the good words.
    const auto with = [&](std::size_t index, std::string word) {
        auto changed = words;
        changed[index] = std::move(word);
        return changed;
    };
    auto missing = words;
    missing.erase(missing.begin() + 2);
    auto twice = words;
    twice.insert(twice.begin(), "--deadline-ms=1");
    auto two_urls = words;
    two_urls.push_back("https://other.test/");
    auto no_url = words;
    no_url.pop_back();
    auto no_separator = words;
    no_separator.erase(no_separator.end() - 2);
    const std::vector<std::string> refused[] = {
        with(1, "--max-bytes=+5"),
        with(1, "--max-bytes=-5"),
        with(1, "--max-bytes=5x"),
        with(1, "--max-bytes="),
        with(1, "--max-bytes=18446744073709551616"),
        with(4, "--stall-bytes-per-second=4294967296"),
        with(0, "--parent=0x10"),
        with(0, "--verbose=1"),
        with(0, "-parent=1"),
        with(6, "--ca-file="),
        missing,
        twice,
        two_urls,
        no_url,
        no_separator,
        {},
    };
    for (const auto& arguments : refused) {
        std::string joined;
        for (const auto& word : arguments) joined += word + " ";
        EXPECT_FALSE(read_helper_arguments(arguments)) << joined;
    }
}

TEST(FetchHelperOutcome, EveryOutcomeIsReadBackAndNothingElseIs) {
    const tl::expected<void, HttpsError> outcomes[] = {
        {},
        tl::unexpected(HttpsError{Kind::not_https, 0, {}}),
        tl::unexpected(HttpsError{Kind::redirect_not_https, 0, {}}),
        tl::unexpected(HttpsError{Kind::too_large, 0, {}}),
        tl::unexpected(HttpsError{Kind::stalled, 0, {}}),
        tl::unexpected(HttpsError{Kind::too_slow, 0, {}}),
        tl::unexpected(HttpsError{Kind::status, 404, {}}),
        tl::unexpected(HttpsError{Kind::failed, 0, "SSL certificate problem: self-signed certificate"}),
    };
    for (const auto& outcome : outcomes) {
        const auto line = helper_outcome_line(outcome);
        const auto read = read_helper_outcome(line);
        ASSERT_TRUE(read) << line;
        ASSERT_EQ(read->has_value(), outcome.has_value()) << line;
        if (outcome) continue;
        EXPECT_EQ(read->error().kind, outcome.error().kind) << line;
        EXPECT_EQ(read->error().status, outcome.error().status) << line;
        EXPECT_EQ(read->error().detail, outcome.error().detail) << line;
    }
    // A detail can't break the line.
    const auto line = helper_outcome_line(tl::unexpected(HttpsError{Kind::failed, 0, "two\nlines\x7f"}));
    EXPECT_EQ(line, "error failed 0 two lines \n");
    EXPECT_TRUE(read_helper_outcome(line));

    const std::string refused[] = {
        "",
        "ok",
        "ok\n\n",
        "OK\n",
        " ok\n",
        "error status 0\n",
        "error failed 404\n",
        "error failed\n",
        "error bogus 0\n",
        "error failed 0 \n",
        "error failed 0 a\tb\n",
        "error status 1000\n",
        "error status 0404\n",
        "error status -404\n",
        "error failed 0 x\nok\n",
        "error failed 0 " + std::string(kHelperOutcomeCap, 'x') + "\n",
    };
    for (const auto& text : refused) EXPECT_FALSE(read_helper_outcome(text)) << text;

    // The whole answer: this build's line, then the outcome line.
    const auto answer = read_helper_answer(helper_answer(tl::unexpected(HttpsError{Kind::status, 404, {}})));
    ASSERT_EQ(answer.fault, HelperAnswer::Fault::none);
    ASSERT_FALSE(answer.outcome);
    EXPECT_EQ(answer.outcome.error().status, 404);
    EXPECT_EQ(read_helper_answer("build corvanel-0\nok\n").fault, HelperAnswer::Fault::other_build);
    EXPECT_EQ(read_helper_answer("ok\n").fault, HelperAnswer::Fault::unreadable);
    EXPECT_EQ(read_helper_answer(helper_answer({}) + "ok\n").fault, HelperAnswer::Fault::unreadable);
}

}  // namespace
}  // namespace corvanel::platform
