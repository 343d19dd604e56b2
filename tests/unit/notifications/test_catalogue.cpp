// The catalogue walk: topic trees of the event system described as NotificationInfo records.
#include <qoru/qoru.h>
#include "notifications/catalogue.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using qoru::test::LogCapture;

// ---- building trees -----------------------------------------------------------------------------

struct KeyRow {
    // The rows are filled by position, so the order of the members matters: a row that gives a
    // nice name has to give value, type and tags before it. Null names are not set on the template
    // at all, while an empty string is set as such; the merging cases rely on that difference.
    const char* name;
    const char* value = "";
    int type = EVENT_TYPE_STRING;
    std::vector<const char*> tags = {};
    const char* niceName = nullptr;
    const char* valueNiceName = nullptr;
    const char* valueUserString = nullptr;
};

// Builds one event template from the rows. A key is added before its tags and names, because those
// calls find it by its name. The caller gets the template and passes it on to a topic node in
// addTemplate.
event* makeTemplate(bool property, const std::vector<KeyRow>& keys)
{
    event* templ = event_new();
    event_set_property(templ, property);
    for (const KeyRow& key : keys) {
        event_add_key(templ, key.name, nullptr, key.value, key.type);
        for (const char* tag : key.tags)
            event_add_key_tag(templ, key.name, tag);
        if (key.niceName)
            event_set_key_nice_name(templ, key.name, key.niceName);
        if (key.valueNiceName)
            event_set_value_nice_name(templ, key.name, key.valueNiceName);
        if (key.valueUserString)
            event_set_value_user_string(templ, key.name, key.valueUserString);
    }
    return templ;
}

// The root carries no topic node, so topicNode(root) is null and must not be used. Paths begin
// with the root's children, as the expected texts show.
GNode* newRoot()
{
    return g_node_new(nullptr);
}

// Appends as the last child, so siblings stand in the order of the calls, and returns the new node
// so that a case can hang further nodes below it. A null niceName is what makes a node bare, as
// long as it has no template and no tag either.
GNode* addNode(GNode* parent, const char* nameSpace, const char* name, const char* niceName = nullptr)
{
    return g_node_append_data(parent, event_topic_node_new(nameSpace, name, niceName));
}

event_topic_node* topicNode(GNode* node)
{
    return static_cast<event_topic_node*>(node->data);
}

void addTemplate(GNode* node, bool property, const std::vector<KeyRow>& keys)
{
    event_topic_node_add_template(topicNode(node), makeTemplate(property, keys));
}

void freeTree(GNode* tree)
{
    // The catalogue takes trees of this form; handing one over and emptying the catalogue again
    // frees it as the event system frees its own.
    event_catalog_set(tree);
    event_catalog_set(nullptr);
}

// ---- reading records ------------------------------------------------------------------------------

// One line per record: the topic, then " name=", " property", each key in braces and the node's
// tags (sorted, since a tag table has no order of its own) as " #tag".
std::string render(const qoru__NotificationInfo* infos, int32_t count)
{
    // Optional members are written only where their pointer is set, so a null name and an empty
    // one differ: the first gives nothing, the second " name=". A record that is missing, doubled
    // or out of order therefore changes the text.
    std::string text;
    for (int32_t i = 0; i < count; ++i) {
        const qoru__NotificationInfo& info = infos[i];
        if (i)
            text += '\n';
        text += info.topic ? info.topic : "(null)";
        if (info.name)
            text += std::string(" name=") + info.name;
        // The flag is a pointer: null means no property. A flag that is present but not 1 is
        // written as " property?", so that it fails the comparison instead of passing for a proper
        // one. The state flag of a key is treated the same way below.
        if (info.isProperty)
            text += *info.isProperty == 1 ? " property" : " property?";
        for (int32_t k = 0; k < info.__sizekeyvalues; ++k) {
            const qoru__KeyValues& kv = info.keyvalues[k];
            text += std::string(" {") + kv.key;
            if (kv.name)
                text += std::string(" name=") + kv.name;
            text += std::string(" type=") + (kv.type ? kv.type : "(null)");
            if (kv.isPropertyState)
                text += *kv.isPropertyState == 1 ? " state" : " state?";
            for (int32_t v = 0; v < kv.__sizevalues; ++v) {
                text += std::string(" ") + kv.values[v].value;
                if (kv.values[v].name)
                    text += std::string("(") + kv.values[v].name + ")";
            }
            // Unlike the node's tags, a key's tags are written in the order the record holds them,
            // so the expected texts fix that order too.
            for (int32_t t = 0; t < kv.__sizetags; ++t)
                text += std::string(" #") + kv.tags[t];
            text += "}";
        }
        std::vector<std::string> tags(info.tags, info.tags + info.__sizetags);
        std::sort(tags.begin(), tags.end());
        for (const std::string& tag : tags)
            text += " #" + tag;
    }
    return text;
}

