/*
 * Checks which data and log folders come out of a given set of environment variables. A table row
 * gives the variables, the account's home and the two expected paths, and the loop builds a new
 * environment and folder object from it, so rows share no state. The rows pin the order of choice:
 * an absolute XDG value, then an absolute HOME, then the account's home, then an error.
 */
#include "platform/base/known_folders.h"

#include <gtest/gtest.h>

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    // What the account lookup answers; nullopt stands for an account without a known home.
    std::optional<fs::path> account_home;
    std::string data;  // empty: the folder can't be found
    std::string log;
};

TEST(XdgKnownFolders, FollowTheXdgRules) {
    const Case cases[] = {
        {"xdg values",
         {{"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}},
         {},
         "/c/Corvanel",
         "/s/Corvanel/logs"},
        {"defaults under HOME", {{"HOME", "/h"}}, {}, "/h/.config/Corvanel", "/h/.local/state/Corvanel/logs"},
        {"empty xdg values are ignored",
         {{"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""}, {"HOME", "/h"}},
         {},
         "/h/.config/Corvanel",
         "/h/.local/state/Corvanel/logs"},
        {"relative xdg values are ignored",
         {{"XDG_CONFIG_HOME", "rel/c"}, {"XDG_STATE_HOME", "./s"}, {"HOME", "/h"}},
         {},
         "/h/.config/Corvanel",
         "/h/.local/state/Corvanel/logs"},
        {"relative HOME falls back to the account",
         {{"HOME", "h"}},
         fs::path("/acct"),
         "/acct/.config/Corvanel",
         "/acct/.local/state/Corvanel/logs"},
        {"xdg values need no home",
         {{"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}},
         {},
         "/c/Corvanel",
         "/s/Corvanel/logs"},
        {"no home at all", {}, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnvironment env(c.env);
        XdgKnownFolders folders(env, [&] { return c.account_home; });
        auto data = folders.data_folder();
        auto log = folders.log_folder();
        // An empty data path decides for both folders, so such a row's log path is never compared.
        if (c.data.empty()) {
            ASSERT_FALSE(data);
            EXPECT_EQ(data.error(), "Couldn't find the home folder");
            EXPECT_FALSE(log);
        } else {
            // Both results must hold values before they are dereferenced below; a failure here
            // ends the whole test, later rows included.
            ASSERT_TRUE(data) << data.error();
            ASSERT_TRUE(log) << log.error();
            // Compared as paths, element by element, so a doubled slash as in "/c//Corvanel" would
            // still match.
            EXPECT_EQ(*data, fs::path(c.data));
            EXPECT_EQ(*log, fs::path(c.log));
        }
    }
}

}  // namespace
}  // namespace corvanel::platform
