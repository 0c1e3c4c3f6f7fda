/*
 * Turns the compiler's build date and time into strftime text in the form weekday, month, day,
 * time, year, with mktime supplying the weekday.
 */
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/startup.h"

std::string build_time_text() {
    // __DATE__ is "Sep 10 2024", __TIME__ is "16:15:09".
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;
    std::tm tm{};
    char mon[4] = {date[0], date[1], date[2], 0};
    const char* m = strstr(months, mon);
    // "Sep" is found at offset 24, giving 24 / 3 = 8, the zero-based tm_mon; an unknown month
    // gives 0.
    tm.tm_mon = m ? static_cast<int>((m - months) / 3) : 0;
    tm.tm_mday = atoi(date + 4);
    tm.tm_year = atoi(date + 7) - 1900;
    sscanf(__TIME__, "%d:%d:%d", &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
    tm.tm_isdst = -1;
    mktime(&tm);  // fills in the weekday
    char out[64];
    strftime(out, sizeof out, "%a %b %e %H:%M:%S %Y", &tm);
    return out;
}
