#include <gtest/gtest.h>

#include "FactoryBase.h"
#include "PluginInfo.h"
#include "TesmarBrowserPlugin.h"
#include "TesmarBrowserPluginAPI.h"
#include "TestBrowser.h"

namespace {

const char kMime[] = "application/x-TesmarBrowserPlugin";

std::shared_ptr<TesmarBrowserPlugin> makePlugin(const std::string& mime = kMime) {
    auto plugin =
        std::dynamic_pointer_cast<TesmarBrowserPlugin>(getFactoryInstance()->createPlugin(mime));
    EXPECT_TRUE(plugin);
    return plugin;
}

TEST(Factory, OneFactoryEveryInstanceTheSamePlugin) {
    EXPECT_EQ(getFactoryInstance(), getFactoryInstance());
    auto a = makePlugin();
    auto b = makePlugin("application/x-other");
    auto c = makePlugin("");
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
}

TEST(Plugin, OneApiObjectPerInstance) {
    auto host = std::make_shared<testbrowser::TestHost>();
    auto a = makePlugin();
    auto b = makePlugin();
    a->SetHost(host);
    b->SetHost(host);
    auto apiA = a->getRootJSAPI();
    EXPECT_TRUE(std::dynamic_pointer_cast<TesmarBrowserPluginAPI>(apiA));
    EXPECT_EQ(a->getRootJSAPI(), apiA);
    EXPECT_NE(b->getRootJSAPI(), apiA);
}

TEST(Plugin, ApiObjectOutlivesThePluginWithoutKeepingItAlive) {
    auto host = std::make_shared<testbrowser::TestHost>();
    auto plugin = makePlugin();
    plugin->SetHost(host);
    FB::JSAPIPtr api = plugin->getRootJSAPI();
    std::weak_ptr<TesmarBrowserPlugin> weak = plugin;
    plugin.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(api->GetProperty("Version").cast<std::string>(), "1.0.42.0");
}

TEST(Identity, NameAndDescription) {
    for (const char* mime : {kMime, "", "text/plain"})
        EXPECT_EQ(GetPluginName(mime), "TesmarBrowserPlugin");
    // Windows-1251 bytes of the Russian description.
    EXPECT_EQ(GetPluginDescription(kMime),
              "\xCC\xEE\xE4\xF3\xEB\xFC \xE4\xEB\xFF \xF0\xE0\xE1\xEE\xF2\xFB \xF1 "
              "\xFD\xEB\xE5\xEA\xF2\xF0\xEE\xED\xED\xEE\xE9 \xEF\xEE\xE4\xEF\xE8\xF1\xFC\xFE "
              "\xED\xE0 \xE2\xE5\xE1-\xEF\xEE\xF0\xF2\xE0\xEB\xE0\xF5");
    size_t before = MimeDescriptionTable().size();
    EXPECT_EQ(GetPluginDescription("application/x-unknown"), "");
    EXPECT_EQ(MimeDescriptionTable().size(), before + 1);
    EXPECT_EQ(MimeDescriptionTable().count("application/x-unknown"), 1u);
    EXPECT_EQ(GetPluginDescription(kMime), GetPluginDescription(kMime));
    EXPECT_EQ(MimeDescriptionTable().size(), before + 1);  // parsed once, not again
}

TEST(Plugin, HandlesNoEventItself) {
    auto plugin = makePlugin();
    FB::PluginWindowWin window(reinterpret_cast<HWND>(0x10));
    FB::MouseDownEvent down(FB::MouseButtonEvent::MouseButton_Left, 1, 1);
    FB::MouseUpEvent up(FB::MouseButtonEvent::MouseButton_Left, 1, 1);
    FB::MouseMoveEvent move(2, 2);
    FB::AttachedEvent attached;
    FB::DetachedEvent detached;
    struct Resized : FB::PluginEvent {
    } resized;
    for (FB::PluginEvent* evt :
         std::vector<FB::PluginEvent*>{&down, &up, &move, &attached, &detached, &resized}) {
        EXPECT_FALSE(plugin->HandleEvent(evt, &window));
        EXPECT_FALSE(plugin->HandleEvent(evt, nullptr));
    }
    plugin->SetWindow(&window);
    EXPECT_FALSE(window.SendEvent(&down));
    plugin->ClearWindow();
}

TEST(Plugin, AlwaysWindowed) {
    auto plugin = makePlugin();
    plugin->setParams({{"windowless", "true"}});
    EXPECT_FALSE(plugin->isWindowless());
}

}  // namespace
