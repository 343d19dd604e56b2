// The catalogue of supported events: the event system's topic tree described as NotificationInfo
// records for a getSupported answer. Every node that has a nice name, event templates or a tag
// table becomes one record with its topic path, its display name, whether it is a property-state
// topic, one description per key that its events carry (merged over its templates) and its tags.
//
// Everything a record holds comes from the request's pool. The walk itself keeps its scratch
// state (the topic path, the records of the walk, a node's keys) in buffers that it reuses from
// node to node, so that a record costs no allocation of its own outside the pool.
#include "catalogue.h"

#include "glib_ptr.h"
#include "notifications_internal.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kLogPrefix = "";
constexpr std::string_view kTypeTagPrefix = "wstype:";
constexpr const char* kPropertyStateTag = "property-state";

// Tag-table entries that say how the conversion sorts keys, not what the topic is.
constexpr std::string_view kHiddenNodeTags[] = {"onvif-data", "onvif-key", "onvif-source", "property-state"};

// The names of the event system's value type codes.
constexpr const char* kTypeNames[] = {nullptr, "int", "boolean", "double", "string"};
constexpr const char* kUnknownType = "unknown";

bool isTypeTag(std::string_view tag)
{
    return tag.starts_with(kTypeTagPrefix);
}

bool isHiddenNodeTag(std::string_view tag)
{
    if (isTypeTag(tag))
        return true;
    for (std::string_view hidden : kHiddenNodeTags) {
        if (tag == hidden)
            return true;
    }
    return false;
}

bool isEmpty(const char* text)
{
    return !text || !*text;
}

// The type name for a value type code; an unknown code is logged and named "unknown".
const char* typeName(int code)
{
    if (code >= 1 && code < int(G_N_ELEMENTS(kTypeNames)))
        return kTypeNames[code];
    g_log(nullptr, G_LOG_LEVEL_CRITICAL, "%sGot an unknown value type '%d' from the event switch.", kLogPrefix, code);
    return kUnknownType;
}

class CatalogueWalker {
public:
    CatalogueWalker(apireq* request, const char* prefix)
        : m_pool(apireq_mem(request))
        , m_path(prefix ? prefix : "")
    {
    }

    CatalogueWalker(const CatalogueWalker&) = delete;
    CatalogueWalker& operator=(const CatalogueWalker&) = delete;

    void walk(GNode* parent, int depth, const char* parentNameSpace)
    {
        for (GNode* child = parent->children; child; child = child->next) {
            auto* node = static_cast<const event_topic_node*>(child->data);
            if (!node)
                continue;

            size_t parentLength = m_path.size();
            appendLevel(*node, depth, parentNameSpace);
            if (node->nice_name || node->templates || node->tags)
                appendInfo(*node);
            // A node without a name space counts as a change for its children.
            if (child->children)
                walk(child, depth + 1, node->name_space);
            m_path.resize(parentLength);
        }
    }

    // Puts the new records behind those already in the caller's array.
    void finish(qoru__NotificationInfo** infos, int32_t* count)
    {
        if (m_infos.empty())
            return;
        size_t total = size_t(*count) + m_infos.size();
        auto* array = static_cast<qoru__NotificationInfo*>(nb_realloc(m_pool, *infos, total * sizeof **infos));
        std::memcpy(array + *count, m_infos.data(), m_infos.size() * sizeof **infos);
        *infos = array;
        *count = int32_t(total);
    }

private:
    void appendLevel(const event_topic_node& node, int depth, const char* parentNameSpace)
    {
        if (depth > 0)
            m_path += '/';
        const char* nameSpace = node.name_space;
        if (!isEmpty(nameSpace) && (!parentNameSpace || std::strcmp(nameSpace, parentNameSpace) != 0)) {
            m_path += nameSpace;
            m_path += ':';
        }
        if (node.name)
            m_path += node.name;
    }

    void appendInfo(const event_topic_node& node)
    {
        qoru__NotificationInfo info = {};
        info.topic = copy(m_path);
        if (node.nice_name)
            info.name = copy(node.nice_name);
        if (node.templates)
            describeTemplates(node.templates, info);
        if (node.tags)
            describeNodeTags(node.tags, info);
        m_infos.push_back(info);
    }