class CatalogueTest : public ::testing::Test {
protected:
    // The request is released after the last use of the records. They are not freed on their own:
    // a test that drops m_infos just sets it to null.
    ~CatalogueTest() override { apireq_free(m_request); }

    std::string walk(GNode* tree)
    {
        // The walk gets the addresses of the array and its count and adds to what they hold. A
        // test that walks twice without resetting them sees the records of both walks in the text.
        topic_tree_walk(m_request, &m_infos, &m_count, tree, 0, "", nullptr);
        return render(m_infos, m_count);
    }

    apireq* m_request = apireq_new();
    qoru__NotificationInfo* m_infos = nullptr;
    int32_t m_count = 0;
    LogCapture m_log;
};

struct TreeCase {
    const char* description;
    std::function<void(GNode* root)> build;
    const char* expected;
};

const TreeCase kTrees[] = {
    {"a name space is written where it differs from the parent's, and a node without one is a change",
     [](GNode* root) {
         // Lock has no name space, so it is written bare. Alarm is compared with Lock, its direct
         // parent, and not with Door: ns1 differs from none and is written again, giving
         // ns1:Door/Lock/ns1:Alarm.
         GNode* door = addNode(root, "ns1", "Door", "Door");
         GNode* lock = addNode(door, nullptr, "Lock", "Lock");
         addNode(lock, "ns1", "Alarm", "Alarm");
     },
     "ns1:Door name=Door\nns1:Door/Lock name=Lock\nns1:Door/Lock/ns1:Alarm name=Alarm"},
    {"an empty name space counts as none in the path and as a change below it",
     [](GNode* root) {
         // The nice names here are empty but not null, which is enough for a record: each line
         // ends in "name=" with nothing after it.
         GNode* a = addNode(root, "ns1", "A", "");
         GNode* b = addNode(a, "", "B", "");
         GNode* c = addNode(b, "ns1", "C", "");
         addNode(c, "ns2", "D", "");
     },
     "ns1:A name=\nns1:A/B name=\nns1:A/B/ns1:C name=\nns1:A/B/ns1:C/ns2:D name="},
    {"a bare node gives no record, but its name is in its children's paths",
     [](GNode* root) {
         // Device and Trigger have no nice name, template or tag, so they yield no line of their
         // own. Relay still gets the full path, with the tns1 prefix once, since its name space
         // does not change on the way down.
         GNode* device = addNode(root, "tns1", "Device");
         GNode* trigger = addNode(device, "tns1", "Trigger");
         addNode(trigger, "tns1", "Relay", "Relay");
     },
     "tns1:Device/Trigger/Relay name=Relay"},
    {"parents precede their descendants, siblings keep the tree's order",
     [](GNode* root) {
         // The walk goes depth first: P, then C1 with its child G, then C2, and Q last. Going
         // level by level would put Q before C1.
         GNode* p = addNode(root, nullptr, "P", "p");
         GNode* c1 = addNode(p, nullptr, "C1", "c1");
         addNode(c1, nullptr, "G", "g");
         addNode(p, nullptr, "C2", "c2");
         addNode(root, nullptr, "Q", "q");
     },
     "P name=p\nP/C1 name=c1\nP/C1/G name=g\nP/C2 name=c2\nQ name=q"},
    {"a tag table alone makes a record; empty values give the bare name; sorting tags are left out",
     [](GNode* root) {
         GNode* node = addNode(root, nullptr, "Tagged");
         for (const char* hidden : {"onvif-data", "onvif-key", "onvif-source", "property-state", "wstype:int"})
             event_topic_node_add_tag(topicNode(node), hidden, "x");
         event_topic_node_add_tag(topicNode(node), "category", "io");
         event_topic_node_add_tag(topicNode(node), "important", "");
     },
     "Tagged #category=io #important"},
    {"templates: keys merged by name in order of first appearance, topic level keys left out",
     [](GNode* root) {
         // Port shows the merge: the first template's type int and nice name stay, value 1 is
         // listed once under its first name, and value 2 is named "two" because its nice name is
         // empty. Its later tag "other" does not appear. topic0 and topic1x are left out, as a
         // digit follows "topic"; topicA and Port1 stay. One property template among the three
         // makes the whole record a property.
         GNode* node = addNode(root, "tns1", "Input");
         addTemplate(node, false,
                     {{"topic0", "Input"},
                      {"Port", "1", EVENT_TYPE_INT, {"onvif-source"}, "Input port", "First", "one"},
                      {"topic1x", "", EVENT_TYPE_STRING},
                      {"topicA", "", EVENT_TYPE_STRING}});
         addTemplate(node, true,
                     {{"State", "true", EVENT_TYPE_BOOLEAN, {"onvif-data", "property-state"}},
                      {"Port", "2", EVENT_TYPE_STRING, {"other"}, "ignored", "", "two"},
                      {"Port1", "", EVENT_TYPE_DOUBLE}});
         addTemplate(node, false,
                     {{"Port", "1", EVENT_TYPE_INT, {}, nullptr, "again"}, {"State", "false", EVENT_TYPE_BOOLEAN, {}}});
     },
     "tns1:Input property {Port name=Input port type=int 1(First) 2(two) #onvif-source}"
     " {topicA type=string} {State type=boolean state true false #onvif-data} {Port1 type=double}"},
    {"a later template's property-state tag marks a key once",
     [](GNode* root) {
         // The tag comes with the second template, after the key was first seen, and still marks
         // it. The third template repeats the tag and has an empty value, which adds neither a
         // second mark nor a value: low and high remain.
         GNode* node = addNode(root, nullptr, "Late");
         addTemplate(node, false, {{"Level", "low"}});
         addTemplate(node, false, {{"Level", "high", EVENT_TYPE_STRING, {"property-state"}}});
         addTemplate(node, false, {{"Level", "", EVENT_TYPE_STRING, {"property-state"}}});
     },
     "Late {Level type=string state low high}"},
    {"the last wstype tag names the type, an empty one gives an empty type",
     [](GNode* root) {
         // The text after "wstype:" replaces the type given with the key. For Token the second
         // such tag wins over the first, and the onvif-key tag between them is kept. For Empty
         // nothing follows the prefix, so the type is empty and does not fall back to int.
         GNode* node = addNode(root, nullptr, "Typed");
         addTemplate(node, false,
                     {{"Token", "", EVENT_TYPE_STRING, {"wstype:tt:Token", "onvif-key", "wstype:tt:ReferenceToken"}},
                      {"Empty", "", EVENT_TYPE_INT, {"wstype:"}}});
     },
     "Typed {Token type=tt:ReferenceToken #onvif-key} {Empty type=}"},
    {"value names: the nice name before the user string, none when both are empty",
     [](GNode* root) {
         // The three templates give one key three values, each with its own name: "nice" wins over
         // "user" for 1, "user" serves alone for 2, and 3 has no name and so no brackets.
         GNode* node = addNode(root, nullptr, "Named");
         addTemplate(node, false, {{"A", "1", EVENT_TYPE_INT, {}, nullptr, "nice", "user"}});
         addTemplate(node, false, {{"A", "2", EVENT_TYPE_INT, {}, nullptr, nullptr, "user"}});
         addTemplate(node, false, {{"A", "3", EVENT_TYPE_INT, {}}});
     },
     "Named {A type=int 1(nice) 2(user) 3}"},
    {"a template without keys gives a record without key values",
     [](GNode* root) { addTemplate(addNode(root, nullptr, "Empty"), false, {}); }, "Empty"},
};

