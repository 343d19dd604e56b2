// The topic catalogue: declaring it in C and in its JSON form, and queries that return deep
// copies.
#include <qoru/eventsys.h>
#include "glib_ptr.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// The tree belongs to the caller. g_node_destroy would free only the GNodes and not the topic data
// they point to, hence the library's own function.
struct TreeDeleter {
    void operator()(GNode* tree) const { event_query_free_topic_tree(tree); }
};
using Tree = std::unique_ptr<GNode, TreeDeleter>;

struct QueryDeleter {
    void operator()(event_query* query) const { event_query_free(query); }
};

// The query is freed on return while the tree lives on, so each test also relies on the tree not
// depending on its query.
Tree queryTree()
{
    std::unique_ptr<event_query, QueryDeleter> query(event_query_new());
    return Tree(event_query_get_topic_tree(query.get()));
}

// Only for topic nodes: the root of a tree carries null data.
const event_topic_node* nodeData(GNode* node)
{
    return static_cast<const event_topic_node*>(node->data);
}

// An index out of range gives null from GLib. The failure is recorded with the index, and the null
// is still returned.
GNode* child(GNode* parent, unsigned i)
{
    GNode* node = g_node_nth_child(parent, i);
    EXPECT_NE(node, nullptr) << "no child " << i;
    return node;
}

// Keeps an absent string apart from an empty one, and avoids building a std::string from null.
std::string str(const char* text)
{
    return text ? text : "(null)";
}

// Copying into a sorted map makes comparisons independent of the hash table's order. A null table
// and an empty one both come out empty, so a test that cares about the difference must look at the
// pointer.
std::map<std::string, std::string> tags(const event_topic_node* node)
{
    std::map<std::string, std::string> out;
    if (!node->tags)
        return out;
    GHashTableIter iter;
    gpointer name, value;
    g_hash_table_iter_init(&iter, node->tags);
    while (g_hash_table_iter_next(&iter, &name, &value))
        out[static_cast<char*>(name)] = static_cast<char*>(value);
    return out;
}

Strings childNames(GNode* parent)
{
    Strings names;
    for (GNode* node = parent->children; node; node = node->next)
        names.emplace_back(nodeData(node)->name);
    return names;
}

// Loads a catalogue that must be valid.
void load(const std::string& text)
{
    qoru::GUniqueOut<GError> error;
    // A failed ASSERT leaves only this helper, and the calling test goes on. The streamed message
    // is evaluated only on failure, so error is not dereferenced after a good load.
    ASSERT_TRUE(event_catalog_load_json(text.data(), gssize(text.size()), &error.out())) << error->message;
}

// The catalogue is shared by the whole process, so it is emptied after each test; otherwise its
// topics would still be there for the next one.
class CatalogTest : public ::testing::Test {
protected:
    ~CatalogTest() override { event_catalog_set(nullptr); }
};

// Mixes given and omitted fields on purpose. Device has no tags while Empty has an empty table,
// Trigger has no namespace, and the second template gives just a key name and value, so that the
// defaults show.
const char* const kCamera = R"({"topics":[
  {"ns":"tns1","name":"Device","children":[
    {"name":"Trigger","children":[
      {"ns":"tns1","name":"Relay","niceName":"Relay output","tags":{"onvif-key":"","wstype:x":"y","group":"io"},
       "templates":[
         {"property":true,"tags":["onvif-delete"],"keys":[
           {"name":"RelayToken","ns":"tt","type":"int","niceName":"Relay","tags":["onvif-source"]},
           {"name":"LogicalState","value":"active","type":"boolean","valueNiceName":"Active",
            "valueUserString":"on","tags":["onvif-data","property-state"]}]},
         {"keys":[{"name":"LogicalState","value":"inactive"}]}]}]},
    {"name":"Empty","tags":{}}]},
  {"ns":"tns1","name":"VideoSource"}]})";

