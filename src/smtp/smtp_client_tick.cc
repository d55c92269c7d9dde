// smtp_client_tick.cc - TICK identifiers of the client.
//
// A session numbers its TICK commands from blocks of 10 numbers reserved
// in the sequence file "VORL_TABLE:smtp-tick.sequence", so that parallel
// sessions of one installation never send the same identifier within a
// block.  When the file cannot be used the number 1 serves and the block
// is asked for again next time.  The identifier is the number modulo
// 10,000 in four decimal digits.
//
// Interface (smtp/smtp_client_session.h): next_tick_id.
// Diagnostics: none.
#include <stdio.h>

#include "smtp/smtp_client_session.h"
#include "vorl/os/names.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

constexpr int32_t kBlock = 10;
constexpr int32_t kModulus = 10000;
constexpr const char kSequenceFile[] = "VORL_TABLE:smtp-tick.sequence";

}  // namespace

void next_tick_id(smtp_context *c, vstring *id) {
    int32_t number;
    if (c->smtp_tick_id_left <= 0) {
        vstring name;
        initstrings(&name, kSequenceFile);
        number = os_get_sequence_number(&name, kBlock, FALSE);
        if (number >= 0) {
            c->smtp_tick_id_left = kBlock - 1;
        } else {
            number = 1;
        }
        c->smtp_tick_id_start = number + 1;
    } else {
        number = c->smtp_tick_id_start++;
        --c->smtp_tick_id_left;
    }
    char text[8];
    const int n = snprintf(text, sizeof text, "%04d", number % kModulus);
    initstring(id, text, n);
}

}  // namespace vorl::smtp
