// The compiled expression's byte code, shared by the compiler and the matcher of this
// folder. An element is an opcode byte and its operands; op_done ends the expression.
#pragma once

#include <cstdint>

namespace regex_code {

constexpr uint8_t            //
    op_not_class = 0x08,     // k, body: one byte (not the end) outside the class
    op_capture_end = 0x0C,   // k, d: end of a group closed by )$d
    class_range = 0x10,      // inside a class body: low byte, high byte
    op_char = 0x14,          // c: the literal byte c
    op_class = 0x18,         // k, body: one byte inside the class
    op_anchor_end = 0x1C,    // the end of the subject
    op_anchor_start = 0x20,  // only as the first byte: the start of the subject
    op_group = 0x28,         // 0xFF: start of a plain group
    op_group_end = 0x2C,     // g: end of a group (+ modifier of its start)
    op_count_group = 0x30,   // + h, l: start of a group followed by {...}
    op_done = 0x34,          // end of the expression
    op_star_group = 0x38,    // + h, l: start of a group followed by *
    op_capture = 0x3C,       // k: start of a group closed by )$d
    op_any = 0x40,           // any byte but the end of the subject
    op_plus_group = 0x44;    // + h, l: start of a group followed by +

// Repetition modifiers, added to the opcode of the element they follow. An element
// with rep_count is followed by its min and max bytes after all its other operands.
constexpr uint8_t rep_star = 1, rep_plus = 2, rep_count = 3, rep_mask = 3;

constexpr uint8_t max_unbounded = 0xFF;  // a max byte of 255 has no upper bound
constexpr int max_group_length = 1023;   // h × 256 + l, body length + 2
constexpr int max_class_length = 127;    // k, read by the matcher as a signed byte

// Counts the expressions regcmp has written: the matcher keeps what it reads off an
// expression for as long as no other was compiled, since a compiled expression is never
// written again and a new one may take the block of one released.
uint64_t compilations();
void count_compilation();

}  // namespace regex_code
