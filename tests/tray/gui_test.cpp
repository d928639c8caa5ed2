// The real tray as a user meets it, on a virtual X display with a private session
// bus (the test command runs under xvfb-run and dbus-run-session):
//  - through a StatusNotifier host, which this test plays on the bus: the item,
//    its title, its icon and its menu as a panel reads them, and clicks on items;
//  - in the XEmbed system tray of `trayer` where no StatusNotifier host runs: the
//    icon, its tooltip and its menu on the screen, used with the mouse and keys.
// In both, "Homepage" starts the launcher with the home page, and "Quit" tells the
// connected page "shutdown" and ends the agent with status 0.
#include <sys/stat.h>

#include <csignal>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "settings.h"
#include "tray_icon.h"
#include "ws_test_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::EnvChanges;
using testsupport::TempDir;

const std::string kShutdown = std::string(settings::kEventPrefix) + ":shutdown";

// Waits for a condition by looking again every few milliseconds, up to a bound.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 15s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The icon's pixels as the ICO decoder gives them, to compare with what is shown.
std::vector<guchar> pixelsOf(GdkPixbuf* pixbuf) {
  std::vector<guchar> out;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int n = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < h; ++y) out.insert(out.end(), px + y * stride, px + y * stride + w * n);
  return out;
}

std::vector<guchar> iconPixels() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
  gdk_pixbuf_loader_write(loader, tray::kIcon.data(), tray::kIcon.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  auto out = pixelsOf(gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
  return out;
}

// What every run of the agent here needs: a certificate pair, a stand-in xdg-open
// that records the URL it is given, and screenshots kept when the test fails.
class TrayGui : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(display && *display && bus && *bus) << "run under xvfb-run and dbus-run-session";
    display_ = display;
    ASSERT_TRUE(testsupport::WriteTestCert(data_.path()));
    fs::create_directory(bin_.path() + "/bin");
    const std::string launcher = bin_.path() + "/bin/xdg-open";
    std::ofstream(launcher) << "#!/bin/sh\n"
                               "printf '%s\\n' \"$@\" > \""
                            << opened() << ".tmp\"\n"
                               "mv \""
                            << opened() << ".tmp\" \"" << opened() << "\"\n";
    fs::permissions(launcher, fs::perms::owner_all);
  }

  // Takes a screenshot when the test has failed by the time it goes: declared
  // after the programs on the screen, it goes before them.
  struct ShotOnFailure {
    TrayGui& test;
    ~ShotOnFailure() {
      if (test.HasFailure()) test.shot("at-failure");
    }
  };

  // Screenshots are kept when the test fails, or always with QA_KEEP_SCREENSHOTS=1.
  void TearDown() override {
    const char* always = std::getenv("QA_KEEP_SCREENSHOTS");
    if (!HasFailure() && !(always && std::string(always) == "1")) return;
    const fs::path keep = fs::path(QA_ARTIFACTS_DIR);
    fs::create_directories(keep);
    for (const auto& f : fs::directory_iterator(shots_.path())) {
      const fs::path to = keep / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                  "-" + f.path().filename().string());
      fs::copy_file(f.path(), to, fs::copy_options::overwrite_existing);
      std::cerr << "screenshot kept: " << to << "\n";
    }
  }

  EnvChanges agentEnv() const {
    const char* path = std::getenv("PATH");
    return {
        {"ProgramData", data_.path()},
        {"HOME", data_.path()},
        {"DISPLAY", display_},
        {"TZ", "Asia/Taipei"},
        {"PATH", bin_.path() + "/bin:" + (path ? path : "/usr/bin:/bin")},
        {"NO_AT_BRIDGE", "1"},
    };
  }

  std::string opened() const { return bin_.path() + "/opened"; }

  // The URL the stand-in launcher got, once it ran.
  std::optional<std::string> waitOpened() {
    if (!eventually([&] { return fs::exists(opened()); })) return std::nullopt;
    std::string url = readFile(opened());
    if (!url.empty() && url.back() == '\n') url.pop_back();
    fs::remove(opened());
    return url;
  }

  // A screenshot of the whole screen under the given name.
  void shot(const std::string& name) {
    testsupport::Run({"/usr/bin/import", "-window", "root", shots_.path() + "/" + name + ".png"});
  }

  std::string display_;
  TempDir data_;
  TempDir bin_;
  TempDir shots_;
};