TEST_F(CatalogTest, LoadsTheJsonForm)
{
    load(kCamera);
    Tree tree = queryTree();
    ASSERT_TRUE(tree);
    // The root is a bare container; topics begin with its children.
    EXPECT_EQ(tree->data, nullptr);
    EXPECT_EQ(childNames(tree.get()), (Strings{"Device", "VideoSource"}));

    GNode* device = child(tree.get(), 0);
    EXPECT_EQ(str(nodeData(device)->name_space), "tns1");
    // Fields left out of a topic read as null, unlike a template key's missing nice name, which
    // reads as an empty string.
    EXPECT_EQ(nodeData(device)->nice_name, nullptr);
    EXPECT_EQ(nodeData(device)->templates, nullptr);
    EXPECT_EQ(nodeData(device)->tags, nullptr);
    EXPECT_EQ(childNames(device), (Strings{"Trigger", "Empty"}));

    GNode* trigger = child(device, 0);
    // A namespace is not inherited: the parent Device has "tns1", yet Trigger reads null.
    EXPECT_EQ(nodeData(trigger)->name_space, nullptr);
    // A tag table given empty is still a tag table.
    ASSERT_NE(nodeData(child(device, 1))->tags, nullptr);
    EXPECT_EQ(g_hash_table_size(nodeData(child(device, 1))->tags), 0u);

    const event_topic_node* relay = nodeData(child(trigger, 0));
    EXPECT_EQ(str(relay->name), "Relay");
    EXPECT_EQ(str(relay->nice_name), "Relay output");
    EXPECT_EQ(tags(relay), (std::map<std::string, std::string>{{"onvif-key", ""}, {"wstype:x", "y"}, {"group", "io"}}));
    // Must stop the test on a mismatch, because the list's second element is dereferenced further
    // down.
    ASSERT_EQ(g_list_length(relay->templates), 2u);

    auto* first = static_cast<const event*>(relay->templates->data);
    EXPECT_EQ(event_is_property(first), 1);
    EXPECT_TRUE(event_has_tag(first, "onvif-delete"));
    // Keys keep their declared order, so index 0 is RelayToken and index 1 is LogicalState in the
    // checks by position.
    ASSERT_EQ(event_get_key_count(first), 2u);
    EXPECT_STREQ(event_get_key_at(first, 0), "RelayToken");
    EXPECT_STREQ(event_get_value_at(first, 0), ""); // no declared value
    EXPECT_STREQ(event_get_name_space(first, "RelayToken"), "tt");
    EXPECT_EQ(event_get_type_at(first, 0), EVENT_TYPE_INT);
    EXPECT_STREQ(event_get_key_nice_name(first, "RelayToken"), "Relay");
    EXPECT_TRUE(event_has_tag_at(first, 0, "onvif-source"));
    EXPECT_STREQ(event_get_value_at(first, 1), "active");
    EXPECT_EQ(event_get_type_at(first, 1), EVENT_TYPE_BOOLEAN);
    EXPECT_STREQ(event_get_value_nice_name(first, "LogicalState"), "Active");
    EXPECT_STREQ(event_get_value_user_string(first, "LogicalState"), "on");
    EXPECT_TRUE(event_has_tag_at(first, 1, "property-state"));

    auto* second = static_cast<const event*>(relay->templates->next->data);
    // This template omits "property", "type" and the nice name, which read back as 0, the string
    // type and "".
    EXPECT_EQ(event_is_property(second), 0);
    EXPECT_STREQ(event_get_value(second, "LogicalState"), "inactive");
    EXPECT_EQ(event_get_type_at(second, 0), EVENT_TYPE_STRING);
    EXPECT_STREQ(event_get_key_nice_name(second, "LogicalState"), "");
}

TEST_F(CatalogTest, QueriesReturnDeepCopies)
{
    load(kCamera);
    Tree before = queryTree();
    Tree again = queryTree();
    // The path 0, 0, 0 leads through Device and Trigger to Relay.
    const event_topic_node* relay = nodeData(child(child(child(before.get(), 0), 0), 0));
    const event_topic_node* relayAgain = nodeData(child(child(child(again.get(), 0), 0), 0));
    // Two queries share nothing: freeing or changing one leaves the other whole.
    EXPECT_NE(relay, relayAgain);
    // These compare addresses, not text: equal contents must live in separate memory.
    EXPECT_NE(relay->name, relayAgain->name);
    EXPECT_NE(relay->tags, relayAgain->tags);
    EXPECT_NE(relay->templates->data, relayAgain->templates->data);
    // Damage one copy, then free it. If anything were shared, the closing checks on the other copy
    // would find its tags gone or a third key.
    g_hash_table_remove_all(relayAgain->tags);
    event_add_key(static_cast<event*>(relayAgain->templates->data), "Extra", nullptr, "x", EVENT_TYPE_STRING);
    again.reset();

    // Replacing the catalogue (from C, then emptying it) leaves a returned tree as it was.
    GNode* replacement = g_node_new(nullptr);
    event_topic_node* node = event_topic_node_new("ns2", "Other", nullptr);
    // A null tag value is stored as an empty string, as the query below shows.
    event_topic_node_add_tag(node, "k", nullptr);
    g_node_append_data(replacement, node);
    // The catalogue takes over the tree, so the test does not free it.
    event_catalog_set(replacement);

    Tree after = queryTree();
    EXPECT_EQ(childNames(after.get()), (Strings{"Other"}));
    EXPECT_EQ(tags(nodeData(child(after.get(), 0))), (std::map<std::string, std::string>{{"k", ""}}));
    event_catalog_set(nullptr);
    Tree empty = queryTree();
    // An empty catalogue still yields a root, without children, rather than null.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_EQ(g_node_n_children(empty.get()), 0u);

    // This tree was taken two catalogue changes ago and must still show the first one, with
    // Relay's three tags and two template keys.
    EXPECT_EQ(childNames(before.get()), (Strings{"Device", "VideoSource"}));
    EXPECT_EQ(str(relay->nice_name), "Relay output");
    EXPECT_EQ(tags(relay).size(), 3u);
    auto* first = static_cast<const event*>(relay->templates->data);
    EXPECT_EQ(event_get_key_count(first), 2u);
    EXPECT_STREQ(event_get_value_user_string(first, "LogicalState"), "on");
}

