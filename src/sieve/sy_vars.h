// sy_vars.h - the variables of the expression language at run time: plain
// reads and writes, compound assignment, exchange, the four increments,
// element (v[i]) and range (v[i, j]) reads, element writes, the run-time
// name resolution under the context's undefined-variable policy, and the
// way built-ins that take a variable as an argument find it.
//
// Variables live in an sy_eval_context: the name table vars (case-folded,
// at most vars_size - 1 names numbered from 1, names of at most 64
// characters), the value array vars_values (vars_size + 1 entries; entry 0
// is the shared undefined value, the empty string), both created on first
// use, and extvars, the caller's read-only external variables: given a
// name it answers non-zero and fills *value with a view of the value it
// holds (still the caller's: read and copied here, never freed or
// written), or 0 when it does not know the name.  Every subscript and
// range start has vars_offset added to it.
//
// Run-time policy (undef_vars): 0 a name is never added; 1 and 3 an
// assignment adds it; 2 any reference adds it.  A read of a name that is
// not there fails with "Undefined function or variable "name" referenced",
// except under policy 3, where it gives the empty string and result -1.
// A load always resolves by name while the table exists, so a number the
// parser put into the code is used only for a name the table lacks.
//
// References in code: a positive fref is a variable number; 0 unresolved;
// a negative one is a lookup cached by sy_variable_arg, valid only while
// the element's fiter equals the context's iter (a wipe raises iter and so
// kills every such cache).  The exchange stores the positive number it
// looked up for its right-hand operand into that operand's element.
//
// Caches and threads.  Those two writes are the only ones into code at run
// time, and both happen only when the context has a variable table
// (vars_size above 0).  Code that several threads share (the system filter,
// compiled once) must never be written, so it is compiled and run in
// contexts without variables: none of its elements takes a cache.  Keep it
// so: only code owned by one thread may be run with variables.
//
// Results: 1 done, -1 done with an undefined value read, 0 failed with the
// text in freason and fresult the integer 0.  After a failure every
// variable keeps the value it had before the operation.
//
// Diagnostics: "Variables not allowed", "Variable references cannot have
// more than two parameters", "Attempt to assign to or augment an external
// variable", "No room in table for variable: name", "Name too long for
// variable: name", "Internal error: Error looking up variable: name",
// "Internal error: Variable reference out of range", "Undefined function
// or variable "name" referenced", "left hand side of exchange must be a
// variable" (said of the right-hand operand), "No variable table to
// exchange into", "Cannot increment a noninteger value", "Cannot decrement
// a noninteger value", "Integer overflow in increment operation", "Integer
// overflow in decrement operation", "Index value must be an integer",
// "Attempt to access nonexistant string character", "Character assignment
// value must be a string", "Character assignment requires single
// character", "Attempt to access nonexistant list element", "Attempt to
// store a list in a list element", "String too long to store in list
// element", "Cannot augment a structure component", "Attempt to access an
// element of an atomic variable", "Cannot store to or augment a subrange",
// "Substring index value must be an integer", "Substring length value must
// be an integer", "Attempt to access nonexistant string subrange", "Attempt
// to access nonexistant list subrange", "Attempt to access component of an
// atomic variable", and for chains that disagree with their recorded
// lengths "Internal error: String shorter than stored length", "Internal
// error: String length mismatch", "Internal error: Attempt to access
// nonexistant list element", "Internal error: String variable shorter than
// stored length", "Internal error: List variable shorter than stored
// length".
#ifndef VORL_SIEVE_SY_VARS_H
#define VORL_SIEVE_SY_VARS_H

#include "vorl/sieve/expr.h"

VORL_BEGIN_DECLS

// The variable branch of the built-in evaluator: every reference whose
// fref is at most 32767.  fcontext is an sy_eval_context or null; the
// other parameters are those of the evaluation callback.  argc 0: the
// variable, all eight operations (argument 0 is the value assigned, the
// compound assignment's value code, or the exchange's right-hand
// operand); argc 1: v[i], load and store; argc 2: v[i, j], load only.
int32_t sy_eval_variable(void *fcontext, int32_t fop, const vstring *fname, int32_t fref, int32_t argc,
                         sy_fparams *fparams, const char *fstore, sy_value *fresult, vstring *freason);

// The variable that argument arg (1 to a) of a built-in names (defined,
// settag, pop, pull, push, put: 1; sort: 3), without evaluating it.  The
// argument must be a variable reference, else the call fails with
// not_variable.  With no_table null a context without variables gives
// number 0; otherwise it fails with no_table.  *number is the variable's
// number (1 to vars_size, the value array then exists), or 0 when the name
// is not defined; the lookup is cached in the argument's element as
// described above.  Subscripts on the argument are not evaluated.  False
// with the text in reason.
boolean sy_variable_arg(void *fcontext, int32_t arg, sy_fparams *fparams, const char *not_variable,
                        const char *no_table, int32_t *number, vstring *reason);

VORL_END_DECLS

#endif
