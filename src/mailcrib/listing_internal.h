// listing_internal.h - the objects and element kinds of the listing
// formatter, shared by its keyword table and its expansion.
#ifndef VORL_MAILCRIB_LISTING_INTERNAL_H
#define VORL_MAILCRIB_LISTING_INTERNAL_H

#include <cstdint>

#include "mailcrib/format_internal.h"
#include "vorl/mailcrib/message_file.h"

// Object slots.
enum : uint8_t {
    kSlotProfile = 0,
    kSlotUserdb = 1,
    kSlotMessage = 2,
    kSlotForward = 3,
    kSlotMessageRef = 4,
    kSlotCounters = 5,
    kSlotNone = 6,
    kSlotGroup = 7,
    kSlotDomain = 8,
    kSlots = 9,
};

// Element kinds (elem_type).
enum : uint8_t {
    kKindText = 0,
    kKindPlural = 1,
    kKindFirst = MAILCRIB_FORMAT_KIND_FIRST,
    kKindLast = MAILCRIB_FORMAT_KIND_LAST,
    kKindNone = 5,
    kKindCompare = 6,
    kKindNeighbour = 7,
    kKindIdent = 8,
    kKindTime = 9,
    kKindHost = 10,
    kKindUserCount = 11,
    kKindUserDomain = 13,
    kKindGroupName = 14,
    kKindMsgText = 15,
    kKindFilename = 16,
    kKindFlags = 17,
    kKindFlagBit = 18,  // 18 to 25
    kKindForwarding = 35,
    kKindCounter = 36,
    kKindChannel = 37,
    kKindContent = 38,
    kKindMessageFiles = 39,
    kKindHeader = 40,
    kKindMsgrId = 41,
    kKindOwner = 42,
    kKindPrivate = 43,
    kKindFwdQuoted = 44,
    kKindGroupQuoted = 45,
    kKindEnvTo = 46,
    kKindStore = 47,
    kKindString = 48,
    kKindTimeField = 49,
    kKindU8 = 50,
    kKindUidl = 51,
    kKindU32 = 52,
    kKindUsername = 53,
};

// Slot 2: the stored message, its preamble and the dump of its envelope.
struct format_message_s {
    MAILCRIB_message_preamble preamble;
    const char *dump;  // the envelope bytes from the start of the file
    uint32_t dump_len;
};

// Slot 3: one forwarding entry.
struct format_forward_s {
    char key[85];
    int32_t klen;
    char addr[257];
    int32_t alen;
};

// Slot 7: one group of a group listing.
struct group_member_s {
    group_member_s *next;
    int32_t vlen, glen;
    char gname[17];
    char value[521];
    char delim, term;
};

#endif
