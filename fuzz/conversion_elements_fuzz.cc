// conversion_elements_fuzz.cc - random mapping results through the
// keyword reader of the conversion and charset-conversion probes, on
// site-a (so "C=name" finds real channels).  After each result: no
// crash; the switch is -1, 0 or 1; the output encoding, the output
// format, the modes, the message handling and the wrap length stay in
// their ranges; the conversion channel is a configured channel whose
// table position is the one recorded, or none with position 0.
//
// Input: one control byte (bit value 1: a charset-conversion result; 2:
// the text is one element, as the reader hands it on), then the result
// (cut at 252 characters).
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "enqueue/wtend_internal.h"
#include "fuzz_site_engine.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/strings.h"

namespace {

std::string root;
mm_context *context = nullptr;

bool start() {
    static const bool ok = [] {
        if (!vorl::fuzz::start_site_engine("conversion_elements_fuzz", {}, true, &root)) return false;
        if (!vorl::fuzz::open_site_context(&context, &root)) return false;
        return true;
    }();
    return ok;
}

void check(bool condition, const char *what) {
    if (condition) return;
    fprintf(stderr, "conversion_elements_fuzz: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || !start()) return 0;
    const bool charset = (data[0] & 1) != 0, element = (data[0] & 2) != 0;
    vstring text{};
    initstring(&text, reinterpret_cast<const char *>(data + 1),
               static_cast<int32_t>(std::min<size_t>(size - 1, VSTRING_CAPACITY)));
    wtend_state state{};
    state.context = context;
    destination_plan plan{};
    state.plan = &plan;
    int32_t enable = 0;
    if (element) vorl::enqueue::read_conversion_element(&state, text, charset, &enable);
    else vorl::enqueue::read_conversion_result(&state, text, charset, &enable);

    check(enable >= -1 && enable <= 1, "switch out of range");
    check(plan.output_encoding >= 0 && plan.output_encoding < CONTENT_ENCODING_COUNT, "encoding out of range");
    check((plan.output_modes & ~((content_modes_set{1} << CONTENT_MODE_COUNT) - 1)) == 0, "mode out of range");
    check(plan.output_format == da_format_mime || plan.output_format == da_format_rfc1154 ||
              plan.output_format == da_format_mailworks || plan.output_format == da_format_mime_header_set,
          "format out of range");
    check(state.use_da_message_handling >= da_message_keep && state.use_da_message_handling <= da_message_merge,
          "message handling out of range");
    check(plan.wrap_length > 0, "wrap length not positive");
    if (plan.conversion_channel == nullptr) {
        check(plan.conversion_channel_index == 0, "position without a channel");
    } else {
        check(plan.conversion_channel_index >= 1 &&
                  channel_index_to_ptr(plan.conversion_channel_index) == plan.conversion_channel,
              "channel and position differ");
    }
    if (charset) check(plan.conversion_channel == nullptr, "a charset result named a channel");
    return 0;
}
