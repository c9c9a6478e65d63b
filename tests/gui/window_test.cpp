// The main window as built, the menu bar, the error window and the About dialog.
#include "gui_harness.hpp"

#include "text_utils.hpp"

#include <unistd.h>

#include <array>
#include <string>

using namespace harness;
using kalvento::MainWin;
using kalvento::Ref;

namespace {

// Set by a weak reference when its object is finalized.
struct Finalized {
    // Flips to true from inside the weak-reference callback, which GObject runs while the watched
    // object is finalized; tests poll it with iterateUntil.
    bool done = false;
    // Registers the callback with this as its data, so the Finalized must stay alive until the
    // object is gone; the caller's own references are left as they are.
    explicit Finalized(gpointer object) {
        g_object_weak_ref(
            G_OBJECT(object),
            [](gpointer data, GObject*) { static_cast<Finalized*>(data)->done = true; }, this);
    }
};

// Returns the first label under root, in findAll's order, whose label string equals text exactly;
// g_strcmp0 also copes with a label that has none. Returns nullptr when nothing matches, which
// callers assert against.
GtkLabel* labelWithText(GtkWidget* root, const char* text) {
    for (GtkWidget* label : findAll(root, GTK_TYPE_LABEL))
        if (g_strcmp0(gtk_label_get_label(GTK_LABEL(label)), text) == 0)
            return GTK_LABEL(label);
    return nullptr;
}

// Reads the scale attribute at the very start of the label's attribute list, so only the first run
// counts. Returns 0 when there is no list or no scale there, which the tables below use for
// unscaled: the header gives 2.0, Action gives 1.
double pangoScale(GtkLabel* label) {
    PangoAttrList* attrs = gtk_label_get_attributes(label);
    if (!attrs)
        return 0;
    PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
    PangoAttribute* scale = pango_attr_iterator_get(it, PANGO_ATTR_SCALE);
    double value = scale ? reinterpret_cast<PangoAttrFloat*>(scale)->value : 0;
    // The iterator is owned here and freed before returning; the float was already copied out of
    // the attribute it handed back.
    pango_attr_iterator_destroy(it);
    return value;
}

// A grid position with ==, so a whole placement reads as one EXPECT_EQ.
struct Cell {
    int column, row;
    bool operator==(const Cell&) const = default;
};

// Asks the grid where widget sits and also checks that it spans exactly one column and one row, so
// every compared position is a single cell. The -1 start shows up if the query leaves the outputs
// unset.
Cell cellOf(GtkGrid* grid, gpointer widget) {
    Cell cell{-1, -1};
    int width = 0, height = 0;
    gtk_grid_query_child(grid, GTK_WIDGET(widget), &cell.column, &cell.row, &width, &height);
    EXPECT_EQ(width, 1);
    EXPECT_EQ(height, 1);
    return cell;
}

class WindowTest : public AppTest {};

// A freshly activated window: title, icon, menubar, grid margins, and every input at its empty or
// first state, with Crypt chosen both in the combo and in the mode field.
TEST_F(WindowTest, NewWindowStartsIdleWithTheDefinitionsContent) {
    FakeTool tool;
    MainWin* win = activate();
    ASSERT_NE(win, nullptr);
    GtkWindow* window = win->window();

    EXPECT_STREQ(gtk_window_get_title(window), "Kalvento");
    EXPECT_STREQ(gtk_window_get_icon_name(window), "kalvento");
    EXPECT_TRUE(gtk_application_window_get_show_menubar(GTK_APPLICATION_WINDOW(window)));
    EXPECT_EQ(gtk_window_get_application(window), app_->application());
    EXPECT_EQ(gtk_window_get_child(window), GTK_WIDGET(win->grid0));

    GtkWidget* grid = GTK_WIDGET(win->grid0);
    EXPECT_EQ(gtk_widget_get_margin_top(grid), 20);
    EXPECT_EQ(gtk_widget_get_margin_start(grid), 20);
    EXPECT_EQ(gtk_widget_get_margin_bottom(grid), 10);
    EXPECT_EQ(gtk_widget_get_margin_end(grid), 20);
    EXPECT_TRUE(gtk_grid_get_column_homogeneous(win->grid0));

    EXPECT_STREQ(gtk_combo_box_get_active_id(win->cmbMode), "Crypt");
    // mode is read with load() and holds one character per mode; Crypt shows as 'C'.
    EXPECT_EQ(win->mode.load(), 'C');
    EXPECT_EQ(text(win->entryKey), "");
    EXPECT_EQ(text(win->entryIv), "");
    EXPECT_STREQ(gtk_button_get_label(win->btFileName), "Select a file...");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(win->btStart)));
    // Starts TRUE so the check below passes only if the property read really reports not spinning.
    gboolean spinning = TRUE;
    g_object_get(win->spinner, "spinning", &spinning, nullptr);
    EXPECT_FALSE(spinning);
    EXPECT_TRUE(win->filename.empty());
    EXPECT_TRUE(win->errorText.empty());
    // The file dialog already exists before anything asks for a file.
    EXPECT_NE(win->fileDialog, nullptr);

    // Connecting "changed" after the definition chose its row runs no tool.
    drain();
    EXPECT_TRUE(tool.calls().empty());
}