    void describeTemplates(GList* templates, qoru__NotificationInfo& info)
    {
        for (GList* item = templates; item; item = item->next) {
            if (event_is_property(static_cast<const event*>(item->data))) {
                info.isProperty = presentTrue();
                break;
            }
        }

        m_keyValues.clear();
        if (!m_seenKeys)
            m_seenKeys.reset(g_hash_table_new(g_str_hash, g_str_equal));
        else
            g_hash_table_remove_all(m_seenKeys.get());

        for (GList* item = templates; item; item = item->next) {
            auto* templ = static_cast<const event*>(item->data);
            unsigned keyCount = event_get_key_count(templ);
            for (unsigned k = 0; k < keyCount; ++k)
                mergeKey(templ, k);
        }

        if (m_keyValues.empty())
            return;
        size_t bytes = m_keyValues.size() * sizeof(qoru__KeyValues);
        info.keyvalues = static_cast<qoru__KeyValues*>(nb_malloc(m_pool, bytes));
        std::memcpy(info.keyvalues, m_keyValues.data(), bytes);
        info.__sizekeyvalues = int32_t(m_keyValues.size());
    }

    // Adds key `k` of a template to the node's keys: a new description at its first appearance,
    // then its declared value and its property-state mark, whichever template they come from.
    void mergeKey(const event* templ, unsigned k)
    {
        const char* name = event_get_key_at(templ, k);
        if (!name || qoru::notifications::isTopicLevelKey(name))
            return;

        // The set maps a key name (which points into its template) to its 1-based position.
        gpointer position = nullptr;
        if (!g_hash_table_lookup_extended(m_seenKeys.get(), name, nullptr, &position)) {
            m_keyValues.push_back(describeKey(templ, k, name));
            position = GSIZE_TO_POINTER(m_keyValues.size());
            g_hash_table_insert(m_seenKeys.get(), const_cast<char*>(name), position);
        }
        qoru__KeyValues& keyValues = m_keyValues[GPOINTER_TO_SIZE(position) - 1];

        const char* value = event_get_value_at(templ, k);
        if (!isEmpty(value) && !hasValue(keyValues, value))
            appendValue(keyValues, templ, name, value);

        if (!keyValues.isPropertyState && event_has_tag_at(templ, k, kPropertyStateTag))
            keyValues.isPropertyState = presentTrue();
    }

    // The description of a key as the template in which it occurs first gives it.
    qoru__KeyValues describeKey(const event* templ, unsigned k, const char* name)
    {
        qoru__KeyValues keyValues = {};

        // The key's own tags, without the property-state mark and the type tags, of which the
        // last one names the type.
        GList* tags = event_get_tags_at(templ, k);
        const char* typeTag = nullptr;
        int32_t shown = 0;
        for (GList* item = tags; item; item = item->next) {
            auto* tag = static_cast<const char*>(item->data);
            if (isTypeTag(tag))
                typeTag = tag;
            else if (std::strcmp(tag, kPropertyStateTag) != 0)
                ++shown;
        }
        if (shown) {
            keyValues.tags = static_cast<char**>(nb_malloc(m_pool, size_t(shown) * sizeof(char*)));
            for (GList* item = tags; item; item = item->next) {
                auto* tag = static_cast<const char*>(item->data);
                if (!isTypeTag(tag) && std::strcmp(tag, kPropertyStateTag) != 0)
                    keyValues.tags[keyValues.__sizetags++] = copy(tag);
            }
        }

        keyValues.key = copy(name);
        if (typeTag)
            keyValues.type = copy(typeTag + kTypeTagPrefix.size());
        else
            keyValues.type = const_cast<char*>(typeName(event_get_type_at(templ, k)));
        g_list_free_full(tags, g_free);

        const char* niceName = event_get_key_nice_name(templ, name);
        if (!isEmpty(niceName))
            keyValues.name = copy(niceName);
        return keyValues;
    }

    static bool hasValue(const qoru__KeyValues& keyValues, const char* value)
    {
        for (int32_t i = 0; i < keyValues.__sizevalues; ++i) {
            if (keyValues.values[i].value && std::strcmp(keyValues.values[i].value, value) == 0)
                return true;
        }
        return false;
    }

