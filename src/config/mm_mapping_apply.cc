// mm_mapping_apply.cc - applying a mapping table to a string.
//
// The engine tries the table's entries in order against a lower-cased copy
// of the target (captures keep the input's case); a matching entry's
// template builds the new target and chooses what happens next: stop, go
// on, restart the table, repeat the entry, or run the table again at its
// end.  One loop counter, never reset within an application, counts the
// restarts, repeats and loops that did not shorten the target; above 10 the
// round is refused.  (A shortening round is free only when it also brings
// the target below every length an earlier free round reached, so the free
// rounds are bounded too.)  Each completed template adds the match mark of its
// number (0 to 32) to the flag set.
//
// Interface (vorl/config/mapping.h): mmc_apply_mapping, mm_apply_mapping,
// mm_find_and_apply_mapping; internally apply_mapping_at_depth,
// engine_debug and entry_trace (mm_mapping_engine.h).
//
// Diagnostics (debug output, mm_environment.debug above 2): "Mapping %d
// applied to %.*s", "  No such mapping; performing simple copy.", "  Entry
// #%d matched, pattern \"%.*s\", template \"%.*s\", match #%d.", "  New
// target \"%.*s\"", "  Exiting...", "  Restarting...", "  Repeating...",
// "  Continuing...", "  Looping...", "  Restart blocked, loop count
// exceeded.", "  Repeat blocked, loop count exceeded.", "  Loop blocked,
// loop count exceeded.", "  Final result \"%.*s\"".  With MMAM_PMW_DEBUG set
// in the environment (read once per process) also "  Checking entry #%d,
// pattern \"%.*s\"" and the wildcard matcher's own trace, switched on for
// the calling thread only, so the environment is never written.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/mapping_internal.h"
#include "config/mm_mapping_engine.h"
#include "util/charset.h"
#include "util/wild_internal.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace vorl::config {
namespace {

constexpr int32_t kLoopLimit = 10;

// Raises the matcher's trace for this thread while an application runs.
class TraceScope {
  public:
    explicit TraceScope(bool on) : on_(on) {
        if (on_) ++vorl::wild::trace_requests;
    }
    ~TraceScope() {
        if (on_) --vorl::wild::trace_requests;
    }
    TraceScope(const TraceScope &) = delete;
    TraceScope &operator=(const TraceScope &) = delete;

  private:
    bool on_;
};

void set_target(vstring *target, vstring *ltarget, const char *body, int32_t length) {
    length = std::clamp(length, 0, static_cast<int32_t>(VSTRING_CAPACITY));
    if (length > 0) std::memmove(target->body, body, static_cast<size_t>(length));
    target->length = length;
    target->body[length] = '\0';
    for (int32_t i = 0; i < length; ++i)
        ltarget->body[i] = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(target->body[i])]);
    ltarget->length = length;
    ltarget->body[length] = '\0';
}

int sv_len(std::string_view s) { return static_cast<int>(s.size()); }

// The loop counter of one application.  A round that shortens the target
// is free only when the target also ends below every length a free round
// reached before: otherwise a table that lengthens in one entry and
// shortens in another would restart for ever.
struct LoopCounter {
    int32_t loops = 0;
    int32_t floor = VSTRING_CAPACITY + 1;

    // Counts a round; true when it may run.
    bool round(bool shorter, int32_t length) {
        if (shorter && length < floor) floor = length;
        else loops += 1;
        return loops <= kLoopLimit;
    }
};

}  // namespace

bool engine_debug() { return mm_environment.debug > 2; }

bool entry_trace() {
    static const bool on = std::getenv("MMAM_PMW_DEBUG") != nullptr;
    return on;
}