// Read before the window is shown: once mapped, the toolkit tracks the real size instead.
TEST_F(WindowTest, DefaultSizeIs600By550) {
    // Built directly instead of through activate() so the window is never presented; it is
    // destroyed by hand at the end.
    auto* win = new MainWin(app_->application());
    int width = 0, height = 0;
    gtk_window_get_default_size(win->window(), &width, &height);
    EXPECT_EQ(width, 600);
    EXPECT_EQ(height, 550);
    gtk_window_destroy(win->window());
}

// Checks each label's exact text, scale, top margin and cell, then every other child of the main
// grid, then the layout inside the two nested grids, margins, buttons and spinner size.
TEST_F(WindowTest, LabelsReadExactlyAndSitInTheirCells) {
    MainWin* win = activate();
    GtkWidget* grid = GTK_WIDGET(win->grid0);

    struct Expected {
        const char* text;
        double scale; // 0: no scale attribute
        int margin_top;
        Cell cell;
    };
    // Labels sit on odd rows 3 to 9 and the input each describes on the even row right after it,
    // as the placed table below confirms.
    const std::array<Expected, 4> labels{{
        {"Action", 1, 0, {0, 3}},
        {"Choose a file to crypt or decrypt", 1, 30, {0, 5}},
        {"Inser a Key string", 0, 50, {0, 7}},
        {"Type a Initialization vector file string  (iv):", 0, 0, {0, 9}},
    }};
    for (const Expected& e : labels) {
        SCOPED_TRACE(e.text);
        GtkLabel* label = labelWithText(grid, e.text);
        ASSERT_NE(label, nullptr);
        EXPECT_DOUBLE_EQ(pangoScale(label), e.scale);
        EXPECT_EQ(gtk_widget_get_margin_top(GTK_WIDGET(label)), e.margin_top);
        EXPECT_EQ(cellOf(win->grid0, label), e.cell);
    }

    GtkLabel* header = labelWithText(grid, "Kalvento");
    ASSERT_NE(header, nullptr);
    EXPECT_DOUBLE_EQ(pangoScale(header), 2.0);

    struct Placed {
        const char* name;
        gpointer widget;
        Cell cell;
    };
    // The header grid and the button row are not members of MainWin, so they are reached as the
    // parents of widgets inside them.
    GtkWidget* header_grid = gtk_widget_get_parent(GTK_WIDGET(win->imgLogo));
    GtkWidget* button_row = gtk_widget_get_parent(GTK_WIDGET(win->btLoadKey));
    const std::array<Placed, 8> placed{{
        {"header", header_grid, {0, 2}},
        {"cmbMode", win->cmbMode, {0, 4}},
        {"btFileName", win->btFileName, {0, 6}},
        {"entryKey", win->entryKey, {0, 8}},
        {"entryIv", win->entryIv, {0, 10}},
        {"button row", button_row, {0, 11}},
        {"spinner", win->spinner, {0, 12}},
        {"btStart", win->btStart, {0, 13}},
    }};
    // Each must be a direct child of the main grid, not nested deeper, before its cell is
    // compared.
    for (const Placed& p : placed) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(p.widget)), grid);
        EXPECT_EQ(cellOf(win->grid0, p.widget), p.cell);
    }
    // Only column 0 is used, and the header is the top row.
    EXPECT_EQ(gtk_grid_get_child_at(win->grid0, 0, 0), nullptr);
    EXPECT_EQ(gtk_grid_get_child_at(win->grid0, 0, 1), nullptr);
    // Nothing in column 1 at the header's row either, so the header keeps to column 0 like the
    // rest.
    EXPECT_EQ(gtk_grid_get_child_at(win->grid0, 1, 2), nullptr);
    // Inside the header grid the logo is left of the title; inside the button row Load comes
    // before Save.
    EXPECT_EQ(cellOf(GTK_GRID(header_grid), win->imgLogo), (Cell{0, 0}));
    EXPECT_EQ(cellOf(GTK_GRID(header_grid), header), (Cell{1, 0}));
    EXPECT_EQ(cellOf(GTK_GRID(button_row), win->btLoadKey), (Cell{0, 0}));
    EXPECT_EQ(cellOf(GTK_GRID(button_row), win->btSaveKey), (Cell{1, 0}));

    EXPECT_EQ(gtk_widget_get_margin_bottom(GTK_WIDGET(win->entryIv)), 40);
    EXPECT_EQ(gtk_widget_get_margin_bottom(GTK_WIDGET(win->cmbMode)), 1);
    EXPECT_EQ(gtk_widget_get_margin_bottom(GTK_WIDGET(win->imgLogo)), 20);

    // The definition leaves receives-default off for btSaveKey alone, but a GTK 4 button
    // receives the default from the start: only the definition's own test can tell.
    struct ButtonCase {
        GtkButton* button;
        const char* label;
    };
    // Every button keeps its label and stays focusable; receives-default is left unchecked for the
    // reason given above.
    for (const ButtonCase& b : std::array<ButtonCase, 4>{{{win->btStart, "Start"},
                                                          {win->btFileName, "Select a file..."},
                                                          {win->btLoadKey, "Load key,iv"},
                                                          {win->btSaveKey, "Save key,iv"}}}) {
        SCOPED_TRACE(b.label);
        EXPECT_STREQ(gtk_button_get_label(b.button), b.label);
        EXPECT_TRUE(gtk_widget_get_focusable(GTK_WIDGET(b.button)));
    }
    int w = 0, h = 0;
    gtk_widget_get_size_request(GTK_WIDGET(win->spinner), &w, &h);
    EXPECT_EQ(w, 50);
    EXPECT_EQ(h, 50);
}

