// he_options_internal.h - what the reader, the writer and the record
// module of header option files share: the default settings of a type and
// the freeing of the lists a record holds.
//
// Ownership of the lists of a record.  A FILL, ADD or RELABEL list and an
// option list belong to one display; displays whose dup flag is set share
// another display's list and never free it.  The values of the option
// records of one file lie in one text chain that records of several
// displays point into; the chain belongs to the record whose value begins
// at offset 0 of its first node.  So the displays of a record are freed
// together: first every record that does not own its chain lets go of it,
// then each list is freed.  A single display's option list may be freed
// alone only when its records share no chain with other displays.
#ifndef VORL_HEADER_HE_OPTIONS_INTERNAL_H
#define VORL_HEADER_HE_OPTIONS_INTERNAL_H

#include "vorl/header/options.h"

namespace vorl::header {

// The settings of a type as he_init_options leaves them.
inline he_header_display default_display() {
    he_header_display d{};
    d.maximum = d.maxlines = d.maxchars = d.cutlines = HE_NO_LIMIT;
    return d;
}

// Frees every list of the record that is not marked shared and leaves
// every display without lists and without dup flags.
void release_displays(he_header_options *he_options);

// Frees the lists of one display that are not marked shared; its option
// records must share no chain with other displays.
void release_display(he_header_display *display);

// Gives every display lists of its own (copies of shared lists, option
// values in chains of the display's own), so that any display may then be
// changed or freed alone.
void make_displays_private(he_header_options *he_options);

// A deep copy of a vstringl list; null for an empty one.
vstringl *copy_text_list(const vstringl *list);

}  // namespace vorl::header

#endif
