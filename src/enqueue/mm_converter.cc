// mm_converter.cc - the streaming converter run over the message being
// written: started over a header the caller writes itself, and read line
// by line.
//
// Interface (enqueue/wtend_internal.h): start_conversion,
// next_converted_line.
//
// Whatever a conversion of the submission shares is set here: the read
// callbacks over the submission's temporary (mmci_reset_line,
// mmci_read_line), the conversion-rule probe and the mapping callback,
// the MIME level and part ceilings of the options, the submission's
// default character set, the brindle mode, the source channel's
// interpret_encoding, the option suppress_cdisp, the context's debug
// level less 3 and the mapped return address as the envelope from.  The
// caller gives what differs per conversion (conversion_settings) and,
// after the start, the envelope-to text and the header layout.
//
// Diagnostics: none of its own; the converter writes its debug lines.
#include "enqueue/context_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/text.h"

namespace vorl::enqueue {

rp_replyval start_conversion(wtend_state *s, da_line_context *line_context, he_line_buffer **header,
                             const conversion_settings &settings) {
    mm_context *c = s->context;
    const mm_master_record *m = mm_master_table;
    const mm_channel *source = c->mm_source_channel;
    const rp_replyval r = da_line_init(
        line_context, c, mmci_reset_line, mmci_read_line, settings.rewrite_header, mm_pumpvstring,
        mm_find_and_apply_mapping, header, settings.describe, settings.merge, m != nullptr ? m->max_mime_levels : 0,
        m != nullptr ? m->max_mime_parts : 0, settings.max_length, settings.wrap_length, settings.eightbit,
        &s->default_charset_name, s->default_charset_index, settings.inner_rewrite ? TRUE : FALSE,
        settings.message_handling, settings.multipart_handling, s->da_brindle,
        source != nullptr ? source->interpret_encoding : 0, m != nullptr ? m->suppress_cdisp : 0, settings.format,
        settings.encoding, settings.modes, c->mm_context_debug - 3);
    if (r == RP_OK) copyvstring(&line_context->envelope_from, &c->mm_mapped_return_address);
    return r;
}

rp_replyval next_converted_line(wtend_state *s, da_line_context *line_context, const conversion_settings &settings,
                                bigvstring *line, da_flags *flags) {
    line->length = 0;
    *flags = 0;
    const rp_replyval r = da_line_convert(line_context, s->context, mmci_read_line, settings.rewrite_header,
                                          mm_pumpvstring, line, flags);
    // The writers put the line end back themselves.
    if (r == RP_OK && *flags == 0 && line->length > 0 && line->body[line->length - 1] == '\n') --line->length;
    return r;
}

}  // namespace vorl::enqueue
