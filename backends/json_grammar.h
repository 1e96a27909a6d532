// Structured output: GBNF grammars that hold a text generation to JSON, for
// llama.cpp's grammar sampler (GenerationSettings::grammar). Both come from
// llama.cpp itself: the grammar of a JSON object is its grammars/json.gbnf,
// and a JSON schema becomes a grammar by its own conversion
// (common/json-schema-to-grammar.cpp), built by scripts/setup-real.sh into
// the static library llama_grammar. A build of the backends without that
// library has neither.
//
// Stateless; safe on any thread at once.
#ifndef IDLEWICK_BACKENDS_JSON_GRAMMAR_H_
#define IDLEWICK_BACKENDS_JSON_GRAMMAR_H_

#include <stdexcept>
#include <string>

namespace idlewick::backends {

// Thrown when this build of the backends has no grammar conversion.
class NoJsonGrammarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether this build carries llama.cpp's conversion and JSON grammar.
bool HasJsonGrammar() noexcept;

// llama.cpp's grammar of one JSON object (grammars/json.gbnf), rule "root".
// Throws NoJsonGrammarError without the library.
std::string JsonObjectGrammar();

// The GBNF grammar (rule "root") of the JSON values that `schema`, a JSON
// schema as JSON text, describes, by llama.cpp's conversion. Throws
// std::invalid_argument for text that is not JSON or a schema the
// conversion refuses (an unresolved $ref, an invalid pattern, ...; the
// message says what), and NoJsonGrammarError without the library. A
// `pattern` the conversion cannot follow admits any string there, as
// llama.cpp has it.
std::string JsonSchemaToGrammar(const std::string& schema);

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_JSON_GRAMMAR_H_
