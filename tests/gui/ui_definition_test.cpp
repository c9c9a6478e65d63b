// The UI definition in the bundle, element by element: the builder ignores some of what
// matters here (property order, empty slots, properties left at the toolkit's default).
#include "gui_harness.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// One element of the parsed markup: its tag, its attributes, the text found directly inside it,
// and its child elements in file order, each owned by its parent.
struct Node {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text;
    std::vector<std::unique_ptr<Node>> children;

    // Looks only at direct children, not deeper descendants, and keeps file order; a tag with no
    // match gives an empty vector.
    std::vector<const Node*> all(const std::string& element) const {
        std::vector<const Node*> found;
        for (const auto& c : children)
            if (c->name == element)
                found.push_back(c.get());
        return found;
    }
    // The first direct object child, or nullptr when there is none; slotsOf uses the null to tell
    // an empty slot from a filled one.
    const Node* object() const {
        auto objects = all("object");
        return objects.empty() ? nullptr : objects.front();
    }
    // A missing attribute and an empty one both give an empty string, so where absence itself
    // matters the test checks attrs.count instead.
    std::string attr(const std::string& key) const {
        auto it = attrs.find(key);
        return it == attrs.end() ? std::string{} : it->second;
    }
    // "name=value" of each property, in file order.
    std::vector<std::string> properties() const {
        std::vector<std::string> result;
        // The text is taken as stored, so <property name="label">Start</property> becomes
        // "label=Start".
        for (const Node* p : all("property"))
            result.push_back(p->attr("name") + "=" + p->text);
        return result;
    }
};

// Builds the whole resource into a tree of Nodes under a nameless root; parse failures are EXPECT
// checks, so the test goes on with whatever tree was built.
std::unique_ptr<Node> parseResource(const char* path) {
    GBytes* bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    EXPECT_NE(bytes, nullptr);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));

    auto root = std::make_unique<Node>();
    // The stack starts with the root, so the outermost element becomes a child of the root, and
    // its back is always the element currently open.
    std::vector<Node*> stack{root.get()};
    GMarkupParser parser{};
    // The callbacks capture nothing, so they convert to the plain function pointers GMarkupParser
    // holds; the stack reaches them through the user pointer.
    parser.start_element = [](GMarkupParseContext*, const char* name, const char** keys,
                              const char** values, gpointer user, GError**) {
        auto* nodes = static_cast<std::vector<Node*>*>(user);
        auto node = std::make_unique<Node>();
        node->name = name;
        // Keys and values are parallel arrays, and the keys end with a null pointer.
        for (int i = 0; keys[i]; ++i)
            node->attrs[keys[i]] = values[i];
        // The pointer is taken before the move, because node is empty once moved into the parent's
        // children.
        Node* raw = node.get();
        nodes->back()->children.push_back(std::move(node));
        nodes->push_back(raw);
    };
    parser.end_element = [](GMarkupParseContext*, const char*, gpointer user, GError**) {
        static_cast<std::vector<Node*>*>(user)->pop_back();
    };
    // Text can arrive in several pieces, so it is appended; whitespace between child elements also
    // lands in the enclosing element's text.
    parser.text = [](GMarkupParseContext*, const char* text, gsize len, gpointer user, GError**) {
        static_cast<std::vector<Node*>*>(user)->back()->text.append(text, len);
    };
    GMarkupParseContext* context =
        g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &stack, nullptr);
    kalvento::ErrorPtr error;
    EXPECT_TRUE(g_markup_parse_context_parse(context, data, static_cast<gssize>(size),
                                             kalvento::outParam(error)));
    EXPECT_TRUE(g_markup_parse_context_end_parse(context, kalvento::outParam(error)));
    g_markup_parse_context_free(context);
    g_bytes_unref(bytes);
    return root;
}

// One child of a grid, flattened: class, id and properties of its object, or "placeholder" with no
// id and no properties.
struct Slot {
    std::string cls; // "placeholder" for an empty slot
    std::string id;
    std::vector<std::string> properties;
};

// A child without an object must hold exactly one placeholder, so empty slots, which the builder
// ignores, still keep their place in the list.
std::vector<Slot> slotsOf(const Node* grid) {
    std::vector<Slot> slots;
    for (const Node* child : grid->all("child")) {
        if (const Node* o = child->object())
            slots.push_back({o->attr("class"), o->attr("id"), o->properties()});
        else {
            EXPECT_EQ(child->all("placeholder").size(), 1u);
            slots.push_back({"placeholder", "", {}});
        }
    }
    return slots;
}

