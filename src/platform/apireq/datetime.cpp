// Date-time text of the JSON codec: RFC 3339, as date-time members carry it.
#include "apireq.h"

#include <cstdio>

extern "C" char* GDateTime_to_dateTimestr(GDateTime* time, int utc, int msec, char* buffer)
{
    g_return_val_if_fail(time, nullptr);
    g_return_val_if_fail(buffer, nullptr);

    GDateTime* shown = utc ? g_date_time_to_utc(time) : g_date_time_ref(time);
    int written = std::snprintf(buffer, 32, "%04d-%02d-%02dT%02d:%02d:%02d", g_date_time_get_year(shown),
                                g_date_time_get_month(shown), g_date_time_get_day_of_month(shown),
                                g_date_time_get_hour(shown), g_date_time_get_minute(shown),
                                g_date_time_get_second(shown));
    if (msec)
        written += std::snprintf(buffer + written, 32 - written, ".%03d", g_date_time_get_microsecond(shown) / 1000);
    if (utc) {
        std::snprintf(buffer + written, 32 - written, "Z");
    } else {
        gint64 offset = g_date_time_get_utc_offset(shown) / G_TIME_SPAN_MINUTE;
        char sign = offset < 0 ? '-' : '+';
        if (offset < 0)
            offset = -offset;
        std::snprintf(buffer + written, 32 - written, "%c%02d:%02d", sign, int(offset / 60), int(offset % 60));
    }
    g_date_time_unref(shown);
    return buffer;
}