TEST_F(CatalogueTest, DescribesEveryTreeOfTheTable)
{
    for (const TreeCase& c : kTrees) {
        GNode* tree = newRoot();
        c.build(tree);
        // The array and count start afresh for each case, since the walk would otherwise append to
        // the records of the case before. The request is shared by all cases and is released with
        // the fixture.
        m_infos = nullptr;
        m_count = 0;
        EXPECT_EQ(walk(tree), c.expected) << c.description;
        freeTree(tree);
    }
    // Checked once after the loop: none of the trees may cause a log line, so a warning from one
    // case fails the test even if its records are right.
    EXPECT_EQ(m_log.lines().size(), 0u);
}

TEST_F(CatalogueTest, AnUnknownValueTypeIsLoggedAndNamedUnknown)
{
    GNode* tree = newRoot();
    // The type 9 is passed as a plain number. The walk must not stop at it: the key keeps its
    // place with the type "unknown", and Fine after it is described as usual.
    addTemplate(addNode(tree, nullptr, "Odd"), false, {{"Weird", "", 9}, {"Fine", "", EVENT_TYPE_INT}});

    EXPECT_EQ(walk(tree), "Odd {Weird type=unknown} {Fine type=int}");
    EXPECT_EQ(m_log.count("Got an unknown value type '9' from the event switch.", G_LOG_LEVEL_CRITICAL), 1);
    freeTree(tree);
}

