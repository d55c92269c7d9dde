// ph_lookup.cc - names into mail addresses through a CCSO nameserver.
//
// Interface (vorl/ccso/lookup.h): ph_begin, ph_lookup, ph_end.  A record
// is made connected by ph_begin, loses its connection after a time-out or
// a broken exchange, reconnects on the next lookup (at the next server of
// the list, wrapping around once), and is destroyed by ph_end.
//
// A lookup tries the query methods in turn: the name is translated by the
// method's character set and stripped of enclosing quotes, the method's
// set command (when any) is sent, and the query built from its template
// asks for the fields of the record's return list.  Entries come back as
// one match taken (its e-mail value and name) or as choice lines; a
// response that ends in "too many matches" (502) is never taken as one
// match, whatever the number of entries it carried.  Without entries the
// next method is tried only after "no match" (501) or "too many" (502)
// and only while the next method exists; a final "no match" with
// NO_MATCH_HOST becomes the name, quoted as a local part, at that host.
//
// Diagnostics: with debug (the record's or the call's), the set commands
// and queries sent ("issuing qi command ..."), and after each query the
// outcome "ph_query returned the OS status codes: S, S2" with the first
// and last response codes and texts.  Failures are status values; memory
// shortage gives VMERROR.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "ccso/ph_lookup_internal.h"
#include "vorl/address/parse.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

using namespace vorl::ccso;

namespace {

constexpr int32_t kOutMax = VSTRING_CAPACITY;

std::string_view view(const vstring &s) { return std::string_view(s.body, static_cast<size_t>(s.length)); }

void set_cut(vstring *out, std::string_view v) {
    initstring(out, v.data(), static_cast<int32_t>(std::min<size_t>(v.size(), kOutMax)));
    out->body[out->length] = '\0';
}

void display_ph_status(const PH_context *qi) {
    const PH_error_info &s = qi->ph_status;
    debug_write_line("ph_query returned the OS status codes: %d, %d\n", s.vms_status, s.vms_status2);
    debug_write_line("ph_query returned the qi response: \"%d:%s\"\n", s.ph_code_first,
                     s.ph_response_first);
    if (s.ph_code_last != s.ph_code_first)
        debug_write_line("ph_query returned the qi response: \"%d:%s\"\n", s.ph_code_last,
                         s.ph_response_last);
}

// Drops the connection without a goodbye (the server is not answering).
void drop_connection(PH_info_record *ph) {
    ph_close(ph->ph_context);
    ph->ph_context = nullptr;
}

// Appends one choice line after *tail; false when no node could be had.
bool append_line(bigvstringl **tail, const bigvstring &line) {
    bigvstringl *node = nullptr;
    new_bigvstringl_cache(&node);
    if (node == nullptr) return false;
    node->link = nullptr;
    node->prev = *tail;
    node->index = nullptr;
    copybigvstring(&node->val, &line);
    if (*tail != nullptr) (*tail)->link = node;
    *tail = node;
    return true;
}

// Turns the entries of a query into the answer; SUCCES or VMERROR.
int32_t take_entries(PH_info_record *ph, PH_line_data *entries, bool too_many, vstring *out_addr,
                     vstring *out_name, bigvstringl **results, int32_t *matches, boolean *move_fwd) {
    int32_t count = 0;
    for (PH_line_data *e = entries; e != nullptr; e = e->next) count++;
    *matches = count;
    int32_t max = ph->ph_options.return_max;
    if (count == 1 && max >= -1 && !too_many) {
        *move_fwd = TRUE;
        set_cut(out_name, field_view(entries->data, entries->datalen));
        std::string_view mail = field_view(entries->email, entries->emaillen);
        // The OSU layout anchors an entry on its e-mail field.
        if (mail.empty() && ph->ph_context->ph_parser == ph_osu_parser)
            mail = field_view(entries->data, entries->datalen);
        set_cut(out_addr, mail);
        return PH_SUCCES;
    }
    *move_fwd = FALSE;
    if (max == 0) {
        *matches = -count;
        return PH_SUCCES;
    }
    int32_t limit = max == -1 ? count : (max < 0 ? -max : max);
    bigvstring *line = new (std::nothrow) bigvstring;
    if (line == nullptr) return PH_VMERROR;
    int32_t st = PH_SUCCES;
    int32_t listed = 0;
    for (PH_line_data *e = entries; e != nullptr && listed < limit; e = e->next, listed++) {
        ph_choice_line(line, ph, e);
        if (results == nullptr) continue;
        if (!append_line(results, *line)) {
            st = PH_VMERROR;
            break;
        }
    }
    delete line;
    return st;
}

}  // namespace

int32_t ph_begin(PH_info_record **ph_info, option *options, const vstring *host, int32_t debug) {
    if (ph_info == nullptr) return PH_NOTINITIALIZED;
    *ph_info = nullptr;
    auto *ph = static_cast<PH_info_record *>(calloc(1, sizeof(PH_info_record)));
    if (ph == nullptr) return PH_VMERROR;
    ph->ph_debug = debug != 0;
    if (host != nullptr) set_cut(&ph->ph_dirhost, view(*host));
    int32_t st = ph_read_options(&ph->ph_options, options, &ph->ph_dirhost, ph->ph_debug);
    if (PH_STATUS_IS_SUCCESS(st)) {
        ph->ph_pos = 1;
        ph->ph_port = PH_DEFAULT_PORT;
        st = ph_server_connect(ph);
    }
    if (!PH_STATUS_IS_SUCCESS(st)) {
        ph_close(ph->ph_context);
        free(ph);
        return st;
    }
    *ph_info = ph;
    return PH_SUCCES;
}