TEST(UiDefinition, FollowsTheLayoutElementByElement) {
    auto root = parseResource("/org/kalvento-gui/risorse/gui.ui");
    auto interfaces = root->all("interface");
    ASSERT_EQ(interfaces.size(), 1u);
    const Node* ui = interfaces[0];
    // The size check guards the index into children; requires must come first.
    ASSERT_GE(ui->children.size(), 3u);
    EXPECT_EQ(ui->children[0]->name, "requires");
    EXPECT_EQ(ui->children[0]->attr("lib"), "gtk");
    EXPECT_EQ(ui->children[0]->attr("version"), "4.0");

    auto objects = ui->all("object");
    // Exactly two top-level objects, the model first, then the window, which has no id.
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]->attr("class"), "GtkListStore");
    EXPECT_EQ(objects[0]->attr("id"), "liststore1");
    EXPECT_EQ(objects[1]->attr("class"), "GtkApplicationWindow");
    EXPECT_EQ(objects[1]->attrs.count("id"), 0u);

    std::vector<std::string> rows;
    // Rows are gathered across every data element; each must have a single translatable column 0.
    for (const Node* data : objects[0]->all("data"))
        for (const Node* row : data->all("row")) {
            auto cols = row->all("col");
            ASSERT_EQ(cols.size(), 1u);
            EXPECT_EQ(cols[0]->attr("id"), "0");
            EXPECT_EQ(cols[0]->attr("translatable"), "yes");
            rows.push_back(cols[0]->text);
        }
    EXPECT_EQ(rows, (std::vector<std::string>{"Crypt", "Decrypt", "Gen Key and Iv"}));

    // The grid is the object inside the window's first child; at() throws if the window has none.
    const Node* grid = objects[1]->all("child").at(0)->object();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->attr("id"), "grid0");
    EXPECT_EQ(grid->properties(), (std::vector<std::string>{"column-homogeneous=1"}));

    // Listed in the file order of the grid's children; the two nameless grids are checked below,
    // and the last two entries are empty slots.
    const std::vector<Slot> expected{
        {"GtkLabel", "lblMode", {"label=Action"}},
        {"GtkLabel", "lblFilename1", {"margin-top=30", "label=Choose a file to crypt or decrypt"}},
        {"GtkButton", "btStart", {"label=Start", "focusable=1", "receives-default=1"}},
        {"GtkLabel", "lblKey", {"margin-top=50", "label=Inser a Key string"}},
        {"GtkLabel", "lblIv", {"label=Type a Initialization vector file string  (iv):"}},
        {"GtkEntry", "entryKey", {"focusable=1"}},
        {"GtkEntry", "entryIv", {"focusable=1", "margin-bottom=40"}},
        {"GtkComboBox",
         "cmbMode",
         {"margin-bottom=1", "model=liststore1", "active=0", "entry-text-column=0", "id-column=0"}},
        {"GtkSpinner", "spinner", {"width-request=50", "height-request=50"}},
        {"GtkButton",
         "btFileName",
         {"label=Select a file...", "focusable=1", "receives-default=1"}},
        {"GtkGrid", "", {}},
        {"GtkGrid", "", {}},
        {"placeholder", "", {}},
        {"placeholder", "", {}},
    };
    const auto slots = slotsOf(grid);
    ASSERT_EQ(slots.size(), expected.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE("slot " + std::to_string(i + 1));
        EXPECT_EQ(slots[i].cls, expected[i].cls);
        EXPECT_EQ(slots[i].id, expected[i].id);
        EXPECT_EQ(slots[i].properties, expected[i].properties);
    }

    // The button row: Load, then Save without receives-default, then an empty slot.
    const Node* button_row = grid->all("child").at(10)->object();
    // Index 10 is the first nameless GtkGrid in the expected list.
    const auto buttons = slotsOf(button_row);
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0].id, "btLoadKey");
    EXPECT_EQ(buttons[0].properties,
              (std::vector<std::string>{"label=Load key,iv", "focusable=1", "receives-default=1"}));
    EXPECT_EQ(buttons[1].id, "btSaveKey");
    EXPECT_EQ(buttons[1].properties,
              (std::vector<std::string>{"label=Save key,iv", "focusable=1"}));
    EXPECT_EQ(buttons[2].cls, "placeholder");

    // Index 11 is the second nameless grid: the logo image, then the title label.
    const Node* header = grid->all("child").at(11)->object();
    const auto header_slots = slotsOf(header);
    ASSERT_EQ(header_slots.size(), 2u);
    EXPECT_EQ(header_slots[0].id, "imgLogo");
    EXPECT_EQ(header_slots[0].properties,
              (std::vector<std::string>{"margin-bottom=20", "file=icon.png"}));
    EXPECT_EQ(header_slots[1].cls, "GtkLabel");
    EXPECT_EQ(header_slots[1].properties, (std::vector<std::string>{"label=Kalvento"}));

    // Every label is translatable; the combo's one renderer binds markup, then text.
    const Node* combo = grid->all("child").at(7)->object();
    // Index 7 is cmbMode; its first child holds the cell renderer.
    const Node* renderer_slot = combo->all("child").at(0);
    EXPECT_EQ(renderer_slot->object()->attr("class"), "GtkCellRendererText");
    EXPECT_EQ(renderer_slot->object()->attr("id"), "col0");
    // Bindings are compared in file order, as name=column, both on column 0.
    auto bindings = renderer_slot->all("attributes").at(0)->all("attribute");
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0]->attr("name") + "=" + bindings[0]->text, "markup=0");
    EXPECT_EQ(bindings[1]->attr("name") + "=" + bindings[1]->text, "text=0");
}

} // namespace