// --- A StatusNotifier host on the session bus ------------------------------------

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Owns the watcher's name and takes item registrations, on a thread with a main
// loop of its own; the test reads the items with plain calls.
class Watcher {
 public:
  Watcher() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() {
    g_main_context_invoke(
        context_, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  bool waitOwned() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return owned_ || failed_; }) && owned_;
  }
  // The first item's bus name and object path, once it registered.
  std::optional<std::pair<std::string, std::string>> waitItem() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 20s, [&] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }
  GDBusConnection* bus() const { return bus_; }

 private:
  void run() {
    g_main_context_push_thread_default(context_);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Watcher::call, &Watcher::property, nullptr, {}};
    guint object = bus_ ? g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                                            &vtable, this, nullptr, nullptr)
                        : 0;
    guint name = bus_ ? g_bus_own_name_on_connection(
                            bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                            [](GDBusConnection*, const gchar*, gpointer self) {
                              static_cast<Watcher*>(self)->set([](Watcher& w) { w.owned_ = true; });
                            },
                            [](GDBusConnection*, const gchar*, gpointer self) {
                              static_cast<Watcher*>(self)->set([](Watcher& w) { w.failed_ = true; });
                            },
                            this, nullptr)
                      : 0;
    if (!bus_ || object == 0) set([](Watcher& w) { w.failed_ = true; });
    g_main_loop_run(loop_);
    if (name != 0) g_bus_unown_name(name);
    if (object != 0) g_dbus_connection_unregister_object(bus_, object);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  template <class F>
  void set(F f) {
    {
      std::lock_guard lock(mu_);
      f(*this);
    }
    changed_.notify_all();
  }

  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // The argument is the item's object path, or a bus name with the default path.
      std::pair<std::string, std::string> item = arg[0] == '/' ? std::pair{std::string(sender), std::string(arg)}
                                                                 : std::pair{std::string(arg), std::string("/StatusNotifierItem")};
      self->set([&](Watcher& w) { w.items_.push_back(item); });
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    for (const auto& [service, path] : self->items_) g_variant_builder_add(&b, "s", (service + path).c_str());
    return g_variant_builder_end(&b);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<std::pair<std::string, std::string>> items_;
};

// The item's properties as a panel reads them.
struct ItemView {
  std::string title, status, iconName, menu;
};

std::optional<ItemView> readItem(GDBusConnection* bus, const std::string& service, const std::string& path) {
  GVariant* r = g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                            "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"),
                                            G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r == nullptr) return std::nullopt;
  ItemView v;
  GVariant* props = g_variant_get_child_value(r, 0);
  auto text = [&](const char* key, std::string& out) {
    if (GVariant* x = g_variant_lookup_value(props, key, nullptr)) {
      if (g_variant_is_of_type(x, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(x, G_VARIANT_TYPE_OBJECT_PATH)) {
        out = g_variant_get_string(x, nullptr);
      }
      g_variant_unref(x);
    }
  };
  text("Title", v.title);
  text("Status", v.status);
  text("IconName", v.iconName);
  text("Menu", v.menu);
  g_variant_unref(props);
  g_variant_unref(r);
  return v;
}

struct MenuEntry {
  int id;
  std::string label;
};

// The menu's top-level entries as the dbusmenu layout gives them.
std::vector<MenuEntry> readMenu(GDBusConnection* bus, const std::string& service, const std::string& path) {
  std::vector<MenuEntry> out;
  GVariant* r = g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new_parsed("(0, -1, @as [])"), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r == nullptr) return out;
  GVariant* root = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    out.push_back({id, label != nullptr ? label : ""});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

