// What the benchmarks work on: qorud's built-in topic catalogue, a relay event as a device sends
// it, and the records the service makes of them (a notify request with the event's Notification,
// a getSupported answer describing the catalogue).
#pragma once

#include <qoru/qoru.h>
#include "notifications/notifications_internal.h"

// The catalogue that qorud declares when it is given none, so that the figures are those of a
// default-sized catalogue and follow it when it changes.
#include "../tools/qorud/default_catalog.cpp"

#include <glib.h>

#include <cstdlib>
#include <string>

namespace qoru::bench {

// A relay output switched on, in the event input form.
constexpr const char* kRelayEventJson =
    R"({"topic":"tns1:Device/tns1:Trigger/tns1:Relay",)"
    R"("keys":[{"name":"RelayToken","value":"0","tags":["onvif-source"]},)"
    R"({"name":"LogicalState","value":"active","tags":["onvif-data","property-state"]}],)"
    R"("property":true,"time":"2026-12-22T15:17:58.123Z"})";

// The function names qorud registers by default.
inline char* defaultFunctions[] = {const_cast<char*>("qoru:notify"), nullptr};

[[noreturn]] inline void fail(const char* what, GError* error)
{
    g_printerr("benchmark set-up: %s: %s\n", what, error ? error->message : "failed");
    std::exit(1);
}

inline void loadDefaultCatalog()
{
    GError* error = nullptr;
    if (!event_catalog_load_json(qorud::kDefaultCatalog, -1, &error))
        fail("the default catalogue", error);
}

inline event* newRelayEvent()
{
    GError* error = nullptr;
    event* ev = event_from_json(kRelayEventJson, -1, &error);
    if (!ev)
        fail("the relay event", error);
    return ev;
}

// A notify request record with the relay event's one Notification, filled as the event notifier
// fills it (topic path, property state, time, the ttMessage as JSON text). Everything lives in
// the holder's pool.
class NotifySample {
public:
    NotifySample()
        : m_holder(apireq_new())
    {
        event* ev = newRelayEvent();
        char* topic = wse_event_get_topic(ev);
        m_notification.topic = nb_strdup(m_holder->pool, topic);
        g_free(topic);
        event_to_notification(m_holder, ev, &m_notification);
        event_free(ev);
        if (!m_notification.data)
            fail("the relay event's conversion", nullptr);
        m_notify.__sizenotifications = 1;
        m_notify.notifications = &m_notification;
    }
    ~NotifySample() { apireq_free(m_holder); }
    NotifySample(const NotifySample&) = delete;
    NotifySample& operator=(const NotifySample&) = delete;

    const _qoru__notify& record() const { return m_notify; }
    qoru__Notification& notification() { return m_notification; }

private:
    apireq* m_holder;
    qoru__Notification m_notification = {};
    _qoru__notify m_notify = {};
};

// A getSupported answer as qorud gives it: its two styles, every catalogue topic with its
// description, the registered functions. `copies` repeats the catalogue's infos (and topics)
// that many times, for a device with a larger catalogue. The catalogue must be loaded.
class SupportedSample {
public:
    explicit SupportedSample(int copies)
        : m_holder(apireq_new())
    {
        static const char* const styles[] = {"keyvalue", "ttMessage"};
        nb_pool* pool = m_holder->pool;
        m_response.__sizestyles = 2;
        m_response.styles = static_cast<char**>(nb_malloc(pool, sizeof styles));
        for (int i = 0; i < 2; ++i)
            m_response.styles[i] = const_cast<char*>(styles[i]);

        qoru__NotificationInfo* infos = nullptr;
        int32_t count = 0;
        qoru_get_event2_infos(m_holder, &infos, &count);
        if (count == 0)
            fail("the catalogue's infos", nullptr);
        m_catalogueInfos = count;

        size_t total = size_t(count) * size_t(copies);
        m_response.infos = static_cast<qoru__NotificationInfo*>(nb_malloc(pool, total * sizeof *infos));
        m_response.topics = static_cast<char**>(nb_malloc(pool, total * sizeof(char*)));
        for (size_t i = 0; i < total; ++i) {
            m_response.infos[i] = infos[i % size_t(count)];
            m_response.topics[i] = m_response.infos[i].topic;
        }
        m_response.__sizeinfos = int32_t(total);
        m_response.__sizetopics = int32_t(total);
        m_response.__sizefunctions = 1;
        m_response.functions = defaultFunctions;
    }
    ~SupportedSample() { apireq_free(m_holder); }
    SupportedSample(const SupportedSample&) = delete;
    SupportedSample& operator=(const SupportedSample&) = delete;

    const _qoru__getSupportedResponse& record() const { return m_response; }
    int catalogueInfos() const { return m_catalogueInfos; }

private:
    apireq* m_holder;
    _qoru__getSupportedResponse m_response = {};
    int m_catalogueInfos = 0;
};

// The JSON text of `record` as JSON_encode writes it, without its trailing newline.
inline std::string encodedText(const void* record, const api_type_info* type)
{
    apireq* request = apireq_new();
    if (JSON_encode(request, record, type, 0, "") < 0)
        fail("encoding a sample", nullptr);
    std::string text(request->out_text, request->out_end);
    apireq_free(request);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace qoru::bench