TEST_F(CatalogTest, RejectsBadInputAndKeepsTheCatalogue)
{
    // Loaded first so that the last check can tell whether any rejected input replaced or emptied
    // the catalogue.
    load(R"({"topics":[{"name":"Kept"}]})");

    // One node wrapped 100 times makes 101 levels, one more than the limit.
    std::string deep = R"({"name":"n"})";
    for (int i = 0; i < 100; ++i)
        deep = R"({"name":"n","children":[)" + deep + "]}";

    struct Case {
        const char* description;
        std::string text;
        const char* message;
    };
    // Each message is searched for as a part of the error text. Paths count from zero: with
    // children {"name":"b"} and {}, the second one is at fault, which gives
    // topics[0].children[1].name.
    const Case cases[] = {
        {"not JSON", "{topics}", "not JSON"},
        {"not an object", R"([{"name":"a"}])", "not a JSON object"},
        {"no topics", R"({"nodes":[]})", "topics: missing"},
        {"topics not an array", R"({"topics":{}})", "topics: not an array"},
        {"node not an object", R"({"topics":["Device"]})", "topics[0]: not an object"},
        {"node without a name", R"({"topics":[{"ns":"tns1"}]})", "topics[0].name: missing"},
        {"name not a string", R"({"topics":[{"name":1}]})", "topics[0].name: not a string"},
        {"child without a name", R"({"topics":[{"name":"a","children":[{"name":"b"},{}]}]})",
         "topics[0].children[1].name: missing"},
        {"children not an array", R"({"topics":[{"name":"a","children":{}}]})", "topics[0].children: not an array"},
        {"tags not an object", R"({"topics":[{"name":"a","tags":["x"]}]})", "topics[0].tags: not an object"},
        {"tag value not a string", R"({"topics":[{"name":"a","tags":{"k":1}}]})", "topics[0].tags.k: not a string"},
        {"template not an object", R"({"topics":[{"name":"a","templates":[1]}]})",
         "topics[0].templates[0]: not an object"},
        {"template key without a name", R"({"topics":[{"name":"a","templates":[{"keys":[{"value":"v"}]}]}]})",
         "topics[0].templates[0].keys[0].name: missing"},
        {"unknown key type", R"({"topics":[{"name":"a","templates":[{"keys":[{"name":"k","type":"str"}]}]}]})",
         "topics[0].templates[0].keys[0].type: unknown type \"str\""},
        {"nice name not a string",
         R"({"topics":[{"name":"a","templates":[{"keys":[{"name":"k","valueNiceName":[]}]}]}]})",
         "topics[0].templates[0].keys[0].valueNiceName: not a string"},
        {"property not a boolean", R"({"topics":[{"name":"a","templates":[{"property":"yes"}]}]})",
         "topics[0].templates[0].property: not true or false"},
        {"nested too deep", R"({"topics":[)" + deep + "]}", "nested deeper than 100 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        qoru::GUniqueOut<GError> error;
        EXPECT_FALSE(event_catalog_load_json(c.text.data(), gssize(c.text.size()), &error.out()));
        // Without an error there would be nothing for the next two checks to read, so the test
        // stops here.
        ASSERT_TRUE(error);
        EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
        EXPECT_NE(std::string(error->message).find(c.message), std::string::npos) << error->message;
    }

    Tree tree = queryTree();
    EXPECT_EQ(childNames(tree.get()), (Strings{"Kept"}));
}

TEST_F(CatalogTest, OneHundredLevelsAreAllowed)
{
    // One node wrapped 99 times gives exactly 100 levels, the deepest input accepted; one more
    // wrap is the case refused in the test above.
    std::string deep = R"({"name":"n"})";
    for (int i = 0; i < 99; ++i)
        deep = R"({"name":"n","children":[)" + deep + "]}";
    load(R"({"topics":[)" + deep + "]}");
    Tree tree = queryTree();
    EXPECT_EQ(g_node_max_height(tree.get()), 101u); // the root and one hundred topic levels
}

} // namespace