int32_t ph_end(PH_info_record **ph_info) {
    if (ph_info == nullptr || *ph_info == nullptr) return PH_SUCCES;
    PH_info_record *ph = *ph_info;
    if (ph->ph_context != nullptr) ph_quit(ph->ph_context);
    ph->ph_context = nullptr;
    free(ph);
    *ph_info = nullptr;
    return PH_SUCCES;
}

int32_t ph_lookup(PH_info_record *ph, vstring *in_addr, vstring *out_addr, vstring *out_name,
                  bigvstringl **results, int32_t *matches, boolean *move_fwd, int32_t debug) {
    if (out_addr != nullptr) out_addr->length = 0;
    if (out_name != nullptr) out_name->length = 0;
    if (matches != nullptr) *matches = 0;
    if (move_fwd != nullptr) *move_fwd = FALSE;
    if (ph == nullptr) return PH_NOTINITIALIZED;
    if (in_addr == nullptr || out_addr == nullptr || out_name == nullptr || matches == nullptr ||
        move_fwd == nullptr)
        return PH_NOTINITIALIZED;
    bool trace = ph->ph_debug || debug != 0;
    PH_options_record *o = &ph->ph_options;
    in_addr->length = std::clamp<int32_t>(in_addr->length, 0, kOutMax);
    // Nothing that could end or split a command line goes to the server.
    if (!ph_name_is_safe(in_addr->body, in_addr->length)) return PH_NONAME;
    vstring original = *in_addr;
    if (ph->ph_context == nullptr) {
        ph->ph_pos = -ph->ph_pos;
        int32_t st = ph_server_connect(ph);
        if (!PH_STATUS_IS_SUCCESS(st)) return st;
    }
    int32_t status = PH_NOMATCHES;
    for (int i = 0; i < PH_QUERY_METHODS && o->query_command[i].length > 0; i++) {
        ph_translate(in_addr, &o->query_translate_from[i], &o->query_translate_to[i]);
        if (o->strip_quotes) ph_strip_quotes(in_addr);
        in_addr->body[in_addr->length] = '\0';
        if (in_addr->length == 0) return PH_NOMATCHES;
        // A name that would change the query itself names nobody.
        if (!ph_name_is_value(view(*in_addr))) return PH_NOMATCHES;
        PH_context *qi = ph->ph_context;
        if (o->set_command[i].length > 0) {
            if (trace)
                debug_write_line("issuing qi command \"%.*s\"\n", o->set_command[i].length - 1,
                                 o->set_command[i].body);
            ph_send_cmd(qi, o->set_command[i].body, o->set_command[i].length);
        }
        vstring query;
        ph_build_query(&query, view(o->query_command[i]), view(*in_addr), view(ph->ph_dirhost),
                       o->leading_wildcard != 0);
        if (trace)
            debug_write_line("issuing qi command \"query %.*s return %.*s\"\n", query.length, query.body,
                             o->return_field.length, o->return_field.body);
        int32_t lines = 0;
        PH_line_data *entries = ph_query(qi, query.body, o->return_field.body, &lines, TRUE);
        if (trace) display_ph_status(qi);
        const PH_error_info &rs = qi->ph_status;
        int32_t code = rs.ph_code_last < 0 ? -rs.ph_code_last : rs.ph_code_last;
        if (entries != nullptr) {
            bool too_many = code == 502 || rs.ph_code_first == 502 || rs.ph_code_first == -502;
            int32_t st = take_entries(ph, entries, too_many, out_addr, out_name, results, matches,
                                      move_fwd);
            ph_dispose_lines(entries);
            return st;
        }
        int32_t vs = rs.vms_status;
        bool exchanged = vs == PH_SUCCES || vs == PH_ERRORRESP;
        bool go_on = exchanged && (code == 501 || code == 502) && i + 1 < PH_QUERY_METHODS &&
                     o->query_command[i + 1].length > 0;
        if (go_on) continue;
        if (!exchanged) {
            // A time-out or a broken exchange: the next lookup reconnects,
            // at the next server of the list.
            status = vs == PH_TIMEOUT || vs == PH_NONAME || vs == PH_VMERROR ? vs : PH_SERVERDOWN;
            if (vs != PH_NONAME && vs != PH_VMERROR) drop_connection(ph);
            return status;
        }
        status = code == 501 ? PH_NOMATCHES : code == 502 ? PH_TOOMANYMATCHES : PH_ERRORRESP;
        break;
    }
    if (status == PH_NOMATCHES && o->nomatch_host.length > 0) {
        vstring quoted;
        ap_make_quotedstring(&quoted, &original, 1);
        catchar(&quoted, '@');
        catvstring(&quoted, &o->nomatch_host);
        set_cut(out_addr, view(quoted));
        *matches = 1;
        *move_fwd = TRUE;
        return PH_SUCCES;
    }
    return status;
}
