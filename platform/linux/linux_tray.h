#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/services.h"

namespace vt::linux_backend {

class LinuxDesktop;

// The tray icon drawn from a template glyph (black with alpha): the glyph dark inside a
// light rim, so that it shows on light and dark panels alike. A new image.
GdkPixbuf* tray_icon_image(GdkPixbuf* glyph);

// A StatusNotifierItem through libayatana-appindicator (it falls back to an XEmbed icon
// by itself), with a GtkMenu built from the menu model.
class LinuxTray final : public Tray {
  public:
    explicit LinuxTray(LinuxDesktop& desktop) : desktop_(desktop) {}
    ~LinuxTray() override;
    Status create(const std::string& id, const std::vector<TrayMenuItem>& menu,
                  const std::string& icon_png, bool is_template, bool menu_on_left_click,
                  const std::string& tooltip) override;
    void on_menu_event(std::function<void(const std::string& item_id)> handler) override;
    Status set_accelerator(const std::string& item_id, const std::string& accelerator) override;

    // Main thread only (tests walk the menu without a tray).
    AppIndicator* indicator() const { return indicator_; }
    GtkMenu* menu() const { return menu_; }
    void activate(const std::string& item_id);
    // The menu item `item_id`, or null.
    GtkWidget* menu_item(const std::string& item_id) const;
    // Activates the menu's item `item_id` as a click on it would; false when there is none.
    bool activate_menu_item(const std::string& item_id);

  private:
    Status create_on_main(const std::string& id, const std::vector<TrayMenuItem>& items,
                          const std::string& icon_png, bool is_template,
                          const std::string& tooltip);
    LinuxDesktop& desktop_;
    AppIndicator* indicator_ = nullptr;
    GtkMenu* menu_ = nullptr;
    GtkAccelGroup* accelerators_ = nullptr;  // attached to no window; lives as the menu does
    std::filesystem::path icon_file_;
    std::function<void(const std::string&)> handler_;
    std::vector<std::string*> item_ids_;
    // The test control channel (VANTORELK_TEST_CONTROL), open only when that variable is set.
    // Tells the user once when, a while after start, the desktop shows no tray icons.
    void check_for_a_host();
    guint host_check_source_ = 0;
    void open_test_control();
    void read_test_control();
    int control_fd_ = -1;
    guint control_source_ = 0;
    std::string control_buffer_;
};

}  // namespace vt::linux_backend
