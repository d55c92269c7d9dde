// sy_interp.h - what the stack interpreter shares with the operators, the
// value conversions and the code listing.
//
// Operators work on the top values of the interpreter stack (entry n is
// sy_stack_entry(stack, n), the top is entry length): a binary operator
// replaces the left operand (entry length - 1) by the result and removes
// the right one; a unary operator replaces the top.  Every operator and
// conversion returns false with its failure text in reason, leaving its
// operands on the stack for the interpreter's clean-up to free.  The stack
// an operator gets holds only the values of the run that applies it (its
// body may be a view into a larger stack): operators never grow it.
//
// The listing writes element texts through a line writer of the caller
// (true to go on); sy_eval_output_dump is the writer the interpreter's
// trace uses: the line and a newline on the debug stream.
#ifndef VORL_SIEVE_SY_INTERP_H
#define VORL_SIEVE_SY_INTERP_H

#include "vorl/sieve/expr.h"

typedef boolean (*sy_output_line_routine)(void *context1, const vstring *line);

VORL_BEGIN_DECLS

// Lists at most max elements of the code from element start of exp on.
void sy_dump_expression(sy_expression *exp, int32_t start, int32_t max, const char *store, void *context1,
                        sy_output_line_routine output_line);
boolean sy_eval_output_dump(void *context, const vstring *line);

VORL_END_DECLS

namespace vorl::sieve {

// The fixed listing text of a token ("+", "if", "contains" ...); empty for
// tokens whose text depends on the element or that have none.
const char *sy_token_text(int32_t token);

// ---- conversions, in place ----

// The value becomes the integer 1 or 0; a list fails.
bool vtob(sy_value *v, vstring *reason);
// A string becomes a one-element list of its whole text (at most 8192
// characters), element and list attribute the string's.
bool stol(sy_value *v, vstring *reason);
// An integer becomes a one-element list of its decimal text.
void ntol(sy_value *v);

// ---- operators ----

typedef bool (*sy_operator_routine)(sy_stack *stack, const sy_element *element, vstring *reason);

bool sy_notop(sy_stack *stack, const sy_element *element, vstring *reason);
bool sy_boolop(sy_stack *stack, const sy_element *element, vstring *reason);

// The operator of a token 15 to 36, 38, 40 or 62; null for other tokens.
sy_operator_routine sy_operator_for(int32_t token);

// Builds one template chunk's lines into its target string (sy_template.cc):
// the target and the chunk's values lie above entry base of the stack;
// usave holds the per-line flags and is emptied; fparams carries the
// context and evaluation routine through which backquoted lines call the
// names they hold.
bool sy_templateop(sy_stack *stack, int32_t base, const sy_element *element, const char *store, vstring *usave,
                   sy_fparams *fparams, vstring *reason);

}  // namespace vorl::sieve

#endif
