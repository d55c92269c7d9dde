// ph_client_status.cc - the identifiers and texts of the ph status values.
//
// Interface (vorl/ccso/ph_status.h): ph_status_lookup, ph_status_line.
//
// One table in message-number order; a value is listed when all its 32
// bits match an entry.  Diagnostics: none; neither routine fails.
#include <stdio.h>
#include <string.h>

#include "vorl/ccso/ph_status.h"

namespace {

struct status_entry {
    int32_t value;
    const char *identifier;
    const char *text;
};

constexpr status_entry status_table[] = {
    {PH_SUCCES, "SUCCES", "Success"},
    {PH_AMBIGUOUS, "AMBIGUOUS", "More than one matching entry found"},
    {PH_BADHOSTNAME, "BADHOSTNAME", "Illegal or unknown host name specified for qi server"},
    {PH_CANTOPENSOCK, "CANTOPENSOCK", "Unable to connect to qi server; cannot create a socket"},
    {PH_CHANGEEMFAIL, "CHANGEEMFAIL", "Unable to change the entry's e-mail address"},
    {PH_CHANGEEMFAIL2, "CHANGEEMFAIL2",
     "Unable to change the entry's e-mail address; address and password not changed"},
    {PH_CHANGEPWFAIL, "CHANGEPWFAIL", "Unable to change the entry's password"},
    {PH_CHANGEPWFAIL2, "CHANGEPWFAIL2", "Unable to change the entry's password; E-mail address was changed"},
    {PH_CONNECTFAIL, "CONNECTFAIL", "Unable to connect to qi server"},
    {PH_ERRORRESP, "ERRORRESP", "qi server returned an error"},
    {PH_GETSDCFAIL, "GETSDCFAIL", "Cannot translate socket to I/O channel; vaxc$get_sdc() call failed"},
    {PH_LOGINFAIL, "LOGINFAIL", "Login failed; password may be incorrect"},
    {PH_NOEMAIL, "NOEMAIL", "qi server does not provide e-mail addresses"},
    {PH_NOMATCHES, "NOMATCHES", "No matches found"},
    {PH_NONAME, "NONAME", "Specify a partial name, department name, or both"},
    {PH_NOQUERYMETH, "NOQUERYMETH", "No query methods specified in the channel option file"},
    {PH_NOSERVERS, "NOSERVERS", "No qi servers specified in the option file"},
    {PH_NOTINITIALIZED, "NOTINITIALIZED", "PH_ routines not initialized"},
    {PH_SERVERDOWN, "SERVERDOWN", "Cannot contact qi server"},
    {PH_SERVERS_ERROR, "SERVERS_ERROR", "Error parsing list of servers"},
    {PH_TIMEOUT, "TIMEOUT", "Timeout reading a response from the qi server"},
    {PH_VMERROR, "VMERROR", "Virtual memory exhausted"},
    {PH_TOOMANYMATCHES, "TOOMANYMATCHES", "Too many matches found"},
};
static_assert(sizeof status_table / sizeof status_table[0] == PH_STATUS_COUNT);

}  // namespace

int32_t ph_status_lookup(int32_t istat, char *severity, const char **identifier, const char **text) {
    for (const status_entry &e : status_table) {
        if (e.value != istat) continue;
        if (severity != nullptr) *severity = PH_STATUS_IS_SUCCESS(istat) ? 'S' : 'E';
        if (identifier != nullptr) *identifier = e.identifier;
        if (text != nullptr) *text = e.text;
        return 1;
    }
    return 0;
}

int32_t ph_status_line(int32_t istat, char *buf, size_t size) {
    char severity = 'E';
    const char *identifier = nullptr;
    const char *text = nullptr;
    char scratch[1];
    if (buf == nullptr || size == 0) {
        buf = scratch;
        size = 1;
    }
    int n;
    if (ph_status_lookup(istat, &severity, &identifier, &text) != 0)
        n = snprintf(buf, size, "; %%CCSO-%c-%s, %s\n", severity, identifier, text);
    else
        n = snprintf(buf, size, "; \n");
    return n < 0 ? 0 : n;
}