// Reads column 0 of every row in order; with the id column also 0, a row's text doubles as its id,
// which is how the active id came back as Crypt.
TEST_F(WindowTest, ModeListOffersTheThreeRows) {
    MainWin* win = activate();
    GtkTreeModel* model = gtk_combo_box_get_model(win->cmbMode);
    ASSERT_NE(model, nullptr);
    std::vector<std::string> rows;
    GtkTreeIter iter;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok;
         ok = gtk_tree_model_iter_next(model, &iter)) {
        char* value = nullptr;
        // gtk_tree_model_get hands back a newly allocated string, freed as soon as it is copied
        // into rows.
        gtk_tree_model_get(model, &iter, 0, &value, -1);
        rows.emplace_back(value);
        g_free(value);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"Crypt", "Decrypt", "Gen Key and Iv"}));
    EXPECT_EQ(gtk_combo_box_get_id_column(win->cmbMode), 0);
}

// The logo is the bundle's, whether or not the working directory has its own icon.png.
TEST_F(WindowTest, LogoComesFromTheBundle) {
    // Switches into an empty temporary folder so the only icon.png there is the one this test
    // writes; the old directory is restored at the end.
    TempDir dir;
    char* saved = g_get_current_dir();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The first pass runs with no icon.png, the second after writing one; each pass activates a
    // new window and must still find the 48 by 48 logo.
    for (bool stray_icon : {false, true}) {
        SCOPED_TRACE(stray_icon ? "icon.png in the working directory" : "no icon.png");
        if (stray_icon) {
            // A 1 by 1 picture, nothing like the 48 by 48 logo.
            Ref<GdkPixbuf> tiny{gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1)};
            ASSERT_TRUE(
                gdk_pixbuf_save(tiny.get(), (dir / "icon.png").c_str(), "png", nullptr, nullptr));
        }
        MainWin* win = activate();
        ASSERT_EQ(gtk_image_get_storage_type(win->imgLogo), GTK_IMAGE_PAINTABLE);
        GdkPaintable* logo = gtk_image_get_paintable(win->imgLogo);
        // 48 against the stray file's 1 tells the two sources apart; the 50 by 50 request is the
        // widget's size, not the picture's.
        EXPECT_EQ(gdk_paintable_get_intrinsic_width(logo), 48);
        EXPECT_EQ(gdk_paintable_get_intrinsic_height(logo), 48);
        int w = 0, h = 0;
        gtk_widget_get_size_request(GTK_WIDGET(win->imgLogo), &w, &h);
        EXPECT_EQ(w, 50);
        EXPECT_EQ(h, 50);
    }
    ASSERT_EQ(chdir(saved), 0);
    g_free(saved);
}

