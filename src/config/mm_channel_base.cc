// mm_channel_base.cc - the base channel record and the local channel's
// official host.
//
// The base record is what a channel starts from when no defaults block is
// active: every field at its base value, the two values that follow the
// options (returnenvelope, missingrecipientpolicy) taken from the master
// record.  Fields without a base value of their own are 0, so the record is
// cleared first and the rest set by name.
//
// Interface: mm_channel_base (vorl/config/channel.h);
// channel_official_hostname (mm_startup.h).
// Diagnostics: none.
#include <cstring>
#include <initializer_list>

#include "config/mm_startup.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"

extern "C" VORL_API void mm_channel_base(mm_channel *c) {
    if (c == nullptr) return;
    memset(c, 0, sizeof *c);
    for (ch_chancode *name : {&c->chancode, &c->user, &c->port, &c->expandchannel, &c->saslchannel, &c->tlschannel})
        memset(*name, ' ', sizeof *name);
    memset(c->ids, ' ', sizeof c->ids);

    c->period = 1;
    c->linelength = 8000;
    for (int32_t *limit : {&c->maxlines, &c->maxblocks, &c->linelimit, &c->blocklimit, &c->urgent_blocklimit,
                           &c->normal_blocklimit, &c->non_urgent_blocklimit, &c->second_class_blocklimit,
                           &c->maxfiles, &c->expandlimit, &c->holdlimit, &c->maxheaderaddrs, &c->maxheaderchars,
                           &c->addrsperfile, &c->maxprocchars, &c->sourceblocklimit})
        *limit = MM_NO_LIMIT;
    c->maxjobs = 100;
    c->subdirs = -1;
    c->headerlinelength = 80;
    c->headerlineincrement = 20;
    c->threaddepth = 10000;
    c->subaddresstransfer = 2;
    c->maxperprio = 999;
    c->sensitivitylimit = 4;
    c->minperprio = -999;
    c->sortdirection = 2;
    c->validatelocal = -1;
    c->bangoverpercent = 7;
    c->alt_queue_dir = -1;
    c->headerstrictness = MM_RELAX_HEADER_TERMINATION;
    c->interpret_encoding = MM_INTERPRET_ENCODING | MM_INTERPRET_MULTIPART | MM_INTERPRET_MESSAGE;
    c->sendpost = controlled_send;
    c->warnpost = controlled_send;
    c->exquota = deliver_if_over;
    c->eightbit = eight_negotiate;
    c->ident = identnoneboth;
    c->multiplicity = multiple;
    c->cache = 3;
    for (mm_charset *set : {&c->charset7, &c->charset8, &c->headerset7, &c->headerset8, &c->charsetesc,
                            &c->headersetesc})
        set->index = -1;
    for (boolean *on : {&c->receivedfor, &c->rules, &c->datefour, &c->dayofweek, &c->reverse, &c->defaultdomain,
                        &c->notary, &c->searchqueues, &c->receivedfrom})
        *on = 1;
    c->switch_ = 1;
    c->immediate = 2;
    c->verb = -2;

    if (const mm_master_record *m = mm_master_table) {
        c->returnenvelope = m->global_returnenvelope;
        c->missingrecipientpolicy = m->global_missingrecipientpolicy;
    }
}

namespace vorl::config {

void channel_official_hostname(const struct mm_channel *channel, vstring *host) {
    if (channel == nullptr) {
        host->length = 0;
        host->body[0] = '\0';
        return;
    }
    int32_t n = channel->official_hostname.length;
    if (n < 0) n = 0;
    if (n > VSTRING_CAPACITY) n = VSTRING_CAPACITY;
    memcpy(host->body, channel->official_hostname.body, static_cast<size_t>(n));
    host->body[n] = '\0';
    host->length = n;
}

}  // namespace vorl::config
