// What the engine's tokenizer and parser pass over before a statement's first token, read the
// way the engine reads it, so that a statement's kind can be told from its text before (or
// without) preparing it. Pure functions of the text.
#pragma once

#include <cstddef>
#include <string_view>

namespace velnor::sqlite {

// Where the first statement's first token begins: past exactly what SQLite's tokenizer and parser
// pass over before it (white space, a vertical tab only inside a run of white space, "--" and
// block comments, UTF-8 byte-order marks, empty statements), and never past a zero byte, where the
// engine stops reading. The text's length when nothing follows.
std::size_t statementStart(std::string_view sql);
// The run of ASCII letters at statementStart, letter case kept; empty when there is none.
std::string_view firstWord(std::string_view sql);

}  // namespace velnor::sqlite
