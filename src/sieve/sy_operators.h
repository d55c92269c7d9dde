// sy_operators.h - the operators of the expression language and the list
// combination they share with the template builder.
//
// Every operator has the signature of sy_operator_routine (sy_interp.h): it
// works on the top values of the stack it is given, puts its result in place
// of the left operand, removes and frees the right one, and never grows the
// stack.  On failure it returns false with its text in reason and leaves
// its operands on the stack, for the interpreter's clean-up to free.  Binary
// operators fail with "Internal error: Interpreter stack underflow" when
// fewer than two values are on the stack.
//
// Integer arithmetic is done in 32 bits without a trap: + and - report
// "Integer overflow" / "Integer underflow" for results outside 32 bits;
// products and shifts wrap modulo 2 to the 32nd; the one quotient that does
// not fit (-2147483648 / -1) gives -2147483648 and its remainder 0.
//
// listcat combines the list chains dst (attribute *dat, count *dstlength)
// and src (attribute sat, count srclength) into dst by mode: 0 pairwise,
// 1 cross product, -1 cycling, 2 append.  Elements pair by their attribute
// characters through a fixed table of rows; the result follows the rows.
// src is always consumed (set to null).  A result of more than
// sy_maxlistsize elements fails with "List too large" (dst then holds at
// most sy_maxlistsize elements, *dstlength the count reached).
#ifndef VORL_SIEVE_SY_OPERATORS_H
#define VORL_SIEVE_SY_OPERATORS_H

#include "sieve/sy_interp.h"

namespace vorl::sieve {

// List combination modes.
constexpr int32_t SY_LIST_PAIRWISE = 0;
constexpr int32_t SY_LIST_CROSS = 1;
constexpr int32_t SY_LIST_CYCLE = -1;
constexpr int32_t SY_LIST_APPEND = 2;

bool listcat(bigvstringl **dst, char *dat, int32_t *dstlength, bigvstringl **src, char sat, int32_t srclength,
             int32_t mode, vstring *reason);

// listcat on two list values: the result replaces left, right becomes the
// empty list.
bool sy_list_combine(sy_value *left, sy_value *right, int32_t mode, vstring *reason);

// ---- operators, named for their tokens ----

bool sy_addop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_subop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_mulop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_divop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_modop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_bandop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_borop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_bxorop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_lshiftop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_rshiftop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_bnotop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_xorop(sy_stack *stack, const sy_element *element, vstring *reason);
// <, <=, >=, > (the token in element decides which).
bool sy_compareop(sy_stack *stack, const sy_element *element, vstring *reason);
// == and != (the token in element decides which).
bool sy_equalop(sy_stack *stack, const sy_element *element, vstring *reason);
// contains, contains_phrase, matches, is (the token and the comparator in
// element decide).
bool sy_matchop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_commaop(sy_stack *stack, const sy_element *element, vstring *reason);

}  // namespace vorl::sieve

#endif