// Walks the menubar model: three top items, each linking a submenu of exactly one section, that
// section holding the listed items in order, five in all. Then the application itself must offer
// all five as plain actions.
TEST_F(WindowTest, MenuBarOffersTheFiveActions) {
    activate();
    GMenuModel* menubar = gtk_application_get_menubar(app_->application());
    ASSERT_NE(menubar, nullptr);

    struct Item {
        const char* label;
        const char* action;
    };
    struct Submenu {
        const char* label;
        std::vector<Item> items;
    };
    const std::vector<Submenu> expected{
        {"File", {{"_Exit", "app.exit"}}},
        {"Key and Iv",
         {{"_Generate Key and Init vector", "app.genKey"},
          {"_Load Key and Iv", "app.loadKey"},
          {"_Save Key and Iv", "app.saveKey"}}},
        {"About", {{"_Info", "app.info"}}},
    };
    ASSERT_EQ(g_menu_model_get_n_items(menubar), static_cast<int>(expected.size()));
    for (int i = 0; i < g_menu_model_get_n_items(menubar); ++i) {
        SCOPED_TRACE(expected[i].label);
        char* label = nullptr;
        // The "s" format makes GLib copy the string out, so each label and action is freed after
        // comparison.
        g_menu_model_get_item_attribute(menubar, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        EXPECT_STREQ(label, expected[i].label);
        g_free(label);
        // Ref takes ownership of the link the model returns.
        Ref<GMenuModel> submenu{g_menu_model_get_item_link(menubar, i, G_MENU_LINK_SUBMENU)};
        ASSERT_NE(submenu, nullptr);
        ASSERT_EQ(g_menu_model_get_n_items(submenu.get()), 1); // one section
        Ref<GMenuModel> section{g_menu_model_get_item_link(submenu.get(), 0, G_MENU_LINK_SECTION)};
        ASSERT_NE(section, nullptr);
        ASSERT_EQ(g_menu_model_get_n_items(section.get()),
                  static_cast<int>(expected[i].items.size()));
        for (int j = 0; j < g_menu_model_get_n_items(section.get()); ++j) {
            char* item_label = nullptr;
            char* action = nullptr;
            g_menu_model_get_item_attribute(section.get(), j, G_MENU_ATTRIBUTE_LABEL, "s",
                                            &item_label);
            g_menu_model_get_item_attribute(section.get(), j, G_MENU_ATTRIBUTE_ACTION, "s",
                                            &action);
            EXPECT_STREQ(item_label, expected[i].items[j].label);
            EXPECT_STREQ(action, expected[i].items[j].action);
            g_free(item_label);
            g_free(action);
        }
    }

    GActionGroup* actions = G_ACTION_GROUP(app_->application());
    // Each action must exist, be enabled, take no parameter and carry no state, so activating it
    // with nullptr is the one valid call.
    for (const char* name : {"exit", "genKey", "info", "loadKey", "saveKey"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(g_action_group_has_action(actions, name));
        EXPECT_TRUE(g_action_group_get_action_enabled(actions, name));
        EXPECT_EQ(g_action_group_get_action_parameter_type(actions, name), nullptr);
        EXPECT_EQ(g_action_group_get_action_state_type(actions, name), nullptr);
    }
    EXPECT_EQ(g_application_get_flags(G_APPLICATION(app_->application())),
              G_APPLICATION_DEFAULT_FLAGS);
    EXPECT_STREQ(g_application_get_application_id(G_APPLICATION(app_->application())),
                 "org.vyr.kalvento-gui");
}

// No activate() here: the run's own activation makes one window and the idle callback adds a
// second before asking for exit. The run must return with both still listed, so exit ends the run
// without closing the windows.
TEST_F(WindowTest, ExitActionEndsTheRunWithWindowsOpen) {
    // Two windows, then "exit" from the loop that the run drives.
    g_idle_add(
        +[](gpointer a) -> gboolean {
            g_application_activate(G_APPLICATION(a));
            g_action_group_activate_action(G_ACTION_GROUP(a), "exit", nullptr);
            return G_SOURCE_REMOVE;
        },
        app_->application());
    // Guard against a run that never returns.
    guint timeout = g_timeout_add_seconds(
        60,
        +[](gpointer a) -> gboolean {
            ADD_FAILURE() << "the run did not end";
            g_application_quit(G_APPLICATION(a));
            return G_SOURCE_REMOVE;
        },
        app_->application());
    char arg0[] = "kalvento-gui";
    char* argv[] = {arg0, nullptr};
    g_application_run(G_APPLICATION(app_->application()), 1, argv);
    EXPECT_EQ(g_list_length(gtk_application_get_windows(app_->application())), 2u);
    // The guard is removed once the run has returned, so it cannot fire during a later test.
    g_source_remove(timeout);
}

// ---- Error window

TEST_F(WindowTest, ErrorWindowShowsThePlainMessageAndOkClosesOnlyItsOwn) {
    // Two error windows at once, one carrying markup characters and a newline; the test checks
    // layout and plain text, then closes each on its own.
    MainWin* win = activate();
    // An ampersand, angle brackets, a newline and a bold tag, all of which must reach the label
    // untouched because markup is off.
    const std::string message = "a < b && c > d\nsecond line <b>not bold</b>";
    win->showError(win->window(), "Error", message);
    win->showError(win->window(), "Other", "second window");
    auto windows = errorWindows();
    ASSERT_EQ(windows.size(), 2u);

    GtkWindow* first = nullptr;
    GtkWindow* second = nullptr;
    // The title picks the slot: Error goes to first, anything else to second.
    for (GtkWindow* w : windows)
        (g_strcmp0(gtk_window_get_title(w), "Error") == 0 ? first : second) = w;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    EXPECT_TRUE(gtk_window_get_modal(first));
    EXPECT_EQ(gtk_window_get_transient_for(first), win->window());
    // The error window is not attached to the application, so it does not count among the
    // application's windows.
    EXPECT_EQ(gtk_window_get_application(first), nullptr);
    GtkWidget* box = gtk_window_get_child(first);
    ASSERT_TRUE(GTK_IS_BOX(box));
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(box)), GTK_ORIENTATION_VERTICAL);
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), 4);
    EXPECT_EQ(gtk_widget_get_margin_top(box), 4);
    EXPECT_EQ(gtk_widget_get_margin_bottom(box), 4);
    EXPECT_EQ(gtk_widget_get_margin_start(box), 4);
    EXPECT_EQ(gtk_widget_get_margin_end(box), 4);

    // Children in order: image, scrolled text, Ok button, and nothing after the button.
    GtkWidget* image = gtk_widget_get_first_child(box);
    GtkWidget* text = gtk_widget_get_next_sibling(image);
    GtkWidget* ok = gtk_widget_get_next_sibling(text);
    ASSERT_TRUE(GTK_IS_IMAGE(image));
    // The message sits in an area of bounded size that scrolls only when it must.
    ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(text));
    GtkWidget* label =
        gtk_widget_get_first_child(gtk_scrolled_window_get_child(GTK_SCROLLED_WINDOW(text)));
    ASSERT_TRUE(GTK_IS_LABEL(label));
    ASSERT_TRUE(GTK_IS_BUTTON(ok));
    EXPECT_EQ(gtk_widget_get_next_sibling(ok), nullptr);
    int w = 0, h = 0;
    gtk_widget_get_size_request(image, &w, &h);
    EXPECT_EQ(w, 50);
    EXPECT_EQ(h, 50);
    ASSERT_EQ(gtk_image_get_storage_type(GTK_IMAGE(image)), GTK_IMAGE_PAINTABLE);
    // The picture itself is 256 wide while the widget asks for 50 by 50, so the request, not the
    // picture, sets the widget's size.
    EXPECT_EQ(gdk_paintable_get_intrinsic_width(gtk_image_get_paintable(GTK_IMAGE(image))), 256);
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(label)), message);
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
    EXPECT_FALSE(gtk_label_get_wrap(GTK_LABEL(label)));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "Ok");
    EXPECT_FALSE(gtk_button_get_use_underline(GTK_BUTTON(ok)));

    // Ok in the second closes the second only.
    Finalized second_gone{second};
    auto second_buttons = findAll(GTK_WIDGET(second), GTK_TYPE_BUTTON);
    ASSERT_EQ(second_buttons.size(), 1u);
    g_signal_emit_by_name(second_buttons[0], "clicked");
    EXPECT_TRUE(iterateUntil([&] { return second_gone.done; }));
    ASSERT_EQ(errorWindows().size(), 1u);
    // The first window is untouched by the second's Ok.
    EXPECT_EQ(errorWindows()[0], first);

    // The window's own close control does the same as Ok.
    Finalized first_gone{first};
    gtk_window_close(first);
    EXPECT_TRUE(iterateUntil([&] { return first_gone.done; }));
    EXPECT_TRUE(errorWindows().empty());
    // Closing both error windows leaves the main window open.
    EXPECT_TRUE(win->isOpen());
}