void apply_mapping_at_depth(struct mm_context *context, const vstring *instring, int32_t mapping,
                            vstring *outstring, charset *flags, int32_t depth, int32_t *calls) {
    const bool trace = entry_trace();
    const bool dbg = engine_debug();
    TraceScope scope(trace);
    charset local_flags{};
    if (flags == nullptr) flags = &local_flags;

    mapping_application app;
    app.context = context;
    app.flags = flags;
    app.original_flags = *flags;
    app.depth = depth;
    int32_t own_calls = 0;
    app.calls = calls != nullptr ? calls : &own_calls;
    charset_clear(flags);

    vstring target{}, ltarget{};
    if (instring != nullptr) set_target(&target, &ltarget, instring->body, instring->length);
    if (dbg) debug_write_line("Mapping %d applied to %.*s\n", static_cast<int>(mapping), target.length, target.body);
    if (mapping < 1) {
        if (dbg) debug_write_line("  No such mapping; performing simple copy.\n");
        if (outstring != nullptr) copyvstring(outstring, &target);
        return;
    }

    const mm_master_record *m = mm_master_table;
    static const match_wild_element no_elements[1] = {};
    LoopCounter loops;
    app.match_count = 0;
    bool passing = true;
    while (passing) {
        passing = false;
        bool loop_request = false;
        int32_t loop_length = target.length;
        map_cursor cursor;
        map_table_first(m, mapping, &cursor);
        map_entry entry;
        int32_t number = 0;
        bool stop = false;
        while (!stop && !passing && map_next_entry(&cursor, &entry)) {
            number += 1;
            const std::string_view pattern = map_pool_text(m, entry.pattern_index);
            const match_wild_element *lpat = m->wild_pool != nullptr ? m->wild_pool : no_elements;
            bool again = true;
            while (again) {
                again = false;
                if (trace) debug_write_line("  Checking entry #%d, pattern \"%.*s\"\n", number, sv_len(pattern), pattern.data());
                vstringl *wild = nullptr;
                if (!pattern_match_wild(lpat, entry.wild_first, entry.wild_first + entry.count - 1, ltarget.body,
                                        ltarget.length, target.body, 0, TRUE, &wild)) {
                    dispose_vstringl_list(&wild);
                    break;
                }
                const std::string_view tmpl = map_pool_text(m, entry.template_index);
                if (dbg)
                    debug_write_line("  Entry #%d matched, pattern \"%.*s\", template \"%.*s\", match #%d.\n", number,
                                     sv_len(pattern), pattern.data(), sv_len(tmpl), tmpl.data(),
                                     static_cast<int>(app.match_count));
                app.after_action = after_exit;
                app.failed = false;
                app.wild_array = wild;
                process_pattern(&app, tmpl);
                dispose_vstringl_list(&app.wild_array);
                const int32_t before = target.length;
                if (!app.failed) {
                    set_target(&target, &ltarget, app.new_target.body, app.new_target.length);
                    if (dbg) debug_write_line("  New target \"%.*s\"\n", target.length, target.body);
                }
                const bool shorter = !app.failed && target.length < before;
                switch (app.after_action) {
                case after_exit:
                    if (dbg) debug_write_line("  Exiting...\n");
                    stop = true;
                    break;
                case after_restart:
                    if (!loops.round(shorter, target.length)) {
                        if (dbg) debug_write_line("  Restart blocked, loop count exceeded.\n");
                    } else {
                        if (dbg) debug_write_line("  Restarting...\n");
                        passing = true;
                    }
                    break;
                case after_repeat:
                    if (!loops.round(shorter, target.length)) {
                        if (dbg) debug_write_line("  Repeat blocked, loop count exceeded.\n");
                    } else {
                        if (dbg) debug_write_line("  Repeating...\n");
                        loop_request = false;
                        loop_length = target.length;
                        again = true;
                    }
                    break;
                case after_continue:
                    if (dbg) debug_write_line("  Continuing...\n");
                    loop_request = false;
                    break;
                case after_loop:
                    if (dbg) debug_write_line("  Continuing...\n");
                    loop_request = true;
                    break;
                }
            }
        }
        if (stop || passing || !loop_request) continue;
        if (!loops.round(target.length < loop_length, target.length)) {
            if (dbg) debug_write_line("  Loop blocked, loop count exceeded.\n");
        } else {
            if (dbg) debug_write_line("  Looping...\n");
            passing = true;
        }
    }
    if (dbg) debug_write_line("  Final result \"%.*s\"\n", target.length, target.body);
    if (outstring != nullptr) copyvstring(outstring, &target);
}

}  // namespace vorl::config

extern "C" {

void mmc_apply_mapping(struct mm_context *context, const vstring *instring, int32_t mapping, vstring *outstring,
                       charset *flags) {
    vorl::config::apply_mapping_at_depth(context, instring, mapping, outstring, flags, 0, nullptr);
}

void mm_apply_mapping(const vstring *instring, int32_t mapping, vstring *outstring, charset *flags) {
    mmc_apply_mapping(mm_context_default, instring, mapping, outstring, flags);
}

boolean mm_find_and_apply_mapping(const vstring *mapping_name, const vstring *instring, vstring *outstring,
                                  const charset *orig_flags) {
    const int32_t mapping = mm_find_mapping(mapping_name);
    if (mapping < 1) return FALSE;
    charset flags = orig_flags != nullptr ? *orig_flags : charset{};
    mmc_apply_mapping(nullptr, instring, mapping, outstring, &flags);
    using vorl::charset_has;
    return (charset_has(&flags, 'Y') || charset_has(&flags, 'y') || charset_has(&flags, 'T') ||
            charset_has(&flags, 't'))
               ? TRUE
               : FALSE;
}

}  // extern "C"
