// mm_mapping_engine.h - the working record of one mapping application and
// the template interpreter that the engine calls for a matched entry.
//
// Interface: mapping_application holds everything one application of a
// table keeps between entries; process_pattern interprets the template of
// a matched entry on it; apply_mapping_at_depth is mmc_apply_mapping with
// the nesting depth of template mapping calls (0 for an outside caller)
// and the count of such calls made so far (null for an outside caller);
// engine_debug and entry_trace say which debug lines are written.
#ifndef VORL_SRC_CONFIG_MM_MAPPING_ENGINE_H
#define VORL_SRC_CONFIG_MM_MAPPING_ENGINE_H

#include <cstdint>
#include <string_view>

#include "vorl/util/types.h"

struct mm_context;

namespace vorl::config {

// Deepest nesting of template mapping calls; a call that would go deeper
// fails its entry.
inline constexpr int32_t kMappingCallDepthLimit = 16;
// Most template mapping calls made under one outside application; a call
// beyond it fails its entry, so a table that calls itself several times
// per template cannot run for an exponential time.
inline constexpr int32_t kMappingCallBudget = 1000;

enum after_action_types { after_exit = 0, after_restart = 1, after_continue = 2, after_loop = 3, after_repeat = 5 };

enum mode_types { modenormal = 0, modedollar = 1, modenumber = 2, modetestset = 3, modetestclear = 4, modearg = 5 };

enum format_types { asis = 0, forcetoupper = 1, forcetolower = 2 };

enum places {
    innormal = 7,
    ingeneral = 8,
    inexpression = 9,
    inroutine = 10,
    inmapping = 11,
    insequence = 12,
    inrandom = 13,
    inurl = 14
};

// The state of one application shared by the engine and the template
// interpreter.  Per entry the interpreter's part starts fresh.
struct mapping_application {
    struct mm_context *context = nullptr;
    charset *flags = nullptr;         // result flags and match marks go here
    charset original_flags{};         // the caller's input flags
    int32_t match_count = 0;          // completed matches so far
    int32_t depth = 0;                // nesting of template mapping calls
    int32_t *calls = nullptr;         // mapping calls so far under the outside application
    after_action_types after_action = after_exit;
    vstringl *wild_array = nullptr;   // the captures of the matched entry
    bool failed = false;              // the entry failed (new target length -1)
    vstring new_target{};
};

// Interprets template text tmpl for the matched entry: builds
// app->new_target, sets result flags and app->after_action, adds the match
// mark when the template completes; app->failed when the entry fails.
void process_pattern(mapping_application *app, std::string_view tmpl);

void apply_mapping_at_depth(struct mm_context *context, const vstring *instring, int32_t mapping,
                            vstring *outstring, charset *flags, int32_t depth, int32_t *calls);

// Engine debug lines: mm_environment.debug above 2.
bool engine_debug();
// The entry trace and the matcher's trace: MMAM_PMW_DEBUG set (read once).
bool entry_trace();

}  // namespace vorl::config

#endif