TEST_F(WindowTest, ErrorWindowReplacesBytesThatAreNotUtf8) {
    MainWin* win = activate();
    struct Case {
        std::string message;
        std::string shown;
    };
    // Empty stays empty; a stray byte, and a lead byte cut off at the very end, are each replaced
    // by the same three-byte sequence while the text around them is kept.
    const std::array<Case, 3> cases{{
        {"", ""},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"cut \xc3", "cut \xef\xbf\xbd"},
    }};
    for (const Case& c : cases) {
        win->showError(win->window(), "Error", c.message);
        auto windows = errorWindows();
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(errorMessage(windows[0]), c.shown);
        // Closed after each case so the next showError again yields the only error window.
        closeAllErrorWindows();
    }
}

// ---- About dialog

GtkAboutDialog* openAboutDialog() {
    // Returns the first visible about dialog among the toplevels, or nullptr; hidden or destroyed
    // dialogs are skipped.
    for (GtkWindow* w : toplevels())
        if (GTK_IS_ABOUT_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)))
            return GTK_ABOUT_DIALOG(w);
    return nullptr;
}

TEST_F(WindowTest, InfoShowsTheAboutDialogOfTheNewestWindow) {
    MainWin* first = activate();
    MainWin* second = activate();
    ASSERT_NE(first, second);
    // The newest activated window is current while the older one stays open.
    EXPECT_EQ(app_->currentWindow(), second);
    EXPECT_TRUE(first->isOpen());

    g_action_group_activate_action(G_ACTION_GROUP(app_->application()), "info", nullptr);
    GtkAboutDialog* about = openAboutDialog();
    ASSERT_NE(about, nullptr);
    // The dialog belongs to the current window, not to the first one.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), second->window());
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(about)));
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Kalvento Gui");
    // Exactly one author: the array is null-terminated, so nullptr at index 1 ends it after one
    // entry.
    const char* const* authors = gtk_about_dialog_get_authors(about);
    ASSERT_NE(authors, nullptr);
    EXPECT_NE(authors[0], nullptr);
    EXPECT_EQ(authors[1], nullptr);
    EXPECT_NE(std::string{authors[0]}.find('@'), std::string::npos);
    EXPECT_STREQ(gtk_about_dialog_get_website(about), "https://example.org/kalvento-gui");
    EXPECT_EQ(gtk_about_dialog_get_website_label(about), nullptr);
    EXPECT_EQ(gtk_about_dialog_get_version(about), nullptr);
    EXPECT_EQ(gtk_about_dialog_get_copyright(about), nullptr);
    EXPECT_EQ(gtk_about_dialog_get_license(about), nullptr);
    GdkPaintable* logo = gtk_about_dialog_get_logo(about);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(gdk_paintable_get_intrinsic_width(logo), 48);

    const std::string comments = gtk_about_dialog_get_comments(about);
    // The comments hold exactly two newlines, giving three lines; the second is indented by 9
    // spaces and the third by 10, each followed by text, and the whole ends in a space rather than
    // a newline.
    gchar** lines = g_strsplit(comments.c_str(), "\n", -1);
    ASSERT_EQ(g_strv_length(lines), 3u);
    EXPECT_TRUE(g_str_has_prefix(lines[0], "Kalvento "));
    EXPECT_TRUE(g_str_has_prefix(lines[1], std::string(9, ' ').c_str()) && lines[1][9] != ' ');
    EXPECT_TRUE(g_str_has_prefix(lines[2], std::string(10, ' ').c_str()) && lines[2][10] != ' ');
    g_strfreev(lines);
    EXPECT_EQ(comments.back(), ' ');
    EXPECT_NE(comments.find("AES"), std::string::npos);
    EXPECT_NE(comments.find('['), std::string::npos);

    // Closed, then asked again: a fresh dialog.
    Finalized gone{about};
    gtk_window_destroy(GTK_WINDOW(about));
    EXPECT_TRUE(iterateUntil([&] { return gone.done; }));
    g_action_group_activate_action(G_ACTION_GROUP(app_->application()), "info", nullptr);
    GtkAboutDialog* again = openAboutDialog();
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(gtk_about_dialog_get_program_name(again), "Kalvento Gui");
}