TEST_F(CatalogueTest, NewRecordsFollowThoseAlreadyInTheArray)
{
    nb_pool* pool = apireq_mem(m_request);
    // The host's own record comes from the request's pool, like the string in it, and is zeroed so
    // that the members not set here read as absent in render.
    m_infos = static_cast<qoru__NotificationInfo*>(nb_malloc0(pool, sizeof(qoru__NotificationInfo)));
    m_infos[0].topic = nb_strdup(pool, "host:Own");
    m_count = 1;

    GNode* tree = newRoot();
    addNode(tree, nullptr, "A", "a");
    addNode(tree, nullptr, "B", "b");
    EXPECT_EQ(walk(tree), "host:Own\nA name=a\nB name=b");
    freeTree(tree);

    // A tree without any node leaves the array as it was.
    qoru__NotificationInfo* before = m_infos;
    GNode* empty = newRoot();
    EXPECT_EQ(walk(empty), "host:Own\nA name=a\nB name=b");
    // The pointer is compared as well as the text: with no record to add, the array must not even
    // be moved.
    EXPECT_EQ(m_infos, before);
    freeTree(empty);
}

TEST_F(CatalogueTest, DescribesTheDeviceCatalogue)
{
    GNode* tree = newRoot();
    GNode* device = addNode(tree, "tns1", "Device", "Device");
    addTemplate(addNode(device, "tns1", "Relay", "Relay output"), true,
                {{"topic0", "Device"}, {"RelayToken", "0", EVENT_TYPE_STRING, {"onvif-source"}}});
    // qoru_get_event2_infos takes no tree, so the tree has to be set as the catalogue first. The
    // catalogue then holds it, which is why this test does not call freeTree; setting null further
    // down releases it.
    event_catalog_set(tree);

    qoru_get_event2_infos(m_request, &m_infos, &m_count);
    EXPECT_EQ(render(m_infos, m_count),
              "tns1:Device name=Device\ntns1:Device/Relay name=Relay output property"
              " {RelayToken type=string 0 #onvif-source}");

    // An empty catalogue adds nothing.
    event_catalog_set(nullptr);
    // The array still holds the two records of the first call. The count stays 2, which shows that
    // an empty catalogue neither adds to them nor clears them.
    qoru_get_event2_infos(m_request, &m_infos, &m_count);
    EXPECT_EQ(m_count, 2);
}

} // namespace
