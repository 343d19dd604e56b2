// Simulated device events: made from the templates of the topic catalogue, one template after the
// other, at a steady rate.
#pragma once

#include <qoru/eventsys.h>

#include <string>
#include <vector>

namespace qorud {

class Simulator {
public:
    // `rate` is in events per second and above 0. The catalogue is read once, now.
    explicit Simulator(double rate);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Whether the catalogue has any template to simulate.
    bool hasTemplates() const { return !m_sources.empty(); }
    // Starts the timer on the main loop (again a no-op once started).
    void start();

    // A new event made from the next template: the topic's levels as topic keys, the template's
    // keys with their declared values (or made-up ones where it declares none) and the time now.
    event* nextEvent();

private:
    struct Source {
        std::vector<const event_topic_node*> levels;
        const event* templ;
    };

    void collect(GNode* parent, std::vector<const event_topic_node*>& levels);
    std::string madeUpValue(int type);
    static gboolean on_tick(gpointer self);

    event_query* m_query = nullptr;
    GNode* m_tree = nullptr;
    std::vector<Source> m_sources;
    size_t m_next = 0;
    double m_eventsPerTick = 1;
    double m_credit = 0;
    unsigned m_intervalMs = 1000;
    unsigned m_made = 0;
    guint m_timer = 0;
};

} // namespace qorud
