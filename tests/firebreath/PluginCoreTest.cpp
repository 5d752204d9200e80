/*
 * Checks the life of a plug-in object without a browser: its root script object, its window and
 * its page parameters. Plugin notes each event it hears as a word, so a test can compare the whole
 * sequence at the end. The factory test relies on the two free functions below, which supply the
 * plug-in's name and description.
 */
#include <gtest/gtest.h>

#include "FactoryBase.h"
#include "JSAPIAuto.h"
#include "PluginCore.h"
#include "PluginEvent.h"
#include "PluginInfo.h"
#include "PluginWindow.h"

// The framework asks the plug-in for its identity; this suite has no plug-in.
std::string GetPluginName(const std::string& mime) { return "name of " + mime; }
std::string GetPluginDescription(const std::string& mime) { return "description of " + mime; }

namespace {

class Plugin : public FB::PluginCore {
public:
    bool HandleEvent(FB::PluginEvent* evt, FB::PluginEventSource*) override {
        // Attach and detach are told apart by type; whatever else arrives, such as a mouse move,
        // is noted as "other".
        events.push_back(evt->validType<FB::AttachedEvent>()   ? "attached"
                         : evt->validType<FB::DetachedEvent>() ? "detached"
                                                               : "other");
        return false;
    }
    FB::JSAPIPtr createJSAPI() override {
        // Counts the objects made, so that a second request can be shown to return the kept one.
        ++created;
        return std::make_shared<FB::JSAPIAuto>();
    }
    int created = 0;
    std::vector<std::string> events;
};

TEST(PluginCore, RootObjectIsMadeOnceAndKept) {
    auto plugin = std::make_shared<Plugin>();
    auto first = plugin->getRootJSAPI();
    EXPECT_EQ(plugin->getRootJSAPI(), first);
    EXPECT_EQ(plugin->created, 1);
}

TEST(PluginCore, WindowSetAndClearAreAnnounced) {
    auto plugin = std::make_shared<Plugin>();
    // An invented handle value: the test merely compares it and needs no real window.
    FB::PluginWindowWin window(reinterpret_cast<HWND>(0x1234));
    plugin->SetWindow(&window);
    EXPECT_EQ(plugin->GetWindow(), &window);
    FB::MouseMoveEvent move(1, 2);
    EXPECT_FALSE(window.SendEvent(&move));
    plugin->ClearWindow();
    EXPECT_EQ(plugin->GetWindow(), nullptr);
    EXPECT_FALSE(window.SendEvent(&move));  // detached: nobody hears it
    // SendEvent gives false both when the plug-in declines an event and when nobody listens, so
    // this list is the proof. Two moves were sent but one "other" is noted, as the second came
    // after the detach.
    EXPECT_EQ(plugin->events, (std::vector<std::string>{"attached", "other", "detached"}));
    EXPECT_EQ(window.getHWND(), reinterpret_cast<HWND>(0x1234));
}

TEST(PluginCore, WindowlessFollowsThePageParameter) {
    auto plugin = std::make_shared<Plugin>();
    EXPECT_FALSE(plugin->isWindowless());
    // The page passes its parameters as text, so the word "true" has to switch the mode on.
    plugin->setParams({{"windowless", "true"}});
    EXPECT_TRUE(plugin->isWindowless());
}

TEST(FactoryBase, AsksThePluginForItsIdentity) {
    // Overrides nothing but the creation of the plug-in, so both answers come from the base class,
    // which passes the MIME type on to the free functions.
    struct Factory : FB::FactoryBase {
        FB::PluginCorePtr createPlugin(const std::string&) override {
            return std::make_shared<Plugin>();
        }
    } factory;
    EXPECT_EQ(factory.getPluginName("m"), "name of m");
    EXPECT_EQ(factory.getPluginDescription("m"), "description of m");
}

}  // namespace
