// Date-time text of the JSON codec: RFC 3339, as date-time members carry it.
#include <qoru/apireq.h>

#include <cstdio>

namespace {

// Callers must pass a buffer of at least this size. The longest form with a four-digit year, such
// as 2024-01-02T03:04:05.678+05:30, takes 29 characters and a NUL.
constexpr size_t kBufferSize = 32;

struct Fields {
    int year, month, day, hour, minute, second;
};

// The UTC fields of a time, without making a new GDateTime or taking the C library's time-zone
// lock (this runs once per event converted): civil date from the day count since 1970-01-01.
Fields utcFields(GDateTime* time)
{
    gint64 seconds = g_date_time_to_unix(time);
    // Rounds down also before 1970, where plain division would round towards zero: second -1 gives
    // day -1 and second 86399 of it, 23:59:59 on 31 December 1969.
    gint64 days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    gint64 secondOfDay = seconds - days * 86400;

    // Counts days from 1 March of year 0, so that a leap day is the last day of its year. Day 0
    // gives era 4, yearOfEra 369, dayOfYear 306 and monthIndex 10, which is 1 January 1970.
    gint64 z = days + 719468;
    gint64 era = (z >= 0 ? z : z - 146096) / 146097;
    gint64 dayOfEra = z - era * 146097;
    gint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    gint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    gint64 monthIndex = (5 * dayOfYear + 2) / 153;
    int day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    int month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // January and February close the year that began in March, so they belong to the next calendar
    // year.
    int year = int(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day, int(secondOfDay / 3600), int(secondOfDay / 60 % 60), int(secondOfDay % 60)};
}

// Uses the time zone held by the GDateTime itself.
Fields localFields(GDateTime* time)
{
    return {g_date_time_get_year(time), g_date_time_get_month(time),  g_date_time_get_day_of_month(time),
            g_date_time_get_hour(time), g_date_time_get_minute(time), g_date_time_get_second(time)};
}

} // namespace

extern "C" char* GDateTime_to_dateTimestr(GDateTime* time, int utc, int msec, char* buffer)
{
    g_return_val_if_fail(time, nullptr);
    g_return_val_if_fail(buffer, nullptr);

    Fields f = utc ? utcFields(time) : localFields(time);
    int written = std::snprintf(buffer, kBufferSize, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                                f.minute, f.second);
    // The division cuts off instead of rounding, so 999999 microseconds give .999 and never carry
    // into the seconds.
    if (msec)
        written +=
            std::snprintf(buffer + written, kBufferSize - written, ".%03d", g_date_time_get_microsecond(time) / 1000);
    if (utc) {
        std::snprintf(buffer + written, kBufferSize - written, "Z");
        return buffer;
    }
    gint64 offset = g_date_time_get_utc_offset(time) / G_TIME_SPAN_MINUTE;
    char sign = offset < 0 ? '-' : '+';
    // The sign is already taken, so the remainder must not be negative: -210 minutes becomes
    // -03:30.
    if (offset < 0)
        offset = -offset;
    std::snprintf(buffer + written, kBufferSize - written, "%c%02d:%02d", sign, int(offset / 60), int(offset % 60));
    return buffer;
}
