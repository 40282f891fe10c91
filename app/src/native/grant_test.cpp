/*
 * Pins the grant from both sides: the commands that must pass, and near misses, foreign commands
 * and other windows that must not.
 */
#include "grant.h"

#include <gtest/gtest.h>

namespace velmora::native {
namespace {

// The last three rows differ from a granted name by a trailing space, a capital letter or a
// missing command, so they would pass if matching were loosened to trimming, ignoring case or
// prefixes.
TEST(Grant, MainWindowHoldsWhatThePageUses) {
    struct Case {
        const char* cmd;
        bool granted;
    } cases[] = {
        {"plugin:app|version", true},
        {"plugin:process|restart", true},
        {"plugin:updater|check", true},
        {"plugin:updater|download", true},
        {"plugin:updater|install", true},
        {"plugin:updater|download_and_install", true},
        {"plugin:process|exit", false},
        {"plugin:dialog|message", false},
        {"plugin:dialog|confirm", false},
        {"plugin:window|close", false},
        {"plugin:fs|read_file", false},
        {"plugin:app|version ", false},
        {"plugin:App|version", false},
        {"plugin:app|", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_granted("main", c.cmd), c.granted) << c.cmd;
    // The count catches a seventh entry that the table above does not mention.
    EXPECT_EQ(window_grant("main").size(), 6u);
}

TEST(Grant, OtherWindowsHoldNothing) {
    EXPECT_TRUE(window_grant("other").empty());
    EXPECT_FALSE(is_granted("other", "plugin:app|version"));
    EXPECT_FALSE(is_granted("Main", "plugin:app|version"));
}

TEST(Grant, PluginCommandsAreRecognisedByPrefix) {
    EXPECT_TRUE(is_plugin_command("plugin:app|version"));
    // The prefix alone counts as a plug-in command; whether it is granted is a separate question.
    EXPECT_TRUE(is_plugin_command("plugin:"));
    EXPECT_FALSE(is_plugin_command("cmd_discover_saves"));
    EXPECT_FALSE(is_plugin_command("Plugin:app|version"));
    EXPECT_FALSE(is_plugin_command(""));
}

}  // namespace
}  // namespace velmora::native