    // A declared value, named by its nice name or else by its user string.
    void appendValue(qoru__KeyValues& keyValues, const event* templ, const char* key, const char* value)
    {
        size_t bytes = size_t(keyValues.__sizevalues + 1) * sizeof(qoru__ValueWithName);
        keyValues.values = static_cast<qoru__ValueWithName*>(nb_realloc(m_pool, keyValues.values, bytes));
        qoru__ValueWithName& added = keyValues.values[keyValues.__sizevalues++];
        added.value = copy(value);
        added.name = nullptr;
        const char* niceName = event_get_value_nice_name(templ, key);
        const char* userString = event_get_value_user_string(templ, key);
        if (!isEmpty(niceName))
            added.name = copy(niceName);
        else if (!isEmpty(userString))
            added.name = copy(userString);
    }

    // The node's tags as "name=value", or the bare name when the value is empty.
    void describeNodeTags(GHashTable* table, qoru__NotificationInfo& info)
    {
        guint size = g_hash_table_size(table);
        if (!size)
            return;
        info.tags = static_cast<char**>(nb_malloc(m_pool, size * sizeof(char*)));

        GHashTableIter iter;
        gpointer name;
        gpointer value;
        g_hash_table_iter_init(&iter, table);
        while (g_hash_table_iter_next(&iter, &name, &value)) {
            std::string_view tagName = static_cast<const char*>(name);
            if (isHiddenNodeTag(tagName))
                continue;
            std::string_view tagValue = value ? static_cast<const char*>(value) : "";
            info.tags[info.__sizetags++] = tagValue.empty() ? copy(tagName) : join(tagName, tagValue);
        }
        if (!info.__sizetags)
            info.tags = nullptr;
    }

    char* copy(std::string_view text)
    {
        auto* copied = static_cast<char*>(nb_malloc(m_pool, text.size() + 1));
        std::memcpy(copied, text.data(), text.size());
        copied[text.size()] = '\0';
        return copied;
    }

    char* join(std::string_view name, std::string_view value)
    {
        auto* text = static_cast<char*>(nb_malloc(m_pool, name.size() + value.size() + 2));
        std::memcpy(text, name.data(), name.size());
        text[name.size()] = '=';
        std::memcpy(text + name.size() + 1, value.data(), value.size());
        text[name.size() + 1 + value.size()] = '\0';
        return text;
    }

    int32_t* presentTrue()
    {
        auto* flag = static_cast<int32_t*>(nb_malloc(m_pool, sizeof(int32_t)));
        *flag = 1;
        return flag;
    }

    nb_pool* m_pool = nullptr;
    std::string m_path;
    std::vector<qoru__NotificationInfo> m_infos;
    std::vector<qoru__KeyValues> m_keyValues;
    qoru::GUnique<GHashTable> m_seenKeys;
};

// Running out of memory in the scratch buffers aborts, as a GLib allocation does.
void walkTree(apireq* request, qoru__NotificationInfo** infos, int32_t* count, GNode* parent, int depth,
              const char* prefix, const char* parentNameSpace) noexcept
{
    CatalogueWalker walker(request, prefix);
    walker.walk(parent, depth, parentNameSpace);
    walker.finish(infos, count);
}

} // namespace

extern "C" {

void topic_tree_walk(apireq* request, qoru__NotificationInfo** infos, int32_t* count, GNode* parent, int depth,
                     const char* prefix, const char* parent_name_space)
{
    g_return_if_fail(request && infos && count && parent);

    walkTree(request, infos, count, parent, depth, prefix, parent_name_space);
}

QORU_API void qoru_get_event2_infos(apireq* request, qoru__NotificationInfo** infos, int32_t* count)
{
    g_return_if_fail(request && infos && count);

    event_query* query = event_query_new();
    GNode* tree = event_query_get_topic_tree(query);
    if (tree && tree->children)
        topic_tree_walk(request, infos, count, tree, 0, "", nullptr);
    event_query_free_topic_tree(tree);
    event_query_free(query);
}

} // extern "C"
