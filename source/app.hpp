// The application: its actions, the menu bar and the current window.
#pragma once

#include "glib_ptr.hpp"

#include <gtk/gtk.h>

namespace kalvento {

class MainWin;

inline constexpr const char* kApplicationId = "org.vyr.kalvento-gui";

// The menu bar, offered in every window.
inline constexpr const char* kMenuDefinition = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <menu id="menubar">
    <submenu>
      <attribute name="label" translatable="yes">File</attribute>
      <section>
        <item>
          <attribute name="action">app.exit</attribute>
          <attribute name="label" translatable="yes">_Exit</attribute>
        </item>
      </section>
    </submenu>
    <submenu>
      <attribute name="label" translatable="yes">Key and Iv</attribute>
      <section>
        <item>
          <attribute name="action">app.genKey</attribute>
          <attribute name="label" translatable="yes">_Generate Key and Init vector</attribute>
        </item>
        <item>
          <attribute name="action">app.loadKey</attribute>
          <attribute name="label" translatable="yes">_Load Key and Iv</attribute>
        </item>
        <item>
          <attribute name="action">app.saveKey</attribute>
          <attribute name="label" translatable="yes">_Save Key and Iv</attribute>
        </item>
      </section>
    </submenu>
    <submenu>
      <attribute name="label" translatable="yes">About</attribute>
      <section>
        <item>
          <attribute name="action">app.info</attribute>
          <attribute name="label" translatable="yes">_Info</attribute>
        </item>
      </section>
    </submenu>
  </menu>
</interface>
)";

class app {
  public:
    app();
    virtual ~app();

    app(const app&) = delete;
    app& operator=(const app&) = delete;

    GtkApplication* application() const { return application_.get(); }

    // The window made by the latest "activate", while it is still open; null otherwise.
    MainWin* currentWindow() const;

    virtual void onStartup();
    virtual void onActivate();
    virtual void onExitAction();
    virtual void onLoadKeyAction();
    virtual void onSaveKeyAction();
    virtual void onInfoAction();
    virtual void onGenerateKeyAndIv();

    // Weak: a closed window must be able to go away while it is still the current one.
    GWeakRef win;

  private:
    Ref<GtkApplication> application_;
};

// The program's entry: runs the application, closes every window once the run is over,
// waits for running jobs, returns 0.
int runProgram(int argc, char** argv);

} // namespace kalvento
