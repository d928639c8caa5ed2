// The tray on Linux desktops: an application indicator (a StatusNotifierItem on
// the session bus), which falls back to an icon in the XEmbed system tray where
// no StatusNotifier host runs. Without a display the agent runs headless.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "tray_backend.h"
#include "tray_loop.h"
#include "util/log.h"

namespace tray {
namespace {

// GLib, GDK and GTK write their warnings through our log like every other line.
void logLine(const char* domain, GLogLevelFlags level, std::string_view message) {
  if (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) return;
  qlog::Print(domain != nullptr ? domain : "glib", ": ", message);
}

GLogWriterOutput logWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const char* domain = nullptr;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const auto* text = static_cast<const char*>(fields[i].value);
    if (g_strcmp0(fields[i].key, "MESSAGE") == 0) {
      message = fields[i].length < 0 ? std::string_view(text) : std::string_view(text, fields[i].length);
    } else if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      domain = text;
    }
  }
  logLine(domain, level, message);
  return G_LOG_WRITER_HANDLED;
}

void routeLogs() {
  static std::once_flag once;  // GLib takes a writer only once per process
  std::call_once(once, [] {
    g_log_set_writer_func(logWriter, nullptr, nullptr);
    g_log_set_default_handler(
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
          logLine(domain, level, message != nullptr ? message : "");
        },
        nullptr);
  });
}

class GtkDesktop;

