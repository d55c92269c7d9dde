// ap_parse_tables.h - the LR tables of the address-list grammar.
//
// Written by tools/address_lr_tables.py; do not edit, run the tool again.
//
// Layout: ap_parsetable holds every state's entries, {symbol, svalue}.  A
// state's action entries (symbol a token kind, 0 to 9) are sorted by token
// kind; svalue > 0 shifts to that state, < 0 reduces by production -svalue.
// Its goto entries (symbol a nonterminal, -15 to -1) are sorted by symbol
// value; svalue is the state to enter.  ap_actionlist and ap_gotolist give
// state n at index n - 1 as {startposition, size}: size entries from the
// 1-based position startposition (0 with size 0 for none).
// ap_productionlist gives production p at index p - 1 as {rhslength,
// lhssymbol}.  Slots beyond the states and productions in use are zero.  A
// symbol a state has no entry for reads as ap_no_entry, a syntax error.
//
// Grammar (production: left side = right side):
//    1: start = address_list
//    2: address_list = address
//    3: address_list = address , address_list
//    4: address = mailbox
//    5: address = group
//    6: group = phrase : mailbox_list ;
//    7: group = phrase : ;
//    8: mailbox_list = mailbox
//    9: mailbox_list = mailbox , mailbox_list
//   10: mailbox = addr_spec
//   11: mailbox = route_addr
//   12: mailbox = phrase route_addr
//   13: route_addr = < addr_spec >
//   14: route_addr = < route : addr_spec >
//   15: route = at_domain
//   16: route = at_domain , route
//   17: at_domain = @ domain
//   18: addr_spec = local_part @ domain
//   19: local_part = word
//   20: local_part = local_part . word
//   21: domain = subdomain
//   22: domain = subdomain . domain
//   23: subdomain = atom
//   24: phrase = word
//   25: phrase = phrase word
//   26: word = atom
//   27: word = qstring
#ifndef VORL_SRC_ADDRESS_AP_PARSE_TABLES_H
#define VORL_SRC_ADDRESS_AP_PARSE_TABLES_H

#include <cstdint>

