/*
 * Checks both ends of the menu: the ids that build_menu_bar puts on its items, and the event that
 * handle_menu_event emits when given such an id.
 */
#include "core/menu.h"

#include <gtest/gtest.h>

#include "testlib/recording_app.h"

namespace quor {
namespace {

TEST(MenuEvents, FontSizeItemsBecomeSetFontSize) {
    // The prefix includes the final dash and is case-sensitive: "font-size-" still sends an event,
    // with an empty payload, while "font-size" sends none.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"font-size-large", "large"},      {"font-size-xsmall", "xsmall"}, {"font-size-", ""},
        {"font-size", std::nullopt},       {"font", std::nullopt},         {"quit", std::nullopt},
        {"Font-size-large", std::nullopt},
    };
    for (const auto& [id, payload] : cases) {
        // A fresh recorder per id keeps events from earlier cases out of the count.
        test::RecordingApp app;
        handle_menu_event(app, id);
        auto events = app.events();
        if (!payload) {
            EXPECT_TRUE(events.empty()) << id;
        } else {
            // Must stop the test here on a mismatch, since events[0] is read next.
            ASSERT_EQ(events.size(), 1u) << id;
            EXPECT_EQ(events[0].name, "set-font-size");
            EXPECT_EQ(events[0].payload, *payload);
        }
    }
}

TEST(MenuBar, HasTheThreeSubmenusAndTheFontSizeItems) {
    const auto bar = build_menu_bar("Quorvantis");
    ASSERT_EQ(bar.size(), 3u);
    EXPECT_EQ(bar[0].text, "Quorvantis");
    EXPECT_EQ(bar[1].text, "View");
    EXPECT_EQ(bar[2].text, "Window");
    std::vector<std::string> app_items;
    // Separators become "-", so their positions are compared along with the item ids.
    for (const auto& i : bar[0].children) app_items.push_back(i.kind == MenuItem::Kind::Separator ? "-" : i.id);
    EXPECT_EQ(app_items, (std::vector<std::string>{"about", "-", "services", "-", "hide", "hide_others", "show_all",
                                                   "-", "quit"}));
    // Font Size has to stay third under View; at() throws if there are fewer children.
    const MenuItem& font = bar[1].children.at(2);
    EXPECT_EQ(font.text, "Font Size");
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& i : font.children) items.emplace_back(i.id, i.text);
    // The id's ending is the payload, so "font-size-xsmall" sends "xsmall", not the label
    // "XSmall".
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"font-size-xsmall", "XSmall"},
                                                                       {"font-size-small", "Small"},
                                                                       {"font-size-medium", "Medium"},
                                                                       {"font-size-large", "Large"}}));
    std::vector<std::string> window_items;
    for (const auto& i : bar[2].children) window_items.push_back(i.kind == MenuItem::Kind::Separator ? "-" : i.id);
    EXPECT_EQ(window_items, (std::vector<std::string>{"minimize", "-", "close_window"}));
}

}  // namespace
}  // namespace quor
