// da_weave.cc - a line reader that applies an edit list to another line
// reader: lines inserted before, or deleted at, given input line numbers.
//
// Interface (vorl/mime/convert.h): da_weave_init, da_weave_convert.
//
// An edit cell's index holds the 0-based number of the input line it
// refers to (an integer stored in the pointer field); a cell with a
// negative val.length deletes that line, any other cell inserts its text
// before it.  Cells for lines already read are dropped unused; after a
// deletion the further cells for the same line are such cells.  Cells
// beyond the end of the input stay in the list.
//
// Diagnostics: none; a failure of the underlying reader is returned.
#include <cstdint>
#include <cstring>

#include "vorl/mime/convert.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

int64_t line_number(const vstringl *cell) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(cell->index)); }

void drop_first(da_weave_context *w) {
    vstringl *cell = w->line_list;
    w->line_list = cell->link;
    if (w->line_list) w->line_list->prev = nullptr;
    if (w->line_wipe) dispose_vstringl_cache(&cell);
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

void da_weave_init(da_weave_context *context, vstringl *edit_list, boolean wipe_list) {
    context->line_count = 0;
    context->line_list = edit_list;
    context->line_wipe = wipe_list;
}

rp_replyval da_weave_convert(da_weave_context *context, bigvstring *line, da_flags *flags, void *wcontext1,
                             he_read_line_routine get_line) {
    for (;;) {
        *flags = 0;
        while (context->line_list && line_number(context->line_list) < context->line_count) drop_first(context);
        vstringl *cell = context->line_list;
        if (!cell || line_number(cell) > context->line_count) {
            const rp_replyval s = get_line(wcontext1, line, flags);
            if (s < 128) ++context->line_count;
            return s;
        }
        if (cell->val.length >= 0) {
            const int32_t n = cell->val.length > VSTRING_CAPACITY ? VSTRING_CAPACITY : cell->val.length;
            std::memcpy(line->body, cell->val.body, static_cast<size_t>(n));
            line->length = n;
            drop_first(context);
            return 9;
        }
        const rp_replyval s = get_line(wcontext1, line, flags);
        if (s >= 128) {
            drop_first(context);
            return s;
        }
        ++context->line_count;
    }
}