// ---- The current window and the window actions

TEST_F(WindowTest, WindowActionsWithoutAnOpenWindowDoNothing) {
    FakeTool tool;
    // The fake tool would answer genkey with a key, so any action that reached it would show in
    // calls() or in the key entry.
    tool.setOutput("genkey", "KEYKEYKEYKEYKEYK\n");
    // Fires all four window actions, then lets pending work run so anything they scheduled has
    // happened before the checks.
    auto activateAll = [&] {
        for (const char* name : {"genKey", "info", "loadKey", "saveKey"})
            g_action_group_activate_action(G_ACTION_GROUP(app_->application()), name, nullptr);
        drain();
    };

    // Before the first "activate".
    activateAll();
    EXPECT_TRUE(toplevels().empty());
    EXPECT_TRUE(tool.calls().empty());

    // After the newest window closed while an older one stays open.
    MainWin* first = activate();
    MainWin* second = activate();
    // Closing the newest window clears the current window instead of falling back to the older
    // one, so the actions still find no window.
    gtk_window_destroy(second->window());
    drain();
    EXPECT_EQ(app_->currentWindow(), nullptr);
    activateAll();
    EXPECT_EQ(toplevels().size(), 1u);
    EXPECT_EQ(toplevels()[0], first->window());
    EXPECT_TRUE(tool.calls().empty());
    EXPECT_EQ(text(first->entryKey), "");
}

// The window, its file dialog, an error window and an about dialog are each watched; after all are
// destroyed every one must be finalized, so none is held alive by a leftover reference.
TEST_F(WindowTest, ClosedWindowAndItsDialogsAreFinalized) {
    MainWin* win = activate();
    Finalized window_gone{win->window()};
    Finalized dialog_gone{win->fileDialog.get()};
    win->showError(win->window(), "Error", "message");
    win->showAbout();
    GtkWindow* error_window = errorWindows().at(0);
    GtkWindow* about = GTK_WINDOW(openAboutDialog());
    ASSERT_NE(about, nullptr);
    Finalized error_gone{error_window};
    Finalized about_gone{about};

    gtk_window_destroy(about);
    gtk_window_destroy(error_window);
    gtk_window_destroy(win->window());
    // Its result is not checked; the four separate checks below name whichever object stayed
    // alive.
    iterateUntil(
        [&] { return error_gone.done && about_gone.done && dialog_gone.done && window_gone.done; });
    EXPECT_TRUE(error_gone.done);
    EXPECT_TRUE(about_gone.done);
    EXPECT_TRUE(dialog_gone.done);
    EXPECT_TRUE(window_gone.done);
}

} // namespace
