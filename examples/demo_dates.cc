// demo_dates.cc - dates and times: an RFC 822 date-time shown in three
// zones, the next occurrences of a recurrence rule, and a line with its
// tabs expanded to blanks.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "vorl/charset/tabs.h"
#include "vorl/header/dates.h"
#include "vorl/util/strings.h"

namespace {

// The length is cleared before the call and the text is then taken by that length, not up to a
// terminating zero. A time that cannot be encoded gives a fixed phrase, so callers print the
// result without a check.
std::string written(const time_vector &t) {
    bigvstring s;
    s.length = 0;
    vstring charset8;
    initstrings(&charset8, "");
    if (!he_encode_datetime(&t, &s, TRUE, TRUE, &charset8)) return "(cannot be written)";
    return std::string(s.body, static_cast<size_t>(s.length));
}

void three_zones() {
    bigvstring text;
    biginitstrings(&text, "Sat, 26 Dec 2026 23:30:00 +0100 (CET)");
    time_vector t;
    if (!he_decode_datetime(&text, &t)) {
        std::printf("  the date did not parse\n");
        return;
    }
    std::printf("  %-30s %s\n", "as written:", written(t).c_str());
    // The shift calls change their argument in place, so each zone starts from its own copy of t:
    // 23:30 at +0100 is 22:30 in UTC and 17:30 in New York, which is at -0500 in December.
    time_vector utc = t;
    he_shift_datetime(&utc);
    std::printf("  %-30s %s\n", "in UTC:", written(utc).c_str());
    // The local zone is the process's; the demo names one.
    setenv("TZ", "America/New_York", 1);
    // Makes the C library take up the new TZ before he_shift_local needs the local zone. The
    // setting stays in force for the process after this function returns.
    tzset();
    time_vector local = t;
    if (he_shift_local(&local, 0))
        std::printf("  %-30s %s\n", "in America/New_York:", written(local).c_str());
    else
        std::printf("  %-30s (the local zone is unknown)\n", "in America/New_York:");
}

void recurrence() {
    vstring rule_text;
    initstrings(&rule_text, "W2 MO WE #10");
    he_recurrence rule;
    if (!he_decode_recurrence(&rule, &rule_text, 0)) {
        std::printf("  the rule did not read\n");
        return;
    }
    vstring again;
    again.length = 0;
    he_encode_recurrence(&again, &rule);
    bigvstring start_text;
    biginitstrings(&start_text, "Mon, 04 Jan 2027 09:00:00 +0000");
    time_vector start;
    he_decode_datetime(&start_text, &start);
    std::printf("  rule \"%.*s\" (every second week on Monday and Wednesday, ten times),\n", again.length,
                again.body);
    std::printf("  started %s; the next three after 10 Jan 2027:\n", written(start).c_str());
    bigvstring after_text;
    biginitstrings(&after_text, "Sun, 10 Jan 2027 12:00:00 +0000");
    time_vector after;
    he_decode_datetime(&after_text, &after);
    // The start stays fixed while after moves on. The active weeks begin on 4 January, 18 January
    // and 1 February, so the rule gives 18 January, 20 January and 1 February here.
    for (int i = 0; i < 3; ++i) {
        time_vector next;
        if (!he_next_occurrence(&rule, &start, &after, &next)) {
            std::printf("    (the rule has ended)\n");
            return;
        }
        std::printf("    %s\n", written(next).c_str());
        // Without this step each pass would search from 10 January again and find the same date.
        after = next;
    }
}

void tabs() {
    static ch_tabsettings settings;
    ch_initab(&settings);
    ch_regtab(8, &settings);
    bigvstring line, expanded;
    biginitstrings(&line, "name\tvalue\tcomment");
    int replaced = 0;
    // The first tab follows 4 characters and becomes 4 blanks, the second follows 5 more and
    // becomes 3, so "comment" starts after 16 columns and replaced is 2.
    ch_detab(&line, &expanded, &settings, &replaced);
    std::printf("  \"name<TAB>value<TAB>comment\" with stops every 8 columns (%d tabs replaced):\n", replaced);
    std::printf("    |%.*s|\n", expanded.length, expanded.body);
}

}  // namespace

void demo_dates() {
    std::printf("Dates and times\n");
    three_zones();
    recurrence();
    tabs();
}