namespace vorl::address {

struct ap_parse_entry {
    int16_t symbol;
    int16_t svalue;
};

struct ap_list_entry {
    int16_t startposition;
    int16_t size;
};

struct ap_production_entry {
    int16_t rhslength;
    int16_t lhssymbol;
};

inline constexpr int32_t ap_no_entry = -99999;
inline constexpr int32_t ap_parse_entries = 300;
inline constexpr int32_t ap_states = 100;
inline constexpr int32_t ap_productions = 30;
inline constexpr int32_t ap_states_in_use = 45;
inline constexpr int32_t ap_entries_in_use = 172;

// The states the stack compaction looks for: the start state, the state
// after a complete address at list level, and the state after the comma
// that follows it (an address there leads back to ap_state_list_address).
inline constexpr int32_t ap_state_start = 1;
inline constexpr int32_t ap_state_list_address = 6;
inline constexpr int32_t ap_state_list_comma = 19;

inline constexpr ap_parse_entry ap_parsetable[ap_parse_entries] = {
    {4, 2}, {8, 3}, {9, 4}, {-14, 13}, {-13, 12}, {-9, 11}, {-8, 10}, {-6, 9}, {-5, 8}, {-4, 7}, {-3, 6}, {-2, 5},  // state 1
    {6, 14}, {8, 3}, {9, 4}, {-14, 18}, {-13, 12}, {-11, 17}, {-10, 16}, {-8, 15},  // state 2
    {2, -26}, {4, -26}, {6, -26}, {7, -26}, {8, -26}, {9, -26},  // state 3
    {2, -27}, {4, -27}, {6, -27}, {7, -27}, {8, -27}, {9, -27},  // state 4
    {0, -1},  // state 5
    {0, -2}, {1, 19},  // state 6
    {0, -4}, {1, -4},  // state 7
    {0, -5}, {1, -5},  // state 8
    {2, 20}, {4, 2}, {8, 3}, {9, 4}, {-14, 22}, {-9, 21},  // state 9
    {0, -10}, {1, -10}, {3, -10},  // state 10
    {0, -11}, {1, -11}, {3, -11},  // state 11
    {6, 23}, {7, 24},  // state 12
    {2, -24}, {4, -24}, {6, -19}, {7, -19}, {8, -24}, {9, -24},  // state 13
    {8, 25}, {-15, 27}, {-12, 26},  // state 14
    {5, 28},  // state 15
    {2, 29},  // state 16
    {1, 30}, {2, -15},  // state 17
    {6, -19}, {7, -19},  // state 18
    {4, 2}, {8, 3}, {9, 4}, {-14, 13}, {-13, 12}, {-9, 11}, {-8, 10}, {-6, 9}, {-5, 8}, {-4, 7}, {-3, 6}, {-2, 31},  // state 19
    {3, 32}, {4, 2}, {8, 3}, {9, 4}, {-14, 13}, {-13, 12}, {-9, 11}, {-8, 10}, {-7, 35}, {-6, 34}, {-4, 33},  // state 20
    {0, -12}, {1, -12}, {3, -12},  // state 21
    {2, -25}, {4, -25}, {8, -25}, {9, -25},  // state 22
    {8, 25}, {-15, 27}, {-12, 36},  // state 23
    {8, 3}, {9, 4}, {-14, 37},  // state 24
    {0, -23}, {1, -23}, {2, -23}, {3, -23}, {5, -23}, {7, -23},  // state 25
    {1, -17}, {2, -17},  // state 26
    {0, -21}, {1, -21}, {2, -21}, {3, -21}, {5, -21}, {7, 38},  // state 27
    {0, -13}, {1, -13}, {3, -13},  // state 28
    {8, 3}, {9, 4}, {-14, 18}, {-13, 12}, {-8, 39},  // state 29
    {6, 14}, {-11, 17}, {-10, 40},  // state 30
    {0, -3},  // state 31
    {0, -7}, {1, -7},  // state 32
    {1, 41}, {3, -8},  // state 33
    {4, 2}, {8, 3}, {9, 4}, {-14, 22}, {-9, 21},  // state 34
    {3, 42},  // state 35
    {0, -18}, {1, -18}, {3, -18}, {5, -18},  // state 36
    {6, -20}, {7, -20},  // state 37
    {8, 25}, {-15, 27}, {-12, 43},  // state 38
    {5, 44},  // state 39
    {2, -16},  // state 40
    {4, 2}, {8, 3}, {9, 4}, {-14, 13}, {-13, 12}, {-9, 11}, {-8, 10}, {-7, 45}, {-6, 34}, {-4, 33},  // state 41
    {0, -6}, {1, -6},  // state 42
    {0, -22}, {1, -22}, {2, -22}, {3, -22}, {5, -22},  // state 43
    {0, -14}, {1, -14}, {3, -14},  // state 44
    {3, -9},  // state 45
};

inline constexpr ap_list_entry ap_actionlist[ap_states] = {
    {1, 3}, {13, 3}, {21, 6}, {27, 6}, {33, 1}, {34, 2}, {36, 2}, {38, 2},
    {40, 4}, {46, 3}, {49, 3}, {52, 2}, {54, 6}, {60, 1}, {63, 1}, {64, 1},
    {65, 2}, {67, 2}, {69, 3}, {81, 4}, {92, 3}, {95, 4}, {99, 1}, {102, 2},
    {105, 6}, {111, 2}, {113, 6}, {119, 3}, {122, 2}, {127, 1}, {130, 1}, {131, 2},
    {133, 2}, {135, 3}, {140, 1}, {141, 4}, {145, 2}, {147, 1}, {150, 1}, {151, 1},
    {152, 3}, {162, 2}, {164, 5}, {169, 3}, {172, 1},
};

inline constexpr ap_list_entry ap_gotolist[ap_states] = {
    {4, 9}, {16, 5}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {44, 2}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {61, 2}, {0, 0}, {0, 0},
    {0, 0}, {0, 0}, {72, 9}, {85, 7}, {0, 0}, {0, 0}, {100, 2}, {104, 1},
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {124, 3}, {128, 2}, {0, 0}, {0, 0},
    {0, 0}, {138, 2}, {0, 0}, {0, 0}, {0, 0}, {148, 2}, {0, 0}, {0, 0},
    {155, 7}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
};

inline constexpr ap_production_entry ap_productionlist[ap_productions] = {
    {1, -1},  // 1
    {1, -2},  // 2
    {3, -2},  // 3
    {1, -3},  // 4
    {1, -3},  // 5
    {4, -5},  // 6
    {3, -5},  // 7
    {1, -7},  // 8
    {3, -7},  // 9
    {1, -4},  // 10
    {1, -4},  // 11
    {2, -4},  // 12
    {3, -9},  // 13
    {5, -9},  // 14
    {1, -10},  // 15
    {3, -10},  // 16
    {2, -11},  // 17
    {3, -8},  // 18
    {1, -13},  // 19
    {3, -13},  // 20
    {1, -12},  // 21
    {3, -12},  // 22
    {1, -15},  // 23
    {1, -6},  // 24
    {2, -6},  // 25
    {1, -14},  // 26
    {1, -14},  // 27
};

}  // namespace vorl::address

#endif
