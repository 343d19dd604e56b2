// The topic catalogue: the device's topic tree as the host declares it, and queries that hand
// out deep copies of it.
//
// The catalogue is kept as an immutable tree behind a shared pointer. Replacing it swaps the
// pointer; a query takes a reference under the lock and copies outside it, so a query never sees
// a tree half replaced, and a replacement never waits for a copy to finish.
#include <qoru/eventsys.h>
#include "json_read.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

// A query carries no state: each tree it hands out is copied from the catalogue as it is at that
// call, not as it was when the query was made.
struct event_query {
    int unused = 0;
};

namespace {

using namespace qoru::eventsys;

// Topic level keys are named topic0 to topic99, so no topic is deeper than this.
constexpr int kMaxDepth = 100;

// ---- node records -------------------------------------------------------------------------------

GHashTable* newTagTable()
{
    // The table owns both its keys and its values and frees them with g_free, so whatever is
    // inserted must be a fresh g_strdup copy.
    return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

// Null is accepted because the root of a tree carries no record, and freeTree visits the root as
// well.
void freeNode(event_topic_node* node)
{
    if (!node)
        return;
    g_free(node->name_space);
    g_free(node->name);
    g_free(node->nice_name);
    g_list_free_full(node->templates, [](gpointer ev) { event_free(static_cast<event*>(ev)); });
    if (node->tags)
        g_hash_table_unref(node->tags);
    g_free(node);
}

// Called by g_node_copy_deep for each tree node; the root's null data stays null. Templates go
// through event_copy, so each copied record owns its own event handles.
gpointer copyNode(gconstpointer data, gpointer)
{
    auto* node = static_cast<const event_topic_node*>(data);
    if (!node)
        return nullptr;
    event_topic_node* copy = g_new0(event_topic_node, 1);
    copy->name_space = g_strdup(node->name_space);
    copy->name = g_strdup(node->name);
    copy->nice_name = g_strdup(node->nice_name);
    copy->templates = g_list_copy_deep(
        node->templates,
        [](gconstpointer ev, gpointer) -> gpointer { return event_copy(static_cast<const event*>(ev)); }, nullptr);
    // A missing table stays missing in the copy, which keeps "no tags" distinct from an empty tag
    // table.
    if (node->tags) {
        copy->tags = newTagTable();
        GHashTableIter iter;
        gpointer name, value;
        g_hash_table_iter_init(&iter, node->tags);
        while (g_hash_table_iter_next(&iter, &name, &value))
            g_hash_table_insert(copy->tags, g_strdup(static_cast<char*>(name)), g_strdup(static_cast<char*>(value)));
    }
    return copy;
}

void freeTree(GNode* tree)
{
    if (!tree)
        return;
    // g_node_destroy frees only the GNode links, so the records have to go in a pass of their own
    // first. Returning FALSE keeps the traversal going; TRUE would stop it and leak the rest.
    g_node_traverse(
        tree, G_PRE_ORDER, G_TRAVERSE_ALL, -1,
        [](GNode* node, gpointer) -> gboolean {
            freeNode(static_cast<event_topic_node*>(node->data));
            node->data = nullptr;
            return FALSE;
        },
        nullptr);
    g_node_destroy(tree);
}

// ---- the catalogue ------------------------------------------------------------------------------

using Tree = std::shared_ptr<GNode>;

// Holds the current tree, which is never null: it starts as a bare root, and replacing it with
// null installs another bare root. A copy therefore has at least a root node.
class Catalog {
public:
    void replace(GNode* tree)
    {
        // Takes ownership of the tree. It is declared before the lock guard because locals are
        // destroyed in reverse order: the mutex is released first, and only then can freeTree run.
        Tree next(tree ? tree : g_node_new(nullptr), freeTree);
        std::lock_guard lock(m_lock);
        m_tree.swap(next);
        // The old tree goes when `next` does, after the lock, or later with the last query copying it.
    }

    GNode* copy()
    {
        // This reference outlives the inner block and so covers the copying. If a replacement
        // comes in meanwhile, the old tree drops from two references to one and is freed when this
        // function returns.
        Tree tree;
        {
            std::lock_guard lock(m_lock);
            tree = m_tree;
        }
        return g_node_copy_deep(tree.get(), copyNode, nullptr);
    }

private:
    std::mutex m_lock;
    Tree m_tree{g_node_new(nullptr), freeTree};
};

// Never destroyed: queries may run on other threads while the process exits.
Catalog& catalog()
{
    static Catalog* instance = new Catalog();
    return *instance;
}

// ---- the JSON form ------------------------------------------------------------------------------

bool readTags(event_topic_node* node, const json::Value& object, const std::string& path, std::string& error)
{
    // Without the member the node's table stays null. On failure the node may be left half filled;
    // parseCatalog frees the whole tree then.
    auto it = object.FindMember("tags");
    if (it == object.MemberEnd())
        return true;
    std::string tagsPath = json::memberPath(path, "tags");
    if (!it->value.IsObject()) {
        error = tagsPath + ": not an object";
        return false;
    }
    // A present table is a tag table, even when it is empty.
    node->tags = newTagTable();
    for (const auto& tag : it->value.GetObject()) {
        const char* name = tag.name.GetString();
        std::string tagPath = json::memberPath(tagsPath, name);
        if (std::strlen(name) != tag.name.GetStringLength()) {
            error = tagsPath + ": a tag name contains a NUL character";
            return false;
        }
        if (!tag.value.IsString()) {
            error = tagPath + ": not a string";
            return false;
        }
        if (std::strlen(tag.value.GetString()) != tag.value.GetStringLength()) {
            error = tagPath + ": contains a NUL character";
            return false;
        }
        event_topic_node_add_tag(node, name, tag.value.GetString());
    }
    return true;
}

bool readTemplates(event_topic_node* node, const json::Value& object, const std::string& path, std::string& error)
{
    const json::Value* templates = nullptr;
    if (!json::readArray(object, "templates", path, templates, error))
        return false;
    if (!templates)
        return true;
    std::string templatesPath = json::memberPath(path, "templates");
    for (rapidjson::SizeType i = 0; i < templates->Size(); ++i) {
        const json::Value& item = (*templates)[i];
        std::string itemPath = json::elementPath(templatesPath, i);
        if (!item.IsObject()) {
            error = itemPath + ": not an object";
            return false;
        }
        // The event is handed to the node before it is read, so a failure in the middle leaves it
        // owned by the tree and freed with it.
        event* ev = event_new();
        event_topic_node_add_template(node, ev);
        if (!json::readEventBody(ev, item, itemPath, json::KeyForm::Template, error))
            return false;
    }
    return true;
}

bool readNodes(GNode* parent, const json::Value& object, const char* member, const std::string& path, int depth,
               std::string& error);

bool readNode(GNode* parent, const json::Value& object, const std::string& path, int depth, std::string& error)
{
    if (!object.IsObject()) {
        error = path + ": not an object";
        return false;
    }
    const char* nameSpace = nullptr;
    const char* name = nullptr;
    const char* niceName = nullptr;
    if (!json::readString(object, "ns", path, nameSpace, error) || !json::readString(object, "name", path, name, error)
        || !json::readString(object, "niceName", path, niceName, error))
        return false;
    // Only the name is required; the name space and the nice name may stay null.
    // event_topic_node_new refuses a null name, so this must be settled before the call.
    if (!name) {
        error = json::memberPath(path, "name") + ": missing";
        return false;
    }

    // The node copies the strings, since it outlives the JSON document. It joins the tree before
    // its tags, templates and children are read, so each failure after this point needs no cleanup
    // here.
    event_topic_node* node = event_topic_node_new(nameSpace, name, niceName);
    GNode* treeNode = g_node_append_data(parent, node);
    // The chain stops at the first failure, which keeps that failure's message in `error`.
    return readTags(node, object, path, error) && readTemplates(node, object, path, error)
        && readNodes(treeNode, object, "children", path, depth + 1, error);
}

bool readNodes(GNode* parent, const json::Value& object, const char* member, const std::string& path, int depth,
               std::string& error)
{
    const json::Value* nodes = nullptr;
    if (!json::readArray(object, member, path, nodes, error))
        return false;
    if (!nodes)
        return true;
    std::string nodesPath = json::memberPath(path, member);
    // `depth` is the level of the nodes about to be read, from 0 for "topics". Nodes at 99 are the
    // hundredth level and are accepted; their children would be at 100 and are refused, though an
    // empty list there passes. The check also bounds the recursion between readNode and readNodes.
    if (depth >= kMaxDepth && nodes->Size() > 0) {
        error = nodesPath + ": topics nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
    }
    for (rapidjson::SizeType i = 0; i < nodes->Size(); ++i) {
        if (!readNode(parent, (*nodes)[i], json::elementPath(nodesPath, i), depth, error))
            return false;
    }
    return true;
}

GNode* parseCatalog(const char* text, gssize length, std::string& error)
{
    rapidjson::Document document;
    if (!json::parseObject(document, text, length, error))
        return nullptr;
    // Checked here because readNodes takes an absent list as no nodes. An empty "topics" array is
    // valid and gives an empty catalogue.
    if (!document.HasMember("topics")) {
        error = "topics: missing";
        return nullptr;
    }
    // The root has no record of its own; the top-level topics are its children.
    GNode* root = g_node_new(nullptr);
    if (!readNodes(root, document, "topics", "", 0, error)) {
        freeTree(root);
        return nullptr;
    }
    return root;
}

} // namespace

// ---- node records -------------------------------------------------------------------------------

extern "C" event_topic_node* event_topic_node_new(const char* name_space, const char* name, const char* nice_name)
{
    g_return_val_if_fail(name != nullptr, nullptr);
    event_topic_node* node = g_new0(event_topic_node, 1);
    node->name_space = g_strdup(name_space);
    node->name = g_strdup(name);
    node->nice_name = g_strdup(nice_name);
    return node;
}

extern "C" void event_topic_node_add_template(event_topic_node* node, event* template_event)
{
    g_return_if_fail(node != nullptr);
    g_return_if_fail(template_event != nullptr);
    // The node takes over the event, and freeNode frees it. Appending keeps the templates in the
    // order they were added.
    node->templates = g_list_append(node->templates, template_event);
}

extern "C" void event_topic_node_add_tag(event_topic_node* node, const char* name, const char* value)
{
    g_return_if_fail(node != nullptr);
    g_return_if_fail(name != nullptr);
    if (!node->tags)
        node->tags = newTagTable();
    // A null value is stored as an empty string. Adding a name again replaces its value, and the
    // table frees the old value and the spare key.
    g_hash_table_insert(node->tags, g_strdup(name), g_strdup(value ? value : ""));
}

// ---- the catalogue ------------------------------------------------------------------------------

extern "C" void event_catalog_set(GNode* tree)
{
    // The catalogue takes over the tree and later frees it with its records, so it must be a whole
    // tree and not a branch of one. Null empties the catalogue. A tree refused here still belongs
    // to the caller.
    g_return_if_fail(tree == nullptr || G_NODE_IS_ROOT(tree));
    catalog().replace(tree);
}

extern "C" gboolean event_catalog_load_json(const char* text, gssize length, GError** error)
{
    g_return_val_if_fail(text != nullptr, FALSE);
    g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);

    std::string problem;
    // The whole text is parsed before anything is replaced, so bad input leaves the current
    // catalogue in place.
    GNode* tree = parseCatalog(text, length, problem);
    if (!tree) {
        json::setError(error, problem);
        return FALSE;
    }
    catalog().replace(tree);
    return TRUE;
}

extern "C" event_query* event_query_new(void)
{
    return new event_query();
}

extern "C" GNode* event_query_get_topic_tree(event_query* query)
{
    g_return_val_if_fail(query != nullptr, nullptr);
    // The copy belongs to the caller, does not depend on the query, and is released with
    // event_query_free_topic_tree.
    return catalog().copy();
}

extern "C" void event_query_free_topic_tree(GNode* tree)
{
    freeTree(tree);
}

extern "C" void event_query_free(event_query* query)
{
    delete query;
}