// The indicator, with one change: when it falls back to the XEmbed tray, the
// icon there also gets our tooltip (the indicator itself only carries a title).
struct QaIndicator {
  AppIndicator parent;
};
struct QaIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(QaIndicator, qa_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* qaFallback(AppIndicator* self);
void qaUnfallback(AppIndicator* self, GtkStatusIcon* icon);

void qa_indicator_class_init(QaIndicatorClass* klass) {
  klass->parent_class.fallback = qaFallback;
  klass->parent_class.unfallback = qaUnfallback;
}

void qa_indicator_init(QaIndicator*) {}

constexpr const char* kDesktopKey = "quarlin-agent-desktop";
constexpr const char* kIndexKey = "quarlin-agent-item";

class GtkDesktop final : public Desktop {
 public:
  GtkDesktop() = default;
  ~GtkDesktop() override {
    dropIndicator();
    if (menu_ != nullptr) g_object_unref(menu_);
    removeFiles();
  }
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  std::string open(DesktopEvents events) override {
    routeLogs();
    // The agent's C locale stays as it is: the texts are UTF-8 anyway, and other
    // parts format numbers.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
    // A Linux session's end reaches the agent as SIGINT or SIGTERM, through EndSession.
    click_ = std::move(events.click);

    // The icon's file lives in a private folder, in the user's runtime folder when
    // there is one (it goes at logout even if the agent is killed).
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = std::string(runtime != nullptr && *runtime != '\0' ? runtime : g_get_tmp_dir()) +
                      "/quarlin-agent-XXXXXX";
    if (mkdtemp(dir.data()) != nullptr) {
      dir_ = dir;
    } else {
      qlog::Print("tray: no folder for the icon: ", g_strerror(errno));
    }

    indicator_ = APP_INDICATOR(g_object_new(qa_indicator_get_type(), "id", "quarlin-agent", "category",
                                            "ApplicationStatus", "icon-name", "", nullptr));
    g_object_set_data(G_OBJECT(indicator_), kDesktopKey, this);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  std::string loop() override {
    gtk_main();
    return {};
  }
  void stop() override { gtk_main_quit(); }

  void post(std::function<void()> fn) override {
    // An idle source of the default context: only the loop's thread dispatches it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void setIcon(std::span<const std::uint8_t> ico) override {
    if (indicator_ == nullptr || dir_.empty()) return;
    // The indicator takes a file: the icon as PNG in our private folder.
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", &err);
    if (loader == nullptr) return report("cannot read the icon", err);
    bool read = gdk_pixbuf_loader_write(loader, ico.data(), ico.size(), &err);
    if (read) {
      read = gdk_pixbuf_loader_close(loader, &err);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf == nullptr) {
      g_object_unref(loader);
      return report("cannot read the icon", err);
    }
    const std::string path = dir_ + "/icon-" + std::to_string(++iconSerial_) + ".png";
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &err, nullptr);
    g_object_unref(loader);
    if (!saved) return report("cannot write the icon", err);

    app_indicator_set_icon_full(indicator_, path.c_str(), tooltip_.c_str());
    if (!iconPath_.empty()) unlink(iconPath_.c_str());
    iconPath_ = path;
  }

  void setTooltip(std::string_view text) override {
    tooltip_ = std::string(text);
    if (indicator_ == nullptr) return;
    app_indicator_set_title(indicator_, tooltip_.c_str());
    showTooltip();
  }

  void addItem(int index, std::string_view title, std::string_view tooltip) override {
    if (menu_ == nullptr) return;
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(title).c_str());
    gtk_widget_set_tooltip_text(item, std::string(tooltip).c_str());
    g_object_set_data(G_OBJECT(item), kIndexKey, GINT_TO_POINTER(index));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                       static_cast<GtkDesktop*>(self)->click_(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(it), kIndexKey)));
                     }),
                     this);
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }

  void removeIcon() override {
    if (menu_ != nullptr) gtk_menu_popdown(GTK_MENU(menu_));
    dropIndicator();
    removeFiles();
    gdk_display_flush(gdk_display_get_default());
  }

  // The indicator fell back to the XEmbed tray with this icon (or left it: null).
  void adoptStatusIcon(GtkStatusIcon* icon) {
    statusIcon_ = icon;
    showTooltip();
  }

 private:
  static void report(const char* what, GError* err) {
    qlog::Print("tray: ", what, ": ", err != nullptr ? err->message : "unknown error");
    if (err != nullptr) g_error_free(err);
  }

  void showTooltip() {
    if (statusIcon_ == nullptr || tooltip_.empty()) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(statusIcon_, tooltip_.c_str());
    gtk_status_icon_set_title(statusIcon_, tooltip_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void dropIndicator() {
    if (indicator_ == nullptr) return;
    // Passive hides the item from a StatusNotifier host and the XEmbed icon alike.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_set_data(G_OBJECT(indicator_), kDesktopKey, nullptr);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    statusIcon_ = nullptr;
  }

  void removeFiles() {
    if (!iconPath_.empty()) unlink(iconPath_.c_str());
    iconPath_.clear();
    if (!dir_.empty()) rmdir(dir_.c_str());
    dir_.clear();
  }

  std::function<void(int)> click_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkStatusIcon* statusIcon_ = nullptr;  // owned by the indicator, while it falls back
  std::string dir_;                      // private folder of the icon file
  std::string iconPath_;
  unsigned iconSerial_ = 0;  // a new file name per icon makes the indicator reload it
  std::string tooltip_;
};

GtkDesktop* desktopOf(AppIndicator* self) {
  return static_cast<GtkDesktop*>(g_object_get_data(G_OBJECT(self), kDesktopKey));
}

GtkStatusIcon* qaFallback(AppIndicator* self) {
  GtkStatusIcon* icon = APP_INDICATOR_CLASS(qa_indicator_parent_class)->fallback(self);
  if (GtkDesktop* d = desktopOf(self)) d->adoptStatusIcon(icon);
  return icon;
}

void qaUnfallback(AppIndicator* self, GtkStatusIcon* icon) {
  if (GtkDesktop* d = desktopOf(self)) d->adoptStatusIcon(nullptr);
  APP_INDICATOR_CLASS(qa_indicator_parent_class)->unfallback(self, icon);
}

bool isSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::unique_ptr<Backend> MakeBackend() {
  if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) {
    return std::make_unique<LoopBackend>(std::make_unique<GtkDesktop>());
  }
  return MakeHeadlessBackend();
}

}  // namespace tray