bool clickMenu(GDBusConnection* bus, const std::string& service, const std::string& path, int id) {
  GVariant* r = g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

TEST_F(TrayGui, StatusNotifierHost) {
  Watcher watcher;
  ASSERT_TRUE(watcher.waitOwned());
  AgentProcess agent({}, agentEnv());
  ShotOnFailure keep(*this);
  auto item = watcher.waitItem();
  ASSERT_TRUE(item) << "the agent never registered its item\n" << agent.Log();
  const auto& [service, path] = *item;

  // The icon and title come from the ready callback, a moment after registration.
  std::optional<ItemView> view;
  ASSERT_TRUE(eventually([&] {
    view = readItem(watcher.bus(), service, path);
    return view && !view->iconName.empty() && !view->title.empty();
  })) << agent.Log();
  EXPECT_EQ(view->title, "凱瓦卓諾");
  EXPECT_EQ(view->status, "Active");
  const std::string iconPath = view->iconName;
  ASSERT_EQ(iconPath.front(), '/') << iconPath;
  GdkPixbuf* shown = gdk_pixbuf_new_from_file(iconPath.c_str(), nullptr);
  ASSERT_NE(shown, nullptr) << iconPath;
  EXPECT_EQ(pixelsOf(shown), iconPixels()) << "the icon shown is not ours";
  g_object_unref(shown);
  struct stat st {};
  ASSERT_EQ(stat(fs::path(iconPath).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the icon's folder is not private";

  std::vector<MenuEntry> menu;
  ASSERT_TRUE(eventually([&] {
    menu = readMenu(watcher.bus(), service, view->menu);
    return menu.size() >= 3;
  })) << "menu has " << menu.size() << " entries";
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, "官方網站");
  EXPECT_EQ(menu[1].label, "健康地圖");
  EXPECT_EQ(menu[2].label, "退出");

  ASSERT_TRUE(clickMenu(watcher.bus(), service, view->menu, menu[0].id));
  EXPECT_EQ(waitOpened(), std::string(settings::kHomepageURL));
  ASSERT_TRUE(clickMenu(watcher.bus(), service, view->menu, menu[1].id));
  EXPECT_EQ(waitOpened(), std::string(settings::kHealthmapURL));

  ASSERT_TRUE(agent.WaitForPort(8988, 20s)) << agent.Log();
  testsupport::WsTestClient page;
  ASSERT_EQ(page.Connect(), "");
  ASSERT_TRUE(clickMenu(watcher.bus(), service, view->menu, menu[2].id));
  EXPECT_TRUE(page.ReadUntil(kShutdown, 10s));
  auto exit = agent.WaitExit(10s);
  ASSERT_TRUE(exit) << agent.Log();
  EXPECT_EQ(exit->status, 0) << agent.Log();
  EXPECT_FALSE(fs::exists(fs::path(iconPath).parent_path())) << "the icon file was left behind";
  EXPECT_EQ(agent.Log().find("tray:"), std::string::npos) << agent.Log();
}

// SIGTERM ends the session like a logoff: the page hears "shutdown", the item and
// its icon file go, and the agent ends with 0.
TEST_F(TrayGui, SessionEnd) {
  Watcher watcher;
  ASSERT_TRUE(watcher.waitOwned());
  AgentProcess agent({}, agentEnv());
  auto item = watcher.waitItem();
  ASSERT_TRUE(item) << agent.Log();
  std::optional<ItemView> view;
  ASSERT_TRUE(eventually([&] {
    view = readItem(watcher.bus(), item->first, item->second);
    return view && !view->iconName.empty();
  })) << agent.Log();
  ASSERT_TRUE(agent.WaitForPort(8988, 20s)) << agent.Log();
  testsupport::WsTestClient page;
  ASSERT_EQ(page.Connect(), "");

  agent.Signal(SIGTERM);
  EXPECT_TRUE(page.ReadUntil(kShutdown, 10s));
  auto exit = agent.WaitExit(10s);
  ASSERT_TRUE(exit) << agent.Log();
  EXPECT_EQ(exit->status, 0) << agent.Log();
  EXPECT_FALSE(fs::exists(fs::path(view->iconName).parent_path())) << "the icon file was left behind";
}

// --- The XEmbed system tray of trayer on the screen --------------------------------

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

std::vector<std::string> xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  auto r = testsupport::Run(args, {}, 10s);
  return r.exit.status == 0 ? lines(r.output) : std::vector<std::string>{};
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

std::optional<Box> geometry(const std::string& window) {
  Box b;
  int found = 0;
  for (const std::string& l : xdotool({"getwindowgeometry", "--shell", window})) {
    const auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = l.substr(0, eq);
    const int v = std::atoi(l.c_str() + eq + 1);
    if (key == "X") b.x = v, ++found;
    if (key == "Y") b.y = v, ++found;
    if (key == "WIDTH") b.w = v, ++found;
    if (key == "HEIGHT") b.h = v, ++found;
  }
  return found == 4 ? std::optional(b) : std::nullopt;
}

// The agent's windows on the screen now: the tray icon, and its menu or tooltip
// while they show.
std::vector<std::string> agentWindows() { return xdotool({"search", "--onlyvisible", "--class", "quarlin-agent"}); }

// The icon in the tray: the agent's window that carries the tooltip's text as its title.
std::string iconWindow() {
  for (const std::string& w : agentWindows()) {
    if (xdotool({"getwindowname", w}) == std::vector<std::string>{"凱瓦卓諾"}) return w;
  }
  return {};
}

// The red, green and blue of one screen pixel.
std::optional<std::array<int, 3>> screenPixel(const std::string& shotFile, int x, int y) {
  auto r = testsupport::Run({"/usr/bin/convert", shotFile, "-format",
                             "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.r)] %[fx:int(255*p{" +
                                 std::to_string(x) + "," + std::to_string(y) + "}.g)] %[fx:int(255*p{" +
                                 std::to_string(x) + "," + std::to_string(y) + "}.b)]",
                             "info:"});
  std::array<int, 3> rgb{};
  std::istringstream in(r.output);
  if (!(in >> rgb[0] >> rgb[1] >> rgb[2])) return std::nullopt;
  return rgb;
}

TEST_F(TrayGui, XEmbedTray) {
  AgentProcess trayer({"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                       "--SetDockType", "true", "--transparent", "false", "--tint", "0x808080"},
                      {{"DISPLAY", display_}}, "/usr/bin/trayer");
  ASSERT_TRUE(eventually([] { return !xdotool({"search", "--onlyvisible", "--class", "trayer"}).empty(); }))
      << trayer.Log();

  AgentProcess agent({}, agentEnv());
  ShotOnFailure keep(*this);
  std::string icon;
  ASSERT_TRUE(eventually([&] { return !(icon = iconWindow()).empty(); })) << agent.Log();
  std::optional<Box> box;
  ASSERT_TRUE(eventually([&] { return (box = geometry(icon)) && box->w > 8; }));
  const int cx = box->x + box->w / 2, cy = box->y + box->h / 2;

  // Our picture is on the screen: the needle's dark hub in the middle, the light
  // face below it.
  const std::string screen = shots_.path() + "/icon.png";
  std::optional<std::array<int, 3>> hub, face;
  ASSERT_TRUE(eventually([&] {
    testsupport::Run({"/usr/bin/import", "-window", "root", screen});
    hub = screenPixel(screen, cx, cy);
    face = screenPixel(screen, cx, cy + box->h / 4);  // below the hub, where no tick is
    return hub && face && (*hub)[0] + (*hub)[1] + (*hub)[2] < 300 && (*face)[0] + (*face)[1] + (*face)[2] > 600;
  })) << "hub " << (hub ? (*hub)[0] + (*hub)[1] + (*hub)[2] : -1) << ", face "
      << (face ? (*face)[0] + (*face)[1] + (*face)[2] : -1);

  // Resting the pointer on the icon shows the tooltip.
  const std::size_t resting = agentWindows().size();
  xdotool({"mousemove", std::to_string(cx - 2), std::to_string(cy - 2)});
  xdotool({"mousemove", std::to_string(cx), std::to_string(cy)});
  EXPECT_TRUE(eventually([&] { return agentWindows().size() > resting; })) << "no tooltip";
  shot("tooltip");
  xdotool({"mousemove", "10", "300"});
  ASSERT_TRUE(eventually([&] { return agentWindows().size() == resting; }));

  // A click opens the menu; the first item is "Homepage".
  auto openMenu = [&] {
    xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
    return eventually([&] {
      for (const std::string& w : agentWindows()) {
        if (auto g = geometry(w); g && g->h > 3 * 16) return true;  // three items tall
      }
      return false;
    });
  };
  ASSERT_TRUE(openMenu()) << "no menu";
  shot("menu");
  xdotool({"key", "Down", "Return"});
  EXPECT_EQ(waitOpened(), std::string(settings::kHomepageURL));

  ASSERT_TRUE(agent.WaitForPort(8988, 20s)) << agent.Log();
  testsupport::WsTestClient page;
  ASSERT_EQ(page.Connect(), "");
  ASSERT_TRUE(eventually([&] { return agentWindows().size() == resting; }));
  ASSERT_TRUE(openMenu()) << "no menu the second time";
  xdotool({"key", "Down", "Down", "Down", "Return"});  // "Quit"
  EXPECT_TRUE(page.ReadUntil(kShutdown, 10s));
  auto exit = agent.WaitExit(10s);
  ASSERT_TRUE(exit) << agent.Log();
  EXPECT_EQ(exit->status, 0) << agent.Log();
  EXPECT_TRUE(eventually([] { return iconWindow().empty(); })) << "the icon stayed";
}

}  // namespace
